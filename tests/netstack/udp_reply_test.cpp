// Reply packets: built into a caller's buffer byte for byte as the allocating form builds them,
// and written by UdpReplyWriter one by one on a plain adapter, or joined into UDP super-datagrams
// on an adapter that cuts them (USO), which must come apart into exactly the packets that would
// have been written one by one.
#include "netstack/udp_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "netstack/ip_packet.h"
#include "netstack/offload.h"
#include "support/fake_tun.h"

namespace maro::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tun::OffloadHeader;

// Precondition: the text must be a valid address, because the parse result is dereferenced without
// a check.
IpAddress Ip(const std::string& text) {
  return *ParseIp(text);
}

// Each byte is seed + i*7, cut to 8 bits (seed 3 gives 3, 10, 17, …), so replies built with
// different seeds have different payloads and any mix-up or reordering shows in a byte comparison.
Bytes Payload(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// The allocating BuildUdpPacket is the reference. The last case is 65535 - 28 = 65507 bytes of
// payload, which fills an IPv4 packet to 65535 with its 20-byte IP header and 8-byte UDP header.
TEST(UdpReplyPacketTest, BuiltIntoABufferAsTheAllocatingFormBuildsIt) {
  const struct {
    bool ipv6;
    std::string source, destination;
    std::size_t payload;
  } cases[] = {
      {false, "192.0.2.7", "10.1.2.3", 0},
      {false, "192.0.2.7", "10.1.2.3", 513},
      {false, "::ffff:192.0.2.7", "10.1.2.3", 100},  // a mapped address is an IPv4 one
      {true, "2001:db8::7", "2001:db8::1", 1},
      {true, "192.0.2.7", "2001:db8::1", 1400},  // IPv4 in its mapped form
      {false, "192.0.2.7", "10.1.2.3", 65535 - 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + std::to_string(c.payload));
    const UdpEndpoint source{Ip(c.source), 53};
    const UdpEndpoint destination{Ip(c.destination), 40000};
    const Bytes payload = Payload(c.payload, 3);
    const auto expected = BuildUdpPacket(c.ipv6, source, destination, payload);
    ASSERT_TRUE(expected.has_value()) << expected.error().message();
    // Callers size their buffers with UdpPacketSize, so it must agree with what the allocating
    // form builds.
    ASSERT_EQ(expected->size(), UdpPacketSize(c.ipv6, c.payload));
    // Into a longer buffer full of other bytes: only the packet's own bytes are written.
    Bytes buffer(expected->size() + 9, 0xEE);
    // The buffer is 9 bytes longer than the packet and filled with 0xEE, so a write past the
    // packet would show in its last byte.
    const auto built = BuildUdpPacketInto(buffer, c.ipv6, source, destination, payload);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    ASSERT_EQ(*built, expected->size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + *built), *expected);
    EXPECT_EQ(buffer.back(), 0xEE);
  }
}

// The destination is always the IPv4 endpoint. Each case gives the expected size: IPv4 65508 + 28
// = 65536, IPv6 65528 + 8 = 65536, IPv4 100 + 28 = 128 against 127, and IPv6 100 + 48 = 148
// against 147.
TEST(UdpReplyPacketTest, ErrorsOfBothForms) {
  const UdpEndpoint v4{Ip("192.0.2.7"), 53};
  const UdpEndpoint v6{Ip("2001:db8::7"), 53};
  const struct {
    bool ipv6;
    UdpEndpoint source;
    std::size_t payload;
    std::size_t buffer;
    std::string error;
  } cases[] = {
      {false, v6, 10, 100, "udp packet: 2001:db8::7 is not an IPv4 address"},
      {false, v4, 65535 - 27, 70000, "udp packet: payload of 65508 bytes does not fit"},
      {true, v6, 65535 - 7, 70000, "udp packet: payload of 65528 bytes does not fit"},
      {false, v4, 100, 127, "udp packet: 128 bytes do not fit a buffer of 127"},
      {true, v6, 100, 147, "udp packet: 148 bytes do not fit a buffer of 147"},
  };
  for (const auto& c : cases) {
    const Bytes payload(c.payload, 1);
    Bytes buffer(c.buffer);
    const auto built = BuildUdpPacketInto(buffer, c.ipv6, c.source, v4, payload);
    ASSERT_FALSE(built.has_value()) << c.error;
    EXPECT_EQ(built.error().message(), c.error);
    // The allocating form sizes its own buffer, so it is compared only where the caller's buffer
    // is not the cause. In the 127 and 147 cases it would succeed.
    if (c.buffer >= UdpPacketSize(c.ipv6, c.payload)) {
      const auto allocated = BuildUdpPacket(c.ipv6, c.source, v4, payload);
      ASSERT_FALSE(allocated.has_value());
      EXPECT_EQ(allocated.error().message(), c.error);
    }
  }
}

