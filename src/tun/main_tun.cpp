#include "tun/main_tun.h"

#include <exception>
#include <memory>

#include "bridge/bridge.h"
#include "common/log.h"
#include "tun/tap_registry.h"

namespace maro::tunmain {
namespace {

Status DriverError() {
  return std::unexpected(NewTunDriverError("driver error"));
}

// The preferred adapter's path. Every error it returns counts as a driver error.
Status PreferredPath(const MainTunDeps& deps) {
  const std::string name = deps.TUN_NAME.Get();
  logging::Infof("creating device: %v\n", name);
  auto created = deps.adapters.CreatePreferred(name, kAdapterMtu);
  if (!created) {
    logging::Errorf("new err:%s, name:%s\n", created.error(), name);
    return DriverError();
  }
  // Closed when this path ends, also when it fails and the TAP adapter takes over.
  const std::unique_ptr<platform::PreferredAdapter> device = std::move(*created);
  logging::Infof("created device: %v\n", device->Description());

  auto entry = device->GetIpv4InterfaceEntry();
  if (!entry) {
    logging::Error(entry.error());
    return DriverError();
  }
  entry->NlMtu = kAdapterMtu;
  if (auto set = device->SetIpv4InterfaceEntry(*entry); !set) {
    logging::Errorf("failed to set MTU: %s\n", set.error());
  }
  return deps.convert(*device);
}

// The preferred path inside the one exception guard of the engine: whatever it throws (a
// missing adapter library, a failure inside the data plane's wiring) is logged and becomes the
// driver error.
Status GuardedPreferredPath(const MainTunDeps& deps) {
  try {
    return PreferredPath(deps);
  } catch (const std::exception& caught) {
    logging::Error(caught.what());
  } catch (...) {
    logging::Error("unknown exception");
  }
  return DriverError();
}

void TapPath(const MainTunDeps& deps) {
  deps.TUN_NAME.Set(kTapName);
  std::string devicename;
  if (auto found = getdeviceid(deps.registry, kTapComponentId, kTapName)) {
    devicename = found->devicename;
  } else {
    const std::string marker = deps.TUN_NAME.Get();
    auto claimed = setdevice(deps.registry, kTapComponentId, marker);
    if (claimed) devicename = claimed->devicename;
    logging::Info("set ", marker);
    if (!claimed) logging::Error(claimed.error());
  }

  auto tap = deps.adapters.OpenTap({kTapComponentId, devicename, kTapNetwork});
  if (!tap) {
    logging::Error(tap.error());
    if (deps.bridgefn) deps.bridgefn->NotifyDriverError();
    return;
  }
  if (deps.bridgefn) deps.bridgefn->NotifyDriverTapUp(devicename);
  // The engine ends with the TAP data plane, whatever its result; an exception from it ends the
  // data plane the same way (logged), never the process.
  try {
    static_cast<void>(deps.convert(**tap));
  } catch (const std::exception& caught) {
    logging::Error(caught.what());
  } catch (...) {
    logging::Error("unknown exception");
  }
}

}  // namespace

void MainTun(const MainTunDeps& deps) {
  if (GuardedPreferredPath(deps)) return;
  TapPath(deps);
}

}  // namespace maro::tunmain
