// The converter on an adapter with offloads (virtio-net header): partial checksums keep their
// contract, full checksums and the IPv4 header checksum are updated word by word (a corrupted
// segment stays corrupted), large segments are rewritten whole and cut only when the adapter
// refuses them, and large UDP datagrams leave cut into the datagrams the application sent.
#include "netstack/offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "common/log.h"
#include "netstack/converter.h"
#include "support/fake_tun.h"
#include "support/log_capture.h"
#include "support/packet_builder.h"

namespace maro::netstack {
namespace {

using testing::PacketBuilder;
using tun::OffloadHeader;
using Bytes = std::vector<std::uint8_t>;

// --- A reference checksum, 16 bits at a time, apart from the code under test. ---

std::uint16_t Fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Carries are added back in until the sum fits 16 bits, so 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF;
  // the result is not complemented.
  return static_cast<std::uint16_t>(sum);
}

// Adds big-endian 16-bit words over [from, to). An odd last byte is padded with a zero low byte,
// so {0x12, 0x34, 0x56} sums to 0x1234 + 0x5600 = 0x6834. The 64-bit total leaves folding to the
// caller.
std::uint64_t Sum16(const Bytes& bytes, std::size_t from, std::size_t to) {
  std::uint64_t sum = 0;
  for (std::size_t i = from; i < to; i += 2) {
    sum += static_cast<std::uint64_t>(bytes[i] << 8) | (i + 1 < to ? bytes[i + 1] : 0u);
  }
  return sum;
}

// Reads and writes fields in network byte order, the order every offset in these tests uses.
std::uint16_t Get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void Put16(Bytes& b, std::size_t at, std::uint16_t value) {
  b[at] = static_cast<std::uint8_t>(value >> 8);
  b[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Where LayoutOf finds things, as offsets from the packet's first byte.
struct Layout {
  bool v4 = false;
  std::size_t transport = 0;
  std::uint8_t protocol = 0;
  std::size_t field = 0;      // the transport checksum field
  std::size_t final_dst = 0;  // the pseudo-header's destination
};

// IPv4, or IPv6 with hop-by-hop, routing (type 0) and destination options headers.
Layout LayoutOf(const Bytes& p) {
  Layout l;
  // The version nibble: 4 takes the IPv4 path, and any other value is read as IPv6.
  l.v4 = p[0] >> 4 == 4;
  if (l.v4) {
    // IHL counts 32-bit words, so 0x45 gives 20 and a header with one option word gives 24.
    l.transport = (p[0] & 0x0F) * 4u;
    l.protocol = p[9];
    l.final_dst = 16;
  } else {
    l.final_dst = 24;
    // Extension headers start after the fixed 40-byte header, and byte 6 names the first of them.
    std::uint8_t next = p[6];
    std::size_t at = 40;
    // Only hop-by-hop (0), routing (43) and destination options (60) are walked; any other value
    // is taken as the transport protocol.
    while (next == 0 || next == 43 || next == 60) {
      // The length byte counts 8-byte units beyond the first 8, so a value of 2 gives 24 bytes.
      const std::size_t length = (p[at + 1] + 1u) * 8;
      // With segments left, the pseudo-header uses the last 16 bytes of the routing header: for a
      // 24-byte header at 40 that is 40 + 24 - 16 = 48. The routing type byte is not looked at.
      if (next == 43 && p[at + 3] > 0) l.final_dst = at + length - 16;
      next = p[at];
      at += length;
    }
    l.transport = at;
    l.protocol = next;
  }
  // TCP (6) keeps its checksum 16 bytes into its header; every other protocol is given UDP's
  // offset of 6.
  l.field = l.transport + (l.protocol == 6 ? 16 : 6);
  return l;
}

// The pseudo-header's sum, folded and not complemented: the seed of a partial checksum.
std::uint16_t PseudoSum(const Bytes& p) {
  const Layout l = LayoutOf(p);
  // The source address is at 12 for IPv4 or 8 for IPv6. Protocol and transport length are added as
  // plain numbers, which Fold turns into the same sum as their 16-bit words: a 20-byte TCP header
  // with 100 payload bytes adds 6 + 120.
  const std::size_t size = l.v4 ? 4 : 16;
  const std::size_t src = l.v4 ? 12 : 8;
  return Fold(Sum16(p, src, src + size) + Sum16(p, l.final_dst, l.final_dst + size) + l.protocol +
              (p.size() - l.transport));
}

// The full transport checksum the packet should carry.
std::uint16_t FullChecksum(Bytes p) {
  // Takes the packet by value, so zeroing the checksum field here leaves the caller's bytes alone.
  const Layout l = LayoutOf(p);
  Put16(p, l.field, 0);
  std::uint16_t sum =
      static_cast<std::uint16_t>(~Fold(PseudoSum(p) + Sum16(p, l.transport, p.size())));
  // For UDP a computed 0 is sent as 0xFFFF, since 0 in the field means no checksum.
  if (l.protocol == 17 && sum == 0) sum = 0xFFFF;
  return sum;
}

bool TransportVerifies(const Bytes& p) {
  const Layout l = LayoutOf(p);
  // Summing with the stored checksum in place gives all ones only when that checksum is right.
  return Fold(PseudoSum(p) + Sum16(p, l.transport, p.size())) == 0xFFFF;
}

bool Ipv4HeaderVerifies(const Bytes& p) {
  // IPv6 has no header checksum, so it always passes.
  return p[0] >> 4 != 4 || Fold(Sum16(p, 0, (p[0] & 0x0F) * 4u)) == 0xFFFF;
}

void SealIpv4Header(Bytes& p) {
  if (p[0] >> 4 != 4) return;
  // The field at 10 must be zero before the header is summed.
  Put16(p, 10, 0);
  Put16(p, 10, static_cast<std::uint16_t>(~Fold(Sum16(p, 0, (p[0] & 0x0F) * 4u))));
}

// The packet with valid checksums: full, or the seed of a partial one.
Bytes Sealed(Bytes p, bool partial) {
  // Sealing the IPv4 header changes only bytes 10 and 11, which no transport sum reads, so the two
  // seals can come in either order.
  SealIpv4Header(p);
  const Layout l = LayoutOf(p);
  // A partial checksum stores the folded pseudo-header sum uncomplemented; a full one stores
  // FullChecksum.
  Put16(p, l.field, partial ? PseudoSum(p) : FullChecksum(p));
  return p;
}

Bytes Payload(std::size_t n) {
  Bytes payload(n);
  // A pattern that differs byte to byte (3, 10, 17, ...), so a shifted or misplaced payload byte
  // changes the sums.
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return payload;
}

// An IPv6 packet whose routing header still has a segment to visit: the pseudo-header's
// destination is that segment, 2001:db8::99.
Bytes WithRoutingSegmentLeft(Bytes p) {
  // Offsets within the routing header: 2 is the type, 3 is segments left and 8 is the first
  // address.
  const std::size_t routing = 40;  // Extension(43, 24) comes first
  p[routing + 2] = 0;              // type 0
  p[routing + 3] = 1;              // one segment left
  // This is the address's last byte. The four bytes copied next are its first; the rest stay as
  // the builder wrote them.
  p[routing + 8 + 15] = 0x99;
  const Bytes prefix = {0x20, 0x01, 0x0d, 0xb8};
  std::copy(prefix.begin(), prefix.end(), p.begin() + routing + 8);
  return p;
}

// Runs every mix of packet, change, port and checksum mode: 8 packets × 4 changes × 5 ports × 2
// modes gives 320 cases. Each case is checked against the reference sums above, not against the
// code under test.
TEST(OffloadChecksumTest, IncrementalUpdatesMatchAFullRecompute) {
  enum Change { kSwap, kSrcPort, kDstPort, kSwapAndPorts };
  const struct {
    std::string name;
    Bytes packet;
  } packets[] = {
      {"v4 tcp even",
       PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Payload(100)).Build()},
      {"v4 tcp odd",
       PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Payload(1001)).Build()},
      {"v4 tcp options", PacketBuilder::V4("192.0.2.200", "198.51.100.255")
                             .Ipv4Options({7, 3, 4})
                             .Tcp(65535, 1)
                             .TcpOptions({2, 4, 5, 0xb4})
                             .Payload(Payload(3))
                             .Build()},
      {"v4 udp odd",
       PacketBuilder::V4("13.0.0.1", "203.0.113.9").Udp(40000, 53).Payload(Payload(511)).Build()},
      {"v6 tcp",
       PacketBuilder::V6("::c00:1", "2001:db8::5").Tcp(50000, 443).Payload(Payload(77)).Build()},
      {"v6 tcp empty", PacketBuilder::V6("2001:db8:ffff::1", "2001:db8::5").Tcp(18080, 0).Build()},
      {"v6 udp",
       PacketBuilder::V6("::d00:1", "2001:db8::53").Udp(1, 65535).Payload(Payload(9)).Build()},
      {"v6 tcp routing", WithRoutingSegmentLeft(PacketBuilder::V6("::c00:1", "2001:db8::5")
                                                    .Extension(43, 24)
                                                    .Tcp(50000, 443)
                                                    .Payload(Payload(33))
                                                    .Build())},
  };
  const std::pair<Change, std::string> changes[] = {
      {kSwap, "swap"}, {kSrcPort, "src port"}, {kDstPort, "dst port"}, {kSwapAndPorts, "both"}};
  // Edge ports, also used as their complements for the destination: 0 gives 0xFFFF and 0x8000
  // gives 0x7FFF.
  const std::uint16_t ports[] = {0, 1, 18080, 0x8000, 0xFFFF};
  for (const auto& packet : packets) {
    for (const auto& [change, change_name] : changes) {
      for (const std::uint16_t port : ports) {
        for (const bool partial : {false, true}) {
          SCOPED_TRACE(packet.name + ", " + change_name + " to " + std::to_string(port) +
                       (partial ? ", partial" : ", full"));
          // A fresh sealed copy each time, since the parsed packet rewrites these bytes in place
          // and the checks read them back.
          Bytes bytes = Sealed(packet.packet, partial);
          auto parsed = IPPacket::Parse(bytes);
          ASSERT_TRUE(parsed && (parsed->HasTcp() || parsed->HasUdp()));
          // Tells the parsed packet whether its field holds a seed, so later updates keep it a
          // seed rather than a full checksum.
          parsed->SetPartialChecksum(partial);
          if (change == kSwap || change == kSwapAndPorts) parsed->SwapAddresses();
          if (change == kSrcPort || change == kSwapAndPorts) parsed->SetSrcPort(port);
          if (change == kDstPort || change == kSwapAndPorts)
            parsed->SetDstPort(static_cast<std::uint16_t>(~port));
          // The layout is read after the changes; none of them moves a header.
          const Layout l = LayoutOf(bytes);
          EXPECT_TRUE(Ipv4HeaderVerifies(bytes));
          if (partial) {
            // A seed follows the addresses only, so after a swap or a port change it must still
            // equal the pseudo-header sum.
            EXPECT_EQ(Get16(bytes, l.field), PseudoSum(bytes));
            // Finishing it, as the kernel would, gives the full checksum.
            ASSERT_TRUE(
                FinishChecksum(bytes, l.transport, l.field - l.transport, l.protocol == 17));
          }
          // In both modes the field must now be the full checksum, including UDP's 0xFFFF for a
          // computed zero.
          EXPECT_EQ(Get16(bytes, l.field), FullChecksum(bytes));
          EXPECT_TRUE(TransportVerifies(bytes));
        }
      }
    }
  }
}

// Only the IPv4 header is sealed, so the UDP checksum field keeps what the builder wrote and must
// still read 0 after a port change. Byte 26 is the 20-byte IPv4 header plus UDP's offset of 6.
TEST(OffloadChecksumTest, AnAbsentUdpChecksumStaysAbsent) {
  Bytes bytes =
      PacketBuilder::V4("13.0.0.1", "203.0.113.9").Udp(40000, 53).Payload(Payload(8)).Build();
  SealIpv4Header(bytes);
  auto parsed = IPPacket::Parse(bytes);
  ASSERT_TRUE(parsed);
  parsed->SetSrcPort(1234);
  EXPECT_EQ(Get16(bytes, 26), 0);
}

// --- The converter on an adapter with offloads. ---

// Serves scripted (header, packet) reads, then fails as a closed device; records every write.
class OffloadTun final : public tun::ReadWriterTun {
 public:
  // One scripted read or one recorded write: the offload header together with the packet that
  // follows it.
  struct Written {
    OffloadHeader header;
    Bytes packet;
  };

