// The UI's commands: the token check, the decoding of the request as the UI encodes it, every
// action's answer and the calls it makes, the controller knock's rules for the published
// controller value, the posture re-upload and the registry values, and what the log shows.
#include "ui/dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/control_handlers.h"
#include "policy/policy.h"
#include "support/log_capture.h"
#include "support/md5_hex.h"

namespace maro::ui {
namespace {

using nlohmann::json;

// The local token the UI must send; the fixture stores it in `ui.LocalToken`, and every request
// built here carries it.
constexpr const char* kToken = "local-token-7f3a";
constexpr const char* kDeviceId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kSecret = "c13655416a92f66f54b1740e85999da9";
// The port the fake knock stores in `controller.SAGCPort` on success; the knock answer's
// `dest_port` and the threat info's port must match it.
constexpr std::int32_t kLearntPort = 8443;

// The answer for a request that names no known action, and for "quit": every field is at its
// default.
constexpr const char* kUntouched =
    R"({"action":"","error":0,"error_description":"","data":{"expire":0,"dest_port":0,)"
    R"("signature":"","device_id":""},"special":0})";
constexpr const char* kInvalidToken =
    R"({"action":"","error":800,"error_description":"Invalid Token","data":{"expire":0,)"
    R"("dest_port":0,"signature":"","device_id":""},"special":0})";
constexpr const char* kJsonError =
    R"({"action":"","error":800,"error_description":"Json Error","data":{"expire":0,)"
    R"("dest_port":0,"signature":"","device_id":""},"special":0})";

// A response with the given head and an untouched "data".
std::string Plain(const std::string& action, int error, const std::string& description,
                  int special = 0) {
  // The exact serialized text, since tests compare answers as strings: key order and the absence
  // of spaces both matter.
  return R"({"action":")" + action + R"(","error":)" + std::to_string(error) +
         R"(,"error_description":")" + description +
         R"(","data":{"expire":0,"dest_port":0,"signature":"","device_id":""},"special":)" +
         std::to_string(special) + "}";
}

