/*
 * Builds and reads the byte messages exchanged with gateways: CRC-framed chunks of client data,
 * the global relay's opening message, application UDP datagrams, and the gateway replies that come
 * back. Encryption and decryption go through AesCBCEncrypt and AesCBCDecrypt keyed by a token.
 * Integrity uses a SHA-256 over the data followed by the token, computed with an OpenSSL EVP
 * context. Replies are read by ParseGatewayReplyInto through a ReplyCrypto; ParseGatewayReply
 * supplies one that makes fresh contexts per call. Callers first take the reply's session id with
 * ReplySessionId to find the token.
 */
#include "proxy/protocol/messages.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>

#include "common/encoding.h"

namespace maro::proxy::protocol {

namespace {

// Appends the low 16 bits of `value` big-endian, so 300 gives 0x01 0x2C. Higher bits are dropped
// silently, so callers compare against kMaxLength16 first, as GlobalOpeningMessage does.
void PutU16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void Append(Bytes& out, ByteView data) {
  out.insert(out.end(), data.begin(), data.end());
}

// Deleter for the unique_ptr, so the EVP context is freed on every return path, including the
// failing ones.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-256 over `data` followed by `token`: the datagrams' integrity check. The pieces are hashed
// where they lie; a datagram is never copied for its digest.
Result<Sha256Digest> KeyedDigest(ByteView data, ByteView token) {
  // EVP_MD_CTX_new can return null. `ok` chains every step, so the first failure skips the rest
  // and ends in the single "sha256: digest failed" error.
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (const ByteView piece : {data, token}) {
    ok = ok && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  // The length check rejects a result other than the 32 bytes that Sha256Digest holds.
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
  if (!ok) return Fail("sha256: digest failed");
  return digest;
}

// Builds the error side of a reply parse. `computed` and `received` stay zero unless the caller
// fills them, which only the kDigest path does.
std::unexpected<ReplyError> Rejected(ReplyFault fault, Error cause) {
  ReplyError error;
  error.fault = fault;
  error.cause = std::move(cause);
  return std::unexpected(std::move(error));
}

}  // namespace

// Empty data returns empty Bytes, which means nothing to send, not an error. For example, 10 data
// bytes give a 17-byte frame: the 7 header bytes, then the data.
Result<Bytes> encToTLV(ByteView usertoken, ByteView data) {
  const std::size_t n = data.size();
  if (n == 0) return Bytes{};
  if (n > kMaxFrameData) {
    return Fail("encToTLV: " + std::to_string(n) + " bytes of data exceed 65531");
  }
  // Crc32(usertoken) is the starting value that CrcFrameHeaderOf continues over `data`. The
  // checksum therefore covers the token followed by the data without joining them in memory.
  const CrcFrameHeader header = CrcFrameHeaderOf(Crc32(usertoken), data);
  Bytes frame;
  frame.reserve(n + header.size());
  Append(frame, header);
  Append(frame, data);
  return frame;
}

CrcFrameHeader CrcFrameHeaderOf(std::uint32_t usertokenCrc, ByteView data) {
  // The length counts the 4 CRC bytes plus the data. With 10 data bytes it is 14, written as 0x00
  // 0x0E after the leading 0x00. More than kMaxFrameData bytes would wrap here, hence encToTLV's
  // limit.
  const std::size_t length = data.size() + 4;
  const std::uint32_t crc = Crc32(data, usertokenCrc);
  return CrcFrameHeader{0x00,
                        static_cast<std::uint8_t>((length >> 8) & 0xFF),
                        static_cast<std::uint8_t>(length & 0xFF),
                        static_cast<std::uint8_t>((crc >> 24) & 0xFF),
                        static_cast<std::uint8_t>((crc >> 16) & 0xFF),
                        static_cast<std::uint8_t>((crc >> 8) & 0xFF),
                        static_cast<std::uint8_t>(crc & 0xFF)};
}

Result<Bytes> GlobalOpeningMessage(ByteView userToken, ByteView headerBytes) {
  // A hash failure is wrapped with "opening message"; cipher errors pass through unchanged.
  const auto userTokenHash = Sha256(userToken);
  if (!userTokenHash) return Fail(userTokenHash.error(), "opening message");
  const auto encrytData = AesCBCEncrypt(headerBytes, userToken);
  if (!encrytData) return std::unexpected(encrytData.error());
  // The length field is 16 bits. A 100-byte cipher text gives a 134-byte message: 32 hash bytes,
  // 0x00 0x64, then the cipher text.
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
  // The length is checked before HexDecode, so only 32-character text reaches decoding, and it
  // fills all 16 bytes of `id`. HexDecode's own error covers non-hexadecimal digits.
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
  // Header and payload are joined into one plaintext, so a single cipher run covers both.
  Bytes plain;
  plain.reserve(headerBytes.size() + payload.size());
  Append(plain, headerBytes);
  Append(plain, payload);
  const auto cipher = AesCBCEncrypt(plain, appToken);
  if (!cipher) return std::unexpected(cipher.error());
  Bytes datagram;
  datagram.reserve(session.size() + cipher->size() + kDigestSize);
  Append(datagram, session);
  Append(datagram, *cipher);
  // The digest covers the session id and cipher text appended so far, keyed by appending appToken.
  // It goes last, giving 16 + cipher + 32 bytes, and ParseGatewayReplyInto checks replies the same
  // way.
  const auto newhash = KeyedDigest(datagram, appToken);
  if (!newhash) return Fail(newhash.error(), "udp datagram");
  Append(datagram, *newhash);
  return datagram;
}

std::optional<SessionId> ReplySessionId(ByteView datagram) {
  // Only the first 16 bytes are read, with no other check, so both status and data replies yield
  // an id.
  if (datagram.size() < kSessionIdSize) return std::nullopt;
  SessionId id{};
  std::copy_n(datagram.begin(), kSessionIdSize, id.begin());
  return id;
}

namespace {

// A fresh context per call.
class OneOffCrypto final : public ReplyCrypto {
 public:
  // Each call gets its own EVP context through KeyedDigest.
  Result<Sha256Digest> Digest(ByteView data, ByteView token) override {
    return KeyedDigest(data, token);
  }
  // On failure `plain` is left untouched. On success it takes over the decrypted vector, replacing
  // its earlier buffer.
  Status Decrypt(ByteView crypted, ByteView key, Bytes& plain) override {
    auto decrypted = AesCBCDecrypt(crypted, key);
    if (!decrypted) return std::unexpected(decrypted.error());
    plain = std::move(*decrypted);
    return {};
  }
};

}  // namespace

// Wraps ParseGatewayReplyInto with a new GatewayReply and a OneOffCrypto, for callers that read a
// single reply.
std::expected<GatewayReply, ReplyError> ParseGatewayReply(ByteView datagram, ByteView appToken) {
  OneOffCrypto crypto;
  GatewayReply reply;
  auto parsed = ParseGatewayReplyInto(datagram, appToken, crypto, reply);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return reply;
}

std::expected<void, ReplyError> ParseGatewayReplyInto(ByteView datagram, ByteView appToken,
                                                      ReplyCrypto& crypto, GatewayReply& reply) {
  const std::size_t n = datagram.size();
  // Only 18 bytes or at least 48 pass. For example, 17 or 30 bytes fail with kLength.
  if (n != kStatusReplySize && n < kMinDataReplySize) {
    return Rejected(ReplyFault::kLength, Error("invalid length " + std::to_string(n)));
  }
  // Both accepted lengths exceed 16 bytes, so ReplySessionId returns a value here.
  reply.session = *ReplySessionId(datagram);
  // Every field but `session` is reset before any check, so a reused reply keeps nothing from the
  // previous datagram. clear() keeps the plaintext's capacity.
  reply.status.reset();
  reply.family = 0;
  reply.source = {};
  reply.destination = {};
  reply.plaintext.clear();
  reply.payloadOffset = 0;
  if (n == kStatusReplySize) {
    // In the status form, bytes 16 and 17 are read big-endian, so 0x01 0xF4 gives 500. No digest
    // is checked for this form.
    reply.status = static_cast<std::uint16_t>((datagram[16] << 8) | datagram[17]);
    return {};
  }
  // The last 32 bytes are the digest and everything before them is signed. A 48-byte reply signs
  // only the session id, which leaves an empty cipher text.
  const ByteView signedPart = datagram.first(n - kDigestSize);
  const ByteView received = datagram.last(kDigestSize);
  const auto computed = crypto.Digest(signedPart, appToken);
  if (!computed) return Rejected(ReplyFault::kDecrypt, computed.error());
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(computed->data(), received.data(), kDigestSize) != 0) {
    auto mismatch = Rejected(ReplyFault::kDigest, Error("digest mismatch"));
    mismatch.error().computed = *computed;
    std::copy(received.begin(), received.end(), mismatch.error().received.begin());
    return mismatch;
  }
  // Decryption runs only after the digest matches. The cipher text is the signed part after the
  // 16-byte session id.
  if (auto plain = crypto.Decrypt(signedPart.subspan(kSessionIdSize), appToken, reply.plaintext);
      !plain) {
    return Rejected(ReplyFault::kDecrypt, plain.error());
  }
  const auto header = ReadHeader(reply.plaintext);
  if (!header) return Rejected(ReplyFault::kHeader, header.error());
  // The LOCAL command, the unspecified family and UNIX families carry no endpoints. TCP families
  // pass this check and fail the next.
  if (header->local || !header->source || !header->destination) {
    return Rejected(ReplyFault::kNoAddresses, Error("header carries no addresses"));
  }
  if (header->family != kFamilyUDPv4 && header->family != kFamilyUDPv6) {
    return Rejected(ReplyFault::kNotUdp, Error("header is not of a UDP family"));
  }
  reply.family = header->family;
  reply.source = *header->source;
  reply.destination = *header->destination;
  // min keeps Payload()'s subspan inside the plaintext. An offset equal to the plaintext's size
  // gives an empty payload.
  reply.payloadOffset = std::min(header->length, reply.plaintext.size());
  return {};
}

}  // namespace maro::proxy::protocol
