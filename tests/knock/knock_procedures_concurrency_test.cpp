/*
 * Runs one Knocker from many threads against a single loopback UDP peer that answers every knock
 * with the same reply, encrypted with the knock key and naming port 8443. The fixture supplies
 * fixed keys, a no-op HTTP post and the peer's port with a two-second reply deadline. Each test
 * sets env_.second, the tick of the knock interval, before it constructs the Knocker. One test
 * sends a burst of simultaneous flows to one closed gateway. The other mixes all four knock kinds
 * across tasks while targets change and intervals lapse.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "knock/knock_procedures.h"
#include "support/knock_world.h"
#include "support/rsa_keys.h"
#include "support/udp_peer.h"

namespace maro::knock {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKnockKey = "0123456789abcdefghijklmnopqrstuv";

class KnockProceduresConcurrencyTest : public ::testing::Test {
 protected:
  KnockProceduresConcurrencyTest() {
    // Static, so the 1024-bit RSA key is generated once per process rather than once per test.
    static const testing::Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024})};
    static const std::string pem = testing::PublicKeyPem(key.get());
    peer_.Answer(*AesEncrypt(AsBytes(R"({"dest_port":8443,"exp":60})"), AsBytes(kKnockKey)));
    state_.DeviceID.Set("dev-1");
    state_.controller.Set(knock::ControllerAddress{"127.0.0.1", "", false, false});
    env_.Keys = [] { return Result<KnockKeys>(KnockKeys{std::string(kKnockKey), pem}); };
    env_.HttpPost = [](const std::string&, const std::string&) { return std::string{}; };
    env_.udp = {peer_.port(), 2s};
  }

  testing::LoopbackPeer peer_{asio::ip::make_address("127.0.0.1")};
  testing::KnockWorld state_;
  KnockEnvironment env_;
};

// A burst of new flows to one closed gateway: one knock goes out, every flow sees it open.
TEST_F(KnockProceduresConcurrencyTest, BurstToOneClosedTargetSendsOneKnock) {
  // Hour-long ticks keep the interval from lapsing during the test, so a second datagram could
  // only come from a duplicate knock.
  env_.second = 1h;
  Knocker knocker(state_.Inputs(), env_);
  std::atomic<int> open{0};
  std::vector<std::thread> flows;
  for (int i = 0; i < 16; ++i)
    flows.emplace_back([&] { open += knocker.SAGAKncok(2, "127.0.0.1", "443", "t", "crm", ""); });
  for (auto& flow : flows) flow.join();
  EXPECT_EQ(open.load(), 16);
  EXPECT_EQ(peer_.Received().size(), 1u);
}

// Every kind from several tasks at once, with targets that change and intervals that expire
// while others knock: every call is answered and nothing races.
TEST_F(KnockProceduresConcurrencyTest, AllKindsFromManyTasksWithExpiringIntervals) {
  // Millisecond ticks make intervals lapse inside the loop, so the same targets are knocked again
  // while other tasks are knocking.
  env_.second = 1ms;
  Knocker knocker(state_.Inputs(), env_);
  std::atomic<int> failed{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string port = std::to_string(440 + (i + t) % 3);
        bool ok = true;
        switch ((i + t) % 4) {
          case 0:
            ok = knocker.SAGCKnock("127.0.0.1");
            break;
          case 1:
            ok = knocker.SAGAKncok(3, "127.0.0.1", port, "t", "crm", "");
            break;
          case 2:
            ok = knocker.GlobalProxyKncok("127.0.0.1", port, "");
            break;
          default:
            ok = knocker.DNSKncok("127.0.0.1");
            break;
        }
        failed += !ok;
        if (t == 0 && i % 5 == 0) state_.controller.Set(knock::ControllerAddress{i % 10 == 0 ? "127.0.0.1" : "localhost", "", false, false});
      }
    });
  }
  for (auto& task : tasks) task.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(state_.SAGCPort.load(), 8443);
  // Only a lower bound, since how often the intervals lapse depends on timing.
  EXPECT_GE(peer_.Received().size(), 4u);
}

}  // namespace
}  // namespace maro::knock
