// The converter makes no heap allocation per TCP segment: not for decoding, the port map's key,
// the rewrite, the checksums or the write, on a plain adapter and on one with offloads; nor per
// UDP datagram handed over or dropped. Counted
// by replacing the program's operator new (support/allocation_count.h); only the converting thread
// counts, so the rest of the program is untouched. Sanitizers bring their own allocator, so the
// test runs in plain builds only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "netstack/converter.h"
#include "netstack/offload.h"
#include "support/allocation_count.h"
#include "support/log_capture.h"
#include "support/packet_builder.h"

namespace maro::netstack {
namespace {

using testing::PacketBuilder;
using Bytes = std::vector<std::uint8_t>;

// Serves `count` reads from a fixed list of packets, round and round, then fails as closed.
class RepeatingTun final : public tun::ReadWriterTun {
 public:
  RepeatingTun(std::vector<std::pair<tun::OffloadHeader, Bytes>> packets, bool offloads, int count)
      : packets_(std::move(packets)), offloads_(offloads), left_(count) {}

  Status Close() override { return {}; }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    tun::OffloadHeader ignored;
    return ReadOffload(buffer, ignored);
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return packet.size(); }
  std::size_t MaxPacketSize() const override {
    return offloads_ ? kOffloadPacketSize : kPacketBufferSize;
  }
  Result<std::size_t> ReadOffload(std::span<std::uint8_t> buffer,
                                  tun::OffloadHeader& header) override {
    if (left_-- <= 0) return std::unexpected(ClosedError());
    const auto& [h, p] = packets_[next_++ % packets_.size()];
    header = h;
    std::memcpy(buffer.data(), p.data(), p.size());
    return p.size();
  }
  Result<std::size_t> WriteOffload(const tun::OffloadHeader&,
                                   std::span<const std::uint8_t> packet) override {
    ++written;
    return packet.size();
  }

  int written = 0;

