// Login and the controller's configuration: what a login publishes and drops, the signed
// configuration request and what its answer switches, the name lookup, the warning answer, and
// the controller value a knock action publishes.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "policy/app_match.h"
#include "policy/policy.h"
#include "support/md5_hex.h"
#include "support/log_capture.h"
#include "support/policy_fixture.h"

namespace maro::policy {
namespace {

using maro::testing::kRigClientSecret;
using maro::testing::kRigDeviceId;
using maro::testing::kRigLocalToken;
using maro::testing::LoginData;
using maro::testing::PolicyCall;
using maro::testing::PolicyRig;
using maro::testing::TokenAnswer;

// The flow protocol kinds come from the bridge, so these tests pass the same values real flows
// pass. MatchApp and GetAppToken choose an application by this protocol as well as by address and
// port.
constexpr std::int32_t kTcp = bridge::kFlowAppTcp;
constexpr std::int32_t kUdp = bridge::kFlowAppUdp;

// Checks that neither the proxy mutex nor the global mutex was held during any call the fake
// recorded. This shows that controller and network calls happen outside both locks. Each failure
// names the call's kind and URL.
void ExpectLocksFree(const PolicyRig& rig) {
  for (const PolicyCall& call : rig.fake.Calls()) {
    EXPECT_TRUE(call.proxyMutexFree) << call.kind << " " << call.url;
    EXPECT_TRUE(call.globalMutexFree) << call.kind << " " << call.url;
  }
}

// ---- Login ----

constexpr const char* kSecondLogin = R"({
  "controller": "ignored.example.test", "nonce": "ignored", "access_token": "ignored",
  "user": {"username": "bob", "user_token": "utok-bob", "authsession": "sess-2"},
  "threat_gws": [{"port": 8443, "public_ip": "203.0.113.20", "private_ip": "172.16.1.20"}],
  "app": [
    {"client_id": "crm", "protocol": "TCP",
     "servers": [{"ip_range": {"start": "10.3.0.0/16"}, "port_ranges": [{"start": 80, "end": 80}]}],
     "gateway": [{"ip": "203.0.113.7", "port": 443, "private_ip": "10.0.1.7"},
                 {"ip": "203.0.113.7", "port": 8443, "private_ip": "10.0.1.8"}]},
    {"client_id": "wiki", "protocol": "TCP",
     "servers": [{"ip_range": {"start": "10.1.0.0/16"}, "port_ranges": [{"start": 443, "end": 443}]}],
     "gateway": [{"ip": "192.0.2.50", "port": 443, "private_ip": "10.0.1.50"}]}]})";

