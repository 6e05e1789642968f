// Application tokens: the controller's codes against the cache, the reports to the UI and the
// results; the controller knock before every request; the cache; the base URL; what the log shows
// of the answers; and the answers that come after a login or for a token already replaced.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "policy/policy.h"
#include "support/log_capture.h"
#include "support/policy_fixture.h"

namespace maro::policy {
namespace {

using maro::testing::kRigClientSecret;
using maro::testing::kRigControllerIp;
using maro::testing::kRigDeviceId;
using maro::testing::kRigLocalToken;
using maro::testing::LoginData;
using maro::testing::PolicyCall;
using maro::testing::PolicyRig;
using maro::testing::StatusAnswer;
using maro::testing::TokenAnswer;

// The flow protocol values that GetAppToken takes; the rig's wiki application matches only kTcp,
// so kUdp to the same address misses it.
constexpr std::int32_t kTcp = bridge::kFlowAppTcp;
constexpr std::int32_t kUdp = bridge::kFlowAppUdp;

constexpr const char* kWikiDest = "10.1.2.3:443";
// The app session id that the scripted controller returns; the tests expect it both in
// AppToken.AppSessionId and in the cache beside the token.
constexpr const char* kSession = "00112233445566778899aabbccddeeff";
// ScriptController routes only by the path's ending, so these full URLs are what pins the
// controller's scheme, address and port.
constexpr const char* kTokenUrl = "https://192.0.2.10:8443/auth/api/oidc/simple/token/";
constexpr const char* kStatusUrl = "https://192.0.2.10:8443/auth/api/oidc/token_status/";
// The UI's endpoint on loopback, where every report goes by plain HTTP.
constexpr const char* kUiTokenUrl = "http://127.0.0.1:50123/token";
// Compared byte for byte, so key order matters: the login's session, the application's client id,
// then the grant type.
constexpr const char* kWikiTokenBody =
    R"({"auth_session":"sess-1","client_id":"wiki","grant_type":"token"})";
// The default for SecondAuthReport, so it must agree with the choices TokenAnswer puts in its
// answer unless with_auth_cfg is false.
constexpr const char* kAuthCfg =
    R"([{"auth_server_id":"as-1","auth_type":"otp","name":"One-time code","source":"local"}])";

// The only report that carries no application data, just the run's local token.
std::string UserTokenReport() {
  return std::string(R"({"action":"user_token","token":")") + kRigLocalToken + R"("})";
}

// The controller's token may be empty, as it is for an answer that lacks one; for example,
// AppTokenReport("", 31001) yields "access_token":"" with "error":31001 and
// "error_description":"desc-31001".
std::string AppTokenReport(const std::string& token, std::int32_t code) {
  return R"({"access_token":")" + token + R"(","action":"app_token","app_name":"Wiki","error":)" +
         std::to_string(code) + R"(,"error_description":"desc-)" + std::to_string(code) +
         R"(","token":")" + kRigLocalToken + R"("})";
}

// auth_cfg is spliced in raw rather than quoted, which lets a caller pass the literal null.
std::string SecondAuthReport(const std::string& token, std::int32_t code,
                             const std::string& auth_cfg = kAuthCfg) {
  return R"({"action":"second_auth","data":{"app_name":"Wiki","error":)" + std::to_string(code) +
         R"(,"error_description":"desc-)" + std::to_string(code) + R"(","auth_cfg":)" + auth_cfg +
         R"(,"access_token":")" + token + R"("},"token":")" + kRigLocalToken + R"("})";
}

std::string StatusBody(const std::string& token) {
  return R"({"access_token":")" + token +
         R"(","auth_session":"sess-1","client_id":"wiki","device_id":")" + kRigDeviceId + R"("})";
}

