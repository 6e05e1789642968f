#include "proxy/protocol/messages.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "common/encoding.h"

namespace maro::proxy::protocol {

namespace {

void PutU16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void Append(Bytes& out, ByteView data) {
  out.insert(out.end(), data.begin(), data.end());
}

// SHA-256 over `data` followed by `token`: the datagrams' integrity check.
Result<Sha256Digest> KeyedDigest(ByteView data, ByteView token) {
  Bytes input(data.begin(), data.end());
  Append(input, token);
  return Sha256(input);
}

Error ReplyError(std::string_view what) {
  return Error("gateway reply: " + std::string(what));
}

}  // namespace

Result<Bytes> encToTLV(ByteView usertoken, ByteView data) {
  const std::size_t n = data.size();
  if (n == 0) return Bytes{};
  if (n > kMaxFrameData) {
    return Fail("encToTLV: " + std::to_string(n) + " bytes of data exceed 65531");
  }
  Bytes frame;
  frame.reserve(n + 7);
  frame.push_back(0x00);
  PutU16(frame, n + 4);
  const std::uint32_t crc = Crc32(data, Crc32(usertoken));
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<std::uint8_t>((crc >> shift) & 0xFF));
  }
  Append(frame, data);
  return frame;
}

Result<Bytes> GlobalOpeningMessage(ByteView userToken, ByteView headerBytes) {
  const auto userTokenHash = Sha256(userToken);
  if (!userTokenHash) return Fail(userTokenHash.error(), "opening message");
  const auto encrytData = AesCBCEncrypt(headerBytes, userToken);
  if (!encrytData) return std::unexpected(encrytData.error());
  if (encrytData->size() > kMaxLength16) {
    return Fail("opening message: cipher text of " + std::to_string(encrytData->size()) +
                " bytes exceeds 65535");
  }
  Bytes message(userTokenHash->begin(), userTokenHash->end());
  PutU16(message, encrytData->size());
  Append(message, *encrytData);
  return message;
}

Result<SessionId> DecodeAppSessionId(std::string_view appSessionId) {
  if (appSessionId.size() != 2 * kSessionIdSize) {
    return Fail("invalid app session id: " + std::to_string(appSessionId.size()) +
                " characters, want 32 hexadecimal digits");
  }
  const auto bytes = HexDecode(appSessionId);
  if (!bytes) return Fail(bytes.error(), "invalid app session id");
  SessionId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

Result<Bytes> AppUDPDatagram(const SessionId& session, ByteView appToken, ByteView headerBytes,
                             ByteView payload) {
  Bytes plain(headerBytes.begin(), headerBytes.end());
  Append(plain, payload);
  const auto cipher = AesCBCEncrypt(plain, appToken);
  if (!cipher) return std::unexpected(cipher.error());
  Bytes datagram(session.begin(), session.end());
  Append(datagram, *cipher);
  const auto newhash = KeyedDigest(datagram, appToken);
  if (!newhash) return Fail(newhash.error(), "udp datagram");
  Append(datagram, *newhash);
  return datagram;
}

std::optional<SessionId> ReplySessionId(ByteView datagram) {
  if (datagram.size() < kSessionIdSize) return std::nullopt;
  SessionId id{};
  std::copy_n(datagram.begin(), kSessionIdSize, id.begin());
  return id;
}

Result<GatewayReply> ParseGatewayReply(ByteView datagram, ByteView appToken) {
  const std::size_t n = datagram.size();
  if (n != kStatusReplySize && n < kMinDataReplySize) {
    return std::unexpected(ReplyError("invalid length " + std::to_string(n)));
  }
  GatewayReply reply;
  reply.session = *ReplySessionId(datagram);
  if (n == kStatusReplySize) {
    reply.status = static_cast<std::uint16_t>((datagram[16] << 8) | datagram[17]);
    return reply;
  }
  const ByteView signedPart = datagram.first(n - kDigestSize);
  const auto expected = KeyedDigest(signedPart, appToken);
  if (!expected) return std::unexpected(expected.error().Wrap("gateway reply"));
  if (CRYPTO_memcmp(expected->data(), datagram.last(kDigestSize).data(), kDigestSize) != 0) {
    return std::unexpected(ReplyError("digest mismatch"));
  }
  const auto plain = AesCBCDecrypt(signedPart.subspan(kSessionIdSize), appToken);
  if (!plain) return std::unexpected(plain.error().Wrap("gateway reply"));
  const auto header = ReadHeader(*plain);
  if (!header) return std::unexpected(header.error().Wrap("gateway reply"));
  const bool udp = header->family == kFamilyUDPv4 || header->family == kFamilyUDPv6;
  if (!udp || header->local || !header->source || !header->destination) {
    return std::unexpected(ReplyError("header is not of a UDP family"));
  }
  reply.family = header->family;
  reply.source = *header->source;
  reply.destination = *header->destination;
  reply.payload.assign(plain->begin() + static_cast<std::ptrdiff_t>(header->length), plain->end());
  return reply;
}

}  // namespace maro::proxy::protocol
