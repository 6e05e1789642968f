// The UDP relay's threads against each other: listeners of several gateways writing into the
// adapter while the relay stops, and packets arriving while another thread stops the relay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/udp_relay.h"
#include "support/fake_tun.h"
#include "support/log_capture.h"
#include "support/packet_builder.h"
#include "support/test_bridge.h"
#include "support/udp_gateway.h"

namespace maro::proxy {
namespace {

using namespace std::chrono_literals;
using maro::testing::FakeTun;
using maro::testing::LogCapture;
using maro::testing::PacketBuilder;
using maro::testing::TestBridge;
using maro::testing::UdpGateway;

constexpr const char* kToken = "0123456789abcdef";
constexpr const char* kSession = "00112233445566778899aabbccddeeff";
constexpr int kGateways = 4;

// Copies the built bytes into a buffer the packet owns and parses them in place, so the parsed
// view points into that buffer and lives as long as the packet.
std::unique_ptr<netstack::OwnedPacket> Own(const std::vector<std::uint8_t>& bytes) {
  auto buffer = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.get());
  auto parsed = netstack::IPPacket::Parse({buffer.get(), bytes.size()});
  return std::make_unique<netstack::OwnedPacket>(
      netstack::OwnedPacket{std::move(buffer), std::move(*parsed)});
}

std::string Destination(int i) {
  return "10.1.0." + std::to_string(i + 1);
}

class UdpRelayConcurrencyTest : public ::testing::Test {
 protected:
  UdpRelayConcurrencyTest() {
    logging::Configure("", "", "error", false);
    capture_.Reattach();
    for (int i = 0; i < kGateways; ++i) gateways_.push_back(std::make_unique<UdpGateway>());
    bridge_->SetProxyInfoHook([this](std::int32_t, const std::string& ipPort) {
      for (int i = 0; i < kGateways; ++i) {
        if (ipPort.starts_with(Destination(i) + ":")) {
          return std::pair{bridge::ProxyInfo{"127.0.0.1", gateways_[i]->port(), kToken, kSession},
                           true};
        }
      }
      // Any destination outside the table gets an answer marked unusable.
      return std::pair{bridge::ProxyInfo{}, false};
    });
    UdpRelayOptions options;
    options.aliveWait = 50ms;
    relay_ = MakeUdpRelay(*bridge_, options);
  }
  // Tests may already have stopped the relay, so Stop is expected to be callable again here.
  ~UdpRelayConcurrencyTest() override { relay_.Stop(); }

  void Send(int gateway) {
    const auto packet = PacketBuilder::V4("13.0.0.1", Destination(gateway))
                            .Udp(5000, 53)
                            .Payload({1, 2, 3})
                            .Build();
    relay_.ProxyUDP(ctx_, Own(packet), "127.0.0.1:9", tun_);
  }

  LogCapture capture_;
  std::shared_ptr<TestBridge> bridge_ = std::make_shared<TestBridge>();
  std::vector<std::unique_ptr<UdpGateway>> gateways_;
  FakeTun tun_;
  std::shared_ptr<Context> ctx_ = Context::WithCancel(nullptr).context;
  UdpRelayFns relay_;
};

TEST_F(UdpRelayConcurrencyTest, NoListenerWritesOnceStopHasReturned) {
  // Each gateway receives one datagram first, so every one has a flow that its replies can reach.
  for (int i = 0; i < kGateways; ++i) {
    Send(i);
    ASSERT_TRUE(gateways_[i]->Receive(2s)) << i;
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> repliers;
  for (int i = 0; i < kGateways; ++i) {
    // Each replier answers as its gateway, from the flow's destination back to its source, until
    // 2000 replies are sent or done is set.
    repliers.emplace_back([this, i, &done] {
      const auto reply =
          UdpGateway::Data(*protocol::DecodeAppSessionId(kSession), kToken, protocol::kFamilyUDPv4,
                           {*ParseIp(Destination(i)), 53}, {*ParseIp("13.0.0.1"), 5000}, {9, 9, 9});
      for (int n = 0; n < 2000 && !done; ++n) {
        gateways_[i]->Reply(reply);
        std::this_thread::sleep_for(200us);
      }
    });
  }
  // Stop only begins once listeners are busy writing, ten replies per gateway on average, 40 in
  // all.
  ASSERT_TRUE(tun_.WaitForWrites(kGateways * 10, 5s));
  const auto started = std::chrono::steady_clock::now();
  relay_.Stop();
  // Stop must not wait out the repliers, which can run for several hundred milliseconds more.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  const auto written = tun_.Writes().size();
  std::this_thread::sleep_for(100ms);
  // Replies keep arriving after Stop, so any write in these 100 ms would come from a listener
  // still running.
  EXPECT_EQ(tun_.Writes().size(), written);
  // done is set only now, so the replies go on through the whole check.
  done = true;
  for (auto& replier : repliers) replier.join();
}

TEST_F(UdpRelayConcurrencyTest, PacketsWhileAnotherThreadStopsTheRelay) {
  std::atomic<bool> done{false};
  std::thread consumer([this, &done] {
    // Up to 400 packets spread over all gateways race the 20 stops below, each stop 5 ms after the
    // last.
    for (int n = 0; n < 400 && !done; ++n) Send(n % kGateways);
  });
  for (int n = 0; n < 20; ++n) {
    std::this_thread::sleep_for(5ms);
    relay_.Stop();
  }
  done = true;
  consumer.join();
  relay_.Stop();
  // Whatever the stops interrupted, the relay starts afresh: a new socket, announced again.
  const auto announced = bridge_->CountOf("NotifyConnectionNew");
  Send(0);
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionNew"), announced + 1);
}

}  // namespace
}  // namespace maro::proxy