// Has no access_token, unlike StatusBody, although both go to the same token_status URL.
std::string UserCheckBody() {
  return std::string(R"({"auth_session":"sess-1","device_id":")") + kRigDeviceId + R"("})";
}

// The report expected for a row of the tables below.
std::string Report(const char* kind, const std::string& token, std::int32_t code) {
  // Any kind other than the first two falls through to second_auth.
  const std::string k = kind;
  if (k == "user_token") return UserTokenReport();
  if (k == "app_token") return AppTokenReport(token, code);
  return SecondAuthReport(token, code);
}

// Every call out of the policy was made with both of its locks free.
void ExpectLocksFree(const PolicyRig& rig) {
  // Each recorded call notes whether each lock was free at the moment the call went out, so one
  // call made under either lock fails the test.
  for (const PolicyCall& call : rig.fake.Calls()) {
    EXPECT_TRUE(call.proxyMutexFree) << call.kind << " " << call.url << " made under proxyMutex";
    EXPECT_TRUE(call.globalMutexFree)
        << call.kind << " " << call.url << " made under globalProxyMutwx";
  }
}

// The controller answers a token request with `token` and a status request with `status`.
void ScriptController(PolicyRig& rig, std::string token, std::string status = {}) {
  // Any other path, such as the proxy configuration or the warning request, gets an empty answer,
  // as does a status request when `status` is left at its default.
  rig.fake.SetControllerAnswer(
      [token, status](const std::string& url, const std::string&) -> std::string {
        if (url.ends_with("/simple/token/")) return token;
        if (url.ends_with("/token_status/")) return status;
        return {};
      });
}

// ---- GetAppToken: the controller's codes ----

TEST(GetAppTokenTest, ControllerCodesAgainstCacheReportsAndResult) {
  struct Case {
    std::int32_t code;
    bool answered;       // token, session and gateway returned and cached
    const char* report;  // the "/token" post, nullptr for none
  };
  // Code 0 caches without a report, and 20100 leaves everything empty and sends a user_token
  // report. Every other code here, including the unlisted 31000 and -1, still returns and caches
  // the token; 20707 then sends second_auth, and the rest send app_token.
  const std::vector<Case> cases = {
      {0, true, nullptr},         {20100, false, "user_token"}, {20407, true, "app_token"},
      {20408, true, "app_token"}, {20707, true, "second_auth"}, {31000, true, "app_token"},
      {-1, true, "app_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    PolicyRig rig;
    const std::string token = "tok-" + std::to_string(c.code);
    ScriptController(rig, TokenAnswer(c.code, token, kSession));

    const AppToken got = rig.policy.GetAppToken(kTcp, kWikiDest);

    const auto calls = rig.fake.Calls();
    // The order is fixed: the knock, then the token request, then any report, which follows the
    // answer.
    ASSERT_EQ(calls.size(), c.report ? 3u : 2u);
    EXPECT_EQ(calls[0].kind, "SAGCKnock");
    EXPECT_EQ(calls[0].args, std::vector<std::string>{kRigControllerIp});
    EXPECT_EQ(calls[1].kind, "HttpsPost");
    EXPECT_EQ(calls[1].url, kTokenUrl);
    EXPECT_EQ(calls[1].body, kWikiTokenBody);
    if (c.report) {
      EXPECT_EQ(calls[2].kind, "HttpPost");
      EXPECT_EQ(calls[2].url, kUiTokenUrl);
      EXPECT_EQ(calls[2].body, Report(c.report, token, c.code));
    }
    if (c.answered) {
      EXPECT_EQ(got.AccessToken, token);
      EXPECT_EQ(got.AppSessionId, kSession);
      EXPECT_EQ(got.GwIp, "192.0.2.1");
      EXPECT_EQ(got.GwPort, 443);
      // The cache is keyed by the lowercase client id "wiki", while the reports carry the
      // controller's app name "Wiki".
      EXPECT_EQ(rig.Cached("wiki"), std::make_pair(token, std::string(kSession)));
    } else {
      EXPECT_EQ(got.AccessToken, "");
      EXPECT_EQ(got.AppSessionId, "");
      EXPECT_EQ(got.GwIp, "");  // no gateway either
      EXPECT_EQ(got.GwPort, 0);
      EXPECT_EQ(rig.Cached("wiki"), std::make_pair(std::string(), std::string()));
    }
    ExpectLocksFree(rig);

    // The next flow: from the cache when the answer was kept, else the controller is asked again.
    rig.fake.Clear();
    // Another destination of the same application shares its record, so the cache is per
    // application rather than per destination.
    const AppToken again = rig.policy.GetAppToken(kTcp, "10.1.9.9:443");
    if (c.answered) {
      // Kinds().front() is evaluated only when the expectation fails, and then the list is not
      // empty.
      EXPECT_TRUE(rig.fake.Calls().empty()) << rig.fake.Kinds().front();
      EXPECT_EQ(again.AccessToken, token);
      EXPECT_EQ(again.AppSessionId, kSession);
      EXPECT_EQ(again.GwIp, "192.0.2.1");
    } else {
      // The next flow gets exactly one knock and one token request, so nothing is left over from
      // the refused answer.
      EXPECT_EQ(rig.fake.Count("SAGCKnock"), 1u);
      EXPECT_EQ(rig.fake.Count("HttpsPost", "/simple/token/"), 1u);
    }
  }
}

TEST(GetAppTokenTest, SecondAuthWithoutChoicesSendsNullList) {
  PolicyRig rig;
  // TokenAnswer is asked to leave out the auth choices, and the report must then carry null rather
  // than an empty list.
  ScriptController(rig, TokenAnswer(20707, "tok-2fa", kSession, /*with_auth_cfg=*/false));
  EXPECT_EQ(rig.policy.GetAppToken(kTcp, kWikiDest).AccessToken, "tok-2fa");
  const auto posts = rig.fake.Calls("HttpPost");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, SecondAuthReport("tok-2fa", 20707, "null"));
}

TEST(GetAppTokenTest, OtherCodeWithoutTokenIsReturnedEmptyAndAskedAgain) {
  PolicyRig rig;
  // An answer with a code that has no table entry, no token and no session.
  ScriptController(rig, R"({"error":31001,"error_description":"desc-31001","app_name":"Wiki"})");
  const AppToken got = rig.policy.GetAppToken(kTcp, kWikiDest);
  EXPECT_EQ(got.AccessToken, "");
  EXPECT_EQ(got.AppSessionId, "");
  EXPECT_EQ(got.GwIp, "192.0.2.1");  // the gateway is still given
  EXPECT_EQ(got.GwPort, 443);
  const auto posts = rig.fake.Calls("HttpPost");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, AppTokenReport("", 31001));

  // An empty token is no cache hit.
  rig.fake.Clear();
  rig.policy.GetAppToken(kTcp, kWikiDest);
  EXPECT_EQ(rig.fake.Count("HttpsPost", "/simple/token/"), 1u);
}

