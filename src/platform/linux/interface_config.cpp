/*
 * Reads and sets Linux interface properties by name through ioctls on a short-lived AF_INET
 * datagram socket, and maps interface indexes to names for the platform-wide calls at the end.
 * Each name-based call checks the name, builds an ifreq with Request, then runs one or two Control
 * calls, each on a socket of its own.
 */
#include "platform/linux/interface_config.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

#include "platform/interface_config.h"
#include "platform/linux/unique_fd.h"

namespace maro::platform::linux_impl {
namespace {

// Gives "what name: cause", with the cause taken from the current errno.
Error OsError(const std::string& what, const std::string& name) {
  return Error(what + " " + name + ": " + LastErrorText());
}

// The socket only carries ioctls; SOCK_CLOEXEC keeps it out of spawned programs.
Result<UniqueFd> ControlSocket() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail("open interface control socket: " + LastErrorText());
  return fd;
}

// An ifreq naming the interface.
Result<ifreq> Request(const std::string& name) {
  // The check ensures name.size() < IFNAMSIZ, so the copy fits and the zeroed ifreq keeps a
  // terminating null.
  if (auto checked = CheckInterfaceName(name); !checked) return std::unexpected(checked.error());
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  return request;
}

// One interface ioctl on a fresh control socket.
Status Control(unsigned long command, ifreq& request, const std::string& what,
               const std::string& name) {
  // Every call opens its own socket, so SetInterfaceIpv4 opens two.
  auto socket = ControlSocket();
  if (!socket) return std::unexpected(socket.error());
  if (::ioctl(socket->get(), command, &request) != 0) {
    return std::unexpected(OsError(what, name));
  }
  return {};
}

// The value is stored as given, so the caller passes it already in network byte order.
sockaddr_in Ipv4SocketAddress(std::uint32_t network_order) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = network_order;
  return address;
}

}  // namespace

Status CheckInterfaceName(const std::string& name) {
  if (name.empty()) return Fail("invalid interface name: empty");
  // IFNAMSIZ counts the terminating null, so the longest name allowed is IFNAMSIZ - 1 bytes.
  if (name.size() >= IFNAMSIZ) {
    return Fail("invalid interface name " + name + ": longer than " + std::to_string(IFNAMSIZ - 1) +
                " bytes");
  }
  if (name == "." || name == "..") return Fail("invalid interface name " + name);
  for (const char c : name) {
    // An embedded '\0' would cut the name short when it is used as a C string.
    if (c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\0') {
      return Fail("invalid interface name " + name);
    }
  }
  return {};
}

Result<std::uint32_t> InterfaceIndex(const std::string& name) {
  if (auto checked = CheckInterfaceName(name); !checked) return std::unexpected(checked.error());
  // if_nametoindex returns 0 when no interface has that name, and errno then gives the cause.
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::unexpected(OsError("find interface", name));
  return index;
}

Result<std::string> InterfaceName(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) {
    return Fail("find interface " + std::to_string(index) + ": " + LastErrorText());
  }
  return std::string(name);
}

Result<std::uint32_t> InterfaceMtu(const std::string& name) {
  auto request = Request(name);
  if (!request) return std::unexpected(request.error());
  if (auto done = Control(SIOCGIFMTU, *request, "read MTU of", name); !done) {
    return std::unexpected(done.error());
  }
  // The kernel writes the MTU into the same request, so it is read back from there.
  return static_cast<std::uint32_t>(request->ifr_mtu);
}

Status SetInterfaceMtu(const std::string& name, std::uint32_t mtu) {
  // ifr_mtu is an int, so a larger value would turn negative in the cast.
  if (mtu > 0x7FFFFFFF) {
    return Fail("set MTU of " + name + ": " + std::to_string(mtu) + " is out of range");
  }
  auto request = Request(name);
  if (!request) return std::unexpected(request.error());
  request->ifr_mtu = static_cast<int>(mtu);
  return Control(SIOCSIFMTU, *request, "set MTU of", name);
}

Status SetInterfaceUp(const std::string& name) {
  auto request = Request(name);
  if (!request) return std::unexpected(request.error());
  // The read fills ifr_flags in request, which the write sends back with IFF_UP added.
  if (auto read = Control(SIOCGIFFLAGS, *request, "read flags of", name); !read) return read;
  request->ifr_flags = static_cast<short>(request->ifr_flags | IFF_UP);
  return Control(SIOCSIFFLAGS, *request, "set up", name);
}

Status SetInterfaceIpv4(const std::string& name, const std::array<std::uint8_t, 4>& address,
                        int prefix) {
  if (prefix < 0 || prefix > 32) {
    return Fail("set address of " + name + ": prefix " + std::to_string(prefix) + " out of range");
  }
  std::uint32_t address_bits = 0;
  // The bytes are copied as they stand, keeping network order for s_addr.
  std::memcpy(&address_bits, address.data(), address.size());
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Example: prefix
  // 24 shifts all ones left by 8, giving 0xFFFFFF00, which htonl below turns into the mask
  // 255.255.255.0.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);

  auto request = Request(name);
  if (!request) return std::unexpected(request.error());
  const sockaddr_in in_address = Ipv4SocketAddress(address_bits);
  std::memcpy(&request->ifr_addr, &in_address, sizeof in_address);
  // A failed address call returns before the netmask, which then goes out in the same request.
  if (auto set = Control(SIOCSIFADDR, *request, "set address of", name); !set) return set;

  const sockaddr_in in_mask = Ipv4SocketAddress(htonl(mask));
  std::memcpy(&request->ifr_netmask, &in_mask, sizeof in_mask);
  return Control(SIOCSIFNETMASK, *request, "set netmask of", name);
}

}  // namespace maro::platform::linux_impl

namespace maro::platform {

// Linux keeps one MTU per device, which is the MTU of its IPv4 interface.
Result<std::uint32_t> InterfaceIndexByName(const std::string& name) {
  return linux_impl::InterfaceIndex(name);
}

Result<std::uint32_t> Ipv4Mtu(std::uint32_t index) {
  // The MTU ioctls take names, so the index is turned into a name first; a vanished index fails
  // here.
  auto name = linux_impl::InterfaceName(index);
  if (!name) return std::unexpected(name.error());
  return linux_impl::InterfaceMtu(*name);
}

Status SetIpv4Mtu(std::uint32_t index, std::uint32_t mtu) {
  auto name = linux_impl::InterfaceName(index);
  if (!name) return std::unexpected(name.error());
  return linux_impl::SetInterfaceMtu(*name, mtu);
}

}  // namespace maro::platform