  void PushRead(OffloadHeader header, Bytes packet) {
    reads_.push_back({header, std::move(packet)});
  }
  // Large segments are refused as some kernels refuse a short last segment.
  bool refuse_gso = false;

  Status Close() override { return {}; }
  // Plain reads fail, so the converter must read through ReadOffload on this device.
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail("plain read"); }
  // Plain writes are recorded with an empty header, the same way as offload writes that use no
  // offloads.
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    return WriteOffload(OffloadHeader{}, packet);
  }
  std::size_t MaxPacketSize() const override { return kOffloadPacketSize; }
  Result<std::size_t> ReadOffload(std::span<std::uint8_t> buffer, OffloadHeader& header) override {
    // Once the script is used up the device reports itself closed, and that is what ends Convert
    // in Run.
    if (reads_.empty()) return std::unexpected(ClosedError());
    Written next = std::move(reads_.front());
    reads_.pop_front();
    header = next.header;
    // Copies the scripted bytes over the start of the converter's buffer and returns their count;
    // header is an out parameter.
    std::copy(next.packet.begin(), next.packet.end(), buffer.begin());
    return next.packet.size();
  }
  Result<std::size_t> WriteOffload(const OffloadHeader& header,
                                   std::span<const std::uint8_t> packet) override {
    // Only writes with GSO are refused, so any segments the converter writes instead are still
    // recorded.
    if (refuse_gso && header.IsGso()) return Fail("write QVTUN: Invalid argument");
    writes.push_back({header, Bytes(packet.begin(), packet.end())});
    return packet.size();
  }

  std::vector<Written> writes;

 private:
  std::deque<Written> reads_;
};

class OffloadConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug level makes the drop messages that LoggedContaining looks for get emitted; the capture
    // is reattached after the logger is configured.
    logging::Configure("stdout", "", "debug", false);
    capture_.Reattach();
  }

  // Runs the converter over everything scripted; it ends when the reads run out.
  void Run() {
    // UDP packets arrive through the callback and collect in udp_, while rewritten TCP shows up in
    // tun_.writes.
    const auto result = Convert(
        nullptr, tun_,
        [this](std::unique_ptr<OwnedPacket> packet) { udp_.push_back(std::move(packet)); },
        shared_);
    // Convert returns only once the reads fail as a closed device, so the result must be an error.
    ASSERT_FALSE(result.has_value());
  }

  // A substring search over every captured line.
  bool LoggedContaining(const std::string& text) const {
    for (const std::string& line : capture_.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::LogCapture capture_;
  OffloadTun tun_;
  // Holds PortMap, which tests fill before calling Run.
  ConverterShared shared_;
  std::vector<std::unique_ptr<OwnedPacket>> udp_;
};

// A TSO header for a packet with a partial TCP checksum: csum_start at the TCP header, offset 16.
OffloadHeader TsoHeader(const Bytes& p, std::uint16_t gso_size) {
  const Layout l = LayoutOf(p);
  OffloadHeader h;
  h.flags = OffloadHeader::kNeedsCsum;
  h.gso_type = l.v4 ? OffloadHeader::kGsoTcpV4 : OffloadHeader::kGsoTcpV6;
  h.gso_size = gso_size;
  h.hdr_len = 1234;  // a hint only, and a wrong one
  h.csum_start = static_cast<std::uint16_t>(l.transport);
  h.csum_offset = 16;
  return h;
}

TEST_F(OffloadConverterTest, LargeSegmentsAreRewrittenWholeWithTheirSeedForTheNewAddresses) {
  // A 32-byte TCP header (12 option bytes) and 4677 payload bytes: three full 1448-byte segments
  // and a short 333-byte one.
  const Bytes out_v4 = Sealed(PacketBuilder::V4("13.0.0.1", "10.1.2.3")
                                  .Tcp(51000, 443)
                                  .TcpOptions({1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2})
                                  .Payload(Payload(3 * 1448 + 333))
                                  .Build(),
                              true);
  // 64800 payload bytes, exactly 45 segments of 1440, in a 64860-byte IPv6 packet.
  const Bytes back_v6 = Sealed(PacketBuilder::V6("::d00:1", "2001:db8::5")
                                   .Tcp(18080, 50000)
                                   .Payload(Payload(45 * 1440))
                                   .Build(),
                               true);
  // Keyed by the IPv6 packet's destination address and port; the second write expects 8443 as its
  // source port.
  shared_.PortMap.Store("[2001:db8::5]:50000", 8443);
  tun_.PushRead(TsoHeader(out_v4, 1448), out_v4);
  tun_.PushRead(TsoHeader(back_v6, 1440), back_v6);
  Run();

  // One write per read, because large segments the adapter accepts are not cut.
  ASSERT_EQ(tun_.writes.size(), 2u);
  const struct {
    const Bytes& in;
    std::uint16_t src_port, dst_port, gso_size;
    std::uint8_t gso_type;
    std::uint16_t headers;
  } want[] = {{out_v4, 51000, 18080, 1448, OffloadHeader::kGsoTcpV4, 20 + 32},
              {back_v6, 8443, 50000, 1440, OffloadHeader::kGsoTcpV6, 40 + 20}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& [header, packet] = tun_.writes[i];
    const Layout l = LayoutOf(packet);
    // The packet is rewritten whole, so its size is unchanged.
    ASSERT_EQ(packet.size(), want[i].in.size());
    EXPECT_EQ(header.flags, OffloadHeader::kNeedsCsum);
    EXPECT_EQ(header.gso_type, want[i].gso_type);
    EXPECT_EQ(header.gso_size, want[i].gso_size);
    EXPECT_EQ(header.hdr_len, want[i].headers);
    EXPECT_EQ(header.csum_start, l.transport);
    EXPECT_EQ(header.csum_offset, 16);
    EXPECT_EQ(Get16(packet, l.transport), want[i].src_port);
    EXPECT_EQ(Get16(packet, l.transport + 2), want[i].dst_port);
    // The swap leaves the seed as it was; the ports don't count in it.
    EXPECT_EQ(Get16(packet, l.field), Get16(want[i].in, l.field));
    EXPECT_EQ(Get16(packet, l.field), PseudoSum(packet));
    EXPECT_TRUE(Ipv4HeaderVerifies(packet));
    Bytes finished = packet;
    ASSERT_TRUE(FinishChecksum(finished, l.transport, 16, false));
    EXPECT_TRUE(TransportVerifies(finished));
    // Past the fixed 20 TCP bytes, which hold the ports and the checksum, options and payload are
    // untouched.
    EXPECT_TRUE(std::equal(packet.begin() + l.transport + 20, packet.end(),
                           want[i].in.begin() + l.transport + 20));
  }
}

TEST_F(OffloadConverterTest, ChecksumStatesOfSmallSegmentsAreKept) {
  // A 40-byte IPv4 TCP packet with no payload, read three ways: with a partial checksum, with its
  // checksum marked valid, and with no offload header at all.
  const Bytes syn = PacketBuilder::V4("13.0.0.1", "10.1.2.3").Tcp(51000, 443).Build();
  OffloadHeader partial;
  partial.flags = OffloadHeader::kNeedsCsum;
  // csum_start 20 and offset 16 put the seed at byte 36.
  partial.csum_start = 20;
  partial.csum_offset = 16;
  OffloadHeader valid;
  valid.flags = OffloadHeader::kDataValid;
  tun_.PushRead(partial, Sealed(syn, true));
  tun_.PushRead(valid, Sealed(syn, false));
  tun_.PushRead(OffloadHeader{}, Sealed(syn, false));
  Run();
  ASSERT_EQ(tun_.writes.size(), 3u);
  EXPECT_EQ(tun_.writes[0].header.flags, OffloadHeader::kNeedsCsum);
  EXPECT_EQ(tun_.writes[0].header.gso_type, OffloadHeader::kGsoNone);
  // The partial one stays partial: it has no GSO, and its field still holds the rewritten packet's
  // pseudo-header seed.
  EXPECT_EQ(Get16(tun_.writes[0].packet, 36), PseudoSum(tun_.writes[0].packet));
  // The data-valid read and the plain read both leave with flags 0 and a checksum that verifies on
  // its own. Byte 22 is the TCP destination port, now 18080.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(tun_.writes[i].header.flags, 0) << i;  // written with full checksums
    EXPECT_TRUE(TransportVerifies(tun_.writes[i].packet)) << i;
    EXPECT_EQ(Get16(tun_.writes[i].packet, 22), 18080) << i;
  }
}

