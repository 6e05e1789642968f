#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "netstack/converter.h"
#include "support/fake_tun.h"
#include "support/packet_builder.h"

namespace maro::netstack {
namespace {

using namespace std::chrono_literals;
using testing::PacketBuilder;

// The data plane at work: the converter stores keys while the listener looks them up and the
// port selection moves the listener, then a stop arrives in the middle of the traffic. The stop
// must end the converter without an error, close the adapter once, and every key the listener
// finds must hold the port its flow used.
TEST(ConverterConcurrencyTest, StopInTheMiddleOfTrafficWhileTheListenerReads) {
  constexpr int kFlows = 500;
  testing::FakeTun tun;
  ConverterShared shared;
  for (int f = 0; f < kFlows; ++f) {
    tun.PushRead(
        PacketBuilder::V4("12.0.0.1", "10.1.2.3")
            .Tcp(static_cast<std::uint16_t>(20000 + f), static_cast<std::uint16_t>(1000 + f))
            .Build());
    tun.PushRead(PacketBuilder::V6("::c00:1", "2001:db8::5")
                     .Udp(static_cast<std::uint16_t>(20000 + f), 53)
                     .Build());
  }
  auto [ctx, cancel] = WithCancel(nullptr);
  std::atomic<int> udp_packets{0};
  Status result;
  std::thread converter([&] {
    result = Convert(
        ctx, tun, [&](std::unique_ptr<OwnedPacket>) { udp_packets.fetch_add(1); }, shared);
  });

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread listener([&] {
    for (int pass = 0; pass < 200 && !stop.load(); ++pass) {
      for (int f = 0; f < kFlows; ++f) {
        const auto port = shared.PortMap.Load("10.1.2.3:" + std::to_string(20000 + f));
        if (port && *port != 1000 + f) wrong.fetch_add(1);
      }
    }
  });
  std::thread port_selection([&] {
    for (std::uint16_t p = 18080; p > 18070 && !stop.load(); --p) {
      shared.TUN_TCP_PORT.store(p);
      std::this_thread::sleep_for(1ms);
    }
  });

  std::this_thread::sleep_for(5ms);
  cancel();
  converter.join();
  stop.store(true);
  listener.join();
  port_selection.join();

  EXPECT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(tun.CloseCount(), 1);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(shared.PortMap.Size(), static_cast<std::size_t>(kFlows));
  EXPECT_LE(tun.Writes().size(), static_cast<std::size_t>(kFlows));
}

}  // namespace
}  // namespace maro::netstack
