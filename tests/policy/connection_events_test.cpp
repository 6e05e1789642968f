// Connection events: "new" knocks the flow's gateway, "error" marks it failed, "reset" has the
// credentials checked; global events only in global mode; events that name no gateway are
// skipped; events after a login that dropped the application's state touch nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "policy/policy.h"
#include "support/log_capture.h"
#include "support/policy_fixture.h"

namespace maro::policy {
namespace {

using maro::testing::kRigDeviceId;
using maro::testing::kRigLocalToken;
using maro::testing::LoginData;
using maro::testing::PolicyCall;
using maro::testing::PolicyRig;
using maro::testing::StatusAnswer;
using maro::testing::TokenAnswer;

constexpr std::int32_t kGlobal = bridge::kFlowGlobalTcp;
constexpr std::int32_t kTcp = bridge::kFlowAppTcp;
constexpr std::int32_t kUdp = bridge::kFlowAppUdp;
constexpr const char* kSession = "00112233445566778899aabbccddeeff";
constexpr const char* kWikiDest = "10.1.2.3:443";

void ExpectLocksFree(const PolicyRig& rig) {
  for (const PolicyCall& call : rig.fake.Calls()) {
    EXPECT_TRUE(call.proxyMutexFree) << call.kind << " " << call.url << " made under proxyMutex";
    EXPECT_TRUE(call.globalMutexFree) << call.kind << " " << call.url;
  }
}

std::vector<bool> Flags(const AppProxyInfo& info) {
  std::vector<bool> flags;
  for (const auto& gw : info.Gws) flags.push_back(gw.flag);
  return flags;
}

std::vector<bool> Health(const std::vector<GlabalGateway>& list) {
  std::vector<bool> health;
  for (const auto& gw : list) health.push_back(gw.Healthy);
  return health;
}

// A rig whose applications have carried a flow each, so both have their proxy state.
class ConnectionEventsTest : public ::testing::Test {
 protected:
  ConnectionEventsTest() {
    rig_.fake.SetControllerAnswer([](const std::string& url, const std::string&) {
      if (url.ends_with("/token_status/")) return StatusAnswer(0);
      return TokenAnswer(0, "tok-1", kSession);
    });
    rig_.policy.GetAppToken(kTcp, kWikiDest);
    rig_.policy.GetAppToken(kUdp, "10.2.0.5:5060");
    rig_.fake.Clear();
    log_.sink().Clear();
  }