// A segment that arrived corrupted leaves corrupted by exactly as much: mending the damaged byte
// in the output makes it valid again.
TEST_F(OffloadConverterTest, ACorruptedSegmentStaysInvalid) {
  // Each damage flips bit 0x10: at byte 100 in the payload, at byte 8 (the TTL) in the IPv4
  // header, and at byte 24 in the TCP sequence number.
  const Bytes good = Sealed(
      PacketBuilder::V4("13.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Payload(301)).Build(),
      false);
  const struct {
    std::string what;
    std::size_t at;
  } damages[] = {{"payload", 100}, {"IPv4 header", 8}, {"TCP header", 24}};
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    // The fixture lives across the loop, so earlier writes are cleared; each Run uses up its
    // reads.
    tun_.writes.clear();
    Bytes bad = good;
    bad[damage.at] ^= 0x10;
    tun_.PushRead(OffloadHeader{}, bad);
    Run();
    ASSERT_EQ(tun_.writes.size(), 1u);
    Bytes out = tun_.writes[0].packet;
    // At least one of the two checksums must still fail.
    EXPECT_FALSE(TransportVerifies(out) && Ipv4HeaderVerifies(out));
    // Undoing the same bit in the output makes both checksums verify. So the converter adjusted
    // them by its own changes, since a recompute over the damaged bytes would already verify.
    out[damage.at] ^= 0x10;
    EXPECT_TRUE(TransportVerifies(out));
    EXPECT_TRUE(Ipv4HeaderVerifies(out));
  }
}