// The rig's constructor has already logged in once. This test marks a global gateway as failed,
// then logs in again. It shows that the second login publishes a new snapshot with its own user,
// applications and global gateways, while the first snapshot stays readable and unchanged.
TEST(LoginTest, PublishesOneValueAndAllGlobalGatewaysHealthy) {
  PolicyRig rig;  // logged in once with the rig's login
  // This handle is kept across the second login, and later checks rely on it still showing the
  // first login's values.
  const auto first = rig.world.login.Snapshot();
  EXPECT_EQ(first->UserName, "alice");
  EXPECT_EQ(first->UserToken, "utok-alice");
  EXPECT_EQ(first->AuthSession, "sess-1");
  ASSERT_TRUE(first->AppList.has_value());
  EXPECT_EQ(first->AppList->size(), 2u);
  EXPECT_EQ(first->gatewayList,
            (std::vector<std::string>{"192.0.2.1", "198.51.100.2", "203.0.113.3"}));

  rig.policy.SetGlobalGatewayError("198.51.100.10", 443);
  rig.policy.Login(LoginData(kSecondLogin));

  const auto second = rig.world.login.Snapshot();
  EXPECT_EQ(second->UserName, "bob");
  EXPECT_EQ(second->UserToken, "utok-bob");
  EXPECT_EQ(second->AuthSession, "sess-2");
  ASSERT_TRUE(second->AppList.has_value());
  EXPECT_EQ(second->AppList->size(), 2u);
  // The first login had "voice", as the old snapshot shows further down. kSecondLogin does not, so
  // the new map has no entry for it.
  EXPECT_EQ(second->AppList->count("voice"), 0u);
  EXPECT_EQ(second->gatewayList,
            (std::vector<std::string>{"203.0.113.7", "203.0.113.7", "192.0.2.50"}));
  // generation grows with each login, so a value can be tied to the login that produced it.
  EXPECT_GT(second->generation, first->generation);
  // The first login's snapshot is untouched for whoever still reads it.
  EXPECT_EQ(first->UserName, "alice");
  EXPECT_EQ(first->AppList->count("voice"), 1u);

  const auto globals = rig.GlobalGateways();
  ASSERT_EQ(globals.size(), 1u);
  EXPECT_EQ(globals[0].Ip, "203.0.113.20");
  EXPECT_EQ(globals[0].PriIP, "172.16.1.20");
  EXPECT_EQ(globals[0].Port, 8443);
  EXPECT_TRUE(globals[0].Healthy);
  // The only global gateway is returned with the port taken from threat_gws, which is 8443 here.
  EXPECT_EQ(rig.policy.GetGlobalGateway(), std::make_pair(std::string("203.0.113.20"), 8443));

  // The flows see the new login: its applications, its user, its gateways.
  EXPECT_FALSE(MatchApp(rig.world, "10.2.0.5:5060", kUdp).first);
  EXPECT_EQ(MatchApp(rig.world, "10.3.0.1:80", kTcp).second, "crm");
  // Every token request in this test gets tok-bob back, because the answer ignores both the URL
  // and the body.
  rig.fake.SetControllerAnswer([](const std::string&, const std::string&) {
    return TokenAnswer(0, "tok-bob", "00112233445566778899aabbccddeeff");
  });
  const AppToken token = rig.policy.GetAppToken(kTcp, "10.1.2.3:443");
  EXPECT_EQ(token.GwIp, "192.0.2.50");
  const auto posts = rig.fake.Calls("HttpsPost");
  ASSERT_EQ(posts.size(), 1u);
  // This compares the exact string: compact JSON with its keys in alphabetical order.
  EXPECT_EQ(posts[0].body, R"({"auth_session":"sess-2","client_id":"wiki","grant_type":"token"})");
  EXPECT_TRUE(rig.fake.Calls("HttpPost").empty());  // a login posts nothing
}

// Fills the token cache for two applications and moves wiki onto its second gateway, then shows
// that one login clears both the tokens and the gateway mark.
TEST(LoginTest, DropsEveryCachedTokenAndGatewayMark) {
  PolicyRig rig;
  int requests = 0;
  // The answer counts requests across the whole test, so each token's suffix tells which request
  // produced it. For example, tok-wiki-3 can only come from a third request, never from the cache.
  rig.fake.SetControllerAnswer([&](const std::string&, const std::string& body) {
    ++requests;
    // The application is chosen by looking for "voice" anywhere in the request body; any other
    // body counts as wiki.
    const std::string app = body.find("voice") != std::string::npos ? "voice" : "wiki";
    return TokenAnswer(0, "tok-" + app + "-" + std::to_string(requests),
                       "00112233445566778899aabbccddeeff");
  });
  EXPECT_EQ(rig.policy.GetAppToken(kTcp, "10.1.2.3:443").AccessToken, "tok-wiki-1");
  EXPECT_EQ(rig.policy.GetAppToken(kUdp, "10.2.0.5:5060").AccessToken, "tok-voice-2");
  rig.policy.ErrorConn(kTcp, "tok-wiki-1", "10.1.2.3:443", "192.0.2.1:443");
  EXPECT_EQ(rig.policy.GetAppToken(kTcp, "10.1.2.3:443").GwIp, "198.51.100.2");
  EXPECT_EQ(requests, 2);

  // Logging in again with the very same login data still drops the caches.
  rig.policy.Login(LoginData(maro::testing::kRigLogin));
  {
    // proxyAppList and tokenRequests are read under proxyMutex, the lock that guards them.
    const std::lock_guard lock(rig.world.proxyMutex);
    EXPECT_TRUE(rig.world.proxyAppList.empty());
    EXPECT_TRUE(rig.world.tokenRequests.empty());
  }

  // Each application's next flow asks the controller again, and starts on its first gateway.
  const AppToken wiki = rig.policy.GetAppToken(kTcp, "10.1.2.3:443");
  EXPECT_EQ(wiki.AccessToken, "tok-wiki-3");
  // The gateway mark set before the login is gone, so wiki starts again at its first gateway.
  EXPECT_EQ(wiki.GwIp, "192.0.2.1");
  EXPECT_EQ(rig.policy.GetAppToken(kUdp, "10.2.0.5:5060").AccessToken, "tok-voice-4");
  EXPECT_EQ(requests, 4);
  ExpectLocksFree(rig);
}