// An adapter that cuts UDP super-datagrams, recording each write with its header; it can be made
// to refuse super-datagrams, as some kernels did.
class SegmentingTun final : public tun::ReadWriterTun {
 public:
  // One recorded write: the offload header it came with and a copy of its bytes.
  struct Written {
    OffloadHeader header;
    Bytes bytes;
  };
  // Only writes are used here: closing succeeds and every read fails.
  Status Close() override { return {}; }
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail("no reads"); }
  // Plain writes go through WriteOffload with a default header, so they are recorded in the same
  // list, in order, with a header that is not GSO.
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    return WriteOffload(OffloadHeader{}, packet);
  }
  Result<std::size_t> WriteOffload(const OffloadHeader& header,
                                   std::span<const std::uint8_t> packet) override {
    // Only super-datagrams are refused, and the error returns before anything is recorded, so
    // writes holds only writes that were taken.
    if (header.IsGso() && refuse) return Fail("write tun0: Invalid argument");
    writes.push_back({header, Bytes(packet.begin(), packet.end())});
    return packet.size();
  }
  // This adapter reports that it takes UDP segments, and with it the writer starts out joining, as
  // ARefusedSuperDatagram… asserts through Joining().
  bool AcceptsUdpSegments() const override { return true; }

  bool refuse = false;
  std::vector<Written> writes;
};

// Reports are sorted by success. A write that took bytes adds its size to sizes and the count it
// took to took, so those two lists line up. A failed write adds only its size to failures.
struct Outcomes final : UdpReplyWriter::Outcomes {
  void Written(const Result<std::size_t>& written, std::size_t size) override {
    (written ? sizes : failures).push_back(size);
    if (written) took.push_back(*written);
  }
  std::vector<std::size_t> sizes;  // of the writes that took bytes
  std::vector<std::size_t> took;
  std::vector<std::size_t> failures;
};

// One reply in a case table. Flows differ only in source port, and the family picks both
// addresses.
struct Reply {
  bool ipv6;
  int flow;  // source port 1000 + flow
  std::size_t payload;
};

// Builds the reply on its own with the allocating form, using the same endpoints as the test
// loops, so it is the packet a one-by-one write of that Add would give.
Bytes Expected(const Reply& r, std::uint8_t seed) {
  const UdpEndpoint source{Ip(r.ipv6 ? "2001:db8::7" : "192.0.2.7"),
                           static_cast<std::uint16_t>(1000 + r.flow)};
  const UdpEndpoint destination{Ip(r.ipv6 ? "2001:db8::1" : "10.1.2.3"), 40000};
  return *BuildUdpPacket(r.ipv6, source, destination, Payload(r.payload, seed));
}

// The packets a write stands for: itself, or the datagrams the kernel cuts a super-datagram
// into, each with its checksum finished as the kernel finishes it.
std::vector<Bytes> Packets(const SegmentingTun::Written& write) {
  // A plain write stands for one datagram and must carry no offload flags.
  if (!write.header.IsGso()) {
    EXPECT_EQ(write.header.flags, 0);
    return {write.bytes};
  }
  // A super-datagram must be UDP L4 GSO with a checksum still to finish. The checksum sits 6 bytes
  // into the UDP header, and hdr_len = csum_start + 8 means the headers end right after the 8-byte
  // UDP header that starts at csum_start.
  EXPECT_EQ(write.header.gso_type, OffloadHeader::kGsoUdpL4);
  EXPECT_EQ(write.header.flags, OffloadHeader::kNeedsCsum);
  EXPECT_EQ(write.header.csum_offset, 6);
  EXPECT_EQ(write.header.hdr_len, write.header.csum_start + 8);
  Bytes copy = write.bytes;
  auto packet = IPPacket::Parse(copy);
  EXPECT_TRUE(packet.has_value());
  std::vector<Bytes> cut;
  // If parsing fails, no packets are returned, and the caller's per-write count assertion reports
  // the mismatch.
  if (!packet) return cut;
  // Marks the packet as carrying only a partial checksum, as the kNeedsCsum flag checked above
  // declares, so each segment's checksum is finished below.
  packet->SetPartialChecksum(true);
  // 70000 bytes is more than any IP packet can hold, so a segment always fits the scratch buffer.
  Bytes scratch(70000);
  // Each segment is cut at gso_size bytes of payload. The callback copies it, finishes its
  // checksum from its own header's start and offset, and returns true for each segment.
  const auto status = CutSegments(*packet, write.header.gso_size, scratch,
                                  [&](const OffloadHeader& header, std::span<std::uint8_t> bytes) {
                                    Bytes segment(bytes.begin(), bytes.end());
                                    EXPECT_TRUE(FinishChecksum(segment, header.csum_start,
                                                               header.csum_offset, true));
                                    cut.push_back(std::move(segment));
                                    return true;
                                  });
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return cut;
}

