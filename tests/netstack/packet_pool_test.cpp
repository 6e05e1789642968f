#include "netstack/packet_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "support/packet_builder.h"

namespace maro::netstack {
namespace {

using testing::PacketBuilder;
using Bytes = std::vector<std::uint8_t>;

Bytes Datagram(std::uint16_t n) {
  Bytes payload(64);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(n + i);
  return PacketBuilder::V4("13.0.0.1", "10.1.2.3")
      .Udp(static_cast<std::uint16_t>(40000 + n), 53)
      .Payload(payload)
      .Build();
}

// A datagram made into a pooled packet, as the converter does it: read into the slot, decoded
// there, wrapped.
std::unique_ptr<OwnedPacket> Pooled(PacketPool& pool, std::uint16_t n) {
  auto slot = pool.Take();
  const Bytes bytes = Datagram(n);
  std::memcpy(slot.bytes().data(), bytes.data(), bytes.size());
  auto parsed = IPPacket::Parse(slot.bytes().first(bytes.size()));
  EXPECT_TRUE(parsed && parsed->HasUdp());
  return pool.Wrap(std::move(slot), *parsed);
}

Bytes BytesOf(const OwnedPacket& owned) {
  const auto bytes = owned.packet.Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// A packet's buffer is its slot's, and the slot comes back only when the packet is deleted: while
// one is held, however many others come and go, none of them gets its buffer, and its bytes stay
// as they were.
TEST(PacketPoolTest, AHeldPacketsBufferIsNeverReused) {
  auto pool = PacketPool::Make(kPacketBufferSize, 8);
  auto held = Pooled(*pool, 1);
  ASSERT_EQ(held->packet.Bytes().data(), held->buffer.get());
  ASSERT_EQ(held->buffer.get_deleter().pool, pool.get());
  const std::uint8_t* const held_buffer = held->buffer.get();
  for (std::uint16_t n = 2; n < 200; ++n) {
    auto other = Pooled(*pool, n);
    EXPECT_NE(other->buffer.get(), held_buffer);
    EXPECT_EQ(BytesOf(*other), Datagram(n));
  }
  EXPECT_EQ(BytesOf(*held), Datagram(1));
  EXPECT_EQ(pool->Outstanding(), 1u);
}

// Once warm, the pool hands out the slots that came back; it keeps at most the number it was made
// for, and whatever comes back beyond that goes to the heap. A slot taken and not made into a
// packet comes back when it goes out of scope.
TEST(PacketPoolTest, ReusesWhatCameBackAndKeepsABoundedFreeList) {
  auto pool = PacketPool::Make(kPacketBufferSize, 4);
  std::vector<std::unique_ptr<OwnedPacket>> packets;
  std::set<const std::uint8_t*> buffers;
  for (std::uint16_t n = 0; n < 10; ++n) {
    packets.push_back(Pooled(*pool, n));
    buffers.insert(packets.back()->buffer.get());
  }
  EXPECT_EQ(buffers.size(), 10u);
  EXPECT_EQ(pool->Outstanding(), 10u);
  packets.clear();
  EXPECT_EQ(pool->Outstanding(), 0u);
  EXPECT_EQ(pool->Free(), 4u);

  for (std::uint16_t n = 0; n < 4; ++n) {
    packets.push_back(Pooled(*pool, n));
    EXPECT_EQ(buffers.count(packets.back()->buffer.get()), 1u) << "a slot that came back";
  }
  EXPECT_EQ(pool->Free(), 0u);
  {
    const auto unused = pool->Take();
    EXPECT_EQ(unused.bytes().size(), kPacketBufferSize);
    EXPECT_EQ(pool->Outstanding(), 5u);
  }
  EXPECT_EQ(pool->Outstanding(), 4u);
  EXPECT_EQ(pool->Free(), 1u);
}

// Packets may outlive the converter that made them (they wait in the queue, the relay holds one):
// retiring the pool frees what is free, the packets still out stay whole, and the last of them to
// go frees the pool (the sanitizers would report a use after free or a leak).
TEST(PacketPoolTest, PacketsOutliveTheirRetiredPool) {
  std::vector<std::unique_ptr<OwnedPacket>> packets;
  {
    auto pool = PacketPool::Make(kPacketBufferSize, 4);
    for (std::uint16_t n = 0; n < 6; ++n) packets.push_back(Pooled(*pool, n));
    packets.erase(packets.begin(), packets.begin() + 2);
  }
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(BytesOf(*packets[i]), Datagram(static_cast<std::uint16_t>(i + 2)));
  }
  packets.clear();
}

// A packet made from a buffer of its own (the relays' tests, a datagram too large for a slot) is
// freed as before.
TEST(PacketPoolTest, APacketWithItsOwnBufferIsFreed) {
  const Bytes bytes = Datagram(7);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bytes.size()]);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  auto parsed = IPPacket::Parse(std::span<std::uint8_t>(buffer.get(), bytes.size()));
  ASSERT_TRUE(parsed);
  auto owned = std::make_unique<OwnedPacket>(OwnedPacket{std::move(buffer), *parsed});
  EXPECT_EQ(owned->buffer.get_deleter().pool, nullptr);
  EXPECT_EQ(BytesOf(*owned), bytes);
  owned.reset();
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a slot on the free list is poisoned: whoever still touches a packet's
// bytes after giving the packet back is stopped at once.
TEST(PacketPoolDeathTest, TouchingAPacketAfterItCameBackIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pool = PacketPool::Make(kPacketBufferSize, 4);
  auto packet = Pooled(*pool, 3);
  const volatile std::uint8_t* stale = packet->buffer.get();
  packet.reset();
  EXPECT_DEATH(static_cast<void>(stale[20]), "use-after-poison");
}
#endif

}  // namespace
}  // namespace maro::netstack