TEST(LoginTest, SameClientIdTwiceKeepsTheSecond) {
  PolicyRig rig;
  rig.policy.Login(LoginData(R"({"user": {"username": "carol"}, "app": [
    {"client_id": "dup", "protocol": "TCP",
     "servers": [{"ip_range": {"start": "10.5.0.0/16"}, "port_ranges": [{"start": 1, "end": 9}]}],
     "gateway": [{"ip": "192.0.2.61", "port": 443}]},
    {"client_id": "dup", "protocol": "UDP",
     "servers": [{"ip_range": {"start": "10.6.0.0/16"}, "port_ranges": [{"start": 1, "end": 9}]}],
     "gateway": [{"ip": "192.0.2.62", "port": 443}]}]})"));
  const auto login = rig.world.login.Snapshot();
  ASSERT_TRUE(login->AppList.has_value());
  ASSERT_EQ(login->AppList->size(), 1u);
  EXPECT_EQ(login->AppList->at("dup").Proto, "UDP");
  EXPECT_FALSE(MatchApp(rig.world, "10.5.0.1:5", kTcp).first);
  EXPECT_EQ(MatchApp(rig.world, "10.6.0.1:5", kUdp).second, "dup");
  // Both applications' gateways are kept out of the routes.
  EXPECT_EQ(login->gatewayList, (std::vector<std::string>{"192.0.2.61", "192.0.2.62"}));

  rig.fake.SetControllerAnswer([](const std::string&, const std::string&) {
    return TokenAnswer(0, "tok", "00112233445566778899aabbccddeeff");
  });
  // The token for "dup" uses the gateway of the record that survived.
  EXPECT_EQ(rig.policy.GetAppToken(kUdp, "10.6.0.1:5").GwIp, "192.0.2.62");
}

// Each pass first restores the rig's login, which has two global gateways. This shows that each
// form on its own clears them: a missing key, an empty array, and null.
TEST(LoginTest, WithoutThreatGatewaysTheGlobalListIsEmpty) {
  PolicyRig rig;  // the rig's login had two global gateways
  ASSERT_EQ(rig.GlobalGateways().size(), 2u);
  for (const char* login :
       {R"({"user": {"username": "dave"}})", R"({"user": {"username": "dave"}, "threat_gws": []})",
        R"({"user": {"username": "dave"}, "threat_gws": null})"}) {
    SCOPED_TRACE(login);
    rig.policy.Login(LoginData(maro::testing::kRigLogin));
    rig.policy.Login(LoginData(login));
    EXPECT_TRUE(rig.GlobalGateways().empty());
    EXPECT_TRUE(rig.world.login.Snapshot()->GlabalGateways.empty());
    // With no global gateway, GetGlobalGateway returns an empty address and port 0.
    EXPECT_EQ(rig.policy.GetGlobalGateway(), std::make_pair(std::string(), 0));
    // No applications either.
    EXPECT_FALSE(MatchApp(rig.world, "10.1.2.3:443", kTcp).first);
    EXPECT_TRUE(rig.world.login.Snapshot()->gatewayList.empty());
  }
}

// ---- GetProxyConfig ----

using maro::testing::Md5Hex;