TEST_F(OffloadConverterTest, ARefusedLargeSegmentIsWrittenInTheSegmentsTheKernelWouldMake) {
  // 3007 bytes at gso_size 1000: the kernel would make three 1000-byte segments and a 7-byte last
  // one.
  Bytes in = PacketBuilder::V4("13.0.0.1", "10.1.2.3")
                 .Tcp(51000, 443)
                 .Payload(Payload(3 * 1000 + 7))
                 .Build();
  in[33] = 0x19;  // ACK|PSH|FIN
  in = Sealed(in, true);
  // The adapter refuses the large write, so the converter must cut the packet itself.
  tun_.refuse_gso = true;
  tun_.PushRead(TsoHeader(in, 1000), in);
  Run();

  // Four segments, each with 40 header bytes.
  ASSERT_EQ(tun_.writes.size(), 4u);
  Bytes payload;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& [header, segment] = tun_.writes[i];
    const bool last = i == 3;
    EXPECT_EQ(header.flags, OffloadHeader::kNeedsCsum);
    EXPECT_EQ(header.gso_type, OffloadHeader::kGsoNone);
    EXPECT_EQ(header.csum_start, 20);
    EXPECT_EQ(header.csum_offset, 16);
    ASSERT_EQ(segment.size(), 40u + (last ? 7 : 1000));
    // Each segment's IPv4 total length is its own size.
    EXPECT_EQ(Get16(segment, 2), segment.size());
    // IP IDs count up from 0x1234, one per segment.
    EXPECT_EQ(Get16(segment, 4), 0x1234 + i);
    // Sequence numbers advance by the payload that came before: 0x01020304, then +1000, +2000 and
    // +3000.
    EXPECT_EQ((static_cast<std::uint32_t>(Get16(segment, 24)) << 16) | Get16(segment, 26),
              0x01020304u + i * 1000);
    // Only the last segment keeps PSH and FIN; the others carry ACK (0x10) alone.
    EXPECT_EQ(segment[33], last ? 0x19 : 0x10);
    EXPECT_EQ(Get16(segment, 22), 18080);
    EXPECT_TRUE(Ipv4HeaderVerifies(segment));
    EXPECT_EQ(Get16(segment, 36), PseudoSum(segment));
    Bytes finished = segment;
    ASSERT_TRUE(FinishChecksum(finished, 20, 16, false));
    EXPECT_TRUE(TransportVerifies(finished));
    payload.insert(payload.end(), segment.begin() + 40, segment.end());
  }
  // The four payloads joined give back the original 3007 bytes.
  EXPECT_EQ(payload, Bytes(in.begin() + 40, in.end()));
}

