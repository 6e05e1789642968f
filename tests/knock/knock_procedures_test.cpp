#include "knock/knock_procedures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "support/knock_world.h"
#include "http/ui_posts.h"
#include "platform/registry.h"
#include "support/log_capture.h"
#include "support/rsa_keys.h"
#include "support/system.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

namespace maro::knock {
namespace {

using maro::testing::LoopbackPeer;
using namespace std::chrono_literals;

constexpr std::string_view kKnockKey = "0123456789abcdefghijklmnopqrstuv";

const std::string& PublicKey() {
  static const testing::Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024})};
  static const std::string pem = testing::PublicKeyPem(key.get());
  return pem;
}

Bytes Reply(std::string_view json) {
  return *AesEncrypt(AsBytes(json), AsBytes(kKnockKey));
}

// The knocked kind byte of a datagram the peer received.
int KindOf(const Bytes& datagram) {
  // The last 32 bytes are left out of the decryption; a failed or empty decryption yields -1,
  // which matches no kind.
  const auto plain = AesDecrypt(ByteView(datagram).first(datagram.size() - 32), AsBytes(kKnockKey));
  return plain && !plain->empty() ? (*plain)[0] : -1;
}

// The second knock service's address: another loopback address. Wine binds only the addresses
// on its interface list, so the Windows build takes IPv6's loopback instead of 127.0.0.2.
std::string SecondHost() { return maro::testing::WindowsBuild() ? "::1" : "127.0.0.2"; }

// Two knock services on one port: A at 127.0.0.1 and B at SecondHost(), both answering every
// knock (until told otherwise). Intervals last an hour unless a test shortens them.
class KnockProceduresTest : public ::testing::Test {
 protected:
  // b_ takes a_'s port, which works because a_ is declared, and so constructed, before b_; sharing
  // one port is what lets env_.udp name a single port.
  KnockProceduresTest()
      : a_(asio::ip::make_address("127.0.0.1")),
        b_(asio::ip::make_address(SecondHost()), a_.port()) {
    state_.DeviceID.Set("dev-1");
    state_.ClientSecret.Set("secret-1");
    state_.AuthSession.Set("session-1");
    state_.controller.Set(knock::ControllerAddress{"127.0.0.1", "", false, false});
    state_.ViewPort = 34567;
    state_.LocalToken.Set("local-token");
    a_.Answer(Reply(R"({"dest_port":8443,"exp":60})"));
    b_.Answer(Reply(R"({"dest_port":9443,"exp":60})"));
    // Guarded by a mutex because some tests knock from more than one thread.
    env_.HttpPost = [this](const std::string& url, const std::string& body) {
      const std::lock_guard lock(posts_mutex_);
      posts_.push_back(url + " " + body);
      return std::string{};
    };
    env_.Keys = [] { return Result<KnockKeys>(KnockKeys{std::string(kKnockKey), PublicKey()}); };
    env_.udp = {a_.port(), 400ms};
    // Hour-long ticks keep every interval open for the whole test unless a test changes them.
    env_.second = 1h;
  }

  // Built on first use, so a test can change env_ before the Knocker is created.
  Knocker& knocker() {
    if (!knocker_) knocker_ = std::make_unique<Knocker>(state_.Inputs(), env_);
    return *knocker_;
  }
  std::size_t Sent() const { return a_.Received().size() + b_.Received().size(); }
  std::vector<std::string> Posts() {
    const std::lock_guard lock(posts_mutex_);
    return posts_;
  }

  testing::KnockWorld state_;
  LoopbackPeer a_;
  LoopbackPeer b_;
  KnockEnvironment env_;
  std::mutex posts_mutex_;
  std::vector<std::string> posts_;
  std::unique_ptr<Knocker> knocker_;
};

TEST_F(KnockProceduresTest, HundredFlowsToOneGatewayWithinTheIntervalSendOneKnock) {
  // Only the first call knocks; the other 99 fall inside the interval opened by A's reply.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(knocker().SAGAKncok(2, "127.0.0.1", "443", "token", "crm", "")) << i;
  EXPECT_EQ(Sent(), 1u);
  EXPECT_EQ(state_.timeSAGA.load(), kKnockInterval);
  EXPECT_EQ(state_.preSAGAIp.Get(), "127.0.0.1");
  EXPECT_EQ(state_.preSAGAPort.Get(), "443");
  // Kind 0x00 marks an application gateway knock.
  EXPECT_EQ(KindOf(a_.Received()[0]), 0x00);
}

