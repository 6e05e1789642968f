/*
 * Checks the byte layouts the proxy protocol builds and parses against independently worked
 * values. It covers CRC-framed data chunks, the encrypted opening message for the global relay,
 * application session ids, the session-tagged UDP datagram and the gateway's reply to it. Each
 * test builds a message and takes it apart with the lower-level hex, SHA-256 and AES-CBC helpers
 * to check every field. The reply parser gets well-formed replies and one broken input per
 * rejection it makes.
 */
#include "proxy/protocol/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto.h"
#include "common/encoding.h"

namespace maro::proxy::protocol {
namespace {

// For literal test data that is known to parse; neither helper checks for failure.
Bytes Hex(std::string_view text) {
  return HexDecode(text).value();
}

Endpoint Ep(std::string_view ip, std::uint16_t port) {
  return Endpoint{ParseIp(ip).value(), port};
}

// Sixteen bytes, a valid AES key length, unlike the 20-byte token tried further down.
const std::string kToken16 = "0123456789abcdef";
const std::string kSessionHex = "00112233445566778899aabbccddeeff";

TEST(CrcFrame, KnownAnswers) {
  // Framing adds seven bytes, so three bytes of data give a ten-byte frame.
  EXPECT_EQ(HexEncode(*encToTLV({}, AsBytes("abc"))), "000007352441c2616263");
  // The CRC runs over the token first, then the data.
  EXPECT_EQ(HexEncode(*encToTLV(AsBytes("ab"), AsBytes("c"))), "000005352441c263");
  // No data means no frame: an empty result rather than an error, whatever the token.
  EXPECT_TRUE(encToTLV(AsBytes("tok"), {})->empty());

  const Bytes largest(kMaxFrameData, 0x5A);
  const auto frame = encToTLV(AsBytes("tok"), largest);
  ASSERT_TRUE(frame);
  // At the limit, bytes 1 and 2, the 16-bit length field, are both 0xFF, so the field is already
  // full.
  EXPECT_EQ(frame->size(), kMaxFrameData + 7);
  EXPECT_EQ((*frame)[1], 0xFF);
  EXPECT_EQ((*frame)[2], 0xFF);
  // One byte more would wrap the 16-bit length into a frame the gateway misreads.
  const auto tooBig = encToTLV(AsBytes("tok"), Bytes(kMaxFrameData + 1, 0x5A));
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().message().find("exceed 65531"), std::string::npos);
}

// The global relay computes the token's CRC once per flow and sends each frame's header and
// chunk in one gather write: the same bytes as the whole frame.
TEST(CrcFrame, HeaderFromTheTokensCrcMatchesTheWholeFrame) {
  struct Case {
    std::string token;
    std::size_t size;
  };
  // Cases run from an empty token to the 16-byte one, with data from one byte up to the largest
  // frame.
  const Case cases[] = {{"", 1}, {"tok", 3}, {kToken16, 32 * 1024}, {kToken16, kMaxFrameData}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + "/" + std::to_string(c.size));
    Bytes data(c.size);
    // The data counts up by 7 modulo 256, so a chunk joined at the wrong offset would not compare
    // equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // The header needs only the token's CRC and the data. Header plus data must equal the frame
    // built in one call.
    const CrcFrameHeader header = CrcFrameHeaderOf(Crc32(AsBytes(c.token)), data);
    Bytes joined(header.begin(), header.end());
    joined.insert(joined.end(), data.begin(), data.end());
    EXPECT_EQ(joined, *encToTLV(AsBytes(c.token), data));
  }
}

TEST(GlobalOpening, HashLengthAndCipherText) {
  // A TCP/IPv4 header carrying one TLV, which the opening message encrypts.
  const Bytes header = *FormatHeader(kFamilyTCPv4, Ep("192.0.2.20", 40000), Ep("203.0.113.7", 443),
                                     *JoinTLVs(std::vector<TLV>{TextTLV(kTLVAgentId, "dev")}));
  const auto message = GlobalOpeningMessage(AsBytes(kToken16), header);
  ASSERT_TRUE(message) << message.error().message();
  const ByteView view(*message);
  // Layout: the raw 32-byte SHA-256 of the token, a 2-byte big-endian length, then that many bytes
  // of cipher text.
  EXPECT_EQ(HexEncode(view.first(32)), *Sha256Hex(AsBytes(kToken16)));
  const std::size_t length = static_cast<std::size_t>(view[32] << 8 | view[33]);
  ASSERT_EQ(view.size(), 34 + length);
  // Padding always adds 1 to 16 bytes: a 40-byte header encrypts to 48 bytes, a 48-byte header to
  // 64.
  EXPECT_EQ(length, (header.size() / 16 + 1) * 16);
  // The token itself is the AES key, so decrypting with it must give the header back.
  EXPECT_EQ(*AesCBCDecrypt(view.subspan(34), AsBytes(kToken16)), header);

  // A 20-byte token is no AES key size, and the error comes through as the crypto layer words it.
  const auto badKey = GlobalOpeningMessage(AsBytes("twenty-byte-token-xx"), header);
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message(), "crypto/aes: invalid key size 20");
}

