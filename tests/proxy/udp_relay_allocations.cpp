// The UDP relay's path for one datagram of a flow that is under way (answer known, socket open,
// gateway answering) allocates nothing, and a gateway's reply costs no allocation beyond those of
// reading the reply itself: counted here with a replaced operator new. A program of its own,
// because the replacement is for the whole program (and the sanitizers bring theirs).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/log.h"
#include "netstack/ip_packet.h"
#include "proxy/protocol/messages.h"
#include "proxy/udp_relay.h"
#include "support/allocation_count.h"
#include "support/fake_tun.h"
#include "support/packet_builder.h"
#include "support/test_bridge.h"
#include "support/udp_gateway.h"

namespace maro::proxy {
namespace {

using namespace std::chrono_literals;
using testing::PacketBuilder;

std::unique_ptr<netstack::OwnedPacket> Own(const Bytes& bytes) {
  auto buffer = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.get());
  auto parsed = netstack::IPPacket::Parse({buffer.get(), bytes.size()});
  EXPECT_TRUE(parsed.has_value());
  return std::make_unique<netstack::OwnedPacket>(
      netstack::OwnedPacket{std::move(buffer), std::move(*parsed)});
}

TEST(UdpRelayAllocations, NoneForADatagramOfAFlowUnderWay) {
  logging::Configure("stderr", "", "error", true);
  auto bridge = std::make_shared<testing::TestBridge>();
  testing::UdpGateway gateway;
  bridge->SetProxyInfo({"127.0.0.1", gateway.port(), "0123456789abcdef0123456789abcdef",
                        "00112233445566778899aabbccddeeff"},
                       true);
  UdpRelayOptions options;
  options.answerLifetime = 1h;  // the answer stays: this counts the datagram's own path
  auto relay = MakeUdpRelay(*bridge, options);
  testing::FakeTun tun;
  const auto ctx = Context::WithCancel(nullptr);
  const std::string server = "127.0.0.1:9";  // short: held in the string itself

  const auto packet = [](std::size_t size) {
    return Own(
        PacketBuilder::V4("13.0.0.1", "10.1.2.3").Udp(5000, 53).Payload(Bytes(size, 0x5A)).Build());
  };
  // The flow gets under way: its answer, its socket, a reply that says the gateway lives.
  relay.ProxyUDP(ctx.context, packet(512), server, tun);
  const auto first = gateway.Receive(2s);
  ASSERT_TRUE(first);
  gateway.Reply(testing::UdpGateway::Status(
      testing::UdpGateway::Open(*first, "0123456789abcdef0123456789abcdef")->session, 1));
  std::this_thread::sleep_for(100ms);
  for (int n = 0; n < 10; ++n) relay.ProxyUDP(ctx.context, packet(1400), server, tun);

  constexpr int kDatagrams = 2000;
  std::vector<std::unique_ptr<netstack::OwnedPacket>> packets;
  for (int n = 0; n < kDatagrams; ++n) packets.push_back(packet(n % 2 ? 512 : 1200));
  // Only this thread counts: the relay's own I/O thread and the test framework's are not the
  // datagram's path.
  const std::uint64_t before = test::AllocationsCounted();
  {
    const test::CountingAllocations counting;
    for (auto& pkt : packets) relay.ProxyUDP(ctx.context, std::move(pkt), server, tun);
  }
  const std::uint64_t counted = test::AllocationsCounted() - before;
  std::printf("allocations per datagram: %.4f (%llu over %d)\n",
              static_cast<double>(counted) / kDatagrams, static_cast<unsigned long long>(counted),
              kDatagrams);
  EXPECT_EQ(counted, 0u);

  // They went out (as many as the gateway's receive buffer held).
  int arrived = 0;
  while (arrived < kDatagrams && gateway.Receive(300ms)) ++arrived;
  EXPECT_GT(arrived, 0);
  relay.Stop();
}

// An adapter that takes every packet and, from its first write on, counts the allocations of the
// thread that writes: the relay's I/O thread, which runs the replies' whole path.
class CountingWritesTun final : public tun::ReadWriterTun {
 public:
  Status Close() override { return {}; }
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail("no reads"); }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    test::t_countAllocations = true;
    const std::lock_guard lock(mutex_);
    ++writes_;
    changed_.notify_all();
    return packet.size();
  }
  bool WaitForWrites(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return writes_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t writes_ = 0;
};

TEST(UdpRelayAllocations, AReplyCostsNone) {
  logging::Configure("stderr", "", "error", true);
  const std::string token = "0123456789abcdef0123456789abcdef";
  auto bridge = std::make_shared<testing::TestBridge>();
  testing::UdpGateway gateway;
  bridge->SetProxyInfo({"127.0.0.1", gateway.port(), token, "00112233445566778899aabbccddeeff"},
                       true);
  UdpRelayOptions options;
  options.answerLifetime = 1h;
  auto relay = MakeUdpRelay(*bridge, options);
  CountingWritesTun tun;
  const auto ctx = Context::WithCancel(nullptr);
  relay.ProxyUDP(ctx.context,
                 Own(PacketBuilder::V4("13.0.0.1", "10.1.2.3")
                         .Udp(5000, 53)
                         .Payload(Bytes(100, 0x5A))
                         .Build()),
                 "127.0.0.1:9", tun);
  const auto first = gateway.Receive(2s);
  ASSERT_TRUE(first);
  const auto opened = testing::UdpGateway::Open(*first, token);
  ASSERT_TRUE(opened);
  const Bytes reply = testing::UdpGateway::Data(opened->session, token, protocol::kFamilyUDPv4,
                                                *opened->header.destination,
                                                *opened->header.source, Bytes(512, 0x33));

  // The listener's first batches make what it keeps; then replies go in rounds small enough for
  // the socket's receive buffer.
  constexpr std::size_t kWarmUp = 200;
  constexpr std::size_t kRound = 100;
  constexpr std::size_t kReplies = 2000;
  std::size_t sent = 0;
  const auto sendRound = [&](std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) gateway.Reply(reply);
    sent += count;
    return tun.WaitForWrites(sent, 5s);
  };
  for (std::size_t n = 0; n < kWarmUp; n += kRound) ASSERT_TRUE(sendRound(kRound));
  const std::uint64_t before = test::AllocationsCounted();
  for (std::size_t n = 0; n < kReplies; n += kRound) ASSERT_TRUE(sendRound(kRound));
  const std::uint64_t counted = test::AllocationsCounted() - before;
  std::printf("allocations per reply: %.4f (%llu over %zu)\n",
              static_cast<double>(counted) / kReplies, static_cast<unsigned long long>(counted),
              kReplies);
  EXPECT_EQ(counted, 0u);
  relay.Stop();
}

}  // namespace
}  // namespace maro::proxy