// Only the last target of each gateway kind is remembered.
TEST_F(KnockProceduresTest, EachChangeOfGatewayTargetKnocksAgain) {
  struct Target {
    std::string ip;
    std::string port;
  };
  struct Case {
    const char* name;
    std::vector<Target> calls;
    std::size_t sent;
  };
  const Target A{"127.0.0.1", "443"}, B{SecondHost(), "443"}, A2{"127.0.0.1", "8443"};
  // Because only the last target is remembered, A B A knocks three times, and A A2 A2 A knocks on
  // the first, second and fourth calls.
  const std::vector<Case> cases = {
      {"same target", {A, A, A}, 1},
      {"A B A", {A, B, A}, 3},
      {"same address, other port", {A, A2, A2, A}, 3},
      {"A A B B", {A, A, B, B}, 2},
  };
  using Call = std::function<bool(Knocker&, const Target&)>;
  const std::vector<std::pair<const char*, Call>> kinds = {
      {"application gateway",
       [](Knocker& k, const Target& t) { return k.SAGAKncok(3, t.ip, t.port, "tok", "crm", ""); }},
      {"global gateway",
       [](Knocker& k, const Target& t) { return k.GlobalProxyKncok(t.ip, t.port, "10.0.0.9"); }},
  };
  for (const auto& [kind, call] : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      // A fresh world clears the remembered targets for each case, but the peers are shared, so
      // datagrams are counted as a difference from before.
      testing::KnockWorld fresh;
      fresh.DeviceID.Set("dev-1");
      const std::size_t before = Sent();
      Knocker knocker(fresh.Inputs(), env_);
      for (const auto& target : c.calls) EXPECT_TRUE(call(knocker, target));
      EXPECT_EQ(Sent() - before, c.sent);
    }
  }
}

TEST_F(KnockProceduresTest, FailedKnockIsRetriedByTheNextCall) {
  testing::LogCapture log;
  // With A silent, the knock fails after the 400 ms deadline, logs one timeout error and leaves
  // the interval closed.
  a_.Answer(std::nullopt);
  EXPECT_FALSE(knocker().SAGAKncok(2, "127.0.0.1", "443", "token", "crm", ""));
  EXPECT_EQ(state_.timeSAGA.load(), 0);
  EXPECT_EQ(log.Count("[ERROR]"), 1u);
  EXPECT_EQ(log.Count("i/o timeout"), 1u);

  // A gateway reply with port 0 still opens the interval: the next call knocks and the one after
  // sends nothing, for two datagrams in all.
  a_.Answer(Reply(R"({"dest_port":0,"exp":60})"));
  EXPECT_TRUE(knocker().SAGAKncok(2, "127.0.0.1", "443", "token", "crm", ""));
  EXPECT_TRUE(knocker().SAGAKncok(2, "127.0.0.1", "443", "token", "crm", ""));
  EXPECT_EQ(Sent(), 2u);
}

TEST_F(KnockProceduresTest, ControllerTargetIsSagcipAndItsReplySetsTheControllerPort) {
  EXPECT_TRUE(knocker().SAGCKnock("127.0.0.1"));
  EXPECT_EQ(state_.SAGCPort.load(), 8443);
  EXPECT_EQ(state_.timeSAGC.load(), kKnockInterval);
  // Another argument with SAGCIP unchanged is not a new target.
  EXPECT_TRUE(knocker().SAGCKnock(SecondHost()));
  EXPECT_EQ(Sent(), 1u);

  // The UI stores a new controller: the next knock goes out at once, seconds after the last.
  state_.controller.Set(knock::ControllerAddress{SecondHost(), "", false, false});
  // The interval is still open, but the changed address knocks B, whose datagram carries kind 0x01
  // and whose reply sets the port to 9443.
  EXPECT_TRUE(knocker().SAGCKnock(SecondHost()));
  EXPECT_EQ(b_.Received().size(), 1u);
  EXPECT_EQ(KindOf(b_.Received()[0]), 0x01);
  EXPECT_EQ(state_.SAGCPort.load(), 9443);
}

