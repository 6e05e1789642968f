/*
 * Exercises TrafficModes start and stop against ModesWorld, whose fakes record every runner
 * command, library call, interface lookup and error report in one ordered event list. The tests
 * read that list to check adapter addressing, which ranges are routed and later removed, which
 * filter modes a proxy type and configuration switch on, and the id each start hands out. Timed
 * tests measure the DNS knock loop's pacing, its single thread and how fast it ends on stop or
 * destruction. The last test checks CheckedRealIp, which passes a valid address and port unchanged
 * and otherwise returns an empty pair and logs one error line.
 */
#include "modes/traffic_modes.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modes/route_plan.h"
#include "modes/traffic_modes_world.h"
#include "support/log_capture.h"

namespace maro::modes {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Upper bound on each wait for the route commands a start issues; the tests wait on them before
// reading route events.
constexpr auto kWait = 5000ms;

// The events that are library or engine calls (no commands, no index lookups), in order.
std::vector<std::string> LibraryCalls(const std::vector<std::string>& events) {
  // A prefix test through rfind(..., 0) only ever compares at position 0. For example, "route add
  // ..." and "index QVTUN" are dropped, while "GetProxyConfig", "PostError ..." and "Ban 0" are
  // kept.
  std::vector<std::string> calls;
  for (const auto& e : events) {
    const bool command = e.rfind("netsh ", 0) == 0 || e.rfind("route ", 0) == 0 ||
                         e.rfind("ipconfig ", 0) == 0 || e.rfind("index ", 0) == 0;
    if (!command) calls.push_back(e);
  }
  return calls;
}

// Returns the position of the first match, or events.size() when the event never happened.
std::size_t IndexOf(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<std::size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

// The fixture's world serves single-scenario tests; the table-driven tests build a fresh
// ModesWorld per case so no state carries over between cases.
class TrafficModesTest : public ::testing::Test {
 protected:
  testing::ModesWorld world;
};

TEST_F(TrafficModesTest, StartAddressesTheAdapterAndRoutesTheRangeThroughIt) {
  struct Case {
    bool is_tap;
    std::vector<std::string> commands;
  };
  // Wintun cases use the adapter name QVTUN (quoted in the IPv4 command) and 13.0.0.x addresses;
  // TAP cases use the adapter's own name {TAP-1} and 12.0.0.x. The interface index 12 is what the
  // fake lookup returns.
  const std::vector<Case> cases = {
      {false,
       {"netsh interface ip set address \"QVTUN\" static 13.0.0.1 255.255.255.0 13.0.0.20",
        "netsh interface ipv6 set address QVTUN ::13.0.0.1",
        "route delete 0.0.0.0 mask 0.0.0.0 13.0.0.20", "route add 10.1.0.0/16 13.0.0.20 if 12"}},
      {true,
       {"netsh interface ip set address {TAP-1} static 12.0.0.1 255.255.255.0 12.0.0.20",
        "netsh interface ipv6 set address {TAP-1} ::12.0.0.1",
        "route delete 0.0.0.0 mask 0.0.0.0 12.0.0.20", "route add 10.1.0.0/16 12.0.0.20 if 12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.is_tap ? "tap" : "wintun");
    testing::ModesWorld w;
    w.modes.adapter.Set({c.is_tap, "{TAP-1}"});
    w.Login({{"app", {"10.1.0.0/16"}}});
    testing::LogCapture log;
    {
      // Scoped so the TrafficModes object is destroyed before the events are read, which puts
      // whatever it does on destruction inside the checks below.
      auto modes = w.Make();
      EXPECT_TRUE(modes->StartProxy());
      ASSERT_TRUE(modes->WaitForRouteCommands(kWait));
    }
    std::vector<std::string> commands;
    for (const auto& e : w.events.Events()) {
      if (e.rfind("netsh", 0) == 0 || e.rfind("route", 0) == 0) commands.push_back(e);
    }
    EXPECT_THAT(commands, ElementsAreArray(c.commands));
    // Every command is waited for: the runner's bound applies to each.
    for (const auto& call : w.runner.answers().calls()) {
      EXPECT_EQ(call.kind, testing::FakeProcessRunner::Kind::Run) << call.Text();
    }
    // The interface index is looked up by the same name the netsh commands used.
    EXPECT_THAT(w.events.Events(), Contains(c.is_tap ? "index {TAP-1}" : "index QVTUN"));
    // Every mode is stopped before the configuration is read; nothing is switched on.
    EXPECT_THAT(LibraryCalls(w.events.Events()),
                ElementsAre("StopBan", "StopGlobal", "StopDns", "Init", "GetProxyConfig"));
    // The logged form of the route command is matched exactly as written here, and it must appear
    // once.
    EXPECT_EQ(log.Count(c.is_tap ? "route add10.1.0.0/1612.0.0.20if12"
                                 : "route add10.1.0.0/1613.0.0.20if12"),
              1u);
    // proxyId holds the next id to hand out: the first start used 0 and left 1.
    EXPECT_EQ(w.modes.proxyId.load(), 1);
  }
}

TEST_F(TrafficModesTest, ExcludedAndMalformedRangesRunNoRouteCommandAtStartOrStop) {
  world.Login({{"a", {"198.51.100.1/32", "127.0.0.1/32", "*", "10.1.0.0/16"}},
               {"b", {"::ffff:203.0.113.5/128", "-p 10.2.0.0/16", "2001:db8:7::/48"}}},
              {"203.0.113.5"});
  testing::LogCapture log;
  auto modes = world.Make();
  modes->StartProxy();
  modes->StopProxy();

  std::vector<std::string> routes;
  // The default-route removal is dropped so that only per-range commands remain.
  for (const auto& e : world.runner.Ended("route")) {
    if (e.find("0.0.0.0 mask") == std::string::npos) routes.push_back(e);
  }
  // IPv6 routes go through the gateway ::13.0.0.20. The deletes name only the range, and they come
  // from the stop.
  EXPECT_THAT(routes, ElementsAre("route add 10.1.0.0/16 13.0.0.20 if 12",
                                  "route add 2001:db8:7::/48 ::13.0.0.20 if 12",
                                  "route delete 10.1.0.0/16", "route delete 2001:db8:7::/48"));
  // Two of the excluded ranges produce a skip line; the rest are left out without one.
  EXPECT_EQ(log.Count("skipping the address range"), 2u);
  EXPECT_THAT(world.runner.Routes(), IsEmpty());
}

TEST_F(TrafficModesTest, FailedStepsAreLoggedAndReportedAndTheStartGoesOn) {
  struct Case {
    std::string name;
    // Each entry selects one failure to inject; the reports list below gives the PostError texts
    // expected, in order.
    std::vector<std::string> failing;  // the netsh verb ("ip", "ipv6") or "index"
    bool firewall_on;
    bool firewalld;
    std::vector<std::string> reports;
    bool routes_added;
  };
  // The firewall report text is compared verbatim.
  const std::string kFirewall =
      "Windows防火墙规则添加失败，代理可能无法使用，请关闭防火墙或重启应用";
  const std::vector<Case> cases = {
      {"all well", {}, true, true, {}, true},
      {"firewall rules missing, firewall on", {}, false, true, {kFirewall}, true},
      {"firewall rules missing, firewall off", {}, false, false, {}, true},
      {"ipv4 address", {"ip"}, true, false, {std::string(kIpv4FailedReport)}, true},
      {"ipv6 address", {"ipv6"}, true, false, {std::string(kIpv6FailedReport)}, true},
      {"index", {"index"}, true, false, {std::string(kIndexFailedReport)}, false},
      {"everything",
       {"ip", "ipv6", "index"},
       false,
       true,
       {kFirewall, std::string(kIpv4FailedReport), std::string(kIpv6FailedReport),
        std::string(kIndexFailedReport)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ModesWorld w;
    w.Login({{"app", {"10.1.0.0/16"}}});
    w.library.firewall_on.store(c.firewall_on);
    w.posture.IsEnableFirewalld.store(c.firewalld);
    // A failing lookup makes InterfaceIndexByName return an error, so no range can be routed.
    if (std::count(c.failing.begin(), c.failing.end(), "index") > 0) {
      w.library.index_fails.store(true);
    }
    if (std::count(c.failing.begin(), c.failing.end(), "ip") > 0) {
      // Only this exact IPv4 argument list answers with exit status 1; every other command keeps
      // the runner's default answer.
      w.runner.answers().SetAnswer("netsh",
                                   {"interface", "ip", "set", "address", "\"QVTUN\"", "static",
                                    "13.0.0.1", "255.255.255.0", "13.0.0.20"},
                                   {1, "", false});
    }
    if (std::count(c.failing.begin(), c.failing.end(), "ipv6") > 0) {
      w.runner.answers().SetAnswer(
          "netsh", {"interface", "ipv6", "set", "address", "QVTUN", "::13.0.0.1"}, {1, "", true});
    }
    testing::LogCapture log;
    {
      auto modes = w.Make();
      EXPECT_TRUE(modes->StartProxy());
      ASSERT_TRUE(modes->WaitForRouteCommands(kWait));
    }
    std::vector<std::string> reports;
    for (const auto& e : w.events.Events()) {
      // substr(10) strips the 10-character "PostError " prefix, leaving the message alone.
      if (e.rfind("PostError ", 0) == 0) reports.push_back(e.substr(10));
    }
    // When everything fails, the firewall report comes first, then IPv4, IPv6 and the index, in
    // that order.
    EXPECT_THAT(reports, ElementsAreArray(c.reports));
    if (std::count(c.failing.begin(), c.failing.end(), "ip") > 0) {
      EXPECT_EQ(log.Count("run netsh: exit status 1"), 1u);
    }
    if (std::count(c.failing.begin(), c.failing.end(), "index") > 0) {
      EXPECT_EQ(log.Count("QVTUN: no such interface"), 1u);
    }
    // The default route removal runs in any case; the ranges only with an index.
    const auto routes = w.runner.Ended("route");
    EXPECT_THAT(routes, Contains("route delete 0.0.0.0 mask 0.0.0.0 13.0.0.20"));
    // A range is added only when the index lookup succeeded. For example, the "index" and
    // "everything" cases expect zero adds.
    EXPECT_EQ(std::count(routes.begin(), routes.end(), "route add 10.1.0.0/16 13.0.0.20 if 12"),
              c.routes_added ? 1 : 0);
    // The rest of the start still happens.
    EXPECT_THAT(w.events.Events(), Contains("GetProxyConfig"));
    EXPECT_EQ(w.modes.proxyId.load(), 1);
  }
}

TEST_F(TrafficModesTest, ProxyTypeAndConfigurationChooseTheModes) {
  struct Case {
    std::int32_t type;
    bool ban;
    bool dns;
    std::vector<std::string> started;  // in order
    bool ban_flag, global_flag, dns_flag;
  };
  // Type 1 (global) turns off blocking even when the ban switch is on; DNS mode is independent of
  // both. Every id is 0 because each case makes a fresh world.
  const std::vector<Case> cases = {
      {0, false, false, {}, false, false, false},
      {0, true, false, {"Ban 0"}, true, false, false},
      {1, true, false, {"Global 0"}, false, true, false},  // global mode overrides blocking
      {1, false, false, {"Global 0"}, false, true, false},
      {0, false, true, {"Dns 0"}, false, false, true},
      {1, true, true, {"Global 0", "Dns 0"}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.type) + (c.ban ? " ban" : "") + (c.dns ? " dns" : ""));
    testing::ModesWorld w;
    w.modes.proxyType.store(c.type);
    w.library.ban_switch.store(c.ban);
    w.library.dns_switch.store(c.dns);
    testing::LogCapture log;
    // Debug level makes the mode tasks' self-naming lines visible. The capture is reattached after
    // Configure so it still receives them.
    logging::Configure("stdout", "", "debug", false);
    log.Reattach();
    auto modes = w.Make();
    modes->StartProxy();
    EXPECT_EQ(w.policy.isBanProxy.load(), c.ban_flag);
    EXPECT_EQ(w.policy.IsGlabalProxy.load(), c.global_flag);
    EXPECT_EQ(w.policy.isDnsProxy.load(), c.dns_flag);
    // Mode calls run on other threads, so each expected start is waited for rather than read at
    // once.
    for (const auto& mode : c.started) EXPECT_TRUE(w.events.WaitFor(mode));
    // Each mode task names itself at debug level before calling the library.
    EXPECT_EQ(log.Count("StartBanProxy"), c.ban_flag ? 1u : 0u);
    EXPECT_EQ(log.Count("StartGlobalProxy"), c.global_flag ? 1u : 0u);
    EXPECT_EQ(log.Count("StartDns"), c.dns_flag ? 1u : 0u);
    modes.reset();  // ends the modes it started
    std::vector<std::string> started;
    for (const auto& e : w.events.Events()) {
      if (e == "Ban 0" || e == "Global 0" || e == "Dns 0") started.push_back(e);
    }
    // The mode threads may record their starts in any order, so both lists are compared sorted.
    std::sort(started.begin(), started.end());
    auto expected = c.started;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(started, expected);
    // A fake mode logs "never stopped" only when no stop reached it within 10 s.
    EXPECT_EQ(w.events.Count("Ban never stopped") + w.events.Count("Global never stopped") +
                  w.events.Count("Dns never stopped"),
              0u);
  }
}

TEST_F(TrafficModesTest, DnsModeFlushesTheCacheFirstAndKnocksUntilTheStop) {
  world.library.dns_switch.store(true);
  // The 40 ms argument sets the pause between DNS knocks.
  auto modes = world.Make(40ms);
  const auto started = std::chrono::steady_clock::now();
  modes->StartProxy();
  // The knocks go to the controller address that ModesWorld publishes; four of them show the loop
  // repeating.
  ASSERT_TRUE(world.events.WaitFor("DNSKncok 198.51.100.1", 4));
  const auto events = world.events.Events();
  // The cache is flushed before Dns is called, and the first knock goes out at once.
  EXPECT_LT(IndexOf(events, "ipconfig /flushdns"), IndexOf(events, "Dns 0"));
  const auto knocks = world.library.Knocks();
  EXPECT_LT(knocks[0].at - started, 1000ms);
  // The 35 ms minimum sits just below the 40 ms pause to allow for timer slack.
  for (std::size_t k = 1; k < knocks.size(); ++k) EXPECT_GE(knocks[k].at - knocks[k - 1].at, 35ms);

  modes->StopProxy();
  EXPECT_TRUE(world.events.WaitFor("StopDns", 2));  // step 8's and the stop's
  EXPECT_TRUE(world.events.WaitFor("Dns ended"));
  const auto after_stop = world.library.Knocks().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(world.library.Knocks().size(), after_stop + 1);  // at most one already under way
  const auto settled = world.library.Knocks().size();
  std::this_thread::sleep_for(200ms);
  // Once the loop has settled, no further knocks arrive.
  EXPECT_EQ(world.library.Knocks().size(), settled);
}

TEST_F(TrafficModesTest, OneDnsKnockLoopAcrossStopAndStart) {
  world.library.dns_switch.store(true);
  // Each knock takes a while, so the stop and the starts below come while the loop is knocking
  // and still running.
  world.library.knock_ms.store(40);
  // Each cycle is a 40 ms knock plus a 30 ms pause, so 70 ms.
  auto modes = world.Make(30ms);
  modes->StartProxy();
  std::this_thread::sleep_for(10ms);
  modes->StopProxy();
  modes->StartProxy();
  modes->StartProxy();  // a second start without a stop: DNS mode is restarted, not the loop
  const auto restarted = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  std::vector<std::thread::id> threads;
  std::size_t knocks_since = 0;
  for (const auto& knock : world.library.Knocks()) {
    // Knocks in the first 100 ms after the restart are ignored, so only steady-state knocks are
    // counted.
    if (knock.at < restarted + 100ms) continue;
    ++knocks_since;
    if (std::find(threads.begin(), threads.end(), knock.thread) == threads.end()) {
      threads.push_back(knock.thread);
    }
  }
  // All counted knocks come from a single thread: the loop was not duplicated.
  EXPECT_EQ(threads.size(), 1u);
  // One loop knocks about once per knock and pause; two would knock twice as often.
  EXPECT_LE(knocks_since, 400u / 70u + 2u);
  EXPECT_GE(knocks_since, 2u);
}

TEST_F(TrafficModesTest, TheDnsLoopEndsAtOnceNotAfterItsPause) {
  world.library.dns_switch.store(true);
  // The 60 s pause is far longer than the 5 s bound, so the stop must interrupt the pause rather
  // than wait it out.
  auto modes = world.Make(60000ms);
  modes->StartProxy();
  ASSERT_TRUE(world.events.WaitFor("DNSKncok 198.51.100.1"));
  const auto before = std::chrono::steady_clock::now();
  modes->StopProxy();
  modes.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5000ms);
  // The loop made no second knock before ending.
  EXPECT_EQ(world.library.Knocks().size(), 1u);

  // Destroyed while DNS mode is still on: the loop and the mode end with the object.
  testing::ModesWorld w;
  w.library.dns_switch.store(true);
  auto second = w.Make(60000ms);
  second->StartProxy();
  ASSERT_TRUE(w.events.WaitFor("DNSKncok 198.51.100.1"));
  ASSERT_TRUE(w.events.WaitFor("Dns 0"));
  const auto destroyed = std::chrono::steady_clock::now();
  second.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - destroyed, 5000ms);
  EXPECT_EQ(w.events.Count("Dns ended"), 1u);
  // Destruction also clears the DNS flag in the policy state.
  EXPECT_FALSE(w.policy.isDnsProxy.load());
}

TEST_F(TrafficModesTest, ElevenStartsHandTheNumbersZeroToNineThenZero) {
  world.library.ban_switch.store(true);
  auto modes = world.Make();
  for (int k = 0; k < 11; ++k) {
    modes->StartProxy();
    // Each start stops the previous start's mode first: let this one be in the library before.
    ASSERT_TRUE(world.events.WaitFor("Ban " + std::to_string(k % 10), k == 10 ? 2 : 1));
  }
  std::vector<std::string> bans;
  for (const auto& e : world.events.Events()) {
    if (e.rfind("Ban ", 0) == 0 && e != "Ban ended") bans.push_back(e);
  }
  EXPECT_THAT(bans, ElementsAre("Ban 0", "Ban 1", "Ban 2", "Ban 3", "Ban 4", "Ban 5", "Ban 6",
                                "Ban 7", "Ban 8", "Ban 9", "Ban 0"));
  // After ids 0..9 and then 0, the next id is 1 again.
  EXPECT_EQ(world.modes.proxyId.load(), 1);
  modes.reset();
  // Eleven ends in total: ten because each later start stopped the previous mode, and one from the
  // destruction.
  EXPECT_EQ(world.events.Count("Ban ended"), 11u);
}

TEST_F(TrafficModesTest, AStopWithNothingStartedOnlyRemovesTheLoginsRoutes) {
  world.Login({{"a", {"10.1.0.0/16", "198.51.100.1/32"}}});
  auto modes = world.Make();
  EXPECT_TRUE(modes->StopProxy());
  modes.reset();
  // The login's ranges are deleted even though none was added; the controller's own address is
  // left out. No library stop is called when nothing was started.
  EXPECT_THAT(world.events.Events(), ElementsAre("route delete 10.1.0.0/16"));
}

TEST_F(TrafficModesTest, StopStartsTheModeStopsWithoutWaitingForThem) {
  world.library.ban_switch.store(true);
  auto modes = world.Make();
  modes->StartProxy();
  ASSERT_TRUE(world.events.WaitFor("Ban 0"));
  world.library.hold_stop_ban.store(true);
  modes->StopProxy();  // returns while StopBan is still held in the library
  // This single StopBan was recorded before the start switched the mode on; the stop's own StopBan
  // is still held in the fake library.
  EXPECT_EQ(world.events.Count("StopBan"), 1u);  // only step 8's so far
  // The flag is already cleared while the library call is still pending.
  EXPECT_FALSE(world.policy.isBanProxy.load());
  world.library.Release();
  EXPECT_TRUE(world.events.WaitFor("StopBan", 2));
  EXPECT_TRUE(world.events.WaitFor("Ban ended"));
}

TEST_F(TrafficModesTest, StopThenStartAtOnceLeavesTheRoutesInPlace) {
  world.Login({{"a", {"10.1.0.0/16", "10.2.0.0/16"}}, {"b", {"2001:db8:1::/48"}}});
  // Deletes are slow: were they not waited for, they would land after the next start's adds.
  world.runner.SetDelay("route delete", 60ms);
  auto modes = world.Make();
  modes->StartProxy();
  ASSERT_TRUE(modes->WaitForRouteCommands(kWait));
  ASSERT_EQ(world.runner.Routes().size(), 3u);

  modes->StopProxy();
  // The stop returns once its deletes have run.
  EXPECT_THAT(world.runner.Routes(), IsEmpty());
  modes->StartProxy();
  ASSERT_TRUE(modes->WaitForRouteCommands(kWait));
  EXPECT_EQ(world.runner.Routes(),
            (std::set<std::string>{"10.1.0.0/16", "10.2.0.0/16", "2001:db8:1::/48"}));
  const auto routes = world.runner.Ended("route");
  ASSERT_GE(routes.size(), 3u);
  // The last three route commands are the new start's adds, in login order with IPv4 first.
  EXPECT_THAT(
      std::vector<std::string>(routes.end() - 3, routes.end()),
      ElementsAre("route add 10.1.0.0/16 13.0.0.20 if 12", "route add 10.2.0.0/16 13.0.0.20 if 12",
                  "route add 2001:db8:1::/48 ::13.0.0.20 if 12"));
}

TEST_F(TrafficModesTest, StopRemovesWhatWasAddedEvenAfterANewLogin) {
  world.Login({{"a", {"10.1.0.0/16"}}});
  auto modes = world.Make();
  modes->StartProxy();
  world.Login({{"b", {"10.9.0.0/16"}}});  // a new login before the stop
  modes->StopProxy();
  // The stop removes the range that the start added, not the one in the newer login.
  EXPECT_THAT(world.runner.Ended("route delete 10"), ElementsAre("route delete 10.1.0.0/16"));
  EXPECT_THAT(world.runner.Routes(), IsEmpty());

  // Two starts with different logins before one stop: both starts' ranges go.
  world.Login({{"a", {"10.1.0.0/16"}}});
  modes->StartProxy();
  world.Login({{"b", {"10.9.0.0/16", "10.1.0.0/16"}}});
  modes->StartProxy();
  world.Login({});
  modes->StopProxy();
  // The union of both starts' ranges (10.1 and 10.9) is removed, even though the current login is
  // empty.
  EXPECT_THAT(world.runner.Routes(), IsEmpty());
  // A second stop has nothing left to remove.
  const auto deletes = world.runner.Ended("route delete 10").size();
  modes->StopProxy();
  EXPECT_EQ(world.runner.Ended("route delete 10").size(), deletes);
}

// Valid input comes back unchanged with nothing logged. Invalid input yields ("", 0) and exactly
// one ERROR line. Ports must be 1 to 65535, and a bracketed address, one with a port or a zone, a
// host name or an overlong string is rejected.
TEST(CheckedRealIpTest, OnlyAnAddressWithAUsablePortPasses) {
  struct Case {
    std::string address;
    std::int32_t port;
    bool passes;
    std::string logged;  // part of the error line
  };
  const std::vector<Case> cases = {
      {"203.0.113.5", 443, true, ""},
      {"2001:db8::5", 8443, true, ""},
      {"::ffff:192.0.2.1", 1, true, ""},
      {"192.0.2.1", 65535, true, ""},
      {"", 0, false, "no address"},
      {"", 443, false, "no address"},
      {"192.0.2.1", 0, false, "port 0"},
      {"192.0.2.1", 65536, false, "port 65536"},
      {"192.0.2.1", -1, false, "port -1"},
      {"[2001:db8::5]", 443, false, "\"[2001:db8::5]\" is not an IP address"},
      {"192.0.2.1:443", 443, false, "is not an IP address"},
      {"fe80::1%eth0", 443, false, "is not an IP address"},
      {"gateway.example", 443, false, "is not an IP address"},
      {"192.0.2.1\nforged", 443, false, "\"192.0.2.1\\x0aforged\""},
      {std::string(64, 'a'), 443, false, "is not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + std::to_string(c.port));
    testing::LogCapture log;
    const auto checked = CheckedRealIp({c.address, c.port});
    if (c.passes) {
      EXPECT_EQ(checked, std::make_pair(c.address, c.port));
      EXPECT_THAT(log.Lines(), IsEmpty());
    } else {
      EXPECT_EQ(checked, std::make_pair(std::string(), 0));
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_THAT(log.Lines()[0], HasSubstr("[ERROR]"));
      EXPECT_THAT(log.Lines()[0], HasSubstr(c.logged));
      EXPECT_THAT(log.Lines()[0], Not(HasSubstr("\nforged")));
    }
  }
}

}  // namespace
}  // namespace maro::modes