// Turns each %XX into the byte it names, so the test can check that the URL's device_id decodes
// back to the raw identifier. A '%' without two characters after it is copied unchanged.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The query's parameters in order, split at '&' and the first '='.
std::vector<std::pair<std::string, std::string>> QueryParameters(const std::string& query) {
  // Every '&' starts a new pair, even an empty one, because the loop runs while start <= size. For
  // example, "a&" gives ("a","") and ("",""). A part with no '=' gets an empty value.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(start, end - start);
    const std::size_t eq = part.find('=');
    out.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// Unreserved characters pass through unchanged. '&', '=', space, '%', '/', '?', '#' and '+' are
// percent-encoded with uppercase hex. If "dev&signature=00 %x" were left unescaped, it would add
// extra parameters and break the check for exactly four.
TEST(GetProxyConfigTest, SignedGetWithItsExactUrl) {
  struct Case {
    const char* device_id;
    const char* escaped;
  };
  const std::vector<Case> cases = {
      {kRigDeviceId, kRigDeviceId},  // hex digits come out as they are
      {"ABCxyz-._~09", "ABCxyz-._~09"},
      {"dev&signature=00 %x", "dev%26signature%3D00%20%25x"},
      {"a/b?c#d+e", "a%2Fb%3Fc%23d%2Be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_id);
    maro::testing::LogCapture log;
    PolicyRig rig;
    rig.world.DeviceID.Set(c.device_id);
    // The answer is empty, so the proxy modes stay as they are and only the request itself is
    // examined.
    rig.fake.SetConfigAnswer([](const std::string&) { return std::string(); });

    rig.policy.GetProxyConfig();

    // The configuration request goes straight out, with no knock call recorded before it.
    ASSERT_EQ(rig.fake.Kinds(), std::vector<std::string>{"HttpsGet"});  // no knock first
    const std::string url = rig.fake.Calls()[0].url;
    const std::string prefix = "https://192.0.2.10:8443/sag/agent/sdpconf/?";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const auto params = QueryParameters(url.substr(prefix.size()));
    ASSERT_EQ(params.size(), 4u) << url;
    // The parameters come in a fixed order: timestamp, device_id, nonce, signature.
    EXPECT_EQ(params[0], std::make_pair(std::string("timestamp"), std::string("1700000000")));
    EXPECT_EQ(params[1], std::make_pair(std::string("device_id"), std::string(c.escaped)));
    EXPECT_EQ(params[2].first, "nonce");
    EXPECT_EQ(params[3].first, "signature");
    const std::string nonce = params[2].second;
    ASSERT_EQ(nonce.size(), 8u) << url;
    for (const char ch : nonce) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch))) << url;
    // The signature is over the identifier as it is, not as the URL carries it.
    const std::string signature = Md5Hex(std::string("client_secret=") + kRigClientSecret +
                                         "&device_id=" + c.device_id + "&nonce=" + nonce);
    EXPECT_EQ(params[3].second, signature);
    EXPECT_EQ(PercentDecode(params[1].second), c.device_id);
    EXPECT_EQ(url, prefix + "timestamp=1700000000&device_id=" + c.escaped + "&nonce=" + nonce +
                       "&signature=" + signature);
    // Neither the signature nor the secret reaches the log.
    EXPECT_EQ(log.sink().Text().find(signature), std::string::npos) << log.sink().Text();
    EXPECT_EQ(log.sink().Text().find(kRigClientSecret), std::string::npos);
  }
}

// The earlier test shows the timestamp is the same value in every request. So the two URLs can
// differ only through the nonce and the signature computed over it.
TEST(GetProxyConfigTest, EachRequestHasAFreshNonce) {
  PolicyRig rig;
  rig.policy.GetProxyConfig();
  rig.policy.GetProxyConfig();
  const auto gets = rig.fake.Calls("HttpsGet");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_NE(gets[0].url, gets[1].url);
}

