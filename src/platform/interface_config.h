// Network interface settings by name or index: on Windows through IP Helper, on Linux through
// the interface ioctls of the caller's network namespace.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace maro::platform {

// The interface's index; an error names the interface when there is none of that name.
Result<std::uint32_t> InterfaceIndexByName(const std::string& name);
// The IPv4 MTU of the interface with that index, and setting it.
Result<std::uint32_t> Ipv4Mtu(std::uint32_t index);
Status SetIpv4Mtu(std::uint32_t index, std::uint32_t mtu);

}  // namespace maro::platform
