// The policy under concurrent flows: logins racing the flows that read what a login stored, one
// token request per application however many flows wait for it, and flows of other applications
// (and connection events) going on while one application's controller request stalls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "policy/app_match.h"
#include "policy/policy.h"
#include "support/log_capture.h"
#include "support/policy_fixture.h"

namespace maro::policy {
namespace {

using maro::testing::LoginData;
using maro::testing::PolicyRig;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int32_t kTcp = bridge::kFlowAppTcp;
constexpr std::int32_t kUdp = bridge::kFlowAppUdp;
constexpr const char* kSession = "00112233445566778899aabbccddeeff";

// A door a scripted controller waits at until the test opens it, at most `limit`.
class Gate {
 public:
  void WaitAtMost(milliseconds limit) {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, limit, [this] { return open_; });
  }
  bool AwaitEntered(milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return entered_; });
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool IsOpen() {
    const std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

std::string BodyValue(const std::string& body, const char* key) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains(key) || !json[key].is_string()) return {};
  return json[key].get<std::string>();
}

// ---- A login racing the flows ----

// Both logins have the application "shared" (different ranges, gateways and users) and their own
// global gateways; only the first has "first-only".
constexpr const char* kLoginOne = R"({
  "user": {"username": "u1", "user_token": "utok-1", "authsession": "s1"},
  "threat_gws": [{"port": 443, "public_ip": "198.51.100.10", "private_ip": "172.16.0.10"},
                 {"port": 443, "public_ip": "198.51.100.11", "private_ip": "172.16.0.11"}],
  "app": [{"client_id": "shared", "protocol": "TCP",
           "servers": [{"ip_range": {"start": "10.1.0.0/16"}, "port_ranges": [{"start": 443, "end": 443}]}],
           "gateway": [{"ip": "192.0.2.1", "port": 443, "private_ip": "10.0.0.1"}]},
          {"client_id": "first-only", "protocol": "TCP",
           "servers": [{"ip_range": {"start": "10.9.0.0/16"}, "port_ranges": [{"start": 80, "end": 80}]}],
           "gateway": [{"ip": "192.0.2.9", "port": 443, "private_ip": "10.0.0.9"}]}]})";
constexpr const char* kLoginTwo = R"({
  "user": {"username": "u2", "user_token": "utok-2", "authsession": "s2"},
  "threat_gws": [{"port": 8443, "public_ip": "203.0.113.10", "private_ip": "172.16.1.10"}],
  "app": [{"client_id": "shared", "protocol": "TCP",
           "servers": [{"ip_range": {"start": "10.1.2.0/24"}, "port_ranges": [{"start": 443, "end": 443}]}],
           "gateway": [{"ip": "198.51.100.2", "port": 443, "private_ip": "10.0.1.2"}]}]})";