  maro::testing::LogCapture log_;
  PolicyRig rig_;
};

// ---- "new" ----

TEST_F(ConnectionEventsTest, NewKnocksTheGatewayWithItsPrivateAddress) {
  struct Case {
    std::int32_t flags;
    const char* ipport;
    const char* gwipport;
    std::vector<std::string> knock;  // proto, ip, port, token, client id, private address
  };
  const std::vector<Case> cases = {
      {kTcp, kWikiDest, "192.0.2.1:443", {"2", "192.0.2.1", "443", "tok-1", "wiki", "10.0.0.1"}},
      {kTcp,
       kWikiDest,
       "198.51.100.2:8443",
       {"2", "198.51.100.2", "8443", "tok-1", "wiki", "10.0.0.2"}},
      // The same gateway written otherwise is still found.
      {kTcp,
       kWikiDest,
       "[::ffff:192.0.2.1]:443",
       {"2", "::ffff:192.0.2.1", "443", "tok-1", "wiki", "10.0.0.1"}},
      {kTcp,
       "[::ffff:10.1.2.3]:443",
       "[::ffff:c000:201]:443",
       {"2", "::ffff:c000:201", "443", "tok-1", "wiki", "10.0.0.1"}},
      // Address and port must both fit; otherwise no private address is known.
      {kTcp, kWikiDest, "192.0.2.1:8443", {"2", "192.0.2.1", "8443", "tok-1", "wiki", ""}},
      {kTcp, kWikiDest, "[2001:db8::9]:443", {"2", "2001:db8::9", "443", "tok-1", "wiki", ""}},
      {kUdp,
       "10.2.0.5:5060",
       "203.0.113.3:4433",
       {"3", "203.0.113.3", "4433", "tok-1", "voice", "10.0.0.3"}},
      // The port is given as decimal text, whatever the event's spelling.
      {kTcp, kWikiDest, "192.0.2.1:0443", {"2", "192.0.2.1", "443", "tok-1", "wiki", "10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ipport) + " via " + c.gwipport);
    rig_.fake.Clear();
    log_.sink().Clear();
    rig_.policy.NewConn(c.flags, "tok-1", c.ipport, c.gwipport);
    const auto calls = rig_.fake.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "SAGAKncok");
    EXPECT_EQ(calls[0].args, c.knock);
    EXPECT_EQ(log_.Count(std::string("Normal proxy new:") + c.ipport), 1u);
  }
  ExpectLocksFree(rig_);
}

TEST_F(ConnectionEventsTest, NewForADestinationOutsideTheApplicationsKnocksNothing) {
  for (const auto& [flags, dest] : std::vector<std::pair<std::int32_t, std::string>>{
           {kTcp, "10.9.9.9:443"}, {kUdp, kWikiDest}, {kTcp, "10.1.2.3:80"}}) {
    rig_.policy.NewConn(flags, "tok-1", dest, "192.0.2.1:443");
    EXPECT_EQ(log_.Count(dest + " not in app list"), 1u) << dest;
  }
  EXPECT_TRUE(rig_.fake.Calls().empty());
}

// ---- "error" ----

TEST_F(ConnectionEventsTest, ErrorMarksTheGatewaySoTheNextFlowTakesAnother) {
  rig_.policy.ErrorConn(kTcp, "tok-1", kWikiDest, "[::ffff:192.0.2.1]:443");
  auto wiki = rig_.Record("wiki");
  ASSERT_TRUE(wiki.has_value());
  EXPECT_EQ(Flags(*wiki), (std::vector<bool>{false, true}));
  EXPECT_FALSE(wiki->GwAvailable);
  EXPECT_EQ(log_.Count(std::string("Normal proxy err:") + kWikiDest), 1u);

  // The next flow keeps its token (from the cache) and goes to the second gateway.
  AppToken next = rig_.policy.GetAppToken(kTcp, kWikiDest);
  EXPECT_EQ(next.AccessToken, "tok-1");
  EXPECT_EQ(next.GwIp, "198.51.100.2");
  EXPECT_EQ(next.GwPort, 8443);
  EXPECT_TRUE(rig_.Record("wiki")->GwAvailable);

  // All failed: the user hears of it once, and the first gateway is used again.
  rig_.policy.ErrorConn(kTcp, "tok-1", kWikiDest, "198.51.100.2:8443");
  EXPECT_EQ(Flags(*rig_.Record("wiki")), (std::vector<bool>{false, false}));
  next = rig_.policy.GetAppToken(kTcp, kWikiDest);
  EXPECT_EQ(next.GwIp, "192.0.2.1");
  EXPECT_EQ(next.GwPort, 443);
  EXPECT_EQ(next.AccessToken, "tok-1");
  EXPECT_EQ(Flags(*rig_.Record("wiki")), (std::vector<bool>{true, true}));
  const auto posts = rig_.fake.Calls("HttpPost");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, "http://127.0.0.1:50123/error");
  EXPECT_EQ(posts[0].body,
            std::string(
                R"({"error":800,"error_description":"代理网关不可用，请检查网络或者联系管理员",)") +
                R"("token":")" + kRigLocalToken + R"("})");
  EXPECT_EQ(rig_.policy.GetAppToken(kTcp, kWikiDest).GwIp, "192.0.2.1");
  EXPECT_EQ(rig_.fake.Count("HttpPost"), 1u);
  // Nobody asked the controller: the token stayed cached throughout.
  EXPECT_EQ(rig_.fake.Count("HttpsPost"), 0u);
  // The other application's gateways are untouched.
  EXPECT_EQ(Flags(*rig_.Record("voice")), std::vector<bool>{true});
  ExpectLocksFree(rig_);
}

TEST_F(ConnectionEventsTest, ErrorForAnUnknownGatewayMarksNone) {
  for (const char* gw : {"192.0.2.1:8443", "192.0.2.99:443", "[2001:db8::1]:443"}) {
    rig_.policy.GetAppToken(kTcp, kWikiDest);  // sets GwAvailable again
    rig_.policy.ErrorConn(kTcp, "tok-1", kWikiDest, gw);
    const auto wiki = rig_.Record("wiki");
    EXPECT_EQ(Flags(*wiki), (std::vector<bool>{true, true})) << gw;
    EXPECT_FALSE(wiki->GwAvailable) << gw;
  }
  // A destination outside the applications touches nothing.
  rig_.policy.GetAppToken(kTcp, kWikiDest);
  rig_.policy.ErrorConn(kTcp, "tok-1", "10.9.9.9:443", "192.0.2.1:443");
  EXPECT_TRUE(rig_.Record("wiki")->GwAvailable);
  EXPECT_EQ(log_.Count("10.9.9.9:443 not in app list"), 1u);
}

// ---- "reset" ----

TEST_F(ConnectionEventsTest, ResetChecksTheFlowsToken) {
  rig_.policy.ResetConn(kTcp, "tok-1", kWikiDest, "192.0.2.1:443");
  EXPECT_EQ(log_.Count(std::string("Normal proxy reset:") + kWikiDest), 1u);
  ASSERT_EQ(rig_.fake.Kinds(), (std::vector<std::string>{"SAGCKnock", "HttpsPost"}));
  const auto post = rig_.fake.Calls("HttpsPost")[0];
  EXPECT_EQ(post.url, "https://192.0.2.10:8443/auth/api/oidc/token_status/");
  EXPECT_EQ(post.body, std::string(R"({"access_token":"tok-1","auth_session":"sess-1",)") +
                           R"("client_id":"wiki","device_id":")" + kRigDeviceId + R"("})");

  // A UDP flow's reset checks the UDP application's token.
  rig_.fake.Clear();
  rig_.policy.ResetConn(kUdp, "tok-1", "10.2.0.5:5060", "");
  const auto udp = rig_.fake.Calls("HttpsPost");
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_NE(udp[0].body.find(R"("client_id":"voice")"), std::string::npos) << udp[0].body;
  ExpectLocksFree(rig_);
}

// ---- Global flows ----

TEST_F(ConnectionEventsTest, GlobalEventsWhileGlobalModeIsOffDoNothingAtAll) {
  ASSERT_FALSE(rig_.policy.IsGlabalProxy());
  for (const std::int32_t flags : {kGlobal, 1, 4, -1}) {
    rig_.policy.NewConn(flags, "", "203.0.113.50:443", "198.51.100.10:443");
    rig_.policy.ErrorConn(flags, "", "203.0.113.50:443", "198.51.100.10:443");
    rig_.policy.ResetConn(flags, "", "203.0.113.50:443", "198.51.100.10:443");
  }
  EXPECT_TRUE(rig_.fake.Calls().empty());
  EXPECT_TRUE(log_.Lines().empty()) << log_.sink().Text();
  EXPECT_EQ(Health(rig_.GlobalGateways()), (std::vector<bool>{true, true}));
}

TEST_F(ConnectionEventsTest, GlobalEventsInGlobalMode) {
  rig_.world.IsGlabalProxy = true;
  ASSERT_TRUE(rig_.policy.IsGlabalProxy());

  rig_.policy.NewConn(kGlobal, "", "203.0.113.50:443", "198.51.100.11:443");
  ASSERT_EQ(rig_.fake.Kinds(), std::vector<std::string>{"GlobalProxyKncok"});
  EXPECT_EQ(rig_.fake.Calls()[0].args,
            (std::vector<std::string>{"198.51.100.11", "443", "172.16.0.11"}));
  EXPECT_EQ(log_.Count("Global proxy new:203.0.113.50:443"), 1u);

  // A gateway not in the list is knocked without a private address.
  rig_.fake.Clear();
  rig_.policy.NewConn(kGlobal, "", "203.0.113.50:443", "198.51.100.11:8443");
  ASSERT_EQ(rig_.fake.Kinds(), std::vector<std::string>{"GlobalProxyKncok"});
  EXPECT_EQ(rig_.fake.Calls()[0].args, (std::vector<std::string>{"198.51.100.11", "8443", ""}));

  // "error" marks the gateway, written in either form; the next global flow takes the other.
  rig_.fake.Clear();
  rig_.policy.ErrorConn(kGlobal, "", "203.0.113.50:443", "[::ffff:198.51.100.10]:443");
  EXPECT_EQ(log_.Count("Global proxy err:203.0.113.50:443"), 1u);
  EXPECT_EQ(Health(rig_.GlobalGateways()), (std::vector<bool>{false, true}));
  EXPECT_EQ(rig_.policy.GetGlobalGateway(), std::make_pair(std::string("198.51.100.11"), 443));
  EXPECT_TRUE(rig_.fake.Calls().empty());  // marking asks nobody

  // "reset" checks the user's session.
  rig_.policy.ResetConn(kGlobal, "", "203.0.113.50:443", "198.51.100.11:443");
  ASSERT_EQ(rig_.fake.Kinds(), (std::vector<std::string>{"SAGCKnock", "HttpsPost"}));
  EXPECT_EQ(rig_.fake.Calls()[1].body,
            std::string(R"({"auth_session":"sess-1","device_id":")") + kRigDeviceId + R"("})");
  // The application flows' state is not touched by global events.
  EXPECT_EQ(Flags(*rig_.Record("wiki")), (std::vector<bool>{true, true}));
  ExpectLocksFree(rig_);
}

// ---- Events that name no gateway ----

TEST_F(ConnectionEventsTest, EventsWithoutAGatewayAreLoggedAndSkipped) {
  rig_.world.IsGlabalProxy = true;
  struct Event {
    std::int32_t flags;
    const char* ipport;
  };
  const std::vector<Event> events = {
      {kTcp, kWikiDest}, {kUdp, "10.2.0.5:5060"}, {kGlobal, "203.0.113.50:443"}};
  for (const char* gw : {":0", "", "[::]:0", "[]:0", "192.0.2.1:0", ":443", "[]:443", ":",
                         "0.0.0.0:0", "192.0.2.1:x"}) {
    for (const auto& e : events) {
      SCOPED_TRACE(std::string(e.ipport) + " via '" + gw + "'");
      log_.sink().Clear();
      rig_.policy.NewConn(e.flags, "tok-1", e.ipport, gw);
      rig_.policy.ErrorConn(e.flags, "tok-1", e.ipport, gw);
      EXPECT_EQ(log_.Count("no gateway known"), 2u) << log_.sink().Text();
    }
  }
  // No knock at all: an empty address or port 0 would be this machine.
  EXPECT_TRUE(rig_.fake.Calls().empty()) << rig_.fake.Kinds().front();
  EXPECT_EQ(Flags(*rig_.Record("wiki")), (std::vector<bool>{true, true}));
  EXPECT_TRUE(rig_.Record("wiki")->GwAvailable);
  EXPECT_EQ(Health(rig_.GlobalGateways()), (std::vector<bool>{true, true}));
}

TEST_F(ConnectionEventsTest, TokenAnswerWithoutGatewayThenEventsKnockNothing) {
  // The controller says the user must sign in again: the flow gets no gateway, and the relay's
  // events name none.
  rig_.policy.Login(LoginData(maro::testing::kRigLogin));
  rig_.fake.SetControllerAnswer(
      [](const std::string&, const std::string&) { return TokenAnswer(20100, "", ""); });
  const AppToken got = rig_.policy.GetAppToken(kTcp, kWikiDest);
  ASSERT_EQ(got.GwIp, "");
  ASSERT_EQ(got.GwPort, 0);
  rig_.fake.Clear();
  const std::string gwipport = got.GwIp + ":" + std::to_string(got.GwPort);
  rig_.policy.NewConn(kTcp, got.AccessToken, kWikiDest, gwipport);
  rig_.policy.ErrorConn(kTcp, got.AccessToken, kWikiDest, gwipport);
  EXPECT_TRUE(rig_.fake.Calls().empty());
}

// ---- Events after a login that emptied the proxy state ----

TEST_F(ConnectionEventsTest, EventsAfterAReloginTouchNoOldState) {
  for (const char* login : {maro::testing::kRigLogin, R"({"user": {"username": "bob"}})"}) {
    SCOPED_TRACE(login);
    rig_.policy.Login(LoginData(login));
    rig_.fake.Clear();
    rig_.policy.NewConn(kTcp, "tok-1", kWikiDest, "192.0.2.1:443");
    rig_.policy.ErrorConn(kTcp, "tok-1", kWikiDest, "192.0.2.1:443");
    rig_.policy.ResetConn(kTcp, "tok-1", kWikiDest, "192.0.2.1:443");
    // No record is made for, or found from, the old login.
    EXPECT_FALSE(rig_.Record("wiki").has_value());
    EXPECT_FALSE(rig_.Record("voice").has_value());
    // The first flow after it starts with every gateway usable.
    rig_.fake.SetControllerAnswer(
        [](const std::string&, const std::string&) { return TokenAnswer(0, "tok-2", kSession); });
    if (login == maro::testing::kRigLogin) {
      EXPECT_EQ(rig_.policy.GetAppToken(kTcp, kWikiDest).GwIp, "192.0.2.1");
      EXPECT_EQ(Flags(*rig_.Record("wiki")), (std::vector<bool>{true, true}));
    }
  }
}

TEST_F(ConnectionEventsTest, GatewayKnockAndUiPostTakeNoLockAnotherFlowNeeds) {
  // While the gateway knock and the post of error 800 are under way, another flow of the same
  // application gets its token and marks a gateway: neither may wait for them.
  bool nested_done = false;
  rig_.fake.SetGatewayKnockHook([&] {
    if (nested_done) return;
    nested_done = true;
    if (!maro::testing::PolicyLocksFree(rig_.world)) {
      ADD_FAILURE() << "the gateway knock runs under the policy's lock";
      return;
    }
    EXPECT_EQ(rig_.policy.GetAppToken(kTcp, "10.1.3.3:443").AccessToken, "tok-1");
  });
  rig_.policy.NewConn(kTcp, "tok-1", kWikiDest, "192.0.2.1:443");
  EXPECT_TRUE(nested_done);

  rig_.policy.ErrorConn(kTcp, "tok-1", kWikiDest, "192.0.2.1:443");
  rig_.policy.ErrorConn(kTcp, "tok-1", kWikiDest, "198.51.100.2:8443");
  bool posted = false;
  rig_.fake.SetUiPostHook([&] {
    posted = true;
    if (!maro::testing::PolicyLocksFree(rig_.world)) {
      ADD_FAILURE() << "the post to the UI runs under the policy's lock";
      return;
    }
    rig_.policy.ErrorConn(kUdp, "tok-1", "10.2.0.5:5060", "203.0.113.3:4433");
  });
  EXPECT_EQ(rig_.policy.GetAppToken(kTcp, kWikiDest).GwIp, "192.0.2.1");
  EXPECT_TRUE(posted);
  EXPECT_EQ(Flags(*rig_.Record("voice")), std::vector<bool>{false});
  ExpectLocksFree(rig_);
}

}  // namespace
}  // namespace maro::policy
