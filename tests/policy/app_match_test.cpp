/*
 * Tests application matching end to end: reading and writing application records as JSON, storing
 * a login's application list, finding the application for a flow's destination and protocol, the
 * CIDR and address helpers, and picking an application's gateway. MakeServer and MakeApp build
 * records directly, and the MatchApp tests load them into a testing::PolicyWorld through StoreApps
 * before asking. The gateway tests call MatchGateway while holding state_.proxyMutex, then post
 * the error to the UI only after releasing it, through a callback that records each post. The
 * Match helper follows that order.
 */
#include "policy/app_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_read.h"
#include "bridge/bridge.h"
#include "support/policy_world.h"
#include "support/log_capture.h"

namespace maro::policy {
namespace {

// Flow kinds passed to MatchApp as its protocol. In the cases, a "TCP" application matches only
// kTcp and a "UDP" one matches only kUdp.
constexpr std::int32_t kTcp = bridge::kFlowAppTcp;
constexpr std::int32_t kUdp = bridge::kFlowAppUdp;

Server MakeServer(std::string cidr, std::vector<PortInfo> ports) {
  Server server;
  server.IpRange.Start = std::move(cidr);
  for (const auto& port : ports) server.PortRange.push_back(port);
  return server;
}

// Servers and gateways are moved out of the by-value vectors, so no string is copied twice.
AppInfo MakeApp(std::string id, std::string proto, std::vector<Server> servers,
                std::vector<AppGwInfo> gateways = {}) {
  AppInfo app;
  app.ClientID = std::move(id);
  app.Proto = std::move(proto);
  for (auto& server : servers) app.Servers.push_back(std::move(server));
  for (auto& gateway : gateways) app.Gateway.push_back(std::move(gateway));
  return app;
}

// ---- Records and their JSON ----

// An application as the UI sends it, every key present, in the order the engine writes them.
constexpr const char* kAppJson =
    R"({"client_id":"app-1","servers":[{"ip_range":{"start":"10.1.0.0/16","end":"10.1.255.255"},)"
    R"("port_ranges":[{"start":80,"end":80},{"start":8000,"end":8080}]}],)"
    R"("gateway":[{"ip":"192.0.2.10","port":443,"private_ip":"172.16.0.10"},)"
    R"({"ip":"198.51.100.7","port":8443,"private_ip":""}],"protocol":"TCP","name":"wiki \u0026 docs"})";

TEST(AppRecordsTest, AppInfoReadsEveryKeyAndWritesTheSameText) {
  const auto json = ParseJson(kAppJson);
  ASSERT_TRUE(json) << json.error().message();
  const auto app = ParseAppInfo(*json);
  ASSERT_TRUE(app) << app.error().message();

  EXPECT_EQ(app->ClientID, "app-1");
  EXPECT_EQ(app->Proto, "TCP");
  EXPECT_EQ(app->Name, "wiki & docs");
  ASSERT_EQ(app->Servers.size(), 1u);
  EXPECT_EQ(app->Servers[0].IpRange.Start, "10.1.0.0/16");
  EXPECT_EQ(app->Servers[0].IpRange.End, "10.1.255.255");
  ASSERT_EQ(app->Servers[0].PortRange.size(), 2u);
  EXPECT_EQ(app->Servers[0].PortRange[1].Start, 8000);
  EXPECT_EQ(app->Servers[0].PortRange[1].End, 8080);
  ASSERT_EQ(app->Gateway.size(), 2u);
  EXPECT_EQ(app->Gateway[0].Ip, "192.0.2.10");
  EXPECT_EQ(app->Gateway[0].Port, 443);
  EXPECT_EQ(app->Gateway[0].PriIp, "172.16.0.10");

  EXPECT_EQ(ToJson(*app).value(), kAppJson);
}

TEST(AppRecordsTest, MissingKeysStayZeroUnknownKeysAreIgnoredWrongTypesFail) {
  // A key the record does not know, such as "extra" here, is skipped rather than rejected.
  const auto sparse = ParseAppInfo(*ParseJson(R"({"client_id":"x","extra":{"a":1}})"));
  ASSERT_TRUE(sparse) << sparse.error().message();
  // Lists never sent are written back as null, an empty list as [].
  EXPECT_EQ(ToJson(*sparse).value(),
            R"({"client_id":"x","servers":null,"gateway":null,"protocol":"","name":""})");
  // Lists sent empty are kept distinct from lists never sent: these come back as [], while the
  // absent ones above came back as null.
  const auto empty_lists = ParseAppInfo(*ParseJson(R"({"servers":[],"gateway":[]})"));
  ASSERT_TRUE(empty_lists);
  EXPECT_EQ(ToJson(*empty_lists).value(),
            R"({"client_id":"","servers":[],"gateway":[],"protocol":"","name":""})");

  // Each input has one wrong type: a number for a string, an object for a list, string ports in a
  // port range or a gateway, and an array at the top level instead of an object.
  for (const char* bad : {R"({"client_id":5})", R"({"servers":{}})",
                          R"({"servers":[{"port_ranges":[{"start":"80"}]}]})",
                          R"({"gateway":[{"port":"443"}]})", R"([])"}) {
    EXPECT_FALSE(ParseAppInfo(*ParseJson(bad))) << bad;
  }
}

// ---- Storing the login's list ----

TEST(IndexAppsTest, LaterApplicationReplacesEarlierAndEveryGatewayAddressIsKept) {
  LoginValues login;
  // AppList is an optional, so "no login yet" differs from "logged in with no applications".
  EXPECT_FALSE(login.AppList.has_value());  // before the first login

  IndexApps({MakeApp("a", "TCP", {}, {{"192.0.2.1", 443, ""}}),
             MakeApp("b", "UDP", {}, {{"192.0.2.2", 443, ""}, {"192.0.2.1", 8443, ""}}),
             MakeApp("a", "UDP", {}, {{"192.0.2.3", 443, ""}})},
            login);

  ASSERT_TRUE(login.AppList.has_value());
  ASSERT_EQ(login.AppList->size(), 2u);
  EXPECT_EQ(login.AppList->at("a").Proto, "UDP");
  EXPECT_EQ(login.AppList->at("b").Proto, "UDP");
  EXPECT_EQ(login.gatewayList,
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.1", "192.0.2.3"}));

  // An empty list still engages AppList, now empty, and clears gatewayList instead of keeping the
  // previous login's addresses.
  IndexApps({}, login);
  ASSERT_TRUE(login.AppList.has_value());  // a login without applications
  EXPECT_TRUE(login.AppList->empty());
  EXPECT_TRUE(login.gatewayList.empty());
}

// ---- MatchApp ----

TEST(AppProtoNumberTest, OnlyExactUpperCaseNamesHaveANumber) {
  // The comparison is exact: lower case, mixed case, a trailing space or an unknown name all give
  // 0.
  EXPECT_EQ(AppProtoNumber("TCP"), 2);
  EXPECT_EQ(AppProtoNumber("UDP"), 3);
  for (const char* other : {"tcp", "udp", "Tcp", "", "ICMP", "TCP "}) {
    EXPECT_EQ(AppProtoNumber(other), 0) << other;
  }
}

class MatchAppTest : public ::testing::Test {
 protected:
  MatchAppTest() {
    state_.StoreApps({MakeApp("web", "TCP",
                 {MakeServer("10.1.0.0/16", {{80, 80}}), MakeServer("10.2.0.0/16", {{20, 10}})}),
         MakeApp("dns6", "UDP", {MakeServer("2001:db8::/32", {{1, 65535}})}),
         MakeApp("lower", "tcp", {MakeServer("10.3.0.0/16", {{1, 65535}})}),
         MakeApp("mapped", "TCP", {MakeServer("::ffff:10.4.0.0/112", {{443, 443}})}),
         MakeApp("zero", "TCP", {MakeServer("10.5.0.0/16", {{0, 0}})}),
         // The UDP application shares the TCP one's range; only the protocol tells them apart.
         MakeApp("web-udp", "UDP", {MakeServer("10.1.2.0/24", {{80, 80}})}),
         MakeApp("v4-only", "TCP", {MakeServer("10.6.0.0/16", {{22, 22}, {8000, 8999}})})});
  }

  testing::PolicyWorld state_;
};

TEST_F(MatchAppTest, DestinationsAndProtocolsAgainstTheRanges) {
  struct Case {
    const char* ip_port;
    std::int32_t proto;
    const char* want;  // nullptr: no application
  };
  // Ports that are not decimal numbers, such as names, empty text, a missing colon, overflow or
  // trailing characters, count as 0. A leading "+" or a leading zero still parses, so "+80" and
  // "080" are 80. "-80" parses as -80, which falls outside 0 to 0.
  const std::vector<Case> cases = {
      {"10.1.2.3:80", kTcp, "web"},
      {"10.1.2.3:80", kUdp, "web-udp"},
      {"10.1.9.9:80", kUdp, nullptr},  // outside the UDP application's /24
      {"10.1.2.3:81", kTcp, nullptr},
      {"10.1.2.3:79", kTcp, nullptr},
      {"10.2.0.1:15", kTcp, nullptr},  // a range whose start is past its end holds no port
      {"[2001:db8::7]:53", kUdp, "dns6"},
      {"[2001:db8::7]:53", kTcp, nullptr},
      {"[2001:db8:ffff::1]:65535", kUdp, "dns6"},
      {"[2001:db9::7]:53", kUdp, nullptr},
      {"10.3.0.1:80", kTcp, nullptr},  // "tcp" in lower case matches no flow
      {"10.3.0.1:80", 0, nullptr},     // not even a flow of kind 0
      {"10.4.0.9:443", kTcp, "mapped"},
      {"[::ffff:10.4.0.9]:443", kTcp, "mapped"},
      {"[::ffff:10.1.2.3]:80", kTcp, "web"},
      {"10.6.1.1:22", kTcp, "v4-only"},
      {"10.6.1.1:8500", kTcp, "v4-only"},  // second port range of the server
      {"10.6.1.1:9000", kTcp, nullptr},
      {"192.0.2.1:80", kTcp, nullptr},
      // Ports that are not decimal numbers are matched as port 0.
      {"10.5.0.1:https", kTcp, "zero"},
      {"10.5.0.1:", kTcp, "zero"},
      {"10.5.0.1", kTcp, "zero"},
      {"10.5.0.1:99999999999", kTcp, "zero"},
      {"10.5.0.1:80x", kTcp, "zero"},
      {"10.1.2.3:+80", kTcp, "web"},
      {"10.5.0.1:+-80", kTcp, "zero"},
      {"10.5.0.1:-80", kTcp, nullptr},  // a number, just not in 0-0
      {"10.1.2.3:080", kTcp, "web"},
      // Bracket form: the address between '[' and ']', the port after "]:".
      {"[10.1.2.3]:80", kTcp, "web"},
      {"[2001:db8::7]53", kUdp, nullptr},  // no "]:": port 0, outside 1-65535
      {"[2001:db8::7:53", kUdp, nullptr},  // no ']': no address
      {"", kTcp, nullptr},
      {":80", kTcp, nullptr},
  };
  for (const auto& c : cases) {
    // On no match, client_id must be empty and not the last application tried, so callers can
    // ignore found and test the string.
    const auto [found, client_id] = MatchApp(state_, c.ip_port, c.proto);
    if (c.want == nullptr) {
      EXPECT_FALSE(found) << c.ip_port << " proto " << c.proto << " gave " << client_id;
      EXPECT_EQ(client_id, "") << c.ip_port;
    } else {
      EXPECT_TRUE(found) << c.ip_port << " proto " << c.proto;
      EXPECT_EQ(client_id, c.want) << c.ip_port << " proto " << c.proto;
    }
  }
}

// Before the first login AppList is unset, and after an empty StoreApps it is empty; both give no
// match and not an error.
TEST(MatchAppListTest, NothingMatchesBeforeTheFirstLoginOrAfterAnEmptyOne) {
  testing::PolicyWorld state;
  EXPECT_FALSE(MatchApp(state, "10.1.2.3:80", kTcp).first);
  state.StoreApps({});
  EXPECT_FALSE(MatchApp(state, "10.1.2.3:80", kTcp).first);
}

TEST(MatchAppListTest, OverlappingApplicationsGiveOneOfThem) {
  testing::PolicyWorld state;
  state.StoreApps({MakeApp("a", "TCP", {MakeServer("10.1.0.0/16", {{1, 65535}})}),
                       MakeApp("b", "TCP", {MakeServer("10.1.2.0/24", {{443, 443}})})});
  const auto [found, client_id] = MatchApp(state, "10.1.2.3:443", kTcp);
  EXPECT_TRUE(found);
  EXPECT_TRUE(client_id == "a" || client_id == "b") << client_id;
  EXPECT_EQ(MatchApp(state, "10.1.3.3:443", kTcp).second, "a");  // outside the overlap
}

// A malformed range fails only its own server: the application's next server is still checked, and
// the error is logged each time the bad range is met.
TEST(MatchAppListTest, BadRangeIsLoggedAtEveryAttemptAndNeverMatches) {
  maro::testing::LogCapture log;
  testing::PolicyWorld state;
  state.StoreApps({MakeApp("bare", "TCP",
                               {MakeServer("10.1.2.3", {{80, 80}}),  // no prefix length
                                MakeServer("10.7.0.0/16", {{80, 80}})})});

  EXPECT_FALSE(MatchApp(state, "10.1.2.3:80", kTcp).first);
  EXPECT_FALSE(MatchApp(state, "10.1.2.3:80", kTcp).first);
  // The server after the bad one is still visited.
  EXPECT_EQ(MatchApp(state, "10.7.0.1:80", kTcp).second, "bare");

  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("[ERROR]"), std::string::npos) << line;
    // Only the tail of each line is checked, from the closing parenthesis on, which ends with the
    // offending range text.
    EXPECT_TRUE(line.ends_with("): invalid CIDR address: 10.1.2.3\n")) << line;
  }
}

// ---- IsInMask and IsEqual ----

TEST(AddressHelpersTest, IsInMaskLogsBadRangesOnly) {
  maro::testing::LogCapture log;
  // An IPv4 range matches an IPv4-mapped IPv6 address, but "::/0" does not take a plain IPv4
  // address. A bad or empty address is simply false and, unlike a bad range, is never logged.
  EXPECT_TRUE(IsInMask("10.0.0.0/8", "10.1.2.3"));
  EXPECT_TRUE(IsInMask("10.0.0.0/8", "::ffff:10.1.2.3"));
  EXPECT_TRUE(IsInMask("2001:db8::/32", "2001:db8::1"));
  EXPECT_FALSE(IsInMask("::/0", "10.1.2.3"));
  EXPECT_FALSE(IsInMask("10.0.0.0/8", "not-an-address"));
  EXPECT_FALSE(IsInMask("10.0.0.0/8", ""));
  EXPECT_TRUE(log.Lines().empty());

  // A prefix of 33 bits is too long for IPv4, and an empty range is logged with nothing after the
  // colon.
  EXPECT_FALSE(IsInMask("10.0.0.0/33", "10.1.2.3"));
  EXPECT_FALSE(IsInMask("", "10.1.2.3"));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("): invalid CIDR address: 10.0.0.0/33\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("): invalid CIDR address: \n")) << lines[1];
}

TEST(AddressHelpersTest, IsEqualComparesAddresses) {
  // Addresses are compared by value, not text: mapped and plain IPv4 are equal, and IPv6 case and
  // zero-compression are ignored. Two empty strings also count as equal.
  EXPECT_TRUE(IsEqual("10.0.0.1", "::ffff:10.0.0.1"));
  EXPECT_TRUE(IsEqual("", ""));
  EXPECT_FALSE(IsEqual("10.0.0.1", "10.0.0.2"));
  EXPECT_TRUE(IsEqual("2001:db8::1", "2001:DB8:0::1"));
}

// ---- MatchGateway ----

// The engine state with one application's proxy entry, and a UI that records what it is sent.
class MatchGatewayTest : public ::testing::Test {
 protected:
  struct Post {
    std::string url;
    std::string data;
  };