TEST(AppSessionId, DecodesExactly32HexDigits) {
  // Upper-case digits are accepted; HexEncode gives lower case back, hence the match with
  // kSessionHex.
  EXPECT_EQ(HexEncode(*DecodeAppSessionId("00112233445566778899AABBCCDDEEFF")), kSessionHex);
  for (const char* bad :
       {"", "0011", "00112233445566778899aabbccddeeff00", "00112233445566778899aabbccddeegg"}) {
    SCOPED_TRACE(bad);
    const auto id = DecodeAppSessionId(bad);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message().rfind("invalid app session id", 0), 0u);
  }
}

// A gateway's data reply: the same layout as the engine's datagram, with the endpoints swapped.
Bytes DataReply(std::uint8_t family, const Endpoint& remote, const Endpoint& local,
                std::string_view payload, std::string_view token = kToken16) {
  // No TLVs here. The default token matches the one the tests parse with, so the digest checks
  // out.
  const Bytes header = *FormatHeader(family, remote, local);
  return *AppUDPDatagram(*DecodeAppSessionId(kSessionHex), AsBytes(token), header,
                         AsBytes(payload));
}

TEST(AppDatagram, LayoutAndDigest) {
  const Bytes header =
      *FormatHeader(kFamilyUDPv4, Ep("198.51.100.3", 5353), Ep("203.0.113.53", 53),
                    *JoinTLVs(std::vector<TLV>{FixedTLV(kTLVMarker01, kMarker01Value)}));
  const auto datagram =
      AppUDPDatagram(*DecodeAppSessionId(kSessionHex), AsBytes(kToken16), header, AsBytes("query"));
  ASSERT_TRUE(datagram);
  const ByteView view(*datagram);
  // The 16-byte session id leads in the clear and the 32-byte digest ends the datagram, so the
  // cipher text is everything between: size minus 48.
  EXPECT_EQ(HexEncode(view.first(16)), kSessionHex);
  const ByteView cipher = view.subspan(16, view.size() - 48);
  Bytes plain = header;
  plain.insert(plain.end(), {'q', 'u', 'e', 'r', 'y'});
  // What is encrypted is the header followed directly by the payload.
  EXPECT_EQ(*AesCBCDecrypt(cipher, AsBytes(kToken16)), plain);
  // The digest is SHA-256 over everything before it, session id and cipher text, with the token
  // appended.
  Bytes signedPart(view.begin(), view.end() - 32);
  signedPart.insert(signedPart.end(), kToken16.begin(), kToken16.end());
  EXPECT_EQ(HexEncode(view.last(32)), *Sha256Hex(signedPart));
}

TEST(GatewayReplyParse, StatusAndData) {
  // A status reply is only the session id and two big-endian bytes, 18 in all; 0x01f7 reads as
  // 503.
  Bytes status = Hex(kSessionHex + "01f7");
  const auto parsedStatus = ParseGatewayReply(status, AsBytes(kToken16));
  ASSERT_TRUE(parsedStatus);
  EXPECT_EQ(parsedStatus->status, 503);
  EXPECT_EQ(HexEncode(parsedStatus->session), kSessionHex);

  struct Case {
    std::uint8_t family;
    Endpoint remote;
    Endpoint local;
    std::string payload;
  };
  // An IPv4 answer, an IPv6 reply with no payload, and sixteen 0x10 bytes. The last looks like a
  // whole block of padding and still must come back unchanged.
  const Case cases[] = {
      {kFamilyUDPv4, Ep("203.0.113.53", 53), Ep("192.0.2.20", 40000), "answer"},
      {kFamilyUDPv6, Ep("2001:db8::53", 53), Ep("2001:db8::3", 5353), ""},
      {kFamilyUDPv4, Ep("203.0.113.53", 53), Ep("192.0.2.20", 40000), std::string(16, '\x10')},
  };
  for (const Case& c : cases) {
    const auto reply =
        ParseGatewayReply(DataReply(c.family, c.remote, c.local, c.payload), AsBytes(kToken16));
    ASSERT_TRUE(reply) << reply.error().message();
    // A data reply carries no status. Its source is the remote endpoint, because DataReply swapped
    // the endpoints.
    EXPECT_FALSE(reply->status);
    EXPECT_EQ(reply->family, c.family);
    EXPECT_EQ(reply->source, c.remote);
    EXPECT_EQ(reply->destination, c.local);
    EXPECT_EQ(AsText(reply->Payload()), c.payload);
  }
}