TEST(PolicyConcurrencyTest, FlowsSeeOneWholeLoginWhileLoginsAlternate) {
  maro::testing::LogCapture log;
  PolicyRig rig;
  const UIReqData one = LoginData(kLoginOne);
  const UIReqData two = LoginData(kLoginTwo);
  rig.policy.Login(one);
  // The token names the user's session and the application it was asked for.
  rig.fake.SetControllerAnswer([](const std::string& url, const std::string& body) {
    if (!url.ends_with("/simple/token/")) return std::string(R"({"error":0})");
    std::this_thread::sleep_for(milliseconds(1));
    return maro::testing::TokenAnswer(
        0, "tok|" + BodyValue(body, "auth_session") + "|" + BodyValue(body, "client_id"), kSession);
  });

  constexpr int kReaders = 3;
  constexpr int kRounds = 150;
  std::atomic<int> readers_done{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](std::string what) {
    const std::lock_guard lock(failures_mutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int k = 0; k < kRounds; ++k) {
        // A flow's token, session and gateway come from one login.
        const AppToken token = rig.policy.GetAppToken(kTcp, "10.1.2.3:443");
        if (!((token.AccessToken == "tok|s1|shared" && token.GwIp == "192.0.2.1") ||
              (token.AccessToken == "tok|s2|shared" && token.GwIp == "198.51.100.2"))) {
          fail("token " + token.AccessToken + " with gateway " + token.GwIp);
        }
        // An application only the first login has: its token, or nothing once it is gone
        // (the record of an application the login dropped is never used).
        const AppToken only = rig.policy.GetAppToken(kTcp, "10.9.0.1:80");
        if (!((only.AccessToken == "tok|s1|first-only" && only.GwIp == "192.0.2.9") ||
              (only.AccessToken.empty() && only.GwIp.empty()))) {
          fail("first-only token " + only.AccessToken + " with gateway " + only.GwIp);
        }
        const auto [found, id] = MatchApp(rig.world, "10.9.0.1:80", kTcp);
        if (found && id != "first-only") fail("matched " + id);
        if (!MatchApp(rig.world, "10.1.2.3:443", kTcp).first) fail("10.1.2.3 matched nothing");

        const auto global = rig.policy.GetGlobalGateway();
        static const std::set<std::pair<std::string, std::int32_t>> kGlobals = {
            {"198.51.100.10", 443}, {"198.51.100.11", 443}, {"203.0.113.10", 8443}};
        if (!kGlobals.contains(global)) fail("global " + global.first);
        if (r == 0) rig.policy.SetGlobalGatewayError(global.first, global.second);

        // The warning answer carries the three user values of one login.
        rig.policy.WarningState("tok");
        rig.policy.NewConn(kTcp, token.AccessToken, "10.1.2.3:443",
                           token.GwIp.empty() ? "192.0.2.1:443" : token.GwIp + ":443");
      }
      ++readers_done;
    });
  }
  // Logins alternate until the readers are through, bounded by count.
  int logins = 0;
  for (; logins < 2000 && readers_done.load() < kReaders; ++logins) {
    rig.policy.Login(logins % 2 == 0 ? two : one);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (auto& reader : readers) reader.join();

  for (const auto& f : failures) ADD_FAILURE() << f;
  for (const auto& call : rig.fake.Calls()) {
    if (call.url.ends_with("/alert/")) {
      const bool first =
          call.body.find(R"("auth_session":"s1")") != std::string::npos &&
          call.body.find(R"("user_token":"utok-1","username":"u1")") != std::string::npos;
      const bool second =
          call.body.find(R"("auth_session":"s2")") != std::string::npos &&
          call.body.find(R"("user_token":"utok-2","username":"u2")") != std::string::npos;
      EXPECT_TRUE(first || second) << call.body;
    }
    if (call.kind == "SAGAKncok") {
      // The private address belongs to the knocked gateway, or is unknown after a login.
      const auto& a = call.args;
      const bool fits = a[5].empty() || (a[1] == "192.0.2.1" && a[5] == "10.0.0.1") ||
                        (a[1] == "198.51.100.2" && a[5] == "10.0.1.2");
      EXPECT_TRUE(fits) << a[1] << " with " << a[5];
    }
  }
  // Whatever is cached now was asked for by the current login.
  const std::string current = rig.world.login.Snapshot()->AuthSession;
  const std::string cached = rig.Cached("shared").first;
  EXPECT_TRUE(cached.empty() || cached == "tok|" + current + "|shared") << cached << " " << current;
  // Logins really came between the flows.
  const std::size_t requests = rig.fake.Count("HttpsPost", "/simple/token/");
  EXPECT_GT(requests, 1u);
  std::cout << logins << " logins, " << requests << " token requests\n";
}

// ---- One token request per application ----

TEST(PolicyConcurrencyTest, TwentyFlowsOfOneApplicationShareOneSlowRequest) {
  maro::testing::LogCapture log;
  PolicyRig rig;
  std::atomic<int> requests{0};
  rig.fake.SetControllerAnswer([&](const std::string&, const std::string&) {
    ++requests;
    std::this_thread::sleep_for(milliseconds(300));
    return maro::testing::TokenAnswer(0, "tok-slow", kSession);
  });

  constexpr int kFlows = 20;
  std::latch start(kFlows);
  std::vector<AppToken> got(kFlows);
  std::vector<std::thread> flows;
  const auto began = Clock::now();
  for (int i = 0; i < kFlows; ++i) {
    flows.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = rig.policy.GetAppToken(kTcp, "10.1.2." + std::to_string(i + 1) + ":443");
    });
  }
  for (auto& flow : flows) flow.join();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began);

  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(rig.fake.Count("SAGCKnock"), 1u);
  for (int i = 0; i < kFlows; ++i) {
    EXPECT_EQ(got[i].AccessToken, "tok-slow") << "flow " << i;
    EXPECT_EQ(got[i].AppSessionId, kSession) << "flow " << i;
    EXPECT_EQ(got[i].GwIp, "192.0.2.1") << "flow " << i;
    EXPECT_EQ(got[i].GwPort, 443) << "flow " << i;
  }
  // One request's time, not twenty.
  EXPECT_LT(took, milliseconds(3000)) << took.count() << " ms";
  std::cout << "20 flows, one 300 ms request: " << took.count() << " ms\n";
}

