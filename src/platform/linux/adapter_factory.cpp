// The Linux adapters: TUN devices for both the preferred adapter and the TAP fallback.
#include <string_view>

#include "common/address.h"
#include "platform/adapter.h"
#include "platform/ipv4_network.h"
#include "platform/linux/interface_config.h"
#include "platform/linux/tun_device.h"

namespace maro::platform {
namespace {

using linux_impl::TunDevice;


// Both adapter requests become TUN devices, opened by TunDevice::Open and then set up by
// SetInterfaceUp. The preferred path ignores the MTU; the TAP path parses the network first, then
// assigns the address and prefix to the device before raising it. Every TAP failure is wrapped
// with "open TAP adapter" and the requested name.
class LinuxAdapterFactory final : public AdapterFactory {
 public:
  Result<std::unique_ptr<PreferredAdapter>> CreatePreferred(const std::string& name,
                                                            std::int32_t mtu) override {
    // The MTU is the interface entry's business (SetIpv4InterfaceEntry), as with Wintun.
    static_cast<void>(mtu);
    auto device = TunDevice::Open(name);
    if (!device) return std::unexpected(device.error());
    if (auto up = linux_impl::SetInterfaceUp((*device)->name()); !up) {
      return std::unexpected(up.error());
    }
    return std::unique_ptr<PreferredAdapter>(std::move(*device));
  }

  Result<std::unique_ptr<tun::ReadWriterTun>> OpenTap(const TapSettings& settings) override {
    const std::string& name =
        settings.interfaceName.empty() ? settings.componentId : settings.interfaceName;
    auto network = ParseIpv4Network(settings.network);
    if (!network) return Fail(network.error(), "open TAP adapter " + name);
    auto device = TunDevice::Open(name);
    if (!device) return Fail(device.error(), "open TAP adapter " + name);
    // The address and bring-up use the device's own name, while error texts keep the requested
    // one.
    const std::string& given = (*device)->name();
    if (auto set = linux_impl::SetInterfaceIpv4(given, network->address, network->prefix); !set) {
      return Fail(set.error(), "open TAP adapter " + name);
    }
    if (auto up = linux_impl::SetInterfaceUp(given); !up) {
      return Fail(up.error(), "open TAP adapter " + name);
    }
    return std::unique_ptr<tun::ReadWriterTun>(std::move(*device));
  }
};

}  // namespace

AdapterFactory& SystemAdapterFactory() {
  // A function-local static is built once, on the first call, and every caller shares it.
  static LinuxAdapterFactory factory;
  return factory;
}

}  // namespace maro::platform
