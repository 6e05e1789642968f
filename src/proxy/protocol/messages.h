// The messages the relays exchange with gateways besides the plain header: the CRC frames and the
// opening message of the global relay, and the application UDP datagrams in both directions.
// All of them use the envelope cipher of common/crypto.h (AES-CBC keyed by a token).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/crypto.h"
#include "common/result.h"
#include "proxy/protocol/header.h"

namespace maro::proxy::protocol {

using SessionId = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kSessionIdSize = 16;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kStatusReplySize = 18;
inline constexpr std::size_t kMinDataReplySize = kSessionIdSize + kDigestSize;

// One chunk of client data in a CRC frame: 0x00, big-endian (n + 4) on 2 bytes, the big-endian
// CRC-32 over the user token's bytes followed by the data, then the n data bytes. Empty data gives
// an empty result (nothing to send). More than kMaxFrameData bytes don't fit the 16-bit length
// and fail ("encToTLV: N bytes of data exceed 65531") instead of sending a wrapped length: callers
// frame chunks of at most that size.
inline constexpr std::size_t kMaxFrameData = 65535 - 4;
Result<Bytes> encToTLV(ByteView usertoken, ByteView data);

// The 7 bytes that go before `data` in its CRC frame (as encToTLV makes it), given the CRC-32 of
// the user token's bytes (Crc32(usertoken)), which a relay computes once per flow: the CRC over
// the token followed by the data continues from it. `data` holds 1 to kMaxFrameData bytes.
using CrcFrameHeader = std::array<std::uint8_t, 7>;
CrcFrameHeader CrcFrameHeaderOf(std::uint32_t usertokenCrc, ByteView data);

// The global relay's opening message: SHA-256 of the user token (32 bytes), the big-endian length
// of the cipher text (2 bytes), and `headerBytes` encrypted with the envelope cipher keyed by the
// user token. Errors: the cipher's (e.g. "crypto/aes: invalid key size 20"), or
// "opening message: cipher text of N bytes exceeds 65535".
Result<Bytes> GlobalOpeningMessage(ByteView userToken, ByteView headerBytes);

// The 16 bytes of an application session identifier given as 32 hexadecimal digits.
// Error: "invalid app session id: ..." for any other text.
Result<SessionId> DecodeAppSessionId(std::string_view appSessionId);

// One application UDP datagram from the engine to the gateway: the session id (16 bytes), the
// envelope cipher text of `headerBytes` followed by `payload` keyed by the access token, and the
// SHA-256 over everything before it followed by the access token's bytes.
Result<Bytes> AppUDPDatagram(const SessionId& session, ByteView appToken, ByteView headerBytes,
                             ByteView payload);

// The session id that every gateway reply begins with, so the caller can find the session's
// access token before parsing the rest. Nothing for datagrams shorter than 16 bytes.
std::optional<SessionId> ReplySessionId(ByteView datagram);

// A gateway reply, either a status (exactly 18 bytes) or data.
struct GatewayReply {
  SessionId session{};
  // Set for the status form: the big-endian 16-bit code.
  std::optional<std::uint16_t> status;
  // Set for the data form: the family (0x12 or 0x22), the remote endpoint (source of the packet
  // to write to the adapter), the local endpoint (its destination) and the UDP payload, which is
  // the plaintext after the header.
  std::uint8_t family = 0;
  Endpoint source;
  Endpoint destination;
  Bytes plaintext;
  std::size_t payloadOffset = 0;

  ByteView Payload() const { return ByteView(plaintext).subspan(payloadOffset); }
};

// Why a gateway reply can't be used, in the order the checks run.
enum class ReplyFault {
  kLength,       // neither the status form (18 bytes) nor the data form (48 or more)
  kDigest,       // the SHA-256 over the reply and the access token differs from the one sent
  kDecrypt,      // the cipher text can't be checked or decrypted under the access token
  kHeader,       // the plaintext doesn't begin with a readable header
  kNoAddresses,  // the header carries no endpoints (local command, unspecified family)
  kNotUdp,       // the header's family is not a UDP family
};

struct ReplyError {
  ReplyFault fault = ReplyFault::kLength;
  // What went wrong, without context: the cipher's or the header reader's own error, or a
  // description of the fault.
  Error cause;
  // For kDigest: the digest computed here and the one the reply carries.
  Sha256Digest computed{};
  Sha256Digest received{};

  // "gateway reply: " and the cause.
  std::string message() const { return "gateway reply: " + cause.message(); }
};

// Parses a reply from the gateway: the one reader of replies, used by the UDP relay's listener.
// The data form (48 bytes or more) is checked against its SHA-256 (keyed by appending
// `appToken`) before it is decrypted with `appToken`, and must carry a header with endpoints of
// a UDP family.
std::expected<GatewayReply, ReplyError> ParseGatewayReply(ByteView datagram, ByteView appToken);

// The digest and the decryption a reply is checked and opened with. ParseGatewayReply's own make
// fresh OpenSSL contexts for every reply; a reader of many replies keeps its own.
class ReplyCrypto {
 public:
  virtual ~ReplyCrypto() = default;
  // SHA-256 over `data` followed by `token`; fails with "sha256: digest failed".
  virtual Result<Sha256Digest> Digest(ByteView data, ByteView token) = 0;
  // AesCBCDecrypt's plaintext (its errors too), into `plain`.
  virtual Status Decrypt(ByteView crypted, ByteView key, Bytes& plain) = 0;
};

// ParseGatewayReply's reading, into `reply` (whose plaintext buffer is reused, every other field
// set anew), with `crypto`.
std::expected<void, ReplyError> ParseGatewayReplyInto(ByteView datagram, ByteView appToken,
                                                      ReplyCrypto& crypto, GatewayReply& reply);

}  // namespace maro::proxy::protocol