  MatchGatewayTest() {
    state_.ViewPort = 50123;
    state_.LocalToken.Set("local-token");
    // The fake UI records every post and answers with an empty body.
    http_post_ = [this](const std::string& url, const std::string& data) {
      posts_.push_back({url, data});
      return std::string{};
    };
  }

  // Adds or replaces the proxy entry for client_id under proxyMutex. Gateway k gets address k of
  // three and port 8440+k, and flags[k] true marks it usable. More than three flags would read
  // past the address table.
  std::shared_ptr<AppProxyInfo> AddEntry(const std::string& client_id, std::vector<bool> flags) {
    auto info = std::make_shared<AppProxyInfo>();
    const char* addresses[] = {"192.0.2.1", "198.51.100.2", "203.0.113.3"};
    for (std::size_t k = 0; k < flags.size(); ++k) {
      info->Gws.push_back({addresses[k], static_cast<std::int32_t>(8440 + k), "172.16.0.1",
                           static_cast<bool>(flags[k])});
    }
    const std::lock_guard lock(state_.proxyMutex);
    state_.proxyAppList[client_id] = info;
    return info;
  }

  std::pair<std::string, std::int32_t> Match(const std::string& client_id) {
    GatewayChoice choice;
    {
      const std::lock_guard lock(state_.proxyMutex);  // callers hold the lock
      choice = MatchGateway(state_, client_id);
    }
    // allFailed only asks for the report; the post is made after the lock is released, as the
    // engine's callers must do.
    if (choice.allFailed) PostGatewayUnavailable(state_, http_post_);  // and post without it
    return {choice.ip, choice.port};
  }