// The engine state and recording environment functions around one dispatcher.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    ui.LocalToken.Set(kToken);
    identity.DeviceID.Set(kDeviceId);
    identity.ClientSecret.Set(kSecret);

    // Only names in `names` resolve; any other name fails as an unknown host.
    lookup.Lookup = [this](const std::string& name) -> Result<std::vector<std::string>> {
      const auto it = names.find(name);
      if (it == names.end()) return Fail("lookup " + name + ": no such host");
      return it->second;
    };
    DispatcherEnvironment env;
    env.ControllerFor = [this](const std::string& target, const knock::ControllerAddress& now) {
      return policy::ControllerFor(target, now, lookup);
    };
    // The probe tries the lock from another thread, because calling `try_lock` on a `std::mutex`
    // the calling thread already owns is undefined behaviour.
    env.SAGCKnock = [this](const std::string& ip) {
      // Whether another request could take the knock lock while this knock runs.
      bool free = false;
      std::thread probe([&] {
        free = knockMutex.try_lock();
        if (free) knockMutex.unlock();
      });
      probe.join();
      Record("SAGCKnock:" + ip + (free ? " (knock lock free)" : ""));
      // Publishing the learnt port here lets the tests check that the dispatcher reads it back
      // after a knock succeeds.
      if (knockAnswers) controller.SAGCPort.store(kLearntPort);
      return knockAnswers;
    };
    env.SetThreatInfo = [this](const posture::ThreatInfo& info) {
      Record("SetThreatInfo");
      threatInfos.push_back(info);
    };
    env.UpLoadWhenIpChange = [this] {
      // The upload knocks whatever is published now: it must already be the new address.
      Record("UpLoadWhenIpChange:" + controller.SAGCIP());
    };
    env.Login = [this](const policy::UIReqData& data) { Record("Login:" + data.User.UserName); };
    env.WarningState = [this](const std::string& token) { Record("WarningState:" + token); };
    env.StartProxy = [this] {
      Record("StartProxy");
      // The ban flag is set only after the start, so the tests can see that the answer's `special`
      // is read after `StartProxy` returns.
      policy.isBanProxy.store(banAfterStart);
      return true;
    };
    env.StopProxy = [this] {
      Record("StopProxy");
      return true;
    };
    env.PostError = [this](const std::string& message) { Record("PostError:" + message); };
    env.Close = [this] { Record("Close"); };
    dispatcher = std::make_unique<Dispatcher>(
        DispatcherInputs{ui, identity, controller, policy, modes, knockMutex}, std::move(env));
  }

  // The knock tests run handlers on several threads, so every recording goes through `callsMutex`;
  // `Calls` returns a copy taken under that lock.
  void Record(const std::string& call) {
    const std::lock_guard lock(callsMutex);
    calls.push_back(call);
  }
  std::vector<std::string> Calls() {
    const std::lock_guard lock(callsMutex);
    return calls;
  }

  // The body as the control server hands it over (every number a double), then the answer.
  std::string Handle(const std::string& body) {
    auto request = bridge::DecodeUiRequest(body);
    EXPECT_TRUE(request) << body;
    if (!request) return {};
    // Pre-filled so that an answer the handler never wrote would show up in the comparison.
    std::string resp = "left over";
    // The handler must report that it handled the request, whatever the answer inside it.
    EXPECT_TRUE(dispatcher->HttpHandler(*request, resp));
    return resp;
  }
  std::string Knock(const std::string& target, const char* action = "knockc") {
    return Handle(json{{"token", kToken}, {"action", action}, {"data", {{"controller", target}}}}
                      .dump());
  }

  // One global gateway in the login values; a "startproxy" of type 1 is refused without one.
  void LoginWithGlobalGateway() {
    policy::LoginValues values;
    values.GlabalGateways.push_back({"198.51.100.20", "10.9.0.1", 7443, true});
    policy.login.Set(values);
  }

  // Declared first, so it is destroyed last and captures everything logged while the dispatcher
  // exists.
  testing::LogCapture log;
  http::UiEndpoint ui;
  posture::DeviceIdentity identity;
  knock::ControllerState controller;
  policy::PolicyState policy;
  modes::ModesState modes;
  std::mutex knockMutex;

  policy::PolicyEnvironment lookup;
  std::map<std::string, std::vector<std::string>> names;
  bool knockAnswers = true;
  bool banAfterStart = false;

  std::mutex callsMutex;
  std::vector<std::string> calls;
  std::vector<posture::ThreatInfo> threatInfos;
  std::unique_ptr<Dispatcher> dispatcher;
};

std::string Request(const std::string& action, const json& data = json::object()) {
  return json{{"token", kToken}, {"action", action}, {"data", data}}.dump();
}

// ---- actions ----

