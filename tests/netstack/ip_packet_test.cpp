/*
 * Checks IPPacket, which decodes an IPv4 or IPv6 packet in a buffer the caller owns and then
 * reads, rewrites and rebuilds it in that same buffer. Reference packets come from PacketBuilder,
 * and many cases overwrite single header bytes or shorten the vector to make one layer malformed.
 * Parse returns an error for an unknown IP version. A layer that cannot be decoded is instead
 * reported as absent. Build writes the checksums into the buffer and fails when a length field
 * claims more bytes than the buffer holds.
 */
#include "netstack/ip_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/address.h"
#include "support/packet_builder.h"

namespace maro::netstack {
namespace {

using testing::PacketBuilder;
using Bytes = std::vector<std::uint8_t>;

std::string Ip(std::span<const std::uint8_t> address) {
  return FormatIp(address);
}

// Byte i holds 0xA0 + i cut to eight bits, so each position is told apart; from i = 96 on the
// value wraps, e.g. byte 96 is 0x00 and byte 99 is 0x03.
Bytes Payload(std::size_t n) {
  Bytes payload(n);
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
  return payload;
}

TEST(IPPacketTest, DecodesIpv4TcpAndIgnoresTheBufferBeyondTheTotalLength) {
  const Bytes packet =
      PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Payload(5)).Build();
  // The adapter's buffer is larger than the packet and holds leftovers behind it.
  Bytes buffer(kPacketBufferSize, 0xEE);
  // Only the packet's own length is copied, so every byte behind it keeps 0xEE for the check after
  // Build.
  std::copy(packet.begin(), packet.end(), buffer.begin());

  auto parsed = IPPacket::Parse(buffer);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->IPVersion(), 4);
  EXPECT_TRUE(parsed->HasIpv4());
  EXPECT_FALSE(parsed->HasIpv6());
  EXPECT_TRUE(parsed->HasTcp());
  EXPECT_FALSE(parsed->HasUdp());
  EXPECT_FALSE(parsed->IsFragment());
  EXPECT_EQ(Ip(parsed->SrcIp()), "12.0.0.1");
  EXPECT_EQ(Ip(parsed->DstIp()), "10.1.2.3");
  EXPECT_EQ(parsed->SrcPort(), 51000);
  EXPECT_EQ(parsed->DstPort(), 443);
  EXPECT_EQ(Bytes(parsed->Payload().begin(), parsed->Payload().end()), Payload(5));
  // Bytes() stops at the IPv4 total length, while data() still spans the whole buffer handed to
  // Parse.
  EXPECT_EQ(parsed->Bytes().size(), packet.size());
  EXPECT_EQ(parsed->data().size(), kPacketBufferSize);

  const auto built = parsed->Build();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(built->size(), packet.size());
  // Build returns a view of the caller's buffer rather than a new vector, so its data pointer
  // equals the buffer's.
  EXPECT_EQ(built->data(), buffer.data());  // in place, no copy
  EXPECT_EQ(buffer[packet.size()], 0xEE);   // nothing behind the packet was touched
}

TEST(IPPacketTest, Ipv4OptionsMoveTheTransportHeaderAndAreKept) {
  const Bytes options = {0x94, 0x04, 0x00, 0x00, 0x07, 0x07, 0x04, 0xC0, 0x00, 0x02, 0x01};
  Bytes packet = PacketBuilder::V4("192.0.2.1", "198.51.100.7")
                     .Ipv4Options(options)
                     .Tcp(40000, 8443)
                     .TcpOptions({0x02, 0x04, 0x05, 0xb4, 0x01, 0x03, 0x03, 0x07})
                     .Payload(Payload(3))
                     .Build();
  // The copy taken before Parse is the reference for the byte-by-byte comparison after Build.
  const Bytes original = packet;
  auto parsed = IPPacket::Parse(packet);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->HasTcp());
  EXPECT_EQ(parsed->SrcPort(), 40000);
  EXPECT_EQ(parsed->DstPort(), 8443);
  EXPECT_EQ(Bytes(parsed->Payload().begin(), parsed->Payload().end()), Payload(3));
  ASSERT_TRUE(parsed->Build().has_value());
  // Only the two checksum fields may differ: IPv4 header (10-11), TCP (header 32 + 16).
  for (std::size_t i = 0; i < packet.size(); ++i) {
    if (i == 10 || i == 11 || i == 48 || i == 49) continue;
    EXPECT_EQ(packet[i], original[i]) << "byte " << i;
  }
}