TEST_F(OffloadConverterTest, UdpLeavesAsTheDatagramsTheApplicationSentWithFullChecksums) {
  // 2405 bytes at gso_size 1200 become datagrams of 1200, 1200 and 5 bytes.
  const Bytes large = Sealed(PacketBuilder::V6("::d00:1", "2001:db8::53")
                                 .Udp(40000, 443)
                                 .Payload(Payload(2 * 1200 + 5))
                                 .Build(),
                             true);
  OffloadHeader uso;
  uso.flags = OffloadHeader::kNeedsCsum;
  uso.gso_type = OffloadHeader::kGsoUdpL4;
  uso.gso_size = 1200;
  uso.csum_start = 40;
  // UDP's checksum is 6 bytes into its header, which starts at 40 in this IPv6 packet.
  uso.csum_offset = 6;
  const Bytes single = Sealed(
      PacketBuilder::V4("13.0.0.1", "10.1.2.3").Udp(40001, 53).Payload(Payload(512)).Build(), true);
  OffloadHeader partial = uso;
  partial.gso_type = OffloadHeader::kGsoNone;
  partial.gso_size = 0;
  // The single IPv4 datagram has its UDP header at 20.
  partial.csum_start = 20;
  tun_.PushRead(uso, large);
  tun_.PushRead(partial, single);
  Run();

  // In this test UDP never reaches the adapter; all of it goes to the callback.
  EXPECT_TRUE(tun_.writes.empty());
  ASSERT_EQ(udp_.size(), 4u);
  const std::size_t payloads[] = {1200, 1200, 5, 512};
  Bytes joined;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto bytes = udp_[i]->packet.Bytes();
    const Bytes datagram(bytes.begin(), bytes.end());
    EXPECT_EQ(udp_[i]->packet.Payload().size(), payloads[i]);
    // Each datagram carries a full checksum that verifies on its own; the IPv4 header check passes
    // trivially for the three IPv6 ones.
    EXPECT_TRUE(TransportVerifies(datagram));
    EXPECT_TRUE(Ipv4HeaderVerifies(datagram));
    // 48 is the IPv6 header plus the 8-byte UDP header. Joined, the payloads of the first three
    // datagrams must equal the large one's.
    if (i < 3) joined.insert(joined.end(), datagram.begin() + 48, datagram.end());
  }
  EXPECT_EQ(udp_[3]->packet.SrcPort(), 40001);
  EXPECT_EQ(joined, Bytes(large.begin() + 48, large.end()));
}

