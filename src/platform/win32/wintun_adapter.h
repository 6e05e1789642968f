// The Windows adapters' pieces, for the factory and for tests that drive them over fakes.
#pragma once

#include <memory>

#include "common/result.h"
#include "platform/adapter.h"
#include "platform/registry.h"
#include "tun/wintun.h"

namespace maro::platform::win32_impl {

// The Wintun device as the preferred adapter: its IPv4 interface entry is read and written
// through IP Helper on the adapter's LUID.
std::unique_ptr<PreferredAdapter> WrapWintun(std::unique_ptr<tun::NativeTun> device);

// Finds the TAP-Windows adapter in registry (settings.componentId; settings.interfaceName is
// the connection's visible name, empty for the first such adapter), opens its device for
// overlapped I/O, sets its medium connected and TUN mode for settings.network.
Result<std::unique_ptr<tun::ReadWriterTun>> OpenTapAdapter(const Registry& registry,
                                                            const TapSettings& settings);

}  // namespace maro::platform::win32_impl