TEST_F(KnockProceduresTest, ControllerReplyWithoutAUsablePortFailsTheKnock) {
  for (const char* reply :
       {R"({"dest_port":0,"exp":60})", R"({"dest_port":70000})", R"({"dest_port":-1})"}) {
    SCOPED_TRACE(reply);
    testing::LogCapture log;
    // Reset on every pass so the check below shows that a failed knock never overwrites the stored
    // port; because the interval stays closed, the same Knocker knocks again on the next pass.
    state_.SAGCPort = 443;
    a_.Answer(Reply(reply));
    EXPECT_FALSE(knocker().SAGCKnock("127.0.0.1"));
    EXPECT_EQ(state_.SAGCPort.load(), 443);
    EXPECT_EQ(state_.timeSAGC.load(), 0);
    EXPECT_EQ(log.Count("is not a port"), 1u);
  }
}

TEST_F(KnockProceduresTest, DnsKnocksShareTheControllerTargetButNeverItsPort) {
  // The DNS loop passes SAGCIP: its knocks leave the controller's interval alone.
  EXPECT_TRUE(knocker().SAGCKnock("127.0.0.1"));
  // This DNS reply's 5353 must not reach SAGCPort, which keeps the controller's 8443.
  a_.Answer(Reply(R"({"dest_port":5353,"exp":60})"));
  EXPECT_TRUE(knocker().DNSKncok("127.0.0.1"));
  EXPECT_TRUE(knocker().DNSKncok("127.0.0.1"));
  EXPECT_TRUE(knocker().SAGCKnock("127.0.0.1"));
  // Traced: the controller knock is datagram 1 and the first DNS knock is datagram 2, with kind
  // 0x03; the second DNS knock and the later controller knock both fall inside open intervals.
  EXPECT_EQ(Sent(), 2u);
  EXPECT_EQ(KindOf(a_.Received()[1]), 0x03);
  EXPECT_EQ(state_.SAGCPort.load(), 8443);

  // A DNS knock at another address takes over the remembered controller address, so the next
  // controller knock sees a change and knocks.
  EXPECT_TRUE(knocker().DNSKncok(SecondHost()));
  EXPECT_EQ(state_.preSAGCIp.Get(), SecondHost());
  EXPECT_TRUE(knocker().SAGCKnock("127.0.0.1"));
  EXPECT_EQ(Sent(), 4u);
}

TEST_F(KnockProceduresTest, SilentControllerReportsEveryThirdKnockAndAReplyRestartsTheCount) {
  struct Case {
    const char* name;
    std::vector<bool> answered;
    std::size_t posts;
  };
  // Two silent knocks, a reply, then two more silent knocks never reach three in a row, so that
  // case posts nothing; six silent knocks post twice.
  const std::vector<Case> cases = {
      {"three silent", {false, false, false}, 1},
      {"six silent", {false, false, false, false, false, false}, 2},
      {"reply in between", {false, false, true, false, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::KnockWorld fresh;
    fresh.ViewPort = 34567;
    fresh.LocalToken.Set("local-token");
    fresh.controller.Set(knock::ControllerAddress{"127.0.0.1", "", false, false});
    posts_.clear();
    Knocker knocker(fresh.Inputs(), env_);
    for (const bool answered : c.answered) {
      a_.Answer(answered ? std::optional<Bytes>(Reply(R"({"dest_port":8443})")) : std::nullopt);
      EXPECT_EQ(knocker.SAGCKnock("127.0.0.1"), answered);
      // Open after a reply; close it again so that every call knocks.
      fresh.timeSAGC = 0;
    }
    const auto posts = Posts();
    EXPECT_EQ(posts.size(), c.posts);
    // Every report goes to the UI's local port, carrying the knock_timeout body with the local
    // token.
    for (const auto& post : posts)
      EXPECT_EQ(post, "http://127.0.0.1:34567/token " + http::KnockTimeoutBody("local-token"));
  }
}

TEST_F(KnockProceduresTest, IntervalEndsByItselfAndTheNextFlowKnocksAgain) {
  env_.second = 5ms;  // a 300 ms interval
  EXPECT_TRUE(knocker().GlobalProxyKncok("127.0.0.1", "443", ""));
  EXPECT_TRUE(knocker().GlobalProxyKncok("127.0.0.1", "443", ""));
  EXPECT_EQ(Sent(), 1u);
  // The counter must reach 0 with no further calls; the ten-second bound makes a counter that
  // never runs down fail the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (state_.timeGlobal.load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state_.timeGlobal.load(), 0);
  EXPECT_TRUE(knocker().GlobalProxyKncok("127.0.0.1", "443", ""));
  EXPECT_EQ(Sent(), 2u);
}

TEST_F(KnockProceduresTest, KeysMissingAtFirstArePickedUpOnceInstalled) {
  testing::TempDir dir;
  const auto registry = platform::OpenFileRegistry(dir.str());
  // These keys are read from an empty registry, where SOFTWARE\sdp does not exist yet.
  const KnockEnvironment system = SystemKnockEnvironment(*registry);
  env_.Keys = system.Keys;

  testing::LogCapture log;
  // Without keys, no datagram is sent and exactly one error naming the keys is logged.
  EXPECT_FALSE(knocker().DNSKncok("127.0.0.1"));
  EXPECT_EQ(Sent(), 0u);
  ASSERT_EQ(log.Count("[ERROR]"), 1u);
  EXPECT_EQ(log.Count("knock keys: "), 1u) << log.Lines()[0];

  auto key = registry->CreateKey("SOFTWARE\\sdp", true);
  ASSERT_TRUE(key);
  ASSERT_TRUE((*key)->SetString("knock_key", std::string(kKnockKey)));
  ASSERT_TRUE((*key)->SetString("knock_public_key", PublicKey()));
  // The same Knocker succeeds once the values are written, so the keys are read again rather than
  // fixed when the Knocker is built.
  EXPECT_TRUE(knocker().DNSKncok("127.0.0.1"));
  EXPECT_EQ(Sent(), 1u);
}

}  // namespace
}  // namespace maro::knock

