// The addresses this machine holds on its network interfaces.
#pragma once

#include <cstdint>
#include <vector>

#include "common/address.h"
#include "common/result.h"

namespace maro::platform {

struct HostAddress {
  IpAddress address;
  // The index of the interface that holds it (the zone of an IPv6 link-local address).
  std::uint32_t interface_index = 0;
};

// Every IPv4 and IPv6 address of every interface, loopback included, as the system holds them
// at this moment. Linux: getifaddrs and if_nametoindex. Windows: GetAdaptersAddresses
// (AF_UNSPEC, unicast addresses, with IfIndex and Ipv6IfIndex).
Result<std::vector<HostAddress>> HostAddresses();

}  // namespace maro::platform
