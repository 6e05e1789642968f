// The network configuration that starting and stopping the proxy asks of the system's tools
// (netsh, route, ipconfig), as ordered lists of commands. Nothing here runs a command: the
// functions only say which programs to run, with which arguments and how, so that the runner can
// stay small and the lists can be checked on their own.
//
// Every protected range goes through ParseCidr before it reaches a command: a range that is not
// "address/prefix" is logged and skipped, and the command gets the range's canonical text (the
// network address in its standard form, "/", the prefix length in decimal), so no text of the
// controller's choosing becomes an option or a second argument of `route`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "policy/records.h"

namespace maro::modes {

// One external command.
struct Command {
  enum class How {
    kRun,    // wait for it; a failure to start or a non-zero exit status is a failure
    kStart,  // start it and don't wait; only a failure to start is a failure
  };

  std::string program;
  std::vector<std::string> args;
  How how = How::kRun;
  // The outcome is not looked at: a failure is neither logged nor reported.
  bool ignore_outcome = false;
  // Logged at error level just before the command is started (empty: nothing).
  std::string log_line;
  // Shown to the user (PostError) when the command fails (empty: only logged).
  std::string failure_report;

  friend bool operator==(const Command&, const Command&) = default;
};

// How the virtual adapter in use is addressed.
struct AdapterPlan {
  std::string name;           // interface name given to the tools and to the index lookup
  std::string address;        // IPv4 address (mask 255.255.255.0)
  std::string next_hop;       // IPv4 next hop
  std::string address6;       // IPv6 address
  std::string next_hop6;      // IPv6 next hop
  bool quote_ipv4_name = false;  // the IPv4 command gets the name in double quotes
};

// Wintun ("QVTUN", 13.0.0.0/24) or the TAP fallback (its connection name, 12.0.0.0/24).
AdapterPlan PlanFor(bool is_tap, std::string_view tap_guid);

// The messages shown to the user when addressing the adapter fails.
inline constexpr std::string_view kIpv4FailedReport =
    "设置虚拟网卡ip失败，代理不可用，请重新开关代理功能";
inline constexpr std::string_view kIpv6FailedReport =
    "设置虚拟网卡ip6失败，ip6代理不可用，请重新开关代理功能";
inline constexpr std::string_view kIndexFailedReport =
    "获取虚拟网卡index失败，代理不可用，请重新开关代理功能";

// The IPv4 and IPv6 address commands, in this order (run, failures reported).
std::vector<Command> AddressCommands(const AdapterPlan& plan);

struct RoutePlan {
  // The default route removal, then one `route add` per range.
  std::vector<Command> commands;
  // The canonical text of every range added, in command order: what the stop removes.
  std::vector<std::string> added;
};

// The default route removal and the range routes of a proxy start, for every server of every
// application (applications in key order, servers in list order). A range whose address is the
// controller's, 127.0.0.1 or a gateway's public address, however it is written, is not routed
// into the adapter. Without an interface index (its lookup failed) no range is routed. Bad ranges
// are logged at error level here, one line each, and left out.
RoutePlan StartRoutes(const AdapterPlan& plan, const std::map<std::string, policy::AppInfo>& apps,
                      std::string_view controller, const std::vector<std::string>& gateways,
                      std::optional<std::uint32_t> interface_index);

// The DNS cache flush (run, outcome ignored).
Command FlushDnsCommand();

// One `route delete` per range that the start added (started, failures logged).
std::vector<Command> StopRoutes(const std::vector<std::string>& added);

// The canonical text of a range, or the parser's error for a text that is not one.
Result<std::string> CanonicalRange(std::string_view text);

}  // namespace maro::modes