 private:
  std::vector<std::pair<tun::OffloadHeader, Bytes>> packets_;
  bool offloads_;
  int left_;
  std::size_t next_ = 0;
};

// Allocations on this thread during one run of the converter over `count` segments.
std::uint64_t AllocationsFor(const std::vector<std::pair<tun::OffloadHeader, Bytes>>& packets,
                             bool offloads, int count) {
  ConverterShared shared;
  shared.PortMap.Store("10.1.2.3:51000", 443);
  shared.PortMap.Store("[2001:db8::5]:50000", 443);
  RepeatingTun tun(packets, offloads, count);
  const std::uint64_t before = test::AllocationsCounted();
  const auto status = [&] {
    const test::CountingAllocations counting;
    return Convert(nullptr, tun, nullptr, shared);
  }();
  const std::uint64_t allocations = test::AllocationsCounted() - before;
  EXPECT_FALSE(status.has_value());
  EXPECT_EQ(tun.written, count);
  return allocations;
}

// Takes the lines and keeps nothing, so that no log storage grows during a count.
class DiscardingSink final : public logging::Sink {
 public:
  void Write(std::string_view) override {}
};

TEST(ConverterAllocationTest, NoAllocationPerTcpSegment) {
  if (!test::kAllocationsCounted) GTEST_SKIP() << "sanitizer builds count allocations their own way";
  // The engine's level after start-up: the per-packet traces are off.
  testing::LogCapture restores_the_logger;
  logging::Configure("stdout", "", "error", false);
  logging::SetSinkForTesting(std::make_shared<DiscardingSink>());

  auto sealed = [](Bytes p) {
    auto parsed = IPPacket::Parse(p);
    EXPECT_TRUE(parsed && parsed->Build());
    return p;
  };
  const Bytes out4 = sealed(
      PacketBuilder::V4("13.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Bytes(1400, 1)).Build());
  const Bytes back4 = sealed(PacketBuilder::V4("13.0.0.1", "10.1.2.3").Tcp(18080, 51000).Build());
  const Bytes out6 = sealed(
      PacketBuilder::V6("::d00:1", "2001:db8::5").Tcp(50000, 443).Payload(Bytes(3000, 2)).Build());
  const Bytes back6 = sealed(PacketBuilder::V6("::d00:1", "2001:db8::5").Tcp(18080, 50000).Build());
  tun::OffloadHeader tso4;
  tso4.flags = tun::OffloadHeader::kNeedsCsum;
  tso4.gso_type = tun::OffloadHeader::kGsoTcpV4;
  tso4.gso_size = 700;
  tso4.csum_start = 20;
  tso4.csum_offset = 16;
  tun::OffloadHeader tso6 = tso4;
  tso6.gso_type = tun::OffloadHeader::kGsoTcpV6;
  tso6.csum_start = 40;
  tun::OffloadHeader partial6 = tso6;
  partial6.gso_type = tun::OffloadHeader::kGsoNone;
  partial6.gso_size = 0;

  const struct {
    const char* name;
    bool offloads;
    std::vector<std::pair<tun::OffloadHeader, Bytes>> packets;
  } cases[] = {
      {"plain", false, {{{}, out4}, {{}, back4}, {{}, back6}}},
      {"offloads", true, {{tso4, out4}, {{}, back4}, {tso6, out6}, {partial6, back6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What one run costs whatever its length (buffers, the end's log lines) cancels out; the
    // first run also pays for what is made once per thread.
    static_cast<void>(AllocationsFor(c.packets, c.offloads, 1));
    const std::uint64_t few = AllocationsFor(c.packets, c.offloads, 40);
    const std::uint64_t many = AllocationsFor(c.packets, c.offloads, 4040);
    EXPECT_EQ(many, few) << (many - few) << " allocations for 4000 more segments";
    // The counter counts: a run's end allocates (its error and log line).
    EXPECT_GT(few, 0u);
  }
}

// Allocations on this thread while the converter hands `count` datagrams over, one after the
// other, to a consumer that deletes each one as it comes (on this same thread here, so that giving
// a buffer back is counted too), with the room asked for first as the data plane does.
std::uint64_t UdpAllocationsFor(const std::vector<std::pair<tun::OffloadHeader, Bytes>>& packets,
                                bool offloads, int count, int expected) {
  ConverterShared shared;
  RepeatingTun tun(packets, offloads, count);
  int handed = 0;
  bool room = false;
  const std::uint64_t before = test::AllocationsCounted();
  const auto status = [&] {
    const test::CountingAllocations counting;
    return Convert(
        nullptr, tun,
        [&handed](std::unique_ptr<OwnedPacket> packet) {
          handed += packet && packet->packet.HasUdp();
        },
        shared, [&room](std::uint64_t) { return room = !room; });  // every other one finds the queue full
  }();
  const std::uint64_t allocations = test::AllocationsCounted() - before;
  EXPECT_FALSE(status.has_value());
  EXPECT_EQ(tun.written, 0);
  EXPECT_EQ(handed, expected);
  return allocations;
}

// Neither handing a datagram over (its buffer leaves with it and the next read takes a recycled
// one; with offloads it is copied into a recycled one, and a large one is cut into them) nor
// dropping one for a full queue allocates, once the pool is warm.
TEST(ConverterAllocationTest, NoAllocationPerUdpDatagram) {
  if (!test::kAllocationsCounted) GTEST_SKIP() << "sanitizer builds count allocations their own way";
  testing::LogCapture restores_the_logger;
  logging::Configure("stdout", "", "error", false);
  logging::SetSinkForTesting(std::make_shared<DiscardingSink>());

  const Bytes udp4 =
      PacketBuilder::V4("13.0.0.1", "10.1.2.3").Udp(40000, 53).Payload(Bytes(512, 3)).Build();
  const Bytes udp6 =
      PacketBuilder::V6("::d00:1", "2001:db8::5").Udp(40000, 443).Payload(Bytes(900, 4)).Build();
  // As the kernel hands them over with checksum offload: the UDP checksum field holds the
  // pseudo-header's sum only.
  const auto partial = [](Bytes p, std::size_t transport) {
    auto parsed = IPPacket::Parse(p);
    EXPECT_TRUE(parsed && parsed->Build());
    const std::size_t length = p.size() - transport;
    std::uint32_t sum = 17 + static_cast<std::uint32_t>(length);
    const std::size_t from = transport == 20 ? 12 : 8;
    for (std::size_t i = from; i < transport; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    p[transport + 6] = static_cast<std::uint8_t>(sum >> 8);
    p[transport + 7] = static_cast<std::uint8_t>(sum);
    return p;
  };
  tun::OffloadHeader csum4;
  csum4.flags = tun::OffloadHeader::kNeedsCsum;
  csum4.csum_start = 20;
  csum4.csum_offset = 6;
  tun::OffloadHeader uso4 = csum4;
  uso4.gso_type = tun::OffloadHeader::kGsoUdpL4;
  uso4.gso_size = 128;  // the 512-byte datagram arrives as four of 128
  const struct {
    const char* name;
    bool offloads;
    std::vector<std::pair<tun::OffloadHeader, Bytes>> packets;
    int datagrams_per_read;
  } cases[] = {
      {"plain", false, {{{}, udp4}, {{}, udp6}}, 1},
      {"offloads", true, {{csum4, partial(udp4, 20)}, {{}, udp6}}, 1},
      {"offloads, large datagram", true, {{uso4, partial(udp4, 20)}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&c](int reads) {
      return UdpAllocationsFor(c.packets, c.offloads, reads, reads * c.datagrams_per_read / 2);
    };
    static_cast<void>(run(2));
    const std::uint64_t few = run(40);
    const std::uint64_t many = run(4040);
    EXPECT_EQ(many, few) << (many - few) << " allocations for 4000 more reads";
    EXPECT_GT(few, 0u);
  }
}

}  // namespace
}  // namespace maro::netstack