namespace maro::knock {
namespace {

// A slow target answers after the remembered target has changed: its late reply must neither
// open the new target's window nor hand over its port, so the new target is still knocked.
TEST_F(KnockProceduresTest, LateReplyFromAnOldTargetDoesNotOpenTheNewOne) {
  using Call = std::function<bool(Knocker&, testing::KnockWorld&, const std::string& ip)>;
  struct Case {
    const char* name;
    Call call;
    std::atomic<std::int32_t> testing::KnockWorld::*counter;
  };
  const std::vector<Case> cases = {
      {"controller",
       [](Knocker& k, testing::KnockWorld& s, const std::string& ip) {
         s.controller.Set(knock::ControllerAddress{ip, "", false, false});
         return k.SAGCKnock(ip);
       },
       &testing::KnockWorld::timeSAGC},
      {"application gateway",
       [](Knocker& k, testing::KnockWorld&, const std::string& ip) {
         return k.SAGAKncok(2, ip, "443", "tok", "crm", "");
       },
       &testing::KnockWorld::timeSAGA},
      {"global gateway",
       [](Knocker& k, testing::KnockWorld&, const std::string& ip) {
         return k.GlobalProxyKncok(ip, "443", "");
       },
       &testing::KnockWorld::timeGlobal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Knocker for each case forgets earlier targets, and SAGCPort is zeroed so that a port
    // taken from A would show up.
    knocker_.reset();
    state_.SAGCPort = 0;
    a_.Answer(Reply(R"({"dest_port":8443,"exp":60})"));
    // A answers after 200 ms, inside the 400 ms deadline, while B does not answer at all.
    a_.Delay(200ms);
    b_.Answer(std::nullopt);  // the new target stays silent past the 400 ms deadline
    const std::size_t sentBefore = Sent();

    std::thread old([&] { EXPECT_TRUE(c.call(knocker(), state_, "127.0.0.1")); });
    // The second call starts while A's delayed reply is still pending, so the remembered target
    // has moved to the second host before that reply lands.
    std::this_thread::sleep_for(50ms);
    std::thread changed([&] { EXPECT_FALSE(c.call(knocker(), state_, SecondHost())); });
    old.join();
    changed.join();

    EXPECT_EQ((state_.*c.counter).load(), 0) << "the old target's reply opened the new target";
    EXPECT_EQ(state_.SAGCPort.load(), 0) << "the old controller's port was taken";
    b_.Answer(Reply(R"({"dest_port":9443,"exp":60})"));
    EXPECT_TRUE(c.call(knocker(), state_, SecondHost()));
    // The three datagrams are the first to A, the silent one to B, and this answered one to B.
    EXPECT_EQ(Sent(), sentBefore + 3) << "the new target must be knocked again";
    EXPECT_EQ((state_.*c.counter).load(), kKnockInterval);
    // Only the controller kind stores a port from its reply.
    if (c.counter == &testing::KnockWorld::timeSAGC) {
      EXPECT_EQ(state_.SAGCPort.load(), 9443);
    }
    a_.Delay(0ms);
  }
}

}  // namespace
}  // namespace maro::knock