TEST(IPPacketTest, Ipv6ExtensionHeadersAreWalkedToTheTransport) {
  struct Case {
    const char* name;
    // Each pair gives an extension header's next-header type and its length in bytes, and the
    // builder chains them in order ahead of the transport header.
    std::vector<std::pair<std::uint8_t, std::size_t>> chain;
    bool udp;
  };
  // Types 0, 43, 60 and 51 are the IPv6 hop-by-hop, routing, destination options and
  // authentication headers; the authentication header counts its length in 4-byte units, so 12
  // suits it while the others use multiples of eight.
  const Case cases[] = {
      {"none", {}, false},
      {"hop-by-hop", {{0, 8}}, false},
      {"hop-by-hop, routing, destination options", {{0, 16}, {43, 24}, {60, 8}}, true},
      {"authentication header", {{51, 24}}, false},
      {"destination options then authentication", {{60, 8}, {51, 12}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuilder builder = PacketBuilder::V6("::c00:1", "2001:db8::5");
    for (const auto& [type, length] : c.chain) builder.Extension(type, length);
    if (c.udp) {
      builder.Udp(50000, 53);
    } else {
      builder.Tcp(50000, 443);
    }
    Bytes packet = builder.Payload(Payload(4)).Build();
    auto parsed = IPPacket::Parse(packet);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->HasIpv6());
    EXPECT_EQ(parsed->HasTcp(), !c.udp);
    EXPECT_EQ(parsed->HasUdp(), c.udp);
    EXPECT_EQ(parsed->SrcPort(), 50000);
    EXPECT_EQ(parsed->DstPort(), c.udp ? 53 : 443);
    EXPECT_EQ(Bytes(parsed->Payload().begin(), parsed->Payload().end()), Payload(4));
    EXPECT_EQ(Ip(parsed->SrcIp()), "::c00:1");
    EXPECT_EQ(Ip(parsed->DstIp()), "2001:db8::5");
    EXPECT_TRUE(parsed->Build().has_value());
  }
}

// Fragments never get a transport layer, the first fragment included.
TEST(IPPacketTest, FragmentsHaveNoTransportLayer) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  const Case cases[] = {
      {"IPv4 first fragment (more fragments, offset 0)",
       PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Fragment(0, true).Build()},
      {"IPv4 middle fragment",
       PacketBuilder::V4("12.0.0.1", "10.1.2.3").Udp(51000, 53).Fragment(185, true).Build()},
      {"IPv4 last fragment (offset only)",
       PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Fragment(185, false).Build()},
      {"IPv6 first fragment",
       PacketBuilder::V6("::c00:1", "2001:db8::5").Tcp(50000, 443).Fragment(0, true).Build()},
      {"IPv6 atomic fragment (offset 0, no more)",
       PacketBuilder::V6("::c00:1", "2001:db8::5").Udp(50000, 53).Fragment(0, false).Build()},
      {"IPv6 fragment behind hop-by-hop", PacketBuilder::V6("::c00:1", "2001:db8::5")
                                              .Extension(0, 8)
                                              .Udp(50000, 53)
                                              .Fragment(0, true)
                                              .Build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = c.packet;
    auto parsed = IPPacket::Parse(packet);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->HasIpv4() || parsed->HasIpv6());
    EXPECT_TRUE(parsed->IsFragment());
    EXPECT_FALSE(parsed->HasTcp());
    EXPECT_FALSE(parsed->HasUdp());
    // With no transport layer the port getters yield 0.
    EXPECT_EQ(parsed->SrcPort(), 0);
  }

  // Don't-fragment alone is not a fragment.
  Bytes whole = PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Build();
  auto parsed = IPPacket::Parse(whole);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->IsFragment());
  EXPECT_TRUE(parsed->HasTcp());
}

