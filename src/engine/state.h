// The engine-wide state: every variable the engine's modules share, grouped by the module that
// owns it, each with its guard. Flags, counters and ports are atomics; the named locks guard
// exactly their own data; texts and lists that one task replaces while others read are shared
// values (immutable snapshots swapped under a short lock).
//
// One instance lives for the process's life and is handed to every module; tests make their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "common/shared_value.h"
#include "http/ui_posts.h"
#include "knock/knock_state.h"
#include "modes/modes_state.h"
#include "policy/policy_state.h"
#include "posture/collection.h"
#include "posture/device_identity.h"
#include "posture/upload.h"
#include "netstack/port_map.h"

namespace maro::knock {
class Knocker;
}  // namespace maro::knock
namespace maro::policy {
class Policy;
}  // namespace maro::policy
namespace maro::modes {
class TrafficModes;
}  // namespace maro::modes
namespace maro::ui {
class Dispatcher;
}  // namespace maro::ui

namespace maro::engine {

class FilterDll;

struct EngineState : http::UiEndpoint,
                     posture::DeviceIdentity,
                     knock::ControllerState,
                     knock::KnockState,
                     policy::PolicyState,
                     posture::PostureState,
                     modes::ModesState {
  EngineState();
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // Command line and start-up.
  std::atomic<std::int32_t> EnginePort{0};
  SharedText CommonPath;
  SharedText TUN_NAME{"QVTUN"};
  SharedText PROXY_TYPE{"PROXY"};
  SharedText PROXY_SERVER{"127.0.0.1:1080"};
  SharedText LOG_LEVEL{"info"};
  SharedText LOG_PATH{"stdout"};

  // The UI's commands and the controller.
  std::mutex knockMutex;

  // Filter library.
  std::atomic<bool> IsFireWallOn{false};
  std::shared_ptr<FilterDll> filter;  // set once at start-up, before any task reads it

  // Data plane: PortMap and TUN_TCP_PORT.
  netstack::ConverterShared converter;

  // Bridge: the installed bridge, quit and hasQuit.
  bridge::Bridge bridge;

  // The knock procedures, made at start-up once the device identity is known. Members go before
  // the bases, so it goes before the counters its expiry tasks write.
  std::unique_ptr<knock::Knocker> knocker;
  // The access policy over the pieces above, made with the knocker. Declared after it, so it
  // goes first.
  std::unique_ptr<policy::Policy> policy;
  // The posture uploader, made with the knocker; it goes first, so no upload outlives the
  // knocker or the state it reads.
  std::unique_ptr<posture::Uploader> uploader;
  // Proxy start and stop, and the UI's requests: made when the bridge is installed. Declared
  // last, so they go first: a start or stop still running has the knocker and policy it uses.
  std::unique_ptr<modes::TrafficModes> trafficModes;
  std::unique_ptr<ui::Dispatcher> dispatcher;
};

}  // namespace maro::engine