TEST(GetAppTokenTest, CacheHitAsksNobodyAndLogsNoToken) {
  maro::testing::LogCapture log;
  PolicyRig rig;
  ScriptController(rig, TokenAnswer(0, "tok-cached-91", kSession));
  rig.policy.GetAppToken(kTcp, kWikiDest);
  rig.fake.Clear();
  log.sink().Clear();

  // The cache path writes two log lines, the destination and "by cache", and neither of them
  // contains the token.
  const AppToken got = rig.policy.GetAppToken(kTcp, "10.1.200.1:443");
  EXPECT_EQ(got.AccessToken, "tok-cached-91");
  EXPECT_TRUE(rig.fake.Calls().empty());
  EXPECT_EQ(log.Count("GetAppToken:10.1.200.1:443"), 1u);
  EXPECT_EQ(log.Count("GetAppToken by cache:"), 1u);
  EXPECT_EQ(log.sink().Text().find("tok-cached-91"), std::string::npos) << log.sink().Text();

  // Another application has its own record: its first flow asks the controller.
  ScriptController(rig, TokenAnswer(0, "tok-voice", kSession));
  EXPECT_EQ(rig.policy.GetAppToken(kUdp, "10.2.0.5:5060").AccessToken, "tok-voice");
  const auto posts = rig.fake.Calls("HttpsPost");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"auth_session":"sess-1","client_id":"voice","grant_type":"token"})");
  // The second application's answer does not touch the wiki record.
  EXPECT_EQ(rig.Cached("wiki").first, "tok-cached-91");
}

TEST(GetAppTokenTest, DestinationOutsideTheApplicationsAsksNobody) {
  maro::testing::LogCapture log;
  PolicyRig rig;
  ScriptController(rig, TokenAnswer(0, "tok", kSession));
  // Four misses: an address outside every application, the right address with the wrong protocol,
  // the wrong port, and protocol 0.
  for (const auto& [proto, dest] : std::vector<std::pair<std::int32_t, std::string>>{
           {kTcp, "10.9.9.9:443"}, {kUdp, kWikiDest}, {kTcp, "10.1.2.3:444"}, {0, kWikiDest}}) {
    const AppToken got = rig.policy.GetAppToken(proto, dest);
    EXPECT_EQ(got.AccessToken, "") << dest;
    EXPECT_EQ(got.GwIp, "") << dest;
    EXPECT_EQ(got.GwPort, 0) << dest;
    EXPECT_EQ(log.Count(dest + " not in app list"), 1u) << dest;
    // The log is cleared on each pass, so kWikiDest, which appears twice, must log its line once
    // in each case.
    log.sink().Clear();
  }
  EXPECT_TRUE(rig.fake.Calls().empty());
  // A miss creates no record at all, not even an empty one.
  EXPECT_FALSE(rig.Record("wiki").has_value());
}

// ---- GetAppTokenStatus and CheckUserToken: the controller's codes ----