// What cannot be decoded is absent; decoding itself still succeeds.
TEST(IPPacketTest, BrokenLayersAreAbsent) {
  const Bytes tcp4 = PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Build();
  const Bytes udp4 = PacketBuilder::V4("12.0.0.1", "10.1.2.3").Udp(51000, 53).Build();
  const Bytes tcp6 = PacketBuilder::V6("::c00:1", "2001:db8::5").Tcp(50000, 443).Build();
  auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  auto cut = [](Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  // Writes a big-endian IPv4 total length into bytes 2 and 3, so a case can claim fewer bytes than
  // the header needs or, after cut, exactly the bytes kept.
  auto total_length = [](Bytes bytes, std::uint16_t length) {
    bytes[2] = static_cast<std::uint8_t>(length >> 8);
    bytes[3] = static_cast<std::uint8_t>(length & 0xFF);
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes packet;
    // Whether an IP layer is still expected once the broken layer is dropped.
    bool ip;
  };
  // Offsets assume the builders' 20-byte IPv4 header: byte 0 holds version and header length, byte
  // 9 the protocol, byte 32 the TCP data offset and bytes 24-25 the UDP length; in IPv6 byte 6 is
  // the next header.
  const Case cases[] = {
      {"IPv4 shorter than its minimal header", cut(tcp4, 19), false},
      {"IPv4 header length below 5 words", with(tcp4, 0, 0x44), false},
      {"IPv4 header length beyond the bytes read", with(cut(tcp4, 30), 0, 0x4F), false},
      {"IPv4 total length below the header length", total_length(tcp4, 16), false},
      {"IPv6 shorter than its header", cut(tcp6, 39), false},
      {"TCP shorter than its minimal header", total_length(cut(tcp4, 39), 39), true},
      {"TCP data offset below 5 words", with(tcp4, 32, 0x40), true},
      {"TCP data offset beyond the segment", with(tcp4, 32, 0x60), true},
      {"UDP shorter than its header", total_length(cut(udp4, 27), 27), true},
      {"UDP length below its header", with(udp4, 25, 7), true},
      {"IPv4 protocol that is not decoded (GRE)", with(tcp4, 9, 47), true},
      {"IPv6 next header ICMPv6", with(tcp6, 6, 58), true},
      {"IPv6 no next header", with(tcp6, 6, 59), true},
      {"IPv6 extension header running past the packet", with(tcp6, 6, 60), true},
  };
  // For example, 0x44 claims a 4-word, 16-byte header below the 20 minimum; a TCP data offset of
  // 0x60 claims 24 bytes where the segment has just its 20; IPv6 next header 60 reads the TCP
  // header as destination options, whose length byte is the low byte of port 50000, 0x50, claiming
  // (80 + 1) * 8 = 648 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = c.packet;
    auto parsed = IPPacket::Parse(packet);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->HasIpv4() || parsed->HasIpv6(), c.ip);
    EXPECT_FALSE(parsed->HasTcp());
    EXPECT_FALSE(parsed->HasUdp());
    EXPECT_TRUE(parsed->Payload().empty());
    // Without an IP layer the addresses and Bytes() are empty, and Build refuses with a fixed
    // message.
    if (!c.ip) {
      EXPECT_TRUE(parsed->SrcIp().empty());
      EXPECT_TRUE(parsed->Bytes().empty());
      const auto built = parsed->Build();
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().message(), "packet has no IP layer to build");
    }
  }
}

TEST(IPPacketTest, OtherVersionsAreRefusedWithTheirNumber) {
  struct Case {
    Bytes packet;
    const char* message;
  };
  // The version is the high nibble of the first byte: 0x50 gives 5 and 0xF0 gives 15, while an
  // empty buffer reports 0 just as forty zero bytes do.
  const Case cases[] = {
      {{}, "unknown protocol type: 0"},
      {Bytes(40, 0), "unknown protocol type: 0"},
      {{0x50, 0, 0, 0}, "unknown protocol type: 5"},
      {{0xF0}, "unknown protocol type: 15"},
  };
  for (const Case& c : cases) {
    Bytes packet = c.packet;
    const auto parsed = IPPacket::Parse(packet);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// An IP length field that claims more than the buffer holds leaves a truncated layer: it can
// be read and rewritten, but building it must fail instead of reading past the buffer.
TEST(IPPacketTest, LengthBeyondTheBufferTruncatesAndBuildFails) {
  struct Case {
    const char* name;
    Bytes packet;
    std::size_t keep;
    const char* error;
  };
  // IPv4 holds 20 + 20 + 100 = 140 bytes, kept down to 60; IPv6 holds 40 + 20 + 100 = 160, kept
  // down to 70; each message quotes the claimed length and the kept count.
  const Case cases[] = {
      {"IPv4",
       PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Payload(100)).Build(), 60,
       "IP length 140 exceeds the 60 bytes of the packet"},
      {"IPv6",
       PacketBuilder::V6("::c00:1", "2001:db8::5").Tcp(50000, 443).Payload(Payload(100)).Build(),
       70, "IP length 160 exceeds the 70 bytes of the packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the bytes read, so a read past them shows under AddressSanitizer.
    Bytes packet(c.packet.begin(), c.packet.begin() + static_cast<std::ptrdiff_t>(c.keep));
    auto parsed = IPPacket::Parse(packet);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(parsed->HasTcp());
    EXPECT_EQ(parsed->Bytes().size(), c.keep);
    // The payload is what follows the IP and TCP headers, 20 + 20 for IPv4 and 40 + 20 for IPv6,
    // so 60 kept bytes leave 20 and 70 leave 10.
    EXPECT_EQ(parsed->Payload().size(), c.keep - (c.packet[0] >> 4 == 4 ? 40 : 60));
    // The port bytes lie inside the kept part, so rewriting works on the truncated layer; the
    // length claim is checked only when Build runs.
    parsed->SetDstPort(18080);
    EXPECT_EQ(parsed->DstPort(), 18080);
    const auto built = parsed->Build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), c.error);
  }
}

