/*
 * Tests GoBridge by building it over a rig of engine state and delegate lambdas that record what
 * reaches them. Each test makes a fresh BridgeRig, calls bridge methods, then checks the returned
 * structs, the recorded posts and events, or the shared modes state. The bridge reads its inputs
 * at call time rather than at construction: the constructor body sets ViewPort to 5000 after the
 * bridge exists, and the posts test still sees that port. The rig's clock moves one second inside
 * GetAppToken, which lets the logging test see a timed call report whole seconds.
 */
#include "engine/go_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "support/log_capture.h"

namespace maro::engine {
namespace {

// The engine state the bridge reads, and delegates that record what reached them.
struct BridgeRig {
  http::UiEndpoint ui;
  posture::DeviceIdentity identity;
  knock::ControllerState controller;
  policy::PolicyState policy;
  posture::PostureState posture;
  modes::ModesState modes;

  // URL and body of every HttpPost delegate call, in call order.
  std::vector<std::pair<std::string, std::string>> posts;
  // One line per connection event, built by the event recorder below.
  std::vector<std::string> events;
  // Fake Unix time read by UnixSeconds; atomic because delegates may be called from other threads.
  std::atomic<std::int64_t> now{1'700'000'000};
  // Returned as-is by GetAppToken, so a test can change the answer between calls;
  // default-constructed until a test sets it.
  policy::AppToken token;

  // Declared after every field it refers to, so members are initialised first; the delegates
  // capture this and touch the recorders only when called.
  GoBridge bridge{GoBridgeInputs{ui, identity, controller, policy, posture, modes}, Delegates()};

  // Fills the state after the bridge is built; the expected values in the tests below come from
  // here.
  BridgeRig() {
    ui.ViewPort = 5000;
    ui.LocalToken.Set("LOCAL-TOKEN");
    identity.DeviceID.Set("dev-1");
    controller.controller.Set(knock::ControllerAddress{"192.0.2.10", "", false, false});
    controller.SAGCPort = 8443;
    policy::LoginValues login;
    login.UserName = "alice";
    login.UserToken = "user-token";
    policy.login.Set(login);
    posture.nicipv4s.Set({"192.0.2.50"});
    posture.nicipv6s.Set({"2001:db8::50"});
  }

  // Each delegate stands in for one engine callback and either returns a fixed value or records
  // its arguments.
  GoBridgeDelegates Delegates() {
    GoBridgeDelegates d;
    d.HttpHandler = [](const nlohmann::json& req, std::string& resp) {
      // Echoes the request's action, or an empty string when the key is absent, so a test can see
      // the request arrived unchanged.
      resp = "handled " + req.value("action", std::string());
      return true;
    };
    d.GetGlobalGateway = [] { return std::pair<std::string, std::int32_t>{"198.51.100.7", 9443}; };
    // Ignores the id and address and returns the rig's current token; advancing the clock here is
    // what makes GetProxyInfo log one second.
    d.GetAppToken = [this](std::int32_t, const std::string&) {
      now += 1;  // the request crosses a second boundary
      return token;
    };
    d.GetRealIp = [](const std::string& ip, std::int32_t port) {
      return std::pair<std::string, std::int32_t>{"real-of-" + ip, port + 1};
    };
    // Builds a recorder joining name, flags, app token and both addresses with single spaces; an
    // empty app token therefore leaves two spaces in a row.
    auto event = [this](const char* name) {
      return [this, name](std::int32_t flags, const std::string& apptoken, const std::string& ipport,
                          const std::string& gwipport) {
        events.push_back(std::string(name) + " " + std::to_string(flags) + " " + apptoken + " " +
                         ipport + " " + gwipport);
      };
    };
    d.NewConn = event("new");
    d.ErrorConn = event("error");
    d.ResetConn = event("reset");
    d.HttpPost = [this](const std::string& url, const std::string& body) {
      posts.emplace_back(url, body);
      return std::string("{}");
    };
    d.UnixSeconds = [this] { return now.load(); };
    return d;
  }
};

// With a default token the lookup still reports found, with an empty gateway and port 0; once the
// token is set, its fields are copied into the info.
TEST(GoBridgeTest, ProxyInfoIsFoundEvenWithoutAnApplication) {
  BridgeRig rig;
  const auto [none, found_none] = rig.bridge.GetProxyInfo(2, "10.9.9.9:80");
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(found_none);
  EXPECT_EQ(none->GWIp, "");
  EXPECT_EQ(none->GWPort, 0);

  rig.token = policy::AppToken{"app-token", "sess-1", "192.0.2.1", 443};
  const auto [info, found] = rig.bridge.GetProxyInfo(3, "10.1.2.3:53");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(found);
  EXPECT_EQ(info->GWIp, "192.0.2.1");
  EXPECT_EQ(info->GWPort, 443);
  EXPECT_EQ(info->AppToken, "app-token");
  EXPECT_EQ(info->AppSessionId, "sess-1");
}

TEST(GoBridgeTest, BaseInfoCarriesTheLoginTheControllerAndTheAddresses) {
  BridgeRig rig;
  const auto info = rig.bridge.GetBaseInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->UserToken, "user-token");
  EXPECT_EQ(info->AgentId, "dev-1");
  EXPECT_EQ(info->UserName, "alice");
  EXPECT_EQ(info->RawIp, "198.51.100.7");
  EXPECT_EQ(info->RawPort, 9443);
  EXPECT_EQ(info->ControllerIp, "192.0.2.10");
  EXPECT_EQ(info->ControllerPort, 8443);
  EXPECT_EQ(info->NicV4Ips, (JsonList<std::string>{"192.0.2.50"}));
  EXPECT_EQ(info->NicV6Ips, (JsonList<std::string>{"2001:db8::50"}));
}

TEST(GoBridgeTest, PostsToTheUiCarryTheLocalTokenAtTheUiPort) {
  BridgeRig rig;
  rig.bridge.NotifyHttpReady();
  rig.bridge.NotifyDriverError();
  ASSERT_EQ(rig.posts.size(), 2u);
  EXPECT_EQ(rig.posts[0].first, "http://127.0.0.1:5000/enginestart");
  EXPECT_EQ(rig.posts[0].second, R"({"action":"starthttp","token":"LOCAL-TOKEN"})");
  EXPECT_EQ(rig.posts[1].first, "http://127.0.0.1:5000/driver");
  EXPECT_EQ(rig.posts[1].second,
            R"({"error":203,"error_description":"Proxy error","token":"LOCAL-TOKEN"})");
}

// Each call reaches its delegate with the same arguments, and the results come back untouched.
TEST(GoBridgeTest, CallsGoToTheirDelegatesUnchanged) {
  BridgeRig rig;
  std::string resp;
  EXPECT_TRUE(rig.bridge.CallHttpHandler(nlohmann::json{{"action", "alive"}}, resp));
  EXPECT_EQ(resp, "handled alive");
  EXPECT_EQ(rig.bridge.GetTransparentDstAddr("10.0.0.5", 40000),
            (std::pair<std::string, std::int32_t>{"real-of-10.0.0.5", 40001}));
  rig.bridge.NotifyConnectionNew(2, "t1", "10.1.2.3:443", "192.0.2.1:443");
  rig.bridge.NotifyConnectionError(3, "t2", "10.1.2.3:53", "192.0.2.2:8443");
  rig.bridge.NotifyConnectionReset(0, "", "203.0.113.9:80", "198.51.100.7:9443");
  EXPECT_EQ(rig.events, (std::vector<std::string>{"new 2 t1 10.1.2.3:443 192.0.2.1:443",
                                                  "error 3 t2 10.1.2.3:53 192.0.2.2:8443",
                                                  "reset 0  203.0.113.9:80 198.51.100.7:9443"}));
}

// A tap-up event is published through modes.adapter only; it sends nothing to the UI.
TEST(GoBridgeTest, TapUpPublishesTheAdapterInUse) {
  BridgeRig rig;
  EXPECT_FALSE(rig.modes.adapter.Get().IsTap);
  rig.bridge.NotifyDriverTapUp("Local Area Connection 2");
  EXPECT_TRUE(rig.modes.adapter.Get().IsTap);
  EXPECT_EQ(rig.modes.adapter.Get().TapGuid, "Local Area Connection 2");
  EXPECT_TRUE(rig.posts.empty());
}

// A timed call logs its name on entry and name:seconds on exit. GetProxyInfo spans one tick of the
// fake clock, giving ":1"; NotifyConnectionNew moves no clock, giving ":0".
TEST(GoBridgeTest, TimedCallsLogTheirNameAndTheWholeSecondsTaken) {
  testing::LogCapture log;
  logging::Configure("stdout", "", "debug", true);
  log.Reattach();
  BridgeRig rig;
  rig.bridge.GetProxyInfo(2, "10.1.2.3:443");  // the delegate moves the clock one second
  rig.bridge.NotifyConnectionNew(2, "t", "10.1.2.3:443", "192.0.2.1:443");
  std::vector<std::string> said;
  // Keeps the text after the last ": ", which strips the logger's prefix; "GetProxyInfo:1" has no
  // space after its colon, so it survives whole.
  for (const auto& line : log.Lines()) said.push_back(line.substr(line.rfind(": ") + 2));
  EXPECT_EQ(said, (std::vector<std::string>{"GetProxyInfo\n", "GetProxyInfo:1\n",
                                            "NotifyConnectionNew\n", "NotifyConnectionNew:0\n"}));
  // Untimed: the UI's requests and the adapter's events.
  std::string resp;
  // The UI's request handler is not timed, so its name never appears in the log.
  rig.bridge.CallHttpHandler(nlohmann::json::object(), resp);
  EXPECT_EQ(log.Count("CallHttpHandler"), 0u);
}

}  // namespace
}  // namespace maro::engine
