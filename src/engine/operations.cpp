#include "engine/operations.h"

#include "bridge/control_server.h"
#include "common/log.h"
#include "engine/state.h"
#include "platform/adapter.h"
#include "platform/registry.h"
#include "proxy/relays.h"
#include "tun/dataplane.h"
#include "tun/main_tun.h"

namespace maro::engine {

namespace {

bool HasBridge(const EngineState& state, const char* operation) {
  if (state.bridge.bridgefn() != nullptr) return true;
  logging::Error(operation,
                 ": needs the engine bridge, which this build does not have; not started");
  return false;
}

void UIRun(EngineState& state) {
  if (!HasBridge(state, "UIRun")) return;
  bridge::RunHttp(state.bridge, state.EnginePort.load(),
                  {state.CommonPath.Get(), state.LOG_PATH.Get()});
}

void RunMainTun(EngineState& state) {
  if (!HasBridge(state, "MainTun")) return;
  tunmain::DataPlane::Settings settings;
  settings.proxy_type = [&state] { return state.PROXY_TYPE.Get(); };
  settings.proxy_server = [&state] { return state.PROXY_SERVER.Get(); };
  tunmain::DataPlane plane(state.converter, state.bridge, proxy::DefaultRelays(), settings);
  const tunmain::MainTunDeps deps{
      state.TUN_NAME, state.bridge.bridgefn(), platform::SystemRegistry(),
      platform::SystemAdapterFactory(),
      [&plane](tun::ReadWriterTun& file) { return tunmain::Convert(file, plane); }};
  tunmain::MainTun(deps);
}

}  // namespace

EngineOperations SystemOperations() {
  EngineOperations operations;
  operations.UIRun = UIRun;
  operations.MainTun = RunMainTun;
  return operations;
}

}  // namespace maro::engine