// The kernel numbers the IPv4 identifications of the datagrams it cuts; the rest is compared.
void ExpectSamePacket(Bytes got, Bytes expected) {
  // Only for IPv4 (version nibble 4) of at least 20 bytes: bytes 4–5 hold the identification and
  // 10–11 the header checksum, which changes with it, so both are zeroed. The parameters are
  // copies, so the caller's bytes are untouched.
  if (!expected.empty() && (expected[0] >> 4) == 4 && got.size() >= 20) {
    for (const std::size_t at : {4u, 5u, 10u, 11u}) got[at] = expected[at] = 0;
  }
  EXPECT_EQ(got, expected);
}

// datagramsPerWrite gives how many datagrams each adapter write must come apart into. A run joins
// replies of one flow and family with equal payloads. A shorter reply joins as the last one and
// ends the run, while a longer one starts a new write. At most 64 are joined, and a run is kept to
// one IP packet: 20 + 8 + 46 × 1400 = 64428 fits, but a 47th would give 65828. Empty payloads go
// alone.
TEST(UdpReplyWriterTest, RepliesOfAFlowAreJoinedAndComeApartIntoThePacketsOfEachReply) {
  const auto same = [](int count, Reply r) { return std::vector<Reply>(count, r); };
  const auto join = [](std::vector<std::vector<Reply>> parts) {
    std::vector<Reply> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const struct {
    std::string name;
    std::vector<Reply> replies;
    std::vector<std::size_t> datagramsPerWrite;
  } cases[] = {
      {"one flow, shorter last", join({same(4, {false, 1, 100}), same(1, {false, 1, 40})}), {5}},
      {"two flows", join({same(3, {false, 1, 100}), same(2, {false, 2, 100})}), {3, 2}},
      {"a short one ends the run",
       {{false, 1, 100}, {false, 1, 40}, {false, 1, 100}},
       {2, 1}},
      {"a longer one starts anew", {{false, 1, 100}, {false, 1, 200}}, {1, 1}},
      {"families apart", join({same(3, {true, 1, 700}), same(2, {false, 1, 700})}), {3, 2}},
      {"IPv6 with a shorter last", join({same(3, {true, 1, 700}), same(1, {true, 1, 1})}), {4}},
      {"at most 64 joined", same(70, {false, 1, 10}), {64, 6}},
      {"one IP packet at most", same(50, {false, 1, 1400}), {46, 4}},
      {"empty ones alone", same(3, {false, 1, 0}), {1, 1, 1}},
      {"interleaved flows", {{false, 1, 10}, {false, 2, 10}, {false, 1, 10}}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentingTun adapter;
    Outcomes outcomes;
    UdpReplyWriter writer(adapter, outcomes);
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      const Reply& r = c.replies[i];
      // The reply's index is its seed, so every reply has its own payload.
      const auto seed = static_cast<std::uint8_t>(i);
      const UdpEndpoint source{Ip(r.ipv6 ? "2001:db8::7" : "192.0.2.7"),
                               static_cast<std::uint16_t>(1000 + r.flow)};
      const UdpEndpoint destination{Ip(r.ipv6 ? "2001:db8::1" : "10.1.2.3"), 40000};
      ASSERT_TRUE(writer.Add(r.ipv6, source, destination, Payload(r.payload, seed)).has_value());
      expected.push_back(Expected(r, seed));
    }
    // Flush writes out whatever run is still held. The second call must add no write, which the
    // count assertion below checks.
    writer.Flush();
    writer.Flush();  // nothing held: nothing more
    ASSERT_EQ(adapter.writes.size(), c.datagramsPerWrite.size());
    std::size_t next = 0;
    for (std::size_t w = 0; w < adapter.writes.size(); ++w) {
      const auto packets = Packets(adapter.writes[w]);
      ASSERT_EQ(packets.size(), c.datagramsPerWrite[w]) << "write " << w;
      // A GSO header is used exactly when the write holds more than one datagram, so a run of one
      // goes out as a plain write.
      EXPECT_EQ(adapter.writes[w].header.IsGso(), packets.size() > 1);
      // next walks the expected packets across all writes, so order is checked both within and
      // between writes.
      for (const auto& packet : packets) ExpectSamePacket(packet, expected[next++]);
      // Outcomes are reported once per adapter write, with the whole super-datagram's size, not
      // once per reply.
      EXPECT_EQ(outcomes.sizes[w], adapter.writes[w].bytes.size());
      EXPECT_EQ(outcomes.took[w], adapter.writes[w].bytes.size());
    }
    EXPECT_EQ(next, expected.size());
    EXPECT_TRUE(outcomes.failures.empty());
  }
}

// Six IPv4 replies of one flow: 100, 100, 30 forms a run with a short last, then 100, 100, 100
// forms a second. The first super-datagram is refused, so its three replies go out one by one.
// Joining() then turns false, so the second run is not joined either.
TEST(UdpReplyWriterTest, ARefusedSuperDatagramGoesOutOneByOneAndNoneIsJoinedAfter) {
  SegmentingTun adapter;
  adapter.refuse = true;
  Outcomes outcomes;
  UdpReplyWriter writer(adapter, outcomes);
  ASSERT_TRUE(writer.Joining());
  std::vector<Bytes> expected;
  for (int i = 0; i < 6; ++i) {
    const Reply r{false, 1, i == 2 ? 30u : 100u};  // a run of 3 (short last), then a run of 3
    const UdpEndpoint source{Ip("192.0.2.7"), 1001};
    const UdpEndpoint destination{Ip("10.1.2.3"), 40000};
    ASSERT_TRUE(writer
                    .Add(false, source, destination,
                         Payload(r.payload, static_cast<std::uint8_t>(i)))
                    .has_value());
    expected.push_back(Expected(r, static_cast<std::uint8_t>(i)));
  }
  writer.Flush();
  EXPECT_FALSE(writer.Joining());
  // Six plain records mean the refused super-datagram left no record and every reply went out on
  // its own, in order.
  ASSERT_EQ(adapter.writes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_FALSE(adapter.writes[i].header.IsGso());
    EXPECT_EQ(adapter.writes[i].bytes, expected[i]) << i;
  }
  EXPECT_EQ(outcomes.sizes.size(), expected.size());
}

// The queued results make the first write fail and the second take 3 bytes. Later writes take
// their full size, as took shows. Replies alternate between IPv4 and IPv6.
TEST(UdpReplyWriterTest, APlainAdapterGetsEveryReplyAtOnceAndErrorsAreReported) {
  testing::FakeTun adapter;
  adapter.PushWriteResult(Fail("write tun0: Input/output error"));
  adapter.PushWriteResult(std::size_t{3});
  Outcomes outcomes;
  UdpReplyWriter writer(adapter, outcomes);
  EXPECT_FALSE(writer.Joining());
  std::vector<Bytes> expected;
  for (int i = 0; i < 4; ++i) {
    const Reply r{i % 2 == 1, 1, 100};
    const UdpEndpoint source{Ip(r.ipv6 ? "2001:db8::7" : "192.0.2.7"), 1001};
    const UdpEndpoint destination{Ip(r.ipv6 ? "2001:db8::1" : "10.1.2.3"), 40000};
    ASSERT_TRUE(writer.Add(r.ipv6, source, destination, Payload(100, static_cast<std::uint8_t>(i)))
                    .has_value());
    expected.push_back(Expected(r, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(adapter.Writes().size(), expected.size());  // written before Add returns
  }
  EXPECT_EQ(adapter.Writes(), expected);
  // A failed write is reported with the size of the packet it was given.
  EXPECT_EQ(outcomes.failures, std::vector<std::size_t>{expected[0].size()});
  // The short write is reported with what it took and its size.
  EXPECT_EQ(outcomes.took, (std::vector<std::size_t>{3, expected[2].size(), expected[3].size()}));
  EXPECT_EQ(outcomes.sizes, (std::vector<std::size_t>{expected[1].size(), expected[2].size(),
                                                      expected[3].size()}));
  // A reply that can't be built is refused without a write.
  const auto refused = writer.Add(false, {Ip("2001:db8::7"), 1}, {Ip("10.1.2.3"), 2}, Bytes(3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(adapter.Writes().size(), expected.size());
}

}  // namespace
}  // namespace maro::netstack