// The faults come in the order the checks run, each with the cause the UDP relay's listener logs.
TEST(GatewayReplyParse, Rejections) {
  const Bytes good = DataReply(kFamilyUDPv4, Ep("203.0.113.53", 53), Ep("192.0.2.20", 1), "x");
  Bytes tamperedCipher = good;
  // Byte 20 lies past the 16-byte session id, inside the cipher text.
  tamperedCipher[20] ^= 0x01;
  Bytes tamperedDigest = good;
  // Flips the top bit of the digest's last byte.
  tamperedDigest.back() ^= 0x80;
  const Bytes tcpFamily = DataReply(kFamilyTCPv4, Ep("203.0.113.53", 53), Ep("192.0.2.20", 1), "x");
  // Valid digest over cipher text that isn't a whole number of blocks.
  Bytes oddCipher = Hex(kSessionHex + "0102030405");
  {
    // Signed like a real datagram, so only decryption can fail: 16 + 5 + 32 = 53 bytes pass the
    // length check and the digest.
    Bytes signedPart = oddCipher;
    signedPart.insert(signedPart.end(), kToken16.begin(), kToken16.end());
    const auto digest = *Sha256(signedPart);
    oddCipher.insert(oddCipher.end(), digest.begin(), digest.end());
  }
  const auto session = *DecodeAppSessionId(kSessionHex);
  // Valid digest and cipher text whose plaintext is no header at all.
  const Bytes noHeader = *AppUDPDatagram(session, AsBytes(kToken16), AsBytes("not a header"), {});
  // A header with the LOCAL command: no endpoints.
  const Bytes localCommand = *AppUDPDatagram(session, AsBytes(kToken16),
                                             Hex("0d0a0d0a000d0a515549540a"
                                                 "20000000"),
                                             {});
  struct Case {
    const char* name;
    Bytes data;
    std::string token;
    ReplyFault fault;
    const char* cause;
  };
  // Lengths 17 and 19 sit either side of the 18-byte status reply, and 47 is one short of the 48
  // (session id plus digest) a data reply needs. Forty-eight zero bytes pass the length check and
  // reach the digest.
  const Case cases[] = {
      {"empty", {}, kToken16, ReplyFault::kLength, "invalid length 0"},
      {"17 bytes", Bytes(17, 0), kToken16, ReplyFault::kLength, "invalid length 17"},
      {"19 bytes", Bytes(19, 0), kToken16, ReplyFault::kLength, "invalid length 19"},
      {"47 bytes", Bytes(47, 0), kToken16, ReplyFault::kLength, "invalid length 47"},
      {"48 bytes, digest wrong", Bytes(48, 0), kToken16, ReplyFault::kDigest, "digest mismatch"},
      {"cipher text altered", tamperedCipher, kToken16, ReplyFault::kDigest, "digest mismatch"},
      {"digest altered", tamperedDigest, kToken16, ReplyFault::kDigest, "digest mismatch"},
      {"other session's token", good, "fedcba9876543210", ReplyFault::kDigest, "digest mismatch"},
      {"not whole blocks", oddCipher, kToken16, ReplyFault::kDecrypt, "decrypt fail"},
      {"no header inside", noHeader, kToken16, ReplyFault::kHeader, "proxy header"},
      {"LOCAL command", localCommand, kToken16, ReplyFault::kNoAddresses, "no addresses"},
      {"TCP family", tcpFamily, kToken16, ReplyFault::kNotUdp, "not of a UDP family"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = ParseGatewayReply(c.data, AsBytes(c.token));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().fault, c.fault);
    EXPECT_NE(reply.error().cause.message().find(c.cause), std::string::npos)
        << reply.error().cause.message();
    // Every fault's message is its cause under the same prefix.
    EXPECT_EQ(reply.error().message(), "gateway reply: " + reply.error().cause.message());
  }

  // A mismatch carries both digests, for the log line that shows them.
  const auto mismatch = ParseGatewayReply(tamperedDigest, AsBytes(kToken16));
  ASSERT_FALSE(mismatch);
  // Only digest bytes were changed, so the computed digest is the one the untampered datagram
  // carries.
  EXPECT_EQ(HexEncode(mismatch.error().received), HexEncode(ByteView(tamperedDigest).last(32)));
  EXPECT_EQ(HexEncode(mismatch.error().computed), HexEncode(ByteView(good).last(32)));
}

}  // namespace
}  // namespace maro::proxy::protocol
