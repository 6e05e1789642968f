/*
 * Tests the proxy header codec. JoinTLVs frames TLVs as type byte, two-byte length and value.
 * FormatHeader writes the binary version 2 header around source and destination endpoints plus
 * such a block. ReadHeader parses binary and text (version 1) headers back into version, family,
 * length, endpoints and TLVs. Expected bytes are written as hex so the layout can be checked field
 * by field: signature, version and command byte, family byte, two-byte length, then addresses,
 * ports and TLVs. Read tests cover each family, every truncated prefix and malformed input.
 */
#include "proxy/protocol/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.h"

namespace maro::proxy::protocol {
namespace {

Bytes Hex(std::string_view text) {
  // Test literals are well formed, so the result is unwrapped directly.
  return HexDecode(text).value();
}

Endpoint Ep(std::string_view ip, std::uint16_t port) {
  return Endpoint{ParseIp(ip).value(), port};
}

// The application relay's TLVs in their order, with distinct texts so a swap shows.
std::vector<TLV> AppTLVs() {
  return {TextTLV(kTLVAppToken, "app-tok"),      TextTLV(kTLVUserToken, "user-tok"),
          FixedTLV(kTLVUdpFrag, udpFrag),        FixedTLV(kTLVVersion, version),
          TextTLV(kTLVUserName, "alice"),        TextTLV(kTLVAgentId, "dev-1"),
          FixedTLV(kTLVMarker01, kMarker01Value)};
}

TEST(ProxyHeaderFormat, ApplicationHeaderForIPv4Destination) {
  const auto tlvs = AppTLVs();
  const auto block = JoinTLVs(tlvs);
  ASSERT_TRUE(block);
  // Each TLV is a type byte, a big-endian two-byte length and the value: "app-tok" is 7 bytes,
  // hence a30007, and the fixed TLVs carry two bytes each.
  const std::string expectedTlvs = "a30007" + HexEncode(AsBytes("app-tok")) + "a40008" +
                                   HexEncode(AsBytes("user-tok")) + "a200020002" + "a100020001" +
                                   "a50005" + HexEncode(AsBytes("alice")) + "a70005" +
                                   HexEncode(AsBytes("dev-1")) + "a600023031";
  EXPECT_EQ(HexEncode(*block), expectedTlvs);

  const auto header =
      FormatHeader(kFamilyTCPv4, Ep("192.0.2.20", 50000), Ep("203.0.113.7", 443), *block);
  ASSERT_TRUE(header) << header.error().message();
  // 12 address bytes for IPv4 (two 4-byte addresses and two 2-byte ports) plus the TLV block; the
  // length field counts only what follows the 16 fixed bytes.
  const std::size_t length = 12 + block->size();
  char lengthHex[5];
  std::snprintf(lengthHex, sizeof lengthHex, "%04zx", length);
  // Order: signature, version and command byte, family byte, length, source address, destination
  // address, source port, destination port, then the TLVs unchanged.
  EXPECT_EQ(HexEncode(*header), std::string("0d0a0d0a000d0a515549540a") + "21" + "11" + lengthHex +
                                    "c0000214" + "cb007107" + "c350" + "01bb" + expectedTlvs);
}

TEST(ProxyHeaderFormat, AddressRulesPerFamily) {
  struct Case {
    const char* name;
    std::uint8_t family;
    const char* src;
    const char* dst;
    const char* expectedAddressBlock;  // nullptr: invalid address
  };
  // The first case shows that an IPv6 family writes an IPv4 source as a mapped address; the
  // second, that an IPv4 family accepts a mapped address and writes its 4 bytes.
  const Case cases[] = {
      {"v6 destination, v4 source written mapped", kFamilyTCPv6, "192.0.2.20", "2001:db8::1",
       "00000000000000000000ffffc0000214"
       "20010db8000000000000000000000001"
       "c3500050"},
      {"v4 family takes mapped addresses as 4 bytes", kFamilyUDPv4, "::ffff:192.0.2.20",
       "203.0.113.7", "c0000214cb007107c3500050"},
      {"v6 udp family", kFamilyUDPv6, "2001:db8::2", "2001:db8::1",
       "20010db8000000000000000000000002"
       "20010db8000000000000000000000001"
       "c3500050"},
      {"v4 destination, v6 source fails", kFamilyTCPv4, "2001:db8::5", "203.0.113.7", nullptr},
      {"v4 family, v6 destination fails", kFamilyUDPv4, "192.0.2.20", "2001:db8::1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = FormatHeader(c.family, Ep(c.src, 50000), Ep(c.dst, 80));
    if (c.expectedAddressBlock == nullptr) {
      ASSERT_FALSE(header);
      EXPECT_NE(header.error().message().find("invalid address"), std::string::npos)
          << header.error().message();
      continue;
    }
    ASSERT_TRUE(header) << header.error().message();
    const std::string hex = HexEncode(*header);
    // Byte 13 is the family byte (12 signature bytes, then version and command), so its hex starts
    // at offset 26.
    EXPECT_EQ(hex.substr(26, 2), HexEncode(std::vector<std::uint8_t>{c.family}));
    // With no TLVs passed, everything from byte 16 on is the address block.
    EXPECT_EQ(hex.substr(32), c.expectedAddressBlock);
    // So the length field equals the address block size: 12 for IPv4, 36 for IPv6.
    EXPECT_EQ(hex.size() / 2 - 16, std::string(c.expectedAddressBlock).size() / 2);
  }
}

TEST(ProxyHeaderFormat, OversizedTLVsAndLengthLimits) {
  // A value over 65,535 bytes can't be framed at all.
  std::vector<TLV> tlvs = {TextTLV(kTLVAppToken, "a"), TLV{kTLVUserToken, Bytes(65536, 'x')}};
  const auto joined = JoinTLVs(tlvs);
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().message().find("cannot join TLVs"), std::string::npos);

  // A value of exactly 65,535 bytes frames, but the header length then overflows 16 bits.
  tlvs[1].value.resize(65535);
  const auto big = JoinTLVs(tlvs);
  ASSERT_TRUE(big);
  // The block is 3+1 plus 3+65535 = 65542 bytes, and 12 + 65542 cannot fit the 16-bit length.
  const auto header = FormatHeader(kFamilyTCPv4, Ep("192.0.2.20", 1), Ep("203.0.113.7", 2), *big);
  ASSERT_FALSE(header);
  EXPECT_NE(header.error().message().find("exceeds 65535"), std::string::npos);

  // The largest header that fits: 12 + 3 + 65520 = 65535.
  const std::vector<TLV> fits = {TLV{kTLVAgentId, Bytes(65520, 'y')}};
  const auto fitHeader =
      FormatHeader(kFamilyTCPv4, Ep("192.0.2.20", 1), Ep("203.0.113.7", 2), *JoinTLVs(fits));
  ASSERT_TRUE(fitHeader);
  // The 16 fixed bytes come before a length field at its maximum.
  EXPECT_EQ(fitHeader->size(), 16u + 65535u);

  // 0x31 is the family byte of the unix-stream read case below; FormatHeader refuses it for IP
  // endpoints.
  EXPECT_FALSE(FormatHeader(0x31, Ep("192.0.2.20", 1), Ep("203.0.113.7", 2)));
}

TEST(ProxyHeaderFormat, EmptyTextStillGivesItsTLV) {
  const std::vector<TLV> tlvs = {TextTLV(kTLVAppToken, ""), TextTLV(kTLVUserName, "u")};
  // A zero-length value still gives its 3-byte TLV head, and an empty list gives an empty block.
  EXPECT_EQ(HexEncode(*JoinTLVs(tlvs)), "a30000a5000175");
  EXPECT_EQ(HexEncode(*JoinTLVs({})), "");
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(ProxyHeaderRead, GoodHeaders) {
  const Bytes tlvBlock = *JoinTLVs(
      std::vector<TLV>{FixedTLV(kTLVMarker01, kMarker01Value), TextTLV(kTLVAppToken, "")});
  const Bytes v4 =
      *FormatHeader(kFamilyUDPv4, Ep("203.0.113.7", 53), Ep("192.0.2.20", 40000), tlvBlock);
  // In an IPv6 family the IPv4 destination is written mapped, so it reads back as
  // ::ffff:192.0.2.20.
  const Bytes v6 = *FormatHeader(kFamilyUDPv6, Ep("2001:db8::1", 443), Ep("192.0.2.20", 1));
  const Bytes tcp = *FormatHeader(kFamilyTCPv4, Ep("192.0.2.20", 50000), Ep("203.0.113.7", 443));

  struct Case {
    const char* name;
    Bytes data;
    int version;
    std::uint8_t family;
    std::size_t length;
    std::optional<Endpoint> src;
    std::optional<Endpoint> dst;
    std::size_t tlvCount;
  };
  const std::string v1tcp4 = "PROXY TCP4 192.0.2.20 203.0.113.7 50000 443\r\n";
  const std::string v1tcp6 = "PROXY TCP6 2001:db8::2 2001:db8::1 65535 0\r\n";
  const std::string v1unknown = "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n";
  // Binary lengths include the 16 fixed bytes: udp6 is 16 + 36 = 52 and tcp4 is 16 + 12 = 28.
  // Command byte 20 (LOCAL) skips its address bytes, the unspecified family gives 16 + 3 = 19 and
  // unix stream 16 + 216 = 232, none with endpoints. Text lengths cover the line up to CR LF, so
  // the trailing "GET" is left out.
  const Case cases[] = {
      {"v2 udp4 with TLVs, payload after", Concat(v4, ToBytes("payload")), 2, kFamilyUDPv4,
       v4.size(), Ep("203.0.113.7", 53), Ep("192.0.2.20", 40000), 2},
      {"v2 udp6, mapped destination", v6, 2, kFamilyUDPv6, 52, Ep("2001:db8::1", 443),
       Ep("::ffff:192.0.2.20", 1), 0},
      {"v2 tcp4", tcp, 2, kFamilyTCPv4, 28, Ep("192.0.2.20", 50000), Ep("203.0.113.7", 443), 0},
      {"v2 LOCAL command",
       Hex("0d0a0d0a000d0a515549540a"
           "20"
           "11"
           "000c"
           "c0000214cb007107c3500050"),
       2, kFamilyTCPv4, 28, std::nullopt, std::nullopt, 0},
      {"v2 unspecified family",
       Hex("0d0a0d0a000d0a515549540a"
           "21"
           "00"
           "0003"
           "010203"),
       2, kFamilyUnspec, 19, std::nullopt, std::nullopt, 0},
      {"v2 unix stream",
       Concat(Hex("0d0a0d0a000d0a515549540a"
                  "21"
                  "31"
                  "00d8"),
              Bytes(216, 0)),
       2, kFamilyUnixStream, 232, std::nullopt, std::nullopt, 0},
      {"v1 TCP4", Concat(ToBytes(v1tcp4), ToBytes("GET")), 1, kFamilyTCPv4, v1tcp4.size(),
       Ep("192.0.2.20", 50000), Ep("203.0.113.7", 443), 0},
      {"v1 TCP6", ToBytes(v1tcp6), 1, kFamilyTCPv6, v1tcp6.size(), Ep("2001:db8::2", 65535),
       Ep("2001:db8::1", 0), 0},
      {"v1 UNKNOWN", ToBytes(v1unknown), 1, kFamilyUnspec, v1unknown.size(), std::nullopt,
       std::nullopt, 0},
      {"v1 UNKNOWN bare", ToBytes("PROXY UNKNOWN\r\n"), 1, kFamilyUnspec, 15, std::nullopt,
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = ReadHeader(c.data);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->version, c.version);
    EXPECT_EQ(header->family, c.family);
    EXPECT_EQ(header->length, c.length);
    EXPECT_EQ(header->source, c.src);
    EXPECT_EQ(header->destination, c.dst);
    EXPECT_EQ(header->tlvs.size(), c.tlvCount);
  }
  // The TLV order in the block is kept on read.
  const auto withTlvs = ReadHeader(v4);
  ASSERT_TRUE(withTlvs);
  EXPECT_EQ(withTlvs->tlvs[0], FixedTLV(kTLVMarker01, kMarker01Value));
  EXPECT_EQ(withTlvs->tlvs[1], TextTLV(kTLVAppToken, ""));
}

TEST(ProxyHeaderRead, EveryTruncationIsAnError) {
  const Bytes tlvBlock = *JoinTLVs(std::vector<TLV>{TextTLV(kTLVAgentId, "dev")});
  const Bytes v2 =
      *FormatHeader(kFamilyUDPv6, Ep("2001:db8::1", 53), Ep("2001:db8::2", 1), tlvBlock);
  const Bytes v1 = ToBytes("PROXY TCP4 192.0.2.20 203.0.113.7 50000 443\r\n");
  for (const Bytes* whole : {&v2, &v1}) {
    // n starts at 0, so empty input is covered too; only the full header parses.
    for (std::size_t n = 0; n < whole->size(); ++n) {
      const Bytes prefix(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(n));
      const auto header = ReadHeader(prefix);
      EXPECT_FALSE(header) << "prefix of " << n << " bytes was accepted";
    }
    EXPECT_TRUE(ReadHeader(*whole));
  }
}

TEST(ProxyHeaderRead, MalformedHeaders) {
  const std::string sig = "0d0a0d0a000d0a515549540a";
  const std::string addr4 = "c0000214cb007107c3500050";
  struct Case {
    const char* name;
    Bytes data;
    const char* error;
  };
  // Length 13 with 12 bytes present is truncated. Family 21 needs 36 address bytes but gets 12.
  // Length 16 leaves 4 TLV bytes whose TLV claims 5 value bytes. Length 14 leaves 2 bytes, less
  // than a 3-byte TLV head. The long text line is 14 + 100 + 2 = 116 bytes.
  const Case cases[] = {
      {"bad signature",
       Hex("0d0a0d0a000d0a515549540b"
           "21"
           "11"
           "000c" +
           addr4),
       "does not begin"},
      {"not a header", ToBytes("GET / HTTP/1.1\r\n"), "does not begin"},
      {"version 1 in binary form",
       Hex(sig +
           "11"
           "11"
           "000c" +
           addr4),
       "unsupported version"},
      {"version 3",
       Hex(sig +
           "31"
           "11"
           "000c" +
           addr4),
       "unsupported version"},
      {"unknown command",
       Hex(sig +
           "22"
           "11"
           "000c" +
           addr4),
       "unknown command"},
      {"unknown family",
       Hex(sig +
           "21"
           "13"
           "000c" +
           addr4),
       "unknown family"},
      {"length beyond data",
       Hex(sig +
           "21"
           "11"
           "000d" +
           addr4),
       "truncated header"},
      {"address block too short",
       Hex(sig +
           "21"
           "21"
           "000c" +
           addr4),
       "too short"},
      {"TLV overruns block",
       Hex(sig +
           "21"
           "11"
           "0010" +
           addr4 +
           "a30005"
           "61"),
       "overruns"},
      {"TLV header cut",
       Hex(sig +
           "21"
           "11"
           "000e" +
           addr4 + "a300"),
       "truncated TLV"},
      {"v1 too long", ToBytes("PROXY UNKNOWN " + std::string(100, 'x') + "\r\n"), "too long"},
      {"v1 bad protocol", ToBytes("PROXY UDP4 192.0.2.20 203.0.113.7 1 2\r\n"), "protocol"},
      {"v1 family mismatch", ToBytes("PROXY TCP4 2001:db8::1 203.0.113.7 1 2\r\n"), "address"},
      {"v1 bad port", ToBytes("PROXY TCP4 192.0.2.20 203.0.113.7 65536 2\r\n"), "port"},
      {"v1 leading zero port", ToBytes("PROXY TCP4 192.0.2.20 203.0.113.7 080 2\r\n"), "port"},
      {"v1 missing field", ToBytes("PROXY TCP4 192.0.2.20 203.0.113.7 80\r\n"), "five fields"},
      {"v1 double blank", ToBytes("PROXY TCP4  192.0.2.20 203.0.113.7 1 2\r\n"), "five fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = ReadHeader(c.data);
    ASSERT_FALSE(header);
    EXPECT_NE(header.error().message().find(c.error), std::string::npos)
        << header.error().message();
    // Every error is prefixed with "proxy header: "; rfind from position 0 tests only the prefix.
    EXPECT_EQ(header.error().message().rfind("proxy header: ", 0), 0u);
  }
  // The longest text header allowed (107 bytes with CR LF) is still read.
  const std::string longest = "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n";
  // 14 + 91 + 2 = 107 bytes.
  ASSERT_EQ(longest.size(), kMaxV1HeaderSize);
  EXPECT_TRUE(ReadHeader(ToBytes(longest)));
}

}  // namespace
}  // namespace maro::proxy::protocol