TEST(PolicyConcurrencyTest, FailedRequestGivesItsWaitersNothingAndTheNextFlowAsksAgain) {
  maro::testing::LogCapture log;
  PolicyRig rig;
  std::atomic<int> requests{0};
  Gate gate;
  rig.fake.SetControllerAnswer([&](const std::string&, const std::string&) {
    if (++requests == 1) {
      gate.WaitAtMost(milliseconds(3000));
      return maro::testing::TokenAnswer(20100, "", "");
    }
    return maro::testing::TokenAnswer(0, "tok-after", kSession);
  });
  AppToken first;
  std::thread asker([&] { first = rig.policy.GetAppToken(kTcp, "10.1.2.3:443"); });
  ASSERT_TRUE(gate.AwaitEntered(milliseconds(3000)));
  std::vector<AppToken> waited(3);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] { waited[i] = rig.policy.GetAppToken(kTcp, "10.1.2.4:443"); });
  }
  // Give the waiters time to find the request in flight, then let it answer.
  std::this_thread::sleep_for(milliseconds(100));
  gate.Open();
  asker.join();
  for (auto& waiter : waiters) waiter.join();

  EXPECT_EQ(first.AccessToken, "");
  EXPECT_EQ(first.GwPort, 0);
  EXPECT_EQ(rig.fake.Count("HttpPost"), 1u);  // one "user_token" report, not one per flow
  // A waiter that came before the answer got nothing; one that came after asked again.
  int asked_again = 0;
  for (const auto& w : waited) {
    if (w.AccessToken == "tok-after") {
      ++asked_again;
    } else {
      EXPECT_EQ(w.AccessToken, "");
      EXPECT_EQ(w.GwPort, 0);
    }
  }
  EXPECT_EQ(requests.load(), 1 + (asked_again > 0 ? 1 : 0));
  EXPECT_EQ(rig.policy.GetAppToken(kTcp, "10.1.2.3:443").AccessToken, "tok-after");
}

TEST(PolicyConcurrencyTest, WaiterGivesUpAfterItsBound) {
  maro::testing::LogCapture log;
  PolicyRig rig(milliseconds(100));
  Gate gate;
  rig.fake.SetControllerAnswer([&](const std::string&, const std::string&) {
    gate.WaitAtMost(milliseconds(3000));
    return maro::testing::TokenAnswer(0, "tok-late", kSession);
  });
  AppToken first;
  std::thread asker([&] { first = rig.policy.GetAppToken(kTcp, "10.1.2.3:443"); });
  ASSERT_TRUE(gate.AwaitEntered(milliseconds(3000)));

  const auto began = Clock::now();
  const AppToken waited = rig.policy.GetAppToken(kTcp, "10.1.2.4:443");
  const auto took = Clock::now() - began;
  const bool still_stalled = !gate.IsOpen();
  gate.Open();
  asker.join();

  EXPECT_TRUE(still_stalled);
  EXPECT_EQ(waited.AccessToken, "");
  EXPECT_EQ(waited.GwPort, 0);
  EXPECT_GE(took, milliseconds(90));
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_EQ(log.Count("gave up"), 1u);
  EXPECT_EQ(first.AccessToken, "tok-late");
  EXPECT_EQ(rig.fake.Count("HttpsPost"), 1u);
}

// ---- Other applications go on while one stalls ----

constexpr const char* kThreeApps = R"({
  "user": {"username": "alice", "user_token": "utok-alice", "authsession": "sess-1"},
  "threat_gws": [{"port": 443, "public_ip": "198.51.100.10", "private_ip": "172.16.0.10"}],
  "app": [
    {"client_id": "wiki", "protocol": "TCP",
     "servers": [{"ip_range": {"start": "10.1.0.0/16"}, "port_ranges": [{"start": 443, "end": 443}]}],
     "gateway": [{"ip": "192.0.2.1", "port": 443, "private_ip": "10.0.0.1"}]},
    {"client_id": "voice", "protocol": "UDP",
     "servers": [{"ip_range": {"start": "10.2.0.0/16"}, "port_ranges": [{"start": 5000, "end": 5999}]}],
     "gateway": [{"ip": "203.0.113.3", "port": 4433, "private_ip": "10.0.0.3"}]},
    {"client_id": "crm", "protocol": "TCP",
     "servers": [{"ip_range": {"start": "10.3.0.0/16"}, "port_ranges": [{"start": 80, "end": 80}]}],
     "gateway": [{"ip": "192.0.2.7", "port": 443, "private_ip": "10.0.0.7"},
                 {"ip": "192.0.2.8", "port": 443, "private_ip": "10.0.0.8"}]}]})";

