/*
 * Lists each IPv4 and IPv6 address on the host's interfaces with its interface index, taken from
 * one getifaddrs snapshot; entries without an address or of another family are skipped.
 */
#include "platform/host_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/unique_fd.h"

namespace maro::platform {
namespace {

// memcpy into a typed sockaddr avoids misaligned access; the bytes stay in network order.
std::optional<IpAddress> AddressOf(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
    return IpAddress::V4(bytes);
  }
  if (address->sa_family == AF_INET6) {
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
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail("getifaddrs: " + linux_impl::ErrorText(errno));
  std::vector<HostAddress> addresses;
  std::map<std::string, std::uint32_t> indexes;  // one lookup per interface, not per address
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const auto address = AddressOf(entry->ifa_addr);
    if (!address) continue;
    // try_emplace adds each name once and only then calls if_nametoindex; its result, 0 on
    // failure, is reused for later addresses of that name.
    auto [index, added] = indexes.try_emplace(entry->ifa_name, 0);
    if (added) index->second = ::if_nametoindex(entry->ifa_name);
    addresses.push_back({*address, index->second});
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace maro::platform