TEST(GetAppTokenStatusTest, ControllerCodesAgainstCacheAndReports) {
  struct Case {
    std::int32_t code;
    const char* report;  // nullptr for none
    bool cleared;
  };
  // Unlike GetAppToken, 20408 clears without a report and 20707 keeps the token while sending
  // second_auth; 20100, 20407 and 31000 both clear and report.
  const std::vector<Case> cases = {
      {0, nullptr, false},    {20100, "user_token", true},   {20407, "app_token", true},
      {20408, nullptr, true}, {20707, "second_auth", false}, {31000, "app_token", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    PolicyRig rig;
    // The first fetch, with code 0, fills the cache with tok-A so that the status answer has
    // something to keep or clear.
    ScriptController(rig, TokenAnswer(0, "tok-A", kSession), StatusAnswer(c.code));
    ASSERT_EQ(rig.policy.GetAppToken(kTcp, kWikiDest).AccessToken, "tok-A");
    rig.fake.Clear();

    // A different destination of the same application is checked, carrying the cached token.
    rig.policy.GetAppTokenStatus(kTcp, "10.1.7.7:443", "tok-A");

    const auto calls = rig.fake.Calls();
    ASSERT_EQ(calls.size(), c.report ? 3u : 2u);
    EXPECT_EQ(calls[0].kind, "SAGCKnock");
    EXPECT_EQ(calls[0].args, std::vector<std::string>{kRigControllerIp});
    EXPECT_EQ(calls[1].kind, "HttpsPost");
    EXPECT_EQ(calls[1].url, kStatusUrl);
    EXPECT_EQ(calls[1].body, StatusBody("tok-A"));
    if (c.report) {
      EXPECT_EQ(calls[2].url, kUiTokenUrl);
      EXPECT_EQ(calls[2].body, Report(c.report, "tok-A", c.code));
    }
    ExpectLocksFree(rig);
    // Clearing empties the token and the session together.
    if (c.cleared) {
      EXPECT_EQ(rig.Cached("wiki"), std::make_pair(std::string(), std::string()));
    } else {
      EXPECT_EQ(rig.Cached("wiki"), std::make_pair(std::string("tok-A"), std::string(kSession)));
    }
    // The gateways and their marks are not the status answer's business.
    const auto record = rig.Record("wiki");
    // Clearing keeps the record and both of its gateways, so only the token and the session go.
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Gws.size(), 2u);

    // After a clearing answer the next flow fetches a new token; otherwise it uses the cache.
    rig.fake.Clear();
    rig.policy.GetAppToken(kTcp, kWikiDest);
    // One token request after a clearing answer, and none when the cached token was kept.
    EXPECT_EQ(rig.fake.Count("HttpsPost", "/simple/token/"), c.cleared ? 1u : 0u);
  }
}

