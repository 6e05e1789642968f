// The Windows adapters: Wintun (wintun.dll) as the preferred one, TAP-Windows in TUN mode as
// the fallback.
//
// TAP-Windows: the adapter is found in the registry (the network adapter class key), opened as
// the device \\.\Global\{NetCfgInstanceId}.tap for overlapped I/O, told that its medium is
// connected and switched to TUN mode (IP packets without Ethernet headers) for the adapter's
// network; packets are then one ReadFile or WriteFile each.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "common/address.h"
#include "platform/adapter.h"
#include "platform/ipv4_network.h"
#include "platform/interface_config.h"
#include "platform/registry.h"
#include "platform/win32/overlapped_io.h"
#include "platform/win32/win_util.h"
#include "platform/win32/wintun_adapter.h"
#include "tun/tap_registry.h"
#include "tun/wintun.h"

namespace maro::platform {
namespace win32_impl {
namespace {

// The TAP-Windows driver's control codes: CTL_CODE(FILE_DEVICE_UNKNOWN, function,
// METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr DWORD TapControlCode(DWORD function) { return (0x22u << 16) | (function << 2); }
constexpr DWORD kTapIoctlSetMediaStatus = TapControlCode(6);
constexpr DWORD kTapIoctlConfigTun = TapControlCode(10);
static_assert(kTapIoctlSetMediaStatus == 0x220018 && kTapIoctlConfigTun == 0x220028);

// How long the driver may take to answer a control request.
constexpr DWORD kTapControlTimeoutMs = 5000;

class WintunAdapter final : public PreferredAdapter {
 public:
  explicit WintunAdapter(std::unique_ptr<tun::NativeTun> device) : device_(std::move(device)) {}

  Status Close() override { return device_->Close(); }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    return device_->Read(buffer);
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    return device_->Write(packet);
  }

  std::string Description() const override {
    char luid[32];
    std::snprintf(luid, sizeof luid, "%016llx",
                  static_cast<unsigned long long>(device_->LUID()));
    return "Wintun adapter " + device_->Name().value_or(std::string()) + " (LUID " + luid +
           ", MTU " + std::to_string(device_->MTU().value_or(0)) + ")";
  }

  Result<IpInterfaceEntry> GetIpv4InterfaceEntry() override {
    NET_LUID luid;
    luid.Value = device_->LUID();
    if (luid.Value == 0) return Fail("read IPv4 interface entry: the adapter is closed");
    NET_IFINDEX index = 0;
    if (const DWORD status = ::ConvertInterfaceLuidToIndex(&luid, &index); status != NO_ERROR) {
      return Fail("read IPv4 interface entry: find the adapter's index: " + ErrorText(status));
    }
    auto mtu = Ipv4Mtu(index);
    if (!mtu) return Fail(mtu.error(), "read IPv4 interface entry");
    IpInterfaceEntry entry;
    entry.InterfaceIndex = index;
    entry.NlMtu = *mtu;
    return entry;
  }

  Status SetIpv4InterfaceEntry(const IpInterfaceEntry& entry) override {
    return SetIpv4Mtu(entry.InterfaceIndex, entry.NlMtu);
  }

 private:
  // const: Description reads the LUID, which counts itself in on the device.
  const std::unique_ptr<tun::NativeTun> device_;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": the registry's instance identifier becomes part of a
// device path, so it must be nothing else.
bool IsGuidText(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char c = text[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<PreferredAdapter> WrapWintun(std::unique_ptr<tun::NativeTun> device) {
  return std::make_unique<WintunAdapter>(std::move(device));
}

Result<std::unique_ptr<tun::ReadWriterTun>> OpenTapAdapter(const Registry& registry,
                                                            const TapSettings& settings) {
  auto network = ParseIpv4Network(settings.network);
  if (!network) return std::unexpected(network.error());
  auto found = tunmain::FindTapAdapter(registry, settings.componentId, settings.interfaceName);
  if (!found) return std::unexpected(found.error());
  if (!IsGuidText(found->deviceid)) {
    return Fail("open TAP adapter: its NetCfgInstanceId is not a GUID: " + found->deviceid);
  }
  const std::string path = "\\\\.\\Global\\" + found->deviceid + ".tap";
  const HANDLE device = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) return Fail("open TAP adapter " + path + ": " + LastErrorText());
  auto io = OverlappedPacketIo::Adopt(device);  // owns the handle from here, also on failure
  if (!io) return Fail(io.error(), "open TAP adapter " + path);

  // Medium connected: a ULONG 1, answered in place.
  std::array<std::uint8_t, 4> connected = {1, 0, 0, 0};
  if (auto set = OverlappedPacketIo::Control(device, kTapIoctlSetMediaStatus, connected, connected,
                                             kTapControlTimeoutMs);
      !set) {
    return Fail(set.error(), "open TAP adapter " + path + ": set media status");
  }
  // TUN mode: the local address, the network and its mask, each in network byte order.
  std::array<std::uint8_t, 12> tun{};
  const auto networkNumber = network->network();
  const auto mask = network->mask();
  std::copy(network->address.begin(), network->address.end(), tun.begin());
  std::copy(networkNumber.begin(), networkNumber.end(), tun.begin() + 4);
  std::copy(mask.begin(), mask.end(), tun.begin() + 8);
  if (auto set = OverlappedPacketIo::Control(device, kTapIoctlConfigTun, tun, tun,
                                             kTapControlTimeoutMs);
      !set) {
    return Fail(set.error(), "open TAP adapter " + path + ": set TUN mode");
  }
  return std::unique_ptr<tun::ReadWriterTun>(std::move(*io));
}

}  // namespace win32_impl

namespace {

class Win32AdapterFactory final : public AdapterFactory {
 public:
  Result<std::unique_ptr<PreferredAdapter>> CreatePreferred(const std::string& name,
                                                            std::int32_t mtu) override {
    // Loads wintun.dll on first use; a missing or incomplete library throws.
    auto device = tun::CreateTUN(name, mtu);
    if (!device) return std::unexpected(device.error());
    return win32_impl::WrapWintun(std::move(*device));
  }

  Result<std::unique_ptr<tun::ReadWriterTun>> OpenTap(const TapSettings& settings) override {
    return win32_impl::OpenTapAdapter(SystemRegistry(), settings);
  }
};

}  // namespace

AdapterFactory& SystemAdapterFactory() {
  static Win32AdapterFactory factory;
  return factory;
}

}  // namespace maro::platform