// sdp_switch_enabled drives isBanProxy and dns_switch_enabled drives isDnsProxy. An object with
// object data sets both, with a missing key counting as false, even when "error" is nonzero. An
// answer that is empty, not JSON, not an object, has a non-boolean switch, or has non-object data
// leaves both modes unchanged.
TEST(GetProxyConfigTest, AnswerSwitchesTheModesOrLeavesThem) {
  struct Case {
    const char* answer;
    bool ban_before, dns_before;
    bool ban_after, dns_after;
  };
  const std::vector<Case> cases = {
      {R"({"error":1,"data":{"sdp_switch_enabled":true}})", false, true, true, false},
      {R"({"error":0,"data":{"sdp_switch_enabled":false,"dns_switch_enabled":true}})", true, false,
       false, true},
      {R"({"error":0,"error_description":"ok","data":{"sdp_switch_enabled":true,)"
       R"("dns_switch_enabled":true,"extra":[1]}})",
       false, false, true, true},
      {R"({"error":0})", true, true, false, false},  // no data: both off
      // No answer, not JSON, not an object, wrong types: both as they were.
      {"", true, false, true, false},
      {"", false, true, false, true},
      {"<html>bad gateway</html>", true, true, true, true},
      {"[]", true, false, true, false},
      {R"({"data":{"sdp_switch_enabled":"yes"}})", false, true, false, true},
      {R"({"data":[]})", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    maro::testing::LogCapture log;
    PolicyRig rig;
    // The starting modes are set directly on the atomics before the call.
    rig.world.isBanProxy = c.ban_before;
    rig.world.isDnsProxy = c.dns_before;
    const std::string answer = c.answer;
    rig.fake.SetConfigAnswer([answer](const std::string&) { return answer; });

    rig.policy.GetProxyConfig();

    EXPECT_EQ(rig.world.isBanProxy.load(), c.ban_after);
    EXPECT_EQ(rig.world.isDnsProxy.load(), c.dns_after);
    // Exactly one "Get proxy config:" line is logged, whatever the answer.
    EXPECT_EQ(log.Count("Get proxy config:"), 1u);
  }
}

// The answer carries fields named like secrets. The logged answer keeps the switch fields but none
// of those values. isBanProxy turning true shows the answer was still applied.
TEST(GetProxyConfigTest, LoggedAnswerHasNoSecretValues) {
  maro::testing::LogCapture log;
  PolicyRig rig;
  rig.fake.SetConfigAnswer([](const std::string&) {
    return std::string(
        R"({"error":0,"data":{"sdp_switch_enabled":true,"dns_switch_enabled":false,)"
        R"("signature":"SIG-9f8e","client_secret":"SEC-7d6c","access_token":"AT-5b4a",)"
        R"("Token":"TK-3a2b"}})");
  });
  rig.policy.GetProxyConfig();
  EXPECT_TRUE(rig.world.isBanProxy.load());
  const std::string text = log.sink().Text();
  EXPECT_EQ(log.Count("Get proxy config:"), 1u);
  EXPECT_NE(text.find("sdp_switch_enabled"), std::string::npos) << text;
  for (const char* secret : {"SIG-9f8e", "SEC-7d6c", "AT-5b4a", "TK-3a2b"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

// ---- GetIpByDomain ----

TEST(GetIpByDomainTest, FirstIpv4ElseFirstAddressElseEmpty) {
  // The rule is: the first IPv4 address, else the first address of any kind, else empty. A failed
  // lookup and an empty list both give "".
  struct Case {
    std::vector<std::string> addresses;  // empty with `fails`: the resolver fails
    bool fails;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{"192.0.2.7", "192.0.2.8"}, false, "192.0.2.7"},
      {{"2001:db8::5", "192.0.2.7", "192.0.2.8"}, false, "192.0.2.7"},
      {{"2001:db8::5", "2001:db8::6"}, false, "2001:db8::5"},
      {{}, false, ""},
      {{}, true, ""},
  };
  for (const auto& c : cases) {
    maro::testing::LogCapture log;
    PolicyRig rig;
    // The case is captured by reference, which holds because the lookup runs inside GetIpByDomain
    // within the same loop pass.
    rig.fake.SetLookup([&c](const std::string& name) -> Result<std::vector<std::string>> {
      if (c.fails) return Fail("lookup " + name + ": no such host");
      return c.addresses;
    });
    EXPECT_EQ(rig.policy.GetIpByDomain("ctl.example.test"), c.want);
    EXPECT_EQ(rig.fake.Calls("Lookup").size(), 1u);
    // A failure is one error line naming the name.
    if (std::string(c.want).empty()) {
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_NE(log.Lines()[0].find("[ERROR]"), std::string::npos);
      EXPECT_NE(log.Lines()[0].find("ctl.example.test"), std::string::npos) << log.Lines()[0];
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

// ---- WarningState ----

TEST(WarningStateTest, PostsTheUsersAnswerWithKeysInOrder) {
  // Keys are in alphabetical order, device_type is always "01", and the user values come from the
  // current login.
  PolicyRig rig;
  rig.policy.WarningState("tok-warn");
  // The warning is posted directly, with no knock call first.
  ASSERT_EQ(rig.fake.Kinds(), std::vector<std::string>{"HttpsPost"});  // no knock first
  const auto post = rig.fake.Calls()[0];
  EXPECT_EQ(post.url, "https://192.0.2.10:8443/auth/api/oidc/alert/");
  EXPECT_EQ(post.body, std::string(R"({"access_token":"tok-warn","auth_session":"sess-1",)") +
                           R"("device_id":")" + kRigDeviceId +
                           R"(","device_type":"01","user_token":"utok-alice","username":"alice"})");

  // The values of the last login, escaped as JSON.
  rig.policy.Login(LoginData(
      R"({"user": {"username": "e<v>&\"e", "user_token": "ut-2", "authsession": "as-2"}})"));
  // Clearing the fake's record means only the second post is checked.
  rig.fake.Clear();
  // An empty access token is still posted, as an empty string.
  rig.policy.WarningState("");
  ASSERT_EQ(rig.fake.Calls().size(), 1u);
  EXPECT_EQ(
      rig.fake.Calls()[0].body,
      std::string(R"({"access_token":"","auth_session":"as-2","device_id":")") + kRigDeviceId +
          R"(","device_type":"01","user_token":"ut-2","username":"e\u003cv\u003e\u0026\"e"})");
}

// ---- The controller a knock action publishes ----

TEST(ControllerForTest, AddressesNamesAndFailedLookups) {
  // A literal IP target is used as it is: no lookup, an empty domain, IsDomain false, and SAGIP6
  // true for IPv6, including the IPv4-mapped form. A name target is looked up once. It takes the
  // first IPv4 address, else the first address, with IsDomain true and the current SAGIP6 kept. A
  // failed or empty lookup gives no value.
  struct Case {
    const char* target;
    bool current_ip6;  // SAGIP6 of the current value
    std::vector<std::string> resolves_to;
    bool lookup_fails;
    bool ok;
    knock::ControllerAddress want;
    bool looked_up;
  };
  const std::vector<Case> cases = {
      {"198.51.100.20", true, {}, false, true, {"198.51.100.20", "", false, false}, false},
      {"2001:db8::20", false, {}, false, true, {"2001:db8::20", "", false, true}, false},
      {"::ffff:198.51.100.20",
       false,
       {},
       false,
       true,
       {"::ffff:198.51.100.20", "", false, true},
       false},
      // A name: its first IPv4 address, else its first; the address kind stays as it was, since
      // every URL then uses the name.
      {"ctl.example.test",
       false,
       {"2001:db8::30", "192.0.2.30"},
       false,
       true,
       {"192.0.2.30", "ctl.example.test", true, false},
       true},
      {"ctl.example.test",
       true,
       {"192.0.2.30"},
       false,
       true,
       {"192.0.2.30", "ctl.example.test", true, true},
       true},
      {"ctl.example.test",
       false,
       {"2001:db8::30", "2001:db8::31"},
       false,
       true,
       {"2001:db8::30", "ctl.example.test", true, false},
       true},
      // A name that does not resolve changes nothing.
      {"nowhere.example.test", false, {}, true, false, {}, true},
      {"nowhere.example.test", false, {}, false, false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.current_ip6 ? " from v6" : " from v4"));
    PolicyRig rig;
    rig.fake.SetLookup([&c](const std::string& name) -> Result<std::vector<std::string>> {
      if (c.lookup_fails) return Fail("lookup " + name + ": no such host");
      return c.resolves_to;
    });
    // The current value carries a name and IsDomain true. A literal target clears both, while a
    // name target replaces the name and keeps the SAGIP6 shown here.
    const knock::ControllerAddress current{"192.0.2.10", "old.example.test", true, c.current_ip6};
    // The environment the rig's policy uses, with the same lookup.
    const auto env = rig.fake.Environment();
    const auto next = ControllerFor(c.target, current, env);
    EXPECT_EQ(rig.fake.Calls("Lookup").size(), c.looked_up ? 1u : 0u);
    ASSERT_EQ(next.has_value(), c.ok);
    // A failed case returns no value, so there is nothing to compare.
    if (!c.ok) continue;
    EXPECT_EQ(next->SAGCIP, c.want.SAGCIP);
    EXPECT_EQ(next->SAGCDomain, c.want.SAGCDomain);
    EXPECT_EQ(next->IsDomain, c.want.IsDomain);
    EXPECT_EQ(next->SAGIP6, c.want.SAGIP6);
  }
}

}  // namespace
}  // namespace maro::policy
