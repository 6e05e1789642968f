// The host's addresses on Windows: every unicast address of every adapter that
// GetAdaptersAddresses reports (the loopback pseudo-interface included), IPv4 addresses with the
// adapter's IPv4 interface index and IPv6 addresses with its IPv6 one.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include "platform/host_addresses.h"

#include <array>
#include <cstring>
#include <optional>

#include "platform/win32/adapter_addresses.h"

namespace maro::platform {
namespace {

std::optional<IpAddress> AddressOf(const SOCKET_ADDRESS& socket_address) {
  const sockaddr* address = socket_address.lpSockaddr;
  if (address == nullptr) return std::nullopt;
  const auto length = static_cast<std::size_t>(socket_address.iSockaddrLength);
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
    return IpAddress::V4(bytes);
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return IpAddress::V6(bytes);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<HostAddress>> HostAddresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  const auto list = win32_impl::AdapterList::Read(AF_UNSPEC, kFlags);
  if (!list) return std::unexpected(list.error());
  std::vector<HostAddress> addresses;
  for (const IP_ADAPTER_ADDRESSES* adapter = list->first(); adapter != nullptr;
       adapter = adapter->Next) {
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr; unicast = unicast->Next) {
      const auto address = AddressOf(unicast->Address);
      if (!address) continue;
      // Since Vista an interface has one index for both families; some implementations (Wine)
      // leave Ipv6IfIndex at zero, so the IPv4 one stands in for it then.
      const std::uint32_t index =
          address->family() == IpAddress::Family::kV6 && adapter->Ipv6IfIndex != 0
              ? static_cast<std::uint32_t>(adapter->Ipv6IfIndex)
              : static_cast<std::uint32_t>(adapter->IfIndex);
      addresses.push_back({*address, index});
    }
  }
  return addresses;
}

}  // namespace maro::platform