TEST(PolicyConcurrencyTest, OtherApplicationsAreNotHeldUpByAStalledRequest) {
  maro::testing::LogCapture log;
  PolicyRig rig;
  rig.policy.Login(LoginData(kThreeApps));
  Gate wiki_gate;
  std::atomic<int> wiki_requests{0};
  rig.fake.SetControllerAnswer([&](const std::string& url, const std::string& body) {
    if (url.ends_with("/token_status/")) return maro::testing::StatusAnswer(0);
    const std::string app = BodyValue(body, "client_id");
    if (app == "wiki") {
      ++wiki_requests;
      // The stalled controller: answers when the test lets it, or after 5 s at the latest.
      wiki_gate.WaitAtMost(milliseconds(5000));
    }
    return maro::testing::TokenAnswer(0, "tok-" + app, kSession);
  });
  // "voice" is cached before the stall.
  ASSERT_EQ(rig.policy.GetAppToken(kUdp, "10.2.0.5:5060").AccessToken, "tok-voice");

  constexpr int kWikiFlows = 5;
  std::vector<AppToken> wiki(kWikiFlows);
  std::vector<std::thread> wiki_flows;
  for (int i = 0; i < kWikiFlows; ++i) {
    wiki_flows.emplace_back([&, i] {
      wiki[i] = rig.policy.GetAppToken(kTcp, "10.1.2." + std::to_string(i + 1) + ":443");
    });
  }
  ASSERT_TRUE(wiki_gate.AwaitEntered(milliseconds(3000)));

  // Meanwhile: flows and events of the other applications, and of the stalled one's gateway.
  std::atomic<bool> others_done{false};
  std::atomic<long long> others_ms{-1};
  AppToken voice, crm, crm_again;
  std::pair<std::string, std::int32_t> global;
  std::thread others([&] {
    const auto began = Clock::now();
    voice = rig.policy.GetAppToken(kUdp, "10.2.0.6:5061");  // from the cache
    crm = rig.policy.GetAppToken(kTcp, "10.3.0.1:80");      // its own fast request
    rig.policy.NewConn(kTcp, crm.AccessToken, "10.3.0.1:80", "192.0.2.7:443");
    rig.policy.ErrorConn(kTcp, crm.AccessToken, "10.3.0.1:80", "192.0.2.7:443");
    crm_again = rig.policy.GetAppToken(kTcp, "10.3.0.1:80");
    rig.policy.ResetConn(kUdp, voice.AccessToken, "10.2.0.6:5061", "203.0.113.3:4433");
    rig.policy.NewConn(kTcp, "", "10.1.2.1:443", "192.0.2.1:443");  // the stalled app's gateway
    rig.policy.ErrorConn(kTcp, "", "10.1.2.1:443", "192.0.2.1:443");
    global = rig.policy.GetGlobalGateway();
    others_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
    others_done = true;
  });
  // The other flows must be through while the stalled request still waits; bounded wait.
  const auto deadline = Clock::now() + milliseconds(3000);
  while (!others_done.load() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const bool done_during_stall = others_done.load();
  wiki_gate.Open();
  others.join();
  for (auto& flow : wiki_flows) flow.join();

  EXPECT_TRUE(done_during_stall) << "other applications waited for the stalled request";
  std::cout << "other applications' flows and events during the stall: " << others_ms.load()
            << " ms\n";
  EXPECT_EQ(voice.AccessToken, "tok-voice");
  EXPECT_EQ(crm.AccessToken, "tok-crm");
  EXPECT_EQ(crm.GwIp, "192.0.2.7");
  EXPECT_EQ(crm_again.AccessToken, "tok-crm");
  EXPECT_EQ(crm_again.GwIp, "192.0.2.8");
  EXPECT_EQ(global, std::make_pair(std::string("198.51.100.10"), 443));
  EXPECT_EQ(wiki_requests.load(), 1);
  for (int i = 0; i < kWikiFlows; ++i) EXPECT_EQ(wiki[i].AccessToken, "tok-wiki") << i;
}

}  // namespace
}  // namespace maro::policy