TEST(IPPacketTest, UdpLengthDecidesTheDatagramWithinThePacket) {
  // IP payload of 8 + 10 bytes; the UDP length says 8 + 6: the last four are padding.
  Bytes packet =
      PacketBuilder::V4("12.0.0.1", "10.1.2.3").Udp(5353, 53).Payload(Payload(10)).Build();
  // Byte 25 is the low byte of the UDP length; 14 means 8 header bytes plus 6 payload bytes.
  packet[25] = 14;
  auto parsed = IPPacket::Parse(packet);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->HasUdp());
  EXPECT_EQ(Bytes(parsed->Payload().begin(), parsed->Payload().end()), Bytes(Payload(6)));
  EXPECT_TRUE(parsed->Build().has_value());

  // A UDP length beyond the IP payload: the datagram is cut short and cannot be built.
  packet[25] = 40;
  parsed = IPPacket::Parse(packet);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->HasUdp());
  EXPECT_EQ(parsed->Payload().size(), 10u);
  const auto built = parsed->Build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "UDP length 40 exceeds the 18 bytes of the datagram");
}

TEST(IPPacketTest, Ipv4HeaderChecksumKnownAnswer) {
  // A well-known sample header (total length 115) whose checksum is 0xb861. Its UDP header is
  // all zeros here, so only the IP header checksum is computed.
  Bytes packet = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // Padded to 0x73 = 115 bytes, so the buffer matches the total length in bytes 2 and 3.
  packet.resize(0x73, 0);
  auto parsed = IPPacket::Parse(packet);
  ASSERT_TRUE(parsed.has_value());
  // The all-zero UDP header has length 0, below 8, so no UDP layer is decoded and Build sets only
  // the IP header checksum.
  ASSERT_FALSE(parsed->HasUdp());
  ASSERT_TRUE(parsed->Build().has_value());
  EXPECT_EQ(packet[10], 0xb8);
  EXPECT_EQ(packet[11], 0x61);
}

// A UDP sum of zero is sent as 0xffff, since zero means "no checksum".
TEST(IPPacketTest, UdpChecksumZeroIsSentAsAllOnes) {
  Bytes packet =
      PacketBuilder::V4("12.0.0.1", "10.1.2.3").Udp(5353, 53).Payload(Bytes(6, 0)).Build();
  auto parsed = IPPacket::Parse(packet);
  ASSERT_TRUE(parsed.has_value());
  // This first Build writes the real UDP checksum into bytes 26 and 27, right ahead of the payload
  // at 28.
  ASSERT_TRUE(parsed->Build().has_value());
  // Put the checksum into the payload's first word: the sum then adds up to all ones.
  packet[28] = packet[26];
  packet[29] = packet[27];
  parsed = IPPacket::Parse(packet);
  ASSERT_TRUE(parsed->Build().has_value());
  EXPECT_EQ(packet[26], 0xFF);
  EXPECT_EQ(packet[27], 0xFF);
}

// Besides their own bytes, the port setters update the transport checksum field (an absent UDP
// checksum, zero, stays absent); a swap changes no sum.
TEST(IPPacketTest, AddressesAndPortsChangeOnlyTheirOwnBytesAndTheChecksum) {
  struct Case {
    const char* name;
    Bytes packet;
    std::size_t src;
    std::size_t size;
    std::size_t ports;
    std::size_t checksum;  // 0: stays as it is
  };
  const Case cases[] = {
      {"IPv4", PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Build(), 12, 4, 20, 36},
      {"IPv6", PacketBuilder::V6("::c00:1", "2001:db8::5").Udp(50000, 53).Build(), 8, 16, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = c.packet;
    auto parsed = IPPacket::Parse(packet);
    ASSERT_TRUE(parsed.has_value());
    const std::string src = Ip(parsed->SrcIp());
    const std::string dst = Ip(parsed->DstIp());
    // Exchanging the two addresses leaves every one's-complement sum unchanged, so the IPv4 header
    // checksum at bytes 10 and 11 must stay the same; only the port changes move the TCP sum.
    parsed->SwapAddresses();
    parsed->SetSrcPort(0xAAAA);
    parsed->SetDstPort(0xBBBB);
    EXPECT_EQ(Ip(parsed->SrcIp()), dst);
    EXPECT_EQ(Ip(parsed->DstIp()), src);
    EXPECT_EQ(parsed->SrcPort(), 0xAAAA);
    EXPECT_EQ(parsed->DstPort(), 0xBBBB);
    for (std::size_t i = 0; i < packet.size(); ++i) {
      // Source and destination addresses sit back to back, hence the range of 2 * size bytes.
      const bool address = i >= c.src && i < c.src + 2 * c.size;
      const bool port = i >= c.ports && i < c.ports + 4;
      const bool checksum = c.checksum != 0 && i >= c.checksum && i < c.checksum + 2;
      if (address || port || checksum) continue;
      EXPECT_EQ(packet[i], c.packet[i]) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace maro::netstack
