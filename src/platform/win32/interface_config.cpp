// Interface settings on Windows through IP Helper. An interface is named by its alias, the name
// the user sees and netsh takes ("Ethernet", the adapter's connection name); the system's own
// interface name ("ethernet_32768") is accepted as well. The MTU is the one of the interface's
// IPv4 side (MIB_IPINTERFACE_ROW.NlMtu), which Windows keeps apart from the IPv6 one.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/interface_config.h"
#include "platform/win32/win_util.h"

namespace maro::platform {
namespace {

using win32_impl::ErrorText;

std::string IndexText(std::uint32_t index) { return "interface " + std::to_string(index); }

Status CheckInterfaceName(const std::string& name) {
  if (name.empty()) return Fail("invalid interface name: empty");
  if (win32_impl::HasNul(name)) return Fail("invalid interface name: contains NUL");
  return {};
}

// The IPv4 row of the interface with that index, read from the system.
Result<MIB_IPINTERFACE_ROW> Ipv4Row(std::uint32_t index, const std::string& what) {
  // Only the family and the index are read by GetIpInterfaceEntry; a zeroed row is enough (and
  // InitializeIpInterfaceEntry is missing from some IP Helper implementations, Wine's among them).
  MIB_IPINTERFACE_ROW row{};
  row.Family = AF_INET;
  row.InterfaceIndex = index;
  const DWORD status = ::GetIpInterfaceEntry(&row);
  if (status != NO_ERROR) return Fail(what + " " + IndexText(index) + ": " + ErrorText(status));
  return row;
}

}  // namespace

Result<std::uint32_t> InterfaceIndexByName(const std::string& name) {
  if (auto checked = CheckInterfaceName(name); !checked) return std::unexpected(checked.error());
  const std::wstring wide = win32_impl::Wide(name);
  if (wide.size() > IF_MAX_STRING_SIZE) {
    return Fail("invalid interface name " + name + ": longer than " +
                std::to_string(IF_MAX_STRING_SIZE) + " characters");
  }
  NET_LUID luid;
  DWORD status = ::ConvertInterfaceAliasToLuid(wide.c_str(), &luid);
  if (status != NO_ERROR) {
    // Not an alias: perhaps the system's interface name.
    if (::ConvertInterfaceNameToLuidW(wide.c_str(), &luid) != NO_ERROR) {
      // An unknown alias comes back as ERROR_INVALID_PARAMETER ("The parameter is incorrect"),
      // which would leave the reader guessing.
      const bool unknown = status == ERROR_INVALID_PARAMETER || status == ERROR_NOT_FOUND ||
                           status == ERROR_FILE_NOT_FOUND;
      return Fail("find interface " + name + ": " +
                  (unknown ? std::string("no interface of that name") : ErrorText(status)));
    }
  }
  NET_IFINDEX index = 0;
  status = ::ConvertInterfaceLuidToIndex(&luid, &index);
  if (status != NO_ERROR) return Fail("find interface " + name + ": " + ErrorText(status));
  if (index == 0) return Fail("find interface " + name + ": the interface has no index");
  return static_cast<std::uint32_t>(index);
}

Result<std::uint32_t> Ipv4Mtu(std::uint32_t index) {
  auto row = Ipv4Row(index, "read MTU of");
  if (!row) return std::unexpected(row.error());
  return static_cast<std::uint32_t>(row->NlMtu);
}

Status SetIpv4Mtu(std::uint32_t index, std::uint32_t mtu) {
  auto row = Ipv4Row(index, "set MTU of");
  if (!row) return std::unexpected(row.error());
  row->NlMtu = mtu;
  // The row as read carries a site prefix length that SetIpInterfaceEntry refuses for IPv4
  // (ERROR_INVALID_PARAMETER); it must be zero there.
  row->SitePrefixLength = 0;
  const DWORD status = ::SetIpInterfaceEntry(&*row);
  if (status != NO_ERROR) {
    return Fail("set MTU of " + IndexText(index) + " to " + std::to_string(mtu) + ": " +
                ErrorText(status));
  }
  return {};
}

}  // namespace maro::platform
