// Adapter bring-up: the engine's foreground activity. Brings up the preferred adapter (Wintun),
// or else claims and opens the TAP fallback, and runs the data plane on it until the data plane
// ends.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "common/shared_value.h"
#include "platform/adapter.h"
#include "platform/registry.h"
#include "tun/device.h"

namespace maro::bridge {
class BridgeInf;
}

namespace maro::tunmain {

inline constexpr const char* kTapComponentId = "tap0901";
inline constexpr const char* kTapName = "QVTAP";
inline constexpr const char* kTapNetwork = "12.0.0.1/24";
inline constexpr std::int32_t kAdapterMtu = 1500;

struct MainTunDeps {
  // The adapter name: the preferred adapter is created with it; set to "QVTAP" when the TAP
  // fallback begins.
  SharedValue<std::string>& TUN_NAME;
  // Told when the TAP adapter is up, or that no adapter could be brought up.
  bridge::BridgeInf* bridgefn = nullptr;
  // Where the TAP adapters are found and claimed.
  const platform::Registry& registry;
  platform::AdapterFactory& adapters;
  // Runs the data plane on an adapter until it ends: none after a requested stop, the driver
  // error after an adapter failure.
  std::function<Status(tun::ReadWriterTun&)> convert;
};

// Returns when the data plane has ended or no adapter could be brought up.
void MainTun(const MainTunDeps& deps);

}  // namespace maro::tunmain