TEST(CheckUserTokenTest, OnlyUserCodesAreReportedAndNothingElseChanges) {
  struct Case {
    std::int32_t code;
    bool reported;
  };
  // Only 20100 and 20407 report, and both send the user_token report; no code touches the
  // application cache.
  const std::vector<Case> cases = {{0, false},     {20100, true},  {20407, true},
                                   {20408, false}, {20707, false}, {31000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    PolicyRig rig;
    ScriptController(rig, TokenAnswer(0, "tok-A", kSession), StatusAnswer(c.code));
    rig.policy.GetAppToken(kTcp, kWikiDest);
    rig.fake.Clear();

    rig.policy.CheckUserToken();

    const auto calls = rig.fake.Calls();
    ASSERT_EQ(calls.size(), c.reported ? 3u : 2u);
    EXPECT_EQ(calls[0].kind, "SAGCKnock");
    EXPECT_EQ(calls[0].args, std::vector<std::string>{kRigControllerIp});
    EXPECT_EQ(calls[1].url, kStatusUrl);
    // The user check sends no application token, only the login's session and the device.
    EXPECT_EQ(calls[1].body, UserCheckBody());
    if (c.reported) {
      EXPECT_EQ(calls[2].url, kUiTokenUrl);
      EXPECT_EQ(calls[2].body, UserTokenReport());
    }
    ExpectLocksFree(rig);
    EXPECT_EQ(rig.Cached("wiki"), std::make_pair(std::string("tok-A"), std::string(kSession)));
  }
}

TEST(GetAppTokenStatusTest, NoTokenOrNoApplicationAsksNobody) {
  maro::testing::LogCapture log;
  PolicyRig rig;
  // A status answer that would report is scripted, so any request that slipped through would show
  // up as a call.
  ScriptController(rig, {}, StatusAnswer(20100));
  // An empty token stops the check before the knock; the destination is still logged first.
  rig.policy.GetAppTokenStatus(kTcp, kWikiDest, "");
  EXPECT_EQ(log.Count("GetAppTokenStatus:10.1.2.3:443"), 1u);
  EXPECT_EQ(log.Count("10.1.2.3:443 has no apptoken"), 1u);
  rig.policy.GetAppTokenStatus(kTcp, "10.9.9.9:443", "tok-A");
  EXPECT_EQ(log.Count("10.9.9.9:443 not in app list"), 1u);
  rig.policy.GetAppTokenStatus(kUdp, kWikiDest, "tok-A");  // wiki is a TCP application
  EXPECT_EQ(log.Count("10.1.2.3:443 not in app list"), 1u);
  EXPECT_TRUE(rig.fake.Calls().empty());
}

// ---- The controller knock before each request ----

TEST(ControllerKnockTest, FailedKnockLogsTheLineAndSendsNoRequest) {
  struct Case {
    const char* name;
    // Each case runs one entry point and names the error line it must log.
    std::function<void(PolicyRig&)> call;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"GetAppToken",
       [](PolicyRig& rig) {
         const AppToken got = rig.policy.GetAppToken(kTcp, kWikiDest);
         EXPECT_EQ(got.AccessToken, "");
         EXPECT_EQ(got.AppSessionId, "");
         EXPECT_EQ(got.GwIp, "");
         EXPECT_EQ(got.GwPort, 0);
       },
       "10.1.2.3:443 Knock Error,can not get apptoken"},
      {"GetAppTokenStatus",
       [](PolicyRig& rig) { rig.policy.GetAppTokenStatus(kTcp, kWikiDest, "tok-A"); },
       "10.1.2.3:443 knock error,can not get token state"},
      {"CheckUserToken", [](PolicyRig& rig) { rig.policy.CheckUserToken(); },
       "Knock error,can not get token state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    maro::testing::LogCapture log;
    PolicyRig rig;
    ScriptController(rig, TokenAnswer(0, "tok-A", kSession), StatusAnswer(20100));
    // The knock fails for every address.
    rig.fake.SetControllerKnock([](const std::string&) { return false; });

    c.call(rig);

    // Only the knock went out: no HTTPS request and no report follow a failed knock.
    EXPECT_EQ(rig.fake.Kinds(), std::vector<std::string>{"SAGCKnock"});
    EXPECT_EQ(rig.fake.Calls()[0].args, std::vector<std::string>{kRigControllerIp});
    bool found = false;
    for (const auto& line : log.Lines()) {
      // Lines are matched by their endings, newline included, and the matching line must carry the
      // [ERROR] level.
      if (line.ends_with(std::string(c.line) + "\n")) {
        found = true;
        EXPECT_NE(line.find("[ERROR]"), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(found) << log.sink().Text();
    // A failed knock caches nothing, even though the scripted token answer would have succeeded.
    EXPECT_EQ(rig.Cached("wiki"), std::make_pair(std::string(), std::string()));
  }
}

TEST(ControllerKnockTest, FailedKnockIsNotRememberedByTheNextFlow) {
  PolicyRig rig;
  ScriptController(rig, TokenAnswer(0, "tok-A", kSession));
  bool knock_ok = false;
  // Captures knock_ok by reference, so flipping it switches the knock's outcome between the two
  // flows.
  rig.fake.SetControllerKnock([&](const std::string&) { return knock_ok; });
  EXPECT_EQ(rig.policy.GetAppToken(kTcp, kWikiDest).AccessToken, "");
  knock_ok = true;
  EXPECT_EQ(rig.policy.GetAppToken(kTcp, kWikiDest).AccessToken, "tok-A");
  // Each flow knocks on its own, and only the second one sends a request; code 0 sends no report.
  EXPECT_EQ(rig.fake.Kinds(), (std::vector<std::string>{"SAGCKnock", "SAGCKnock", "HttpsPost"}));
}

// ---- The controller's base URL ----

TEST(ControllerBaseUrlTest, NameThenBracketedIpv6ThenIpv4) {
  struct Case {
    knock::ControllerAddress controller;
    std::int32_t port;
    const char* want;
  };
  // By position: the address, the name, whether the name is used, and whether the address is IPv6.
  // When the third field is false the name is ignored even if set, and port 0 is printed as given.
  const std::vector<Case> cases = {
      {{"192.0.2.10", "", false, false}, 8443, "https://192.0.2.10:8443"},
      {{"2001:db8::10", "", false, true}, 443, "https://[2001:db8::10]:443"},
      {{"192.0.2.10", "ctl.example.test", true, false}, 8443, "https://ctl.example.test:8443"},
      // A name wins even when the address it resolved to is IPv6.
      {{"2001:db8::10", "ctl.example.test", true, true}, 8443, "https://ctl.example.test:8443"},
      {{"192.0.2.10", "stale.example.test", false, false}, 0, "https://192.0.2.10:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ControllerBaseUrl(c.controller, c.port), c.want);
  }
}

TEST(ControllerBaseUrlTest, EveryControllerRequestUsesTheRule) {
  struct Case {
    knock::ControllerAddress controller;
    const char* base;
  };
  const std::vector<Case> cases = {
      {{"192.0.2.10", "", false, false}, "https://192.0.2.10:8443/"},
      {{"2001:db8::10", "", false, true}, "https://[2001:db8::10]:8443/"},
      {{"2001:db8::10", "ctl.example.test", true, true}, "https://ctl.example.test:8443/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    PolicyRig rig;
    // Replaces the controller address that the rig starts with, before any request.
    rig.world.controller.Set(c.controller);
    ScriptController(rig, TokenAnswer(0, "tok-A", kSession), StatusAnswer(0));
    rig.policy.GetAppToken(kTcp, kWikiDest);
    rig.policy.GetAppTokenStatus(kTcp, kWikiDest, "tok-A");
    rig.policy.CheckUserToken();
    rig.policy.GetProxyConfig();
    // With code 0 everywhere no report is sent, so every non-knock call below is a controller
    // request.
    rig.policy.WarningState("tok-A");

    std::size_t requests = 0;
    for (const auto& call : rig.fake.Calls()) {
      if (call.kind == "SAGCKnock") {
        // The knock goes to the address, never the name.
        EXPECT_EQ(call.args, std::vector<std::string>{c.controller.SAGCIP});
      } else {
        ++requests;
        EXPECT_TRUE(call.url.starts_with(c.base)) << call.url;
      }
    }
    // One request each from the five calls: the token, the application status, the user check, the
    // configuration and the warning.
    EXPECT_EQ(requests, 5u);
    // The configuration and the warning answer bring no knock of their own.
    EXPECT_EQ(rig.fake.Count("SAGCKnock"), 3u);
  }
}

// ---- What the log shows of the answers ----

TEST(TokenLogTest, AnswersAreLoggedWithEverySecretMasked) {
  maro::testing::LogCapture log;
  PolicyRig rig;
  // Each secret sits in a different field of the three answers, some of them nested inside an
  // object.
  const std::vector<std::string> secrets = {"TOKSECRET1", "TOKSECRET2", "RTSECRET3",
                                            "CSECRET4",   "SIGSECRET5", "UTSECRET6"};
  rig.fake.SetControllerAnswer([](const std::string& url, const std::string& body) {
    if (url.ends_with("/simple/token/")) {
      return std::string(R"({"error":0,"access_token":"TOKSECRET1","app_session_id":")") +
             kSession + R"(","app_name":"Wiki","refresh_token":"RTSECRET3"})";
    }
    // Both status requests go to the same URL, so the body decides: only the application check
    // carries access_token, and the user check gets the last answer.
    if (body.find("access_token") != std::string::npos) {  // the token-status request
      return std::string(
          R"({"error":0,"access_token":"TOKSECRET2","detail":{"client_secret":"CSECRET4"}})");
    }
    return std::string(R"({"error":0,"signature":"SIGSECRET5","data":{"user_token":"UTSECRET6"}})");
  });

  ASSERT_EQ(rig.policy.GetAppToken(kTcp, kWikiDest).AccessToken, "TOKSECRET1");
  rig.policy.GetAppTokenStatus(kTcp, kWikiDest, "TOKSECRET1");
  rig.policy.CheckUserToken();

  EXPECT_EQ(log.Count("Get apptoken res:"), 1u);
  EXPECT_EQ(log.Count("Get apptoken state res:"), 1u);
  EXPECT_EQ(log.Count("CheckUserToken res:"), 1u);
  // The rest of the answer is shown.
  EXPECT_EQ(log.Count(kSession), 1u);
  const std::string text = log.sink().Text();
  for (const auto& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  // Nor does any line show the user's, the run's or the device's secrets.
  for (const char* secret : {"utok-alice", kRigLocalToken, kRigClientSecret}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

TEST(TokenLogTest, AnswerThatIsNotAnObjectIsAnErrorAndChangesNothing) {
  struct Call {
    const char* name;
    const char* res_line;
    std::function<void(PolicyRig&)> run;
  };
  const std::vector<Call> calls = {
      {"GetAppToken", "Get apptoken res:",
       [](PolicyRig& rig) {
         const AppToken got = rig.policy.GetAppToken(kTcp, kWikiDest);
         EXPECT_EQ(got.AccessToken, "");
         EXPECT_EQ(got.GwIp, "");
         EXPECT_EQ(got.GwPort, 0);
       }},
      {"GetAppTokenStatus", "Get apptoken state res:",
       [](PolicyRig& rig) { rig.policy.GetAppTokenStatus(kTcp, kWikiDest, "tok-A"); }},
      {"CheckUserToken",
       "CheckUserToken res:", [](PolicyRig& rig) { rig.policy.CheckUserToken(); }},
  };
  // Each is valid or invalid JSON that is not an object: empty, HTML, an array, an object whose
  // error is a string, and null.
  const std::vector<std::string> answers = {"", "<html>503 tok-leak</html>", "[0]",
                                            R"({"error":"20100"})", "null"};
  for (const auto& call : calls) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(std::string(call.name) + " answered '" + answer + "'");
      maro::testing::LogCapture log;
      PolicyRig rig;
      rig.fake.SetControllerAnswer(
          [&answer](const std::string&, const std::string&) { return answer; });
      call.run(rig);

      EXPECT_EQ(rig.fake.Count("HttpsPost"), 1u);
      EXPECT_EQ(rig.fake.Count("HttpPost"), 0u);  // no report on any code
      EXPECT_EQ(rig.Cached("wiki"), std::make_pair(std::string(), std::string()));
      // The answer's line, then the parser's error line.
      const auto lines = log.Lines();
      // at starts past the end, so a missing result line fails the ASSERT_LT below; when more than
      // one line matches, the last one wins.
      std::size_t at = lines.size();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(call.res_line) != std::string::npos) at = i;
      }
      ASSERT_LT(at + 1, lines.size()) << log.sink().Text();
      EXPECT_NE(lines[at + 1].find("[ERROR]"), std::string::npos) << lines[at + 1];
      // The body of a rejected answer must not reach the log.
      EXPECT_EQ(log.sink().Text().find("tok-leak"), std::string::npos) << log.sink().Text();
    }
  }
}

// ---- Answers that come after a login, or for a token already replaced ----

// A login of kRigLogin again (a new generation, same applications) or of another list, made while
// a call out of the policy is under way.
constexpr const char* kLoginWithoutWiki = R"({
  "user": {"username": "bob", "user_token": "utok-bob", "authsession": "sess-2"},
  "app": [{"client_id": "voice", "protocol": "UDP",
           "servers": [{"ip_range": {"start": "10.2.0.0/16"},
                        "port_ranges": [{"start": 5000, "end": 5999}]}],
           "gateway": [{"ip": "203.0.113.3", "port": 4433, "private_ip": "10.0.0.3"}]}]})";

TEST(TokenGenerationTest, AnswerToARequestFromBeforeALoginIsNotCached) {
  struct Case {
    const char* name;
    bool during_knock;  // else during the HTTPS request
    const char* login;
  };
  const std::vector<Case> cases = {
      {"login during the token request", false, maro::testing::kRigLogin},
      {"login during the controller knock", true, maro::testing::kRigLogin},
      {"login dropping the application during the request", false, kLoginWithoutWiki},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyRig rig;
    int requests = 0;
    bool logged_in = false;
    // Logs in at most once per case, and only when the policy's locks are free at that moment;
    // otherwise it records a failure instead.
    const auto login_once = [&] {
      if (logged_in) return;
      logged_in = true;
      if (!maro::testing::PolicyLocksFree(rig.world)) {
        ADD_FAILURE() << "a call out made under the policy's lock";
        return;
      }
      rig.policy.Login(LoginData(c.login));
    };
    rig.fake.SetControllerKnock([&](const std::string&) {
      if (c.during_knock) login_once();
      return true;
    });
    rig.fake.SetControllerAnswer([&](const std::string&, const std::string&) {
      if (!c.during_knock) login_once();
      ++requests;
      // Each request answers a different token, tok-1 and then tok-2, so the test can tell which
      // request's answer was kept.
      return TokenAnswer(0, "tok-" + std::to_string(requests), kSession);
    });

    rig.policy.GetAppToken(kTcp, kWikiDest);
    // Guards against a hook that never ran, which would make the checks below meaningless.
    ASSERT_TRUE(logged_in);
    // The new login's cache stays empty ...
    EXPECT_EQ(rig.Cached("wiki"), std::make_pair(std::string(), std::string()));
    ExpectLocksFree(rig);

    // ... so its first flow asks the controller, and that answer is kept.
    const AppToken next = rig.policy.GetAppToken(kTcp, kWikiDest);
    // With the same applications the second request's tok-2 is kept. Without wiki the flow misses
    // the list and sends no request, so the count stays at 1.
    if (std::string(c.login) == maro::testing::kRigLogin) {
      EXPECT_EQ(requests, 2);
      EXPECT_EQ(next.AccessToken, "tok-2");
      EXPECT_EQ(rig.Cached("wiki").first, "tok-2");
    } else {
      EXPECT_EQ(requests, 1);  // wiki is gone with the new login
      EXPECT_EQ(next.AccessToken, "");
      EXPECT_FALSE(rig.Record("wiki").has_value());
    }
  }
}

TEST(TokenGenerationTest, AnswerFromBeforeALoginLeavesTheNewLoginsRecordAlone) {
  // While the old login's request is out, the login comes and a flow of the new login makes the
  // application's record: it gets a token of its own, or fails to (its knock fails). The old
  // answer then arrives; it must not land in the new record.
  for (const bool nested_gets_token : {true, false}) {
    SCOPED_TRACE(nested_gets_token ? "new flow got a token" : "new flow got none");
    PolicyRig rig;
    int requests = 0;
    int knocks = 0;
    // The first knock belongs to the old flow and always succeeds; later knocks succeed only when
    // the nested flow is meant to get a token.
    rig.fake.SetControllerKnock(
        [&](const std::string&) { return ++knocks == 1 || nested_gets_token; });
    rig.fake.SetControllerAnswer([&](const std::string&, const std::string&) {
      // Only the first request, from the old flow, logs in and runs the nested flow; the nested
      // flow's own request gets tok-new.
      if (++requests > 1) return TokenAnswer(0, "tok-new", kSession);
      if (!maro::testing::PolicyLocksFree(rig.world)) {
        ADD_FAILURE() << "the token request is made under the policy's lock";
      } else {
        rig.policy.Login(LoginData(maro::testing::kRigLogin));
        const AppToken nested = rig.policy.GetAppToken(kTcp, "10.1.5.5:443");
        EXPECT_EQ(nested.AccessToken, nested_gets_token ? "tok-new" : "");
        // The nested flow makes the new record even when its knock fails.
        EXPECT_TRUE(rig.Record("wiki").has_value());
      }
      return TokenAnswer(0, "tok-old", kSession);
    });

    rig.policy.GetAppToken(kTcp, kWikiDest);

    // tok-old never lands: the cache holds tok-new, or stays empty if the nested flow got none.
    EXPECT_EQ(rig.Cached("wiki").first, nested_gets_token ? "tok-new" : "");
    // The new login's flows go on with the new login's token, or ask for one.
    rig.fake.Clear();
    const AppToken next = rig.policy.GetAppToken(kTcp, kWikiDest);
    EXPECT_EQ(next.AccessToken, nested_gets_token ? "tok-new" : "");
    // An empty record makes the next flow knock again; with its knock failing, it comes back
    // empty.
    EXPECT_EQ(rig.fake.Count("SAGCKnock"), nested_gets_token ? 0u : 1u);
  }
}

TEST(TokenGenerationTest, StatusAnswerClearsOnlyTheTokenThatWasChecked) {
  // Exactly the codes that clear the cache in the status table above.
  for (const std::int32_t code : {20100, 20407, 20408, 31000}) {
    SCOPED_TRACE("code " + std::to_string(code));
    PolicyRig rig;
    ScriptController(rig, TokenAnswer(0, "tok-new", kSession), StatusAnswer(code));
    ASSERT_EQ(rig.policy.GetAppToken(kTcp, kWikiDest).AccessToken, "tok-new");

    // A flow that carried an older token was reset: its answer must not drop the newer one.
    rig.policy.GetAppTokenStatus(kTcp, kWikiDest, "tok-old");
    EXPECT_EQ(rig.Cached("wiki"), std::make_pair(std::string("tok-new"), std::string(kSession)));

    rig.policy.GetAppTokenStatus(kTcp, kWikiDest, "tok-new");
    EXPECT_EQ(rig.Cached("wiki"), std::make_pair(std::string(), std::string()));
  }
}

TEST(TokenGenerationTest, StatusAnswerAfterARelogin) {
  for (const char* login : {maro::testing::kRigLogin, kLoginWithoutWiki}) {
    SCOPED_TRACE(login == maro::testing::kRigLogin ? "same applications" : "wiki dropped");
    PolicyRig rig;
    ScriptController(rig, TokenAnswer(0, "tok-A", kSession));
    ASSERT_EQ(rig.policy.GetAppToken(kTcp, kWikiDest).AccessToken, "tok-A");
    // The status request itself triggers the new login, so the answer arrives for a token from the
    // old login.
    rig.fake.SetControllerAnswer([&](const std::string&, const std::string&) {
      if (!maro::testing::PolicyLocksFree(rig.world)) {
        ADD_FAILURE() << "the status request is made under the policy's lock";
      } else {
        rig.policy.Login(LoginData(login));
      }
      // A code that clears and reports, which would have emptied the old record.
      return StatusAnswer(31000);
    });

    rig.policy.GetAppTokenStatus(kTcp, kWikiDest, "tok-A");

    // The new login has no record of the application, and the answer makes none.
    EXPECT_FALSE(rig.Record("wiki").has_value());
    EXPECT_EQ(rig.fake.Count("HttpPost"), 1u);  // the "app_token" report still goes out
    ExpectLocksFree(rig);
  }
}

}  // namespace
}  // namespace maro::policy
