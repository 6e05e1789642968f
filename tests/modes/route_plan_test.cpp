/*
 * Tests how adapter plans, route commands and address ranges are worked out. PlanFor picks the
 * adapter name and addresses for a TAP or Wintun adapter. AddressCommands turns a plan into two
 * netsh commands. StartRoutes takes a plan, the applications' server ranges, a controller address,
 * gateways and an optional interface index. It returns the commands to run and the canonical
 * ranges it added. StopRoutes needs only that added list to build the matching deletes, so it
 * never consults the applications again.
 */
#include "modes/route_plan.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace maro::modes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using How = Command::How;

// Builds an application with one server per range, setting only the range start, so each range
// reaches StartRoutes exactly as written.
policy::AppInfo App(const std::string& id, const std::vector<std::string>& ranges) {
  policy::AppInfo app;
  app.ClientID = id;
  for (const auto& range : ranges) {
    policy::Server server;
    server.IpRange.Start = range;
    app.Servers.push_back(server);
  }
  return app;
}

// Keys the applications by ClientID; a repeated ID keeps the later one. std::map iterates in key
// order, which the ordering test relies on.
std::map<std::string, policy::AppInfo> Apps(const std::vector<policy::AppInfo>& apps) {
  std::map<std::string, policy::AppInfo> map;
  for (const auto& app : apps) map[app.ClientID] = app;
  return map;
}

// The ranges of the `route add` commands, in order.
std::vector<std::string> AddedRanges(const RoutePlan& plan) {
  std::vector<std::string> ranges;
  for (const auto& command : plan.commands) {
    // The size check keeps args[1] in bounds. Only `add` commands count, so the leading
    // default-route delete is never collected.
    if (command.args.size() > 1 && command.args[0] == "add") ranges.push_back(command.args[1]);
  }
  return ranges;
}

