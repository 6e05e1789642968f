// Interface settings on Linux, by interface name: the classic interface ioctls on a datagram
// socket, which work for any device in the caller's network namespace.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace maro::platform::linux_impl {

// Refuses names the kernel would cut short or reject: empty, IFNAMSIZ or longer, "." or "..",
// or holding '/', ':' or white space.
Status CheckInterfaceName(const std::string& name);

Result<std::uint32_t> InterfaceIndex(const std::string& name);
Result<std::string> InterfaceName(std::uint32_t index);
Result<std::uint32_t> InterfaceMtu(const std::string& name);
Status SetInterfaceMtu(const std::string& name, std::uint32_t mtu);
// Sets the link up (IFF_UP), keeping the other flags.
Status SetInterfaceUp(const std::string& name);
// Gives the interface an IPv4 address and the netmask of prefix (0-32).
Status SetInterfaceIpv4(const std::string& name, const std::array<std::uint8_t, 4>& address,
                        int prefix);

}  // namespace maro::platform::linux_impl
