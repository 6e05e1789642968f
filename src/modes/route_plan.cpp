/*
 * Turns an adapter choice and a login's applications into the netsh, route and ipconfig commands
 * of a proxy start and stop. PlanFor picks the adapter's name and addresses; AddressCommands
 * addresses it. StartRoutes sends each range through CanonicalRange and the exclusion check before
 * building a `route add`, and records each canonical text it routes so that StopRoutes can delete
 * exactly those texts later. The route helpers fill only the plan's commands, logging skipped
 * ranges and running none.
 */
#include "modes/route_plan.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "common/address.h"
#include "common/cidr.h"
#include "common/log.h"
#include "common/redact.h"

namespace maro::modes {
namespace {

// Compared through IsEqual like the other excluded addresses, so other spellings of the loopback
// address are matched as well.
constexpr std::string_view kLoopback = "127.0.0.1";

// The prefix length of a range that ParseCidr accepted (decimal digits, leading zeros allowed).
int PrefixLength(std::string_view digits) {
  // Only called on digits that ParseCidr already accepted, so there is no sign or bad-character
  // handling; "008" gives 8.
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

// Clears every bit of `bytes` past the first `prefix` bits.
void MaskTo(std::array<std::uint8_t, 16>& bytes, int prefix) {
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    // The number of bits of byte k that fall inside the prefix. With prefix 20: byte 0 keeps 8
    // bits, byte 2 keeps 4 (0xff00 >> 4 leaves 0xf0 in the low byte), byte 3 keeps 0 and is
    // cleared.
    const int bits = std::clamp(prefix - static_cast<int>(8 * k), 0, 8);
    bytes[k] = static_cast<std::uint8_t>(bytes[k] & (0xff00u >> bits));
  }
}

bool IsExcluded(std::string_view address, std::string_view controller,
                const std::vector<std::string>& gateways) {
  // Only the range's address as written is compared, not every address the range covers.
  if (IsEqual(address, controller) || IsEqual(address, kLoopback)) return true;
  return std::any_of(gateways.begin(), gateways.end(),
                     [&](const std::string& gateway) { return IsEqual(address, gateway); });
}

}  // namespace

AdapterPlan PlanFor(bool is_tap, std::string_view tap_guid) {
  if (is_tap) {
    // The TAP plan uses the connection name as given and leaves the IPv4 name unquoted; the Wintun
    // plan below asks for it to be quoted.
    return {std::string(tap_guid), "12.0.0.1", "12.0.0.20", "::12.0.0.1", "::12.0.0.20", false};
  }
  return {"QVTUN", "13.0.0.1", "13.0.0.20", "::13.0.0.1", "::13.0.0.20", true};
}

std::vector<Command> AddressCommands(const AdapterPlan& plan) {
  // Only the IPv4 command gets the quotes; the IPv6 command below always takes the bare name.
  const std::string name4 = plan.quote_ipv4_name ? "\"" + plan.name + "\"" : plan.name;
  Command ipv4{"netsh",
               {"interface", "ip", "set", "address", name4, "static", plan.address,
                "255.255.255.0", plan.next_hop},
               Command::How::kRun,
               false,
               {},
               std::string(kIpv4FailedReport)};
  Command ipv6{"netsh",
               {"interface", "ipv6", "set", "address", plan.name, plan.address6},
               Command::How::kRun,
               false,
               {},
               std::string(kIpv6FailedReport)};
  return {std::move(ipv4), std::move(ipv6)};
}

Result<std::string> CanonicalRange(std::string_view text) {
  if (const auto parsed = ParseCidr(text); !parsed) return std::unexpected(parsed.error());
  // The parse above succeeded, so a slash is present and both halves are split from the same text.
  const std::size_t slash = text.find('/');
  const auto address = ParseIp(text.substr(0, slash));
  if (!address) return std::unexpected(address.error());
  const int prefix = PrefixLength(text.substr(slash + 1));

  if (address->family() == IpAddress::Family::kV4) {
    auto bytes = address->bytes16();  // ::ffff:a.b.c.d: the IPv4 bits follow the first 96
    MaskTo(bytes, 96 + prefix);
    return IpAddress::V6(bytes).ToString() + "/" + std::to_string(prefix);
  }
  auto bytes = address->bytes16();
  MaskTo(bytes, prefix);
  const auto network = IpAddress::V6(bytes);
  // A network that is still IPv4-mapped after masking (prefix 96 or more) is an IPv4 range, as
  // application matching treats it; route gets it in IPv4 form.
  if (network.To4()) return network.ToString() + "/" + std::to_string(prefix - 96);
  return network.ToString() + "/" + std::to_string(prefix);
}

RoutePlan StartRoutes(const AdapterPlan& plan, const std::map<std::string, policy::AppInfo>& apps,
                      std::string_view controller, const std::vector<std::string>& gateways,
                      std::optional<std::uint32_t> interface_index) {
  RoutePlan result;
  // The IPv4 address command gives the adapter a default route through its next hop.
  result.commands.push_back({"route",
                             {"delete", "0.0.0.0", "mask", "0.0.0.0", plan.next_hop},
                             Command::How::kRun,
                             true,
                             {},
                             {}});
  // Without an index only the default route removal is returned and `added` stays empty, so the
  // stop built from it deletes nothing.
  if (!interface_index) return result;
  const std::string index = std::to_string(*interface_index);

  for (const auto& [client_id, app] : apps) {
    for (const auto& server : app.Servers) {
      const std::string& range = server.IpRange.Start;
      auto canonical = CanonicalRange(range);
      if (!canonical) {
        logging::Error("skipping the address range " + QuoteForLog(range) + " of application " +
                       QuoteForLog(client_id) + ": not an address/prefix range");
        continue;
      }
      // The exclusion looks at the text before the slash, not at the canonical network address.
      const std::string_view address = std::string_view(range).substr(0, range.find('/'));
      if (IsExcluded(address, controller, gateways)) continue;

      // A colon in the canonical text selects the IPv6 next hop. A range listed by two servers
      // yields two commands and two entries in `added`.
      const bool v6 = canonical->find(':') != std::string::npos;
      const std::string& next_hop = v6 ? plan.next_hop6 : plan.next_hop;
      // The log line carries the interface only for IPv4, while the command's arguments always end
      // in "if" and the index.
      std::vector<logging::Value> parts{"route add", *canonical, next_hop};
      if (!v6) {
        parts.emplace_back("if");
        parts.emplace_back(index);
      }
      result.commands.push_back({"route",
                                 {"add", *canonical, next_hop, "if", index},
                                 Command::How::kStart,
                                 false,
                                 logging::JoinParts(parts),
                                 {}});
      result.added.push_back(std::move(*canonical));
    }
  }
  return result;
}

Command FlushDnsCommand() {
  // The outcome is ignored, so a failed flush is neither logged nor reported.
  return {"ipconfig", {"/flushdns"}, Command::How::kRun, true, {}, {}};
}

std::vector<Command> StopRoutes(const std::vector<std::string>& added) {
  std::vector<Command> commands;
  commands.reserve(added.size());
  for (const auto& range : added) {
    // Deletes by the canonical text alone, so each entry must be exactly what StartRoutes
    // recorded; an empty list gives no commands.
    commands.push_back({"route", {"delete", range}, Command::How::kStart, false, {}, {}});
  }
  return commands;
}

}  // namespace maro::modes