TEST_F(OffloadConverterTest, ALargeSegmentWhoseHeaderDoesNotFitIsDroppedAndLogged) {
  // Two large segments the converter cannot handle: one whose csum_start points at the IPv4
  // header, and one with GSO but without the partial-checksum flag.
  const Bytes in = Sealed(
      PacketBuilder::V4("13.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Payload(3000)).Build(),
      true);
  OffloadHeader wrong = TsoHeader(in, 1000);
  // csum_start 0 puts the checksum field at 0 + 16, and the log line reports it that way.
  wrong.csum_start = 0;
  OffloadHeader not_partial = TsoHeader(in, 1000);
  not_partial.flags = 0;
  tun_.PushRead(wrong, in);
  tun_.PushRead(not_partial, in);
  Run();
  // Both segments are dropped, and each gets its own log line.
  EXPECT_TRUE(tun_.writes.empty());
  EXPECT_TRUE(
      LoggedContaining("offload header does not fit the packet (checksum at 0+16); dropped"));
  EXPECT_TRUE(LoggedContaining("large segment without a partial checksum; dropped"));
}

// A plain adapter takes plain packets only.
TEST(OffloadDeviceTest, APlainAdapterRefusesOffloadHeaders) {
  // FakeTun offers the plain buffer size, not kOffloadPacketSize.
  testing::FakeTun plain;
  EXPECT_EQ(plain.MaxPacketSize(), kPacketBufferSize);
  OffloadHeader header;
  header.flags = OffloadHeader::kNeedsCsum;
  const Bytes packet = {0x45};
  // A header that asks for a checksum is refused and nothing is recorded. An empty header is
  // accepted, even for a one-byte packet.
  EXPECT_FALSE(plain.WriteOffload(header, packet).has_value());
  EXPECT_TRUE(plain.Writes().empty());
  EXPECT_TRUE(plain.WriteOffload(OffloadHeader{}, packet).has_value());
  EXPECT_EQ(plain.Writes().size(), 1u);
}

}  // namespace
}  // namespace maro::netstack
