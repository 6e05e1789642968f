// The UDP hand-over across threads, as the data plane runs it: the converter's thread takes
// slots, fills them and queues the packets (waiting a little for room, as the converter does);
// the consumer takes them in batches, holds some of them for a while (a relay still sending), and
// deletes them on its own thread, which gives the slots back. Every packet must arrive whole and
// in order, no held packet's buffer may be handed out again, and the pool, retired while packets
// are still queued, must go once the last of them is gone. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "netstack/packet_pool.h"
#include "support/packet_builder.h"

namespace maro::netstack {
namespace {

using namespace std::chrono_literals;
using testing::PacketBuilder;
using Bytes = std::vector<std::uint8_t>;

Bytes Datagram(std::uint32_t n) {
  Bytes payload(96);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(n * 7 + i);
  return PacketBuilder::V4("13.0.0.1", "10.1.2.3")
      .Udp(static_cast<std::uint16_t>(1000 + n % 50000), 53)
      .Payload(payload)
      .Build();
}

TEST(PacketPoolConcurrencyTest, HandOverAcrossThreadsKeepsHeldBuffersAndOrder) {
  constexpr std::uint32_t kPackets = 20000;
  constexpr std::size_t kHeld = 16;  // the consumer keeps the last ones a while
  BoundedQueue<std::unique_ptr<OwnedPacket>> queue(100);
  std::uint32_t dropped = 0;

  std::thread producer([&] {
    auto pool = PacketPool::Make(kPacketBufferSize, 64);
    for (std::uint32_t n = 0; n < kPackets; ++n) {
      if (!queue.WaitForRoom(1ms)) {
        ++dropped;
        continue;
      }
      auto slot = pool->Take();
      const Bytes bytes = Datagram(n);
      std::memcpy(slot.bytes().data(), bytes.data(), bytes.size());
      auto parsed = IPPacket::Parse(slot.bytes().first(bytes.size()));
      ASSERT_TRUE(parsed && parsed->HasUdp());
      ASSERT_TRUE(queue.TryPush(pool->Wrap(std::move(slot), *parsed))) << "one producer, room seen";
    }
    // The pool is retired here, with packets still queued and held.
  });

  std::uint32_t received = 0;
  std::uint32_t wrong = 0;
  std::uint32_t reused = 0;
  std::int64_t last = -1;
  std::thread consumer([&] {
    std::deque<std::pair<std::unique_ptr<OwnedPacket>, Bytes>> held;
    std::vector<std::unique_ptr<OwnedPacket>> batch;
    while (queue.PopMany(batch, 64) > 0) {
      for (auto& packet : batch) {
        const auto bytes = packet->packet.Bytes();
        const Bytes got(bytes.begin(), bytes.end());
        const std::uint32_t n = packet->packet.SrcPort() - 1000u;
        if (static_cast<std::int64_t>(n) <= last || got != Datagram(n)) ++wrong;
        last = n;
        ++received;
        for (const auto& [other, _] : held) reused += other->buffer.get() == packet->buffer.get();
        held.emplace_back(std::move(packet), got);
        if (held.size() > kHeld) {
          const auto& [oldest, copy] = held.front();
          const auto now = oldest->packet.Bytes();
          if (Bytes(now.begin(), now.end()) != copy) ++wrong;
          held.pop_front();
        }
      }
      batch.clear();
      if (received % 1000 < 64) std::this_thread::sleep_for(200us);  // a slow relay now and then
    }
  });

  producer.join();
  queue.Close();
  consumer.join();
  EXPECT_EQ(received + dropped, kPackets);
  EXPECT_GT(received, kPackets / 2);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(reused, 0u);
}

}  // namespace
}  // namespace maro::netstack