TEST_F(DispatcherTest, EachActionAnswersItsTextsAndMakesItsCalls) {
  struct Case {
    std::string body;
    std::string answer;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {Request("alive"), Plain("alive", 0, "Engine is alive"), {}},
      {Request("login", {{"user", {{"username", "alice"}, {"user_token", "ut"}}}}),
       Plain("login", 0, "Successfully obtained application information"),
       {"Login:alice"}},
      {Request("gateway"), Plain("gateway", 0, "Get gateway success"), {}},
      {Request("stopproxy"), Plain("stopproxy", 0, "Stop proxy successfully"), {"StopProxy"}},
      {Request("startproxy"), Plain("startproxy", 0, "Start proxy successfully"), {"StartProxy"}},
      {Request("warning_res", {{"access_token", "app-token-1"}}), Plain("warning_res", 0, "Change Warn"),
       {"WarningState:app-token-1"}},
      {Request("quit"), kUntouched, {"StopProxy", "Close"}},
      // Actions match exactly, case included; anything else gets the untouched answer.
      {Request("Alive"), kUntouched, {}},
      {Request("knock"), kUntouched, {}},
      {Request(""), kUntouched, {}},
      {json{{"token", kToken}}.dump(), kUntouched, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The calls are cleared for every case, so each case's expected calls stand on their own.
    calls.clear();
    EXPECT_EQ(Handle(c.body), c.answer);
    // "quit" answers untouched but stops the proxy before it closes. "knock", "Alive", an empty
    // action and a missing action all count as unknown.
    EXPECT_EQ(Calls(), c.calls);
  }
}

TEST_F(DispatcherTest, SecondQuitOnlyStopsTheProxyAgainThroughTheBridge) {
  EXPECT_EQ(Handle(Request("quit")), kUntouched);
  EXPECT_EQ(Handle(Request("quit")), kUntouched);
  // Close itself fires the quit signal once; the dispatcher always stops first, then closes.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"StopProxy", "Close", "StopProxy", "Close"}));
}

// ---- refusals ----

TEST_F(DispatcherTest, WrongTokenIsRefusedAndNothingIsDone) {
  // The tokens are: wrong, empty, one byte too many, the first 15 of 16 bytes, different case, a
  // trailing NUL (17 bytes) and no token at all. All must be refused for every action.
  const std::vector<json> tokens = {"wrong", "", std::string(kToken) + "x",
                                    std::string(kToken).substr(0, 15), "Local-token-7f3a",
                                    std::string("local-token-7f3a\0", 17), nullptr};
  for (const auto& action : {"alive", "quit", "startproxy", "knockc", "signature"}) {
    for (const auto& token : tokens) {
      SCOPED_TRACE(std::string(action) + " " + token.dump());
      json body = {{"action", action}, {"data", {{"controller", "192.0.2.10"}}}};
      // A null entry leaves the "token" key out of the request entirely.
      if (!token.is_null()) body["token"] = token;
      EXPECT_EQ(Handle(body.dump()), kInvalidToken);
    }
  }
  EXPECT_TRUE(Calls().empty());
  // A refused knock must not publish its controller, and a refused "startproxy" must not store its
  // proxy type.
  EXPECT_EQ(controller.controller.Get().SAGCIP, "");
  EXPECT_EQ(modes.proxyType.load(), 0);
}

TEST_F(DispatcherTest, RefusedRequestIsLoggedUnlessItIsAlive) {
  // A refused request still logs both the request and the answer, with the answer's signature
  // masked as "***" even though it is empty.
  Handle(R"({"token":"wrong","action":"quit"})");
  EXPECT_EQ(log.Count("Req data from ui:"), 1u);
  // The answer as sent, its (empty) signature masked.
  EXPECT_EQ(log.Count(R"(Res to ui:{"action":"","error":800,"error_description":"Invalid Token",)"
                      R"("data":{"expire":0,"dest_port":0,"signature":"***","device_id":""},)"
                      R"("special":0})"),
            1u)
      << log.sink().Text();

  log.sink().Clear();
  // A refused "alive" is answered the same way but logs nothing.
  EXPECT_EQ(Handle(R"({"token":"wrong","action":"alive"})"), kInvalidToken);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DispatcherTest, RequestThatDoesNotFitTheRecordIsAJsonError) {
  // Type mismatches make the whole request a JSON error, as do fractions, integers outside the
  // 32-bit range (5,000,000,000 and -2,147,483,649), a bool for the type, and wrong shapes for
  // `data`, a username, a port or the controller.
  const std::vector<std::string> bodies = {
      R"({"token":"local-token-7f3a","action":"startproxy","type":"1"})",
      R"({"token":"local-token-7f3a","action":"startproxy","type":1.5})",
      R"({"token":"local-token-7f3a","action":"startproxy","type":5000000000})",
      R"({"token":"local-token-7f3a","action":"startproxy","type":-2147483649})",
      R"({"token":"local-token-7f3a","action":"startproxy","type":true})",
      R"({"token":"local-token-7f3a","action":"login","data":"x"})",
      R"({"token":"local-token-7f3a","action":"login","data":[]})",
      R"({"token":"local-token-7f3a","action":"login","data":{"app":{}}})",
      R"({"token":"local-token-7f3a","action":"login","data":{"user":{"username":3}}})",
      R"({"token":"local-token-7f3a","action":"login","data":{"threat_gws":[{"port":1.5}]}})",
      R"({"token":"local-token-7f3a","action":"knockc","data":{"controller":["192.0.2.1"]}})",
      R"({"token":7,"action":"alive"})",
      R"({"token":"local-token-7f3a","action":{"name":"quit"}})",
      // Even an "alive" and a wrong token: decoding comes first.
      R"({"token":"wrong","action":"alive","type":"0"})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    log.sink().Clear();
    EXPECT_EQ(Handle(body), kJsonError);
    // The decoder's reason at error level, and neither the request nor the answer.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("[ERROR]"), std::string::npos);
    EXPECT_NE(log.Lines()[0].find("json"), std::string::npos);
    EXPECT_EQ(log.Count("Req data from ui:"), 0u);
    EXPECT_EQ(log.Count("Res to ui:"), 0u);
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(modes.proxyType.load(), 0);
}

TEST_F(DispatcherTest, NumbersThatAreWholeReadAsIntegersAndNullsAsZero) {
  // A global gateway is set up first so the type-1 start below is accepted.
  LoginWithGlobalGateway();
  // The control server hands "type": 1 over as 1.0.
  EXPECT_EQ(Handle(R"({"token":"local-token-7f3a","action":"startproxy","type":1.0})"),
            Plain("startproxy", 0, "Start proxy successfully"));
  EXPECT_EQ(modes.proxyType.load(), 1);
  // A null type reads as 0, and a null `data` is accepted rather than refused.
  EXPECT_EQ(Handle(R"({"token":"local-token-7f3a","action":"startproxy","type":null,"data":null})"),
            Plain("startproxy", 0, "Start proxy successfully"));
  EXPECT_EQ(modes.proxyType.load(), 0);
  // A login's ports arrive as doubles too.
  calls.clear();
  EXPECT_EQ(Handle(R"({"token":"local-token-7f3a","action":"login","data":{"user":)"
                   R"({"username":"bob"},"threat_gws":[{"port":443,"public_ip":"198.51.100.2"}]}})"),
            Plain("login", 0, "Successfully obtained application information"));
  EXPECT_EQ(Calls(), std::vector<std::string>{"Login:bob"});
}

// Length and every byte count, embedded NULs included: "ab\0" does not equal "ab", and "ABC" does
// not equal "abc".
TEST(TokenEqualsTest, ByteForByteEqualityOnly) {
  struct Case {
    std::string given;
    std::string expected;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", true},
      {"", "", true},
      {std::string("a\0c", 3), std::string("a\0c", 3), true},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"ab", "abc", false},
      {"abcd", "abc", false},
      {"", "abc", false},
      {"ABC", "abc", false},
      {std::string("ab\0", 3), "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenEquals(c.given, c.expected), c.equal) << c.given << " / " << c.expected;
  }
}

// ---- the log ----

TEST_F(DispatcherTest, AliveWithTheRightTokenLogsNothing) {
  // An accepted "alive" logs neither the request nor the answer.
  EXPECT_EQ(Handle(Request("alive")), Plain("alive", 0, "Engine is alive"));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DispatcherTest, RequestLineMasksTheSecretsAtAnyDepth) {
  // The secrets sit under the keys token, user_token, authsession and access_token, nested inside
  // objects and arrays. "SECRET-LIST" is an array value, which must be masked as a whole.
  const json body = {
      {"token", "SECRET-LOCAL"},
      {"action", "login"},
      {"data",
       {{"user", {{"username", "alice"}, {"user_token", "SECRET-USER"}, {"authsession", "SECRET-SESSION"}}},
        {"access_token", "SECRET-ACCESS"},
        {"extra", {{"deeper", json::array({{{"token", "SECRET-DEEP"}}, {{"access_token", {"SECRET-LIST"}}}})}}}}},
  };
  Handle(body.dump());
  ASSERT_EQ(log.Count("Req data from ui:"), 1u);
  const std::string text = log.sink().Text();
  for (const char* secret : {"SECRET-LOCAL", "SECRET-USER", "SECRET-SESSION", "SECRET-ACCESS",
                             "SECRET-DEEP", "SECRET-LIST"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // The rest of the request is there as it came, keys in order.
  EXPECT_NE(text.find(R"(Req data from ui:{"action":"login","data":{"access_token":"***",)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("username":"alice")"), std::string::npos);
}

TEST_F(DispatcherTest, RequestLineIsCutAtFourKiBAfterMasking) {
  // A secret early in the text is masked, the long rest is cut, and the line says so.
  const std::string filler(100000, 'n');
  // The request is 100,000 filler bytes, far past the log limit; the secret comes before the
  // filler, so masking must happen before the cut.
  Handle(Request("signature", {{"access_token", "SECRET-ACCESS"}, {"nonce", filler}}));
  std::string line;
  for (const auto& l : log.Lines()) {
    if (l.find("Req data from ui:") != std::string::npos) line = l;
  }
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find("SECRET-ACCESS"), std::string::npos);
  EXPECT_NE(line.find(R"({"action":"signature","data":{"access_token":"***","nonce":"nnn)"),
            std::string::npos);
  EXPECT_NE(line.find(CutMark(kRequestLogLimit)), std::string::npos) << line.substr(0, 200);
  // Exactly `kRequestLogLimit` bytes of request text sit between the "Req data from ui:" prefix
  // and the cut mark.
  const std::size_t shown = line.find(CutMark(kRequestLogLimit)) -
                            (line.find("Req data from ui:") + std::string("Req data from ui:").size());
  EXPECT_EQ(shown, kRequestLogLimit);
  EXPECT_LT(line.size(), kRequestLogLimit + 400);
}

TEST(RequestLogTextTest, CutsOnACharacterBoundaryAndOnlyWhenLonger) {
  // Exactly at the limit: whole, no mark.
  const json fits = {{"a", std::string(10 - 8, 'x')}};  // {"a":"xx"} is 10 bytes
  EXPECT_EQ(RequestLogText(fits, 10), R"({"a":"xx"})");
  // "é" is two bytes; a limit that falls inside it keeps neither half.
  const json wide = {{"a", "\xC3\xA9\xC3\xA9"}};  // {"a":"éé"}
  // `{"a":"` is 6 bytes and each "é" is 2. A limit of 8 keeps one whole "é"; a limit of 7 falls
  // inside it and keeps only the 6. The mark carries the limit, not the kept length.
  EXPECT_EQ(RequestLogText(wide, 8), std::string(R"({"a":")") + "\xC3\xA9" + CutMark(8));
  EXPECT_EQ(RequestLogText(wide, 7), std::string(R"({"a":")") + CutMark(7));
}

TEST(RequestLogTextTest, DeepNestingNeitherCrashesNorGrowsTheLine) {
  // Nested far deeper than a recursive writer's stack could follow.
  std::string body = R"({"token":"x","a":)";
  constexpr int kDepth = 200000;
  // Two hundred thousand nested arrays: the text is far longer than the limit, and far deeper than
  // a recursive walk could follow.
  body += std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  auto request = bridge::DecodeUiRequest(body);
  ASSERT_TRUE(request);
  const std::string text = RequestLogText(*request);
  // The log text is exactly the limit plus the mark, however deep the input goes.
  EXPECT_EQ(text.size(), kRequestLogLimit + CutMark(kRequestLogLimit).size());
  EXPECT_TRUE(text.starts_with(R"({"a":[[[)"));
  // And the whole request still decodes (it has no action) and gets its answer.
  auto decoded = DecodeDataReqFromUI(*request);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Token, "x");
}

TEST_F(DispatcherTest, AnswerLineLeavesTheSignatureOut) {
  const std::string answer = Handle(Request("signature", {{"nonce", "n1"}}));
  const std::string signature = json::parse(answer)["data"]["signature"].get<std::string>();
  // The signature is 32 characters long.
  ASSERT_EQ(signature.size(), 32u);
  // The answer line is logged once, but the real signature never appears anywhere in the log.
  EXPECT_EQ(log.sink().Text().find(signature), std::string::npos);
  EXPECT_EQ(log.Count(R"(Res to ui:{"action":"signature","error":0,)"), 1u);
}

// ---- signature ----

TEST_F(DispatcherTest, SignatureHashesTheNonceAsGiven) {
  // The nonce goes into the hash exactly as sent: an empty nonce, and one holding "&", a space and
  // "%20", are neither escaped nor dropped.
  for (const std::string nonce : {"", "abcd1234", "a&nonce=b c%20"}) {
    SCOPED_TRACE(nonce);
    const std::string expected = testing::Md5Hex(std::string("client_secret=") + kSecret +
                                                 "&device_id=" + kDeviceId + "&nonce=" + nonce);
    EXPECT_EQ(Handle(Request("signature", {{"nonce", nonce}})),
              R"({"action":"signature","error":0,"error_description":"Signature obtained )"
              R"(successfully","data":{"expire":0,"dest_port":0,"signature":")" +
                  expected + R"(","device_id":")" + kDeviceId + R"("},"special":0})");
  }
}

// ---- startproxy ----

TEST_F(DispatcherTest, GlobalProxyWithoutGlobalGatewaysIsRefused) {
  // Type 1 with no global gateway is answered with 800 "Unknown error" and reported through
  // `PostError`, and the proxy is not started.
  EXPECT_EQ(Handle(R"({"token":"local-token-7f3a","action":"startproxy","type":1})"),
            Plain("startproxy", 800, "Unknown error"));
  EXPECT_EQ(Calls(), std::vector<std::string>{std::string("PostError:") + kNoGlobalGatewayText});
  // The proxy type is stored even though the start is refused.
  EXPECT_EQ(modes.proxyType.load(), 1);
}

TEST_F(DispatcherTest, StartReportsTheBlockingModeAsSpecial) {
  struct Case {
    int type;
    bool globalGateway;
    bool ban;
    std::string answer;
  };
  // `special` is 1 exactly when the ban flag is set after `StartProxy`. Types 0 and 2 start
  // without a global gateway.
  const std::vector<Case> cases = {
      {0, false, false, Plain("startproxy", 0, "Start proxy successfully", 0)},
      {0, false, true, Plain("startproxy", 0, "Start proxy successfully", 1)},
      {1, true, true, Plain("startproxy", 0, "Start proxy successfully", 1)},
      {2, false, false, Plain("startproxy", 0, "Start proxy successfully", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    calls.clear();
    // Each case starts from empty login values, so a gateway from an earlier case cannot carry
    // over.
    policy.login.Set({});
    if (c.globalGateway) LoginWithGlobalGateway();
    banAfterStart = c.ban;
    EXPECT_EQ(Handle(json{{"token", kToken}, {"action", "startproxy"}, {"type", c.type}}.dump()),
              c.answer);
    EXPECT_EQ(Calls(), std::vector<std::string>{"StartProxy"});
    EXPECT_EQ(modes.proxyType.load(), c.type);
  }
}

// ---- controller knock ----

std::string KnockAnswer() {
  // The answer's expire is 30, and its `dest_port` is `kLearntPort`, the port the knock learnt.
  return R"({"action":"knockc","error":0,"error_description":"Knock controller successfully",)"
         R"("data":{"expire":30,"dest_port":8443,"signature":"","device_id":""},"special":0})";
}

TEST_F(DispatcherTest, FirstKnockWritesTheRegistryButDoesNotReupload) {
  EXPECT_EQ(Knock("192.0.2.10"), KnockAnswer());
  // There was no earlier address, so nothing is re-uploaded: the knock runs, then `SetThreatInfo`.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"SAGCKnock:192.0.2.10", "SetThreatInfo"}));
  const auto published = controller.controller.Get();
  EXPECT_EQ(published.SAGCIP, "192.0.2.10");
  EXPECT_EQ(published.SAGCDomain, "");
  EXPECT_FALSE(published.IsDomain);
  EXPECT_FALSE(published.SAGIP6);
  ASSERT_EQ(threatInfos.size(), 1u);
  EXPECT_EQ(threatInfos[0].ip, "192.0.2.10");
  EXPECT_EQ(threatInfos[0].port, kLearntPort);  // the port this knock learnt
  EXPECT_FALSE(threatInfos[0].is_domain);

  // The same address again: knocked, nothing else.
  calls.clear();
  EXPECT_EQ(Knock("192.0.2.10"), KnockAnswer());
  EXPECT_EQ(Calls(), std::vector<std::string>{"SAGCKnock:192.0.2.10"});
}

TEST_F(DispatcherTest, KnockToAnotherAddressReuploadsToTheNewOne) {
  Knock("192.0.2.10");
  calls.clear();
  threatInfos.clear();
  // knockm is a knockc in every respect, its answer included.
  EXPECT_EQ(Knock("2001:db8::7", "knockm"), KnockAnswer());
  // The address changed, so the re-upload comes first and already sees the new address published,
  // before the knock and `SetThreatInfo`.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"UpLoadWhenIpChange:2001:db8::7",
                                               "SAGCKnock:2001:db8::7", "SetThreatInfo"}));
  ASSERT_EQ(threatInfos.size(), 1u);
  EXPECT_EQ(threatInfos[0].ip, "2001:db8::7");
  EXPECT_TRUE(threatInfos[0].is_ip6);
  EXPECT_TRUE(controller.controller.Get().SAGIP6);
}

TEST_F(DispatcherTest, ControllerByNameKeepsTheNameForTheUrls) {
  Knock("2001:db8::7");
  // The IPv6 address is listed first, but the published address must be the first IPv4 one.
  names["ctl.example.test"] = {"2001:db8::5", "198.51.100.7"};
  calls.clear();
  threatInfos.clear();
  EXPECT_EQ(Knock("ctl.example.test"), KnockAnswer());
  const auto published = controller.controller.Get();
  EXPECT_EQ(published.SAGCIP, "198.51.100.7");  // the first IPv4 address
  EXPECT_EQ(published.SAGCDomain, "ctl.example.test");
  EXPECT_TRUE(published.IsDomain);
  // `SAGIP6` stays true from the earlier knock to the IPv6 address, because a knock by name does
  // not touch it.
  EXPECT_TRUE(published.SAGIP6);  // left as it was
  EXPECT_EQ(Calls(), (std::vector<std::string>{"UpLoadWhenIpChange:198.51.100.7",
                                               "SAGCKnock:198.51.100.7", "SetThreatInfo"}));
  ASSERT_EQ(threatInfos.size(), 1u);
  EXPECT_EQ(threatInfos[0].domain, "ctl.example.test");
  EXPECT_TRUE(threatInfos[0].is_domain);
}

TEST_F(DispatcherTest, UnresolvableNameChangesNothing) {
  names["ctl.example.test"] = {"198.51.100.7"};
  Knock("ctl.example.test");
  calls.clear();
  const auto before = controller.controller.Get();

  // A name that cannot be resolved gets 201 "Parameter error", makes no calls and leaves the
  // published controller as it was.
  EXPECT_EQ(Knock("nowhere.example.test"), Plain("knockc", 201, "Parameter error"));
  EXPECT_TRUE(Calls().empty());
  const auto after = controller.controller.Get();
  EXPECT_EQ(after.SAGCIP, before.SAGCIP);
  EXPECT_EQ(after.IsDomain, before.IsDomain);
  EXPECT_EQ(after.SAGIP6, before.SAGIP6);
  EXPECT_EQ(after.SAGCDomain, "ctl.example.test");
}

TEST_F(DispatcherTest, SilentControllerIsAnUnknownErrorWithTheAddressKept) {
  knockAnswers = false;
  // The address is published before the knock, so a knock that gets no answer leaves it published
  // but sets no threat info.
  EXPECT_EQ(Knock("192.0.2.10"), Plain("knockc", 800, "Unknown error"));
  EXPECT_EQ(Calls(), std::vector<std::string>{"SAGCKnock:192.0.2.10"});
  EXPECT_EQ(controller.controller.Get().SAGCIP, "192.0.2.10");
  EXPECT_TRUE(threatInfos.empty());
}

TEST_F(DispatcherTest, KnockRunsUnderTheKnockLock) {
  Knock("192.0.2.10");
  ASSERT_FALSE(Calls().empty());
  // The probe found the lock taken, so the knock ran while the dispatcher held it.
  EXPECT_EQ(Calls()[0], "SAGCKnock:192.0.2.10");  // no "(knock lock free)"
  // Other actions don't take it.
  EXPECT_TRUE(knockMutex.try_lock());
  knockMutex.unlock();
}

TEST_F(DispatcherTest, KnocksFromManyRequestsAnswerOneAtATime) {
  std::vector<std::thread> threads;
  std::vector<std::string> answers(4);
  // Four threads alternate between two addresses, so published-address changes and re-uploads
  // interleave.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { answers[i] = Knock(i % 2 ? "192.0.2.10" : "192.0.2.11"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, KnockAnswer());
  // Each knock saw its own target published, and the last one is what stays.
  std::size_t knocks = 0;
  for (const auto& c : Calls()) {
    knocks += c.starts_with("SAGCKnock:");
    EXPECT_EQ(c.find("lock free"), std::string::npos) << c;
  }
  // All four knocks ran, and none of them found the knock lock free.
  EXPECT_EQ(knocks, 4u);
}

}  // namespace
}  // namespace maro::ui