TEST(RoutePlanTest, WintunAndTapAdaptersGetTheirAddressCommands) {
  struct Case {
    bool is_tap;
    std::vector<std::string> ipv4_args;
    std::vector<std::string> ipv6_args;
    std::vector<std::string> default_route_args;
  };
  const std::vector<Case> cases = {
      {false,
       {"interface", "ip", "set", "address", "\"QVTUN\"", "static", "13.0.0.1", "255.255.255.0",
        "13.0.0.20"},
       {"interface", "ipv6", "set", "address", "QVTUN", "::13.0.0.1"},
       {"delete", "0.0.0.0", "mask", "0.0.0.0", "13.0.0.20"}},
      {true,
       {"interface", "ip", "set", "address", "{4D36E972-TAP}", "static", "12.0.0.1",
        "255.255.255.0", "12.0.0.20"},
       {"interface", "ipv6", "set", "address", "{4D36E972-TAP}", "::12.0.0.1"},
       {"delete", "0.0.0.0", "mask", "0.0.0.0", "12.0.0.20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.is_tap ? "tap" : "wintun");
    const auto plan = PlanFor(c.is_tap, "{4D36E972-TAP}");
    EXPECT_EQ(plan.name, c.is_tap ? "{4D36E972-TAP}" : "QVTUN");
    const auto address = AddressCommands(plan);
    ASSERT_EQ(address.size(), 2u);
    // Each netsh command carries its own failure report as its last field: the IPv4 report for the
    // first, the IPv6 one for the second.
    EXPECT_EQ(address[0], (Command{"netsh", c.ipv4_args, How::kRun, false, "",
                                   std::string(kIpv4FailedReport)}));
    EXPECT_EQ(address[1], (Command{"netsh", c.ipv6_args, How::kRun, false, "",
                                   std::string(kIpv6FailedReport)}));
    // With no applications, the result is only the delete of the default route through the
    // adapter's next hop. The interface index 7 does not appear in that command.
    const auto routes = StartRoutes(plan, {}, "198.51.100.1", {}, 7);
    ASSERT_EQ(routes.commands.size(), 1u);
    EXPECT_EQ(routes.commands[0], (Command{"route", c.default_route_args, How::kRun, true, "", ""}));
    EXPECT_TRUE(routes.added.empty());
  }
}

// The IPv6 next hop is the IPv4 one written as ::a.b.c.d. In the expected text field, the IPv4
// cases concatenate every argument, while the IPv6 cases stop after the next hop.
TEST(RoutePlanTest, RangesAreRoutedThroughTheNextHopOfTheirFamily) {
  struct Case {
    bool is_tap;
    std::string range;
    Command expected;
  };
  const std::vector<Case> cases = {
      {false, "10.1.0.0/16",
       {"route", {"add", "10.1.0.0/16", "13.0.0.20", "if", "12"}, How::kStart, false,
        "route add10.1.0.0/1613.0.0.20if12", ""}},
      {true, "10.1.0.0/16",
       {"route", {"add", "10.1.0.0/16", "12.0.0.20", "if", "12"}, How::kStart, false,
        "route add10.1.0.0/1612.0.0.20if12", ""}},
      {false, "2001:db8:5::/48",
       {"route", {"add", "2001:db8:5::/48", "::13.0.0.20", "if", "12"}, How::kStart, false,
        "route add2001:db8:5::/48::13.0.0.20", ""}},
      {true, "2001:db8:5::/48",
       {"route", {"add", "2001:db8:5::/48", "::12.0.0.20", "if", "12"}, How::kStart, false,
        "route add2001:db8:5::/48::12.0.0.20", ""}},
      // An IPv4-mapped range is an IPv4 range: IPv4 form, IPv4 next hop.
      {false, "::ffff:203.0.113.0/120",
       {"route", {"add", "203.0.113.0/24", "13.0.0.20", "if", "12"}, How::kStart, false,
        "route add203.0.113.0/2413.0.0.20if12", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + (c.is_tap ? " tap" : " wintun"));
    const auto routes =
        StartRoutes(PlanFor(c.is_tap, "tap0"), Apps({App("a", {c.range})}), "", {}, 12);
    // The default-route delete always comes first, followed by one add per accepted range.
    ASSERT_EQ(routes.commands.size(), 2u);
    EXPECT_EQ(routes.commands[0].args[0], "delete");
    EXPECT_EQ(routes.commands[1], c.expected);
    EXPECT_THAT(routes.added, ElementsAre(c.expected.args[1]));
  }
}

TEST(RoutePlanTest, RangesReachRouteInCanonicalForm) {
  struct Case {
    std::string written;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"10.1.0.0/16", "10.1.0.0/16"},
      {"10.1.2.3/16", "10.1.0.0/16"},        // host bits cleared
      {"10.1.0.0/016", "10.1.0.0/16"},       // leading zeros of the prefix
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.0.2.77/32", "192.0.2.77/32"},
      {"2001:DB8:0:0::1/64", "2001:db8::/64"},  // case and zero groups
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:0a00:0001/128", "10.0.0.1/32"},
      {"::13.0.0.0/120", "::d00:0/120"},  // IPv4-compatible, not mapped: stays IPv6
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const auto canonical = CanonicalRange(c.written);
    // CanonicalRange returns an expected-like value, and its error message is printed if the range
    // is rejected.
    ASSERT_TRUE(canonical.has_value()) << canonical.error().message();
    EXPECT_EQ(*canonical, c.canonical);
    const auto routes = StartRoutes(PlanFor(false, ""), Apps({App("a", {c.written})}), "", {}, 3);
    EXPECT_THAT(AddedRanges(routes), ElementsAre(c.canonical));
    EXPECT_THAT(routes.added, ElementsAre(c.canonical));
  }
}

// Each malformed range must be rejected by CanonicalRange and also skipped inside StartRoutes.
// That skip must not cost the valid ranges listed before and after it in the same application.
TEST(RoutePlanTest, BadRangesAreSkippedWithAnErrorLine) {
  const std::vector<std::string> bad = {
      "*",
      "",
      "10.1.0.0",            // no prefix
      "10.1.0.0/33",
      "2001:db8::/129",
      "10.1.0.0/ 16",
      " 10.1.0.0/16",
      "10.1.0.0/16 -p",      // a flag after the range
      "-p",
      "10.1.0.0/16\nforged",
      "10.1.0.0/-1",
      "example.com/24",
      "10.1.0.0/16/8",
  };
  for (const auto& range : bad) {
    SCOPED_TRACE(range);
    EXPECT_FALSE(CanonicalRange(range).has_value());
    // A fresh capture each iteration keeps the count of skip lines limited to the current bad
    // range.
    testing::LogCapture log;
    const auto routes = StartRoutes(PlanFor(false, ""),
                                    Apps({App("app-1", {"192.0.2.0/24", range, "198.51.100.0/24"})}),
                                    "", {}, 5);
    // The good ranges around it are still routed, in order.
    EXPECT_THAT(routes.added, ElementsAre("192.0.2.0/24", "198.51.100.0/24"));
    EXPECT_THAT(AddedRanges(routes), ElementsAre("192.0.2.0/24", "198.51.100.0/24"));
    const auto lines = log.Lines();
    ASSERT_EQ(log.Count("skipping the address range"), 1u);
    for (const auto& line : lines) {
      if (line.find("skipping") == std::string::npos) continue;
      EXPECT_THAT(line, HasSubstr("[ERROR]"));
      // The skip line names the application in quotes and is logged at error level.
      EXPECT_THAT(line, HasSubstr("\"app-1\""));
      // The range is quoted on the line: no line break of its own reaches the log.
      EXPECT_EQ(line.find("\nforged"), std::string::npos);
    }
  }
}

// Exclusion compares parsed addresses, so the mapped, upper-case and expanded-zero forms all match
// their plain equivalents. Loopback is excluded even with no controller given. An empty or
// host-name controller, and an empty gateway, exclude nothing.
TEST(RoutePlanTest, ExclusionsCompareAddressesNotTexts) {
  struct Case {
    std::string name;
    std::string range;
    std::string controller;
    std::vector<std::string> gateways;
    bool routed;
  };
  const std::vector<Case> cases = {
      {"controller", "198.51.100.7/32", "198.51.100.7", {}, false},
      {"controller mapped", "::ffff:198.51.100.7/128", "198.51.100.7", {}, false},
      {"controller written mapped", "198.51.100.7/32", "::ffff:c633:6407", {}, false},
      {"loopback", "127.0.0.1/32", "", {}, false},
      {"loopback mapped", "::ffff:127.0.0.1/128", "", {}, false},
      {"gateway", "203.0.113.9/32", "", {"192.0.2.1", "203.0.113.9"}, false},
      {"gateway ipv6 case", "2001:DB8::9/128", "", {"2001:db8:0::9"}, false},
      {"gateway zero groups", "2001:db8:0:0:0:0:0:9/128", "", {"2001:db8::9"}, false},
      // The address as written is compared, not the network it masks to.
      {"gateway host in range", "203.0.113.9/24", "", {"203.0.113.9"}, false},
      {"network of gateway", "203.0.113.0/24", "", {"203.0.113.9"}, true},
      {"other address", "203.0.113.10/32", "198.51.100.7", {"203.0.113.9"}, true},
      {"empty controller excludes nothing", "192.0.2.0/24", "", {""}, true},
      {"host name controller", "192.0.2.0/24", "ctl.example", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto routes =
        StartRoutes(PlanFor(false, ""), Apps({App("a", {c.range})}), c.controller, c.gateways, 4);
    // A routed range yields exactly one add and one added entry; an excluded range yields neither.
    EXPECT_EQ(routes.added.size(), c.routed ? 1u : 0u);
    EXPECT_EQ(AddedRanges(routes).size(), c.routed ? 1u : 0u);
  }
}

// Without an interface index, no add is produced, but the default-route delete still is.
// StopRoutes of the resulting empty list is itself empty.
TEST(RoutePlanTest, NoRangeIsRoutedWithoutAnInterfaceIndex) {
  const auto routes = StartRoutes(PlanFor(false, ""), Apps({App("a", {"10.1.0.0/16"})}), "", {},
                                  std::nullopt);
  ASSERT_EQ(routes.commands.size(), 1u);
  EXPECT_EQ(routes.commands[0].args,
            (std::vector<std::string>{"delete", "0.0.0.0", "mask", "0.0.0.0", "13.0.0.20"}));
  EXPECT_TRUE(routes.added.empty());
  EXPECT_TRUE(StopRoutes(routes.added).empty());
}

// Application "a" sorts before "b", so its range comes first. Within "b", the servers keep their
// list order.
TEST(RoutePlanTest, ApplicationsInKeyOrderServersInListOrder) {
  const auto routes = StartRoutes(
      PlanFor(false, ""),
      Apps({App("b", {"198.51.100.0/24", "192.0.2.0/25"}), App("a", {"203.0.113.0/24"})}), "", {},
      9);
  EXPECT_THAT(routes.added, ElementsAre("203.0.113.0/24", "198.51.100.0/24", "192.0.2.0/25"));
  EXPECT_EQ(AddedRanges(routes), routes.added);
}

TEST(RoutePlanTest, StopDeletesExactlyTheRangesTheStartAdded) {
  auto apps = Apps({App("a", {"10.1.2.3/16", "*", "2001:DB8::/32", "198.51.100.7/32"}),
                    App("b", {"::ffff:192.0.2.0/120"})});
  const auto started = StartRoutes(PlanFor(true, "tap0"), apps, "198.51.100.7", {}, 21);
  ASSERT_THAT(started.added, ElementsAre("10.1.0.0/16", "2001:db8::/32", "192.0.2.0/24"));

  // A new login changes the applications before the stop: the stop still removes what was added.
  apps = Apps({App("c", {"203.0.113.0/24"})});
  const auto stop = StopRoutes(started.added);
  ASSERT_EQ(stop.size(), 3u);
  for (std::size_t k = 0; k < stop.size(); ++k) {
    // Each delete names only the added range, with no next hop or interface, and deletes come in
    // the order the ranges were added.
    EXPECT_EQ(stop[k], (Command{"route", {"delete", started.added[k]}, How::kStart, false, "", ""}));
  }
}

// The flush runs with the same true flag as the default-route delete.
TEST(RoutePlanTest, FlushDnsIsRunWithItsOutcomeIgnored) {
  EXPECT_EQ(FlushDnsCommand(), (Command{"ipconfig", {"/flushdns"}, How::kRun, true, "", ""}));
}

}  // namespace
}  // namespace maro::modes