  static std::vector<bool> Flags(const AppProxyInfo& info) {
    std::vector<bool> flags;
    for (const auto& gw : info.Gws) flags.push_back(gw.flag);
    return flags;
  }

  testing::PolicyWorld state_;
  std::vector<Post> posts_;
  http::HttpPostFn http_post_;
};

TEST_F(MatchGatewayTest, FirstUsableGatewayOrStartOverAfterTellingTheUi) {
  struct Case {
    std::vector<bool> flags;
    std::string want_ip;
    std::int32_t want_port;
    bool posted;
    std::vector<bool> flags_after;
  };
  const std::vector<Case> cases = {
      {{true, true}, "192.0.2.1", 8440, false, {true, true}},
      {{false, true}, "198.51.100.2", 8441, false, {false, true}},
      {{false, false, true}, "203.0.113.3", 8442, false, {false, false, true}},
      {{true, false}, "192.0.2.1", 8440, false, {true, false}},
      {{false, false}, "192.0.2.1", 8440, true, {true, true}},
      {{false}, "192.0.2.1", 8440, true, {true}},
  };
  for (const auto& c : cases) {
    posts_.clear();
    const auto info = AddEntry("app", c.flags);
    // Cleared before each case so the final check proves MatchGateway itself sets it.
    info->GwAvailable = false;
    EXPECT_EQ(Match("app"), std::make_pair(c.want_ip, c.want_port));
    EXPECT_EQ(posts_.size(), c.posted ? 1u : 0u);
    EXPECT_EQ(Flags(*info), c.flags_after);
    EXPECT_TRUE(info->GwAvailable);
  }
}

TEST_F(MatchGatewayTest, AllGatewaysFailedPostsErrorEightHundredOnce) {
  const auto info = AddEntry("app", {false, false});
  EXPECT_EQ(Match("app").first, "192.0.2.1");
  EXPECT_EQ(Match("app").first, "192.0.2.1");  // the marks were cleared: no second report
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].url, "http://127.0.0.1:50123/error");
  EXPECT_EQ(posts_[0].data,
            R"({"error":800,"error_description":"代理网关不可用，请检查网络或者联系管理员",)"
            R"("token":"local-token"})");

  // Another failure round reports again.
  for (auto& gw : info->Gws) gw.flag = false;
  // Failing every gateway again starts a new round, which makes one more post.
  EXPECT_EQ(Match("app").second, 8440);
  EXPECT_EQ(posts_.size(), 2u);
}

TEST_F(MatchGatewayTest, NoGatewayToReturnGivesEmptyAddressAndPortZero) {
  const auto none = AddEntry("none", {});
  // With no gateways, allFailed is still raised, so the user is told, and the answer is an empty
  // address with port 0.
  EXPECT_EQ(Match("none"), std::make_pair(std::string(), 0));
  EXPECT_TRUE(none->GwAvailable);
  EXPECT_EQ(posts_.size(), 1u);  // none of its gateways is usable: the user is told

  // A caller that skipped making the entry gets the same answer, and no entry is made.
  EXPECT_EQ(Match("missing"), std::make_pair(std::string(), 0));
  // An unknown client id gives the same empty answer and does not insert an entry into
  // proxyAppList.
  EXPECT_EQ(state_.proxyAppList.count("missing"), 0u);
}

TEST_F(MatchGatewayTest, ProxyInitForgetsEveryApplicationsState) {
  AddEntry("a", {false, true});
  AddEntry("b", {true});
  // ProxyInit drops every entry; the lock is taken afterwards only to read the map.
  ProxyInit(state_);
  const std::lock_guard lock(state_.proxyMutex);
  EXPECT_TRUE(state_.proxyAppList.empty());
}

}  // namespace
}  // namespace maro::policy
