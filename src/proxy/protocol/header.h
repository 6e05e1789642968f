// The PROXY protocol version 2 header that opens every flow towards a gateway, with the engine's
// own TLVs, and the reader for the headers that gateways put in front of their UDP replies.
//
// The header is always written with the command PROXY:
//   signature (12) | 0x21 | family | length (2, big-endian) | address block | TLV block
// where the length counts the address block (12 bytes for IPv4, 36 for IPv6) plus the TLVs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/bytes.h"
#include "common/result.h"

namespace maro::proxy::protocol {

// The standard's twelve signature bytes.
inline constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Version 2, command PROXY; the only version and command byte the engine writes.
inline constexpr std::uint8_t kVersionCommandProxy = 0x21;
// Fixed part in front of the address block: signature, version/command, family, length.
inline constexpr std::size_t kFixedHeaderSize = 16;
// Longest text header of version 1, CR LF included.
inline constexpr std::size_t kMaxV1HeaderSize = 107;

// Family and transport bytes.
inline constexpr std::uint8_t kFamilyUnspec = 0x00;
inline constexpr std::uint8_t kFamilyTCPv4 = 0x11;
inline constexpr std::uint8_t kFamilyUDPv4 = 0x12;
inline constexpr std::uint8_t kFamilyTCPv6 = 0x21;
inline constexpr std::uint8_t kFamilyUDPv6 = 0x22;
inline constexpr std::uint8_t kFamilyUnixStream = 0x31;
inline constexpr std::uint8_t kFamilyUnixDgram = 0x32;

// Address block sizes.
inline constexpr std::size_t kAddressBlockV4 = 12;
inline constexpr std::size_t kAddressBlockV6 = 36;
inline constexpr std::size_t kAddressBlockUnix = 216;

// The engine's TLV types; only gateways interpret them.
inline constexpr std::uint8_t kTLVVersion = 0xA1;    // `version`, value 00 01
inline constexpr std::uint8_t kTLVUdpFrag = 0xA2;    // `udpFrag`, value 00 02
inline constexpr std::uint8_t kTLVAppToken = 0xA3;   // the application's access token
inline constexpr std::uint8_t kTLVUserToken = 0xA4;  // the user token
inline constexpr std::uint8_t kTLVUserName = 0xA5;   // the user name
inline constexpr std::uint8_t kTLVMarker01 = 0xA6;   // the two ASCII characters "01"
inline constexpr std::uint8_t kTLVAgentId = 0xA7;    // the device identifier

// The fixed TLV values.
inline constexpr std::array<std::uint8_t, 2> version = {0x00, 0x01};
inline constexpr std::array<std::uint8_t, 2> udpFrag = {0x00, 0x02};
inline constexpr std::array<std::uint8_t, 2> kMarker01Value = {0x30, 0x31};

// Largest value of the 16-bit length fields (header length and TLV value length).
inline constexpr std::size_t kMaxLength16 = 65535;

struct TLV {
  std::uint8_t type = 0;
  Bytes value;

  friend bool operator==(const TLV&, const TLV&) = default;
};

// A TLV whose value is a text's bytes (no terminator, no length prefix of its own).
TLV TextTLV(std::uint8_t type, std::string_view text);
// A TLV with one of the fixed two-byte values above.
TLV FixedTLV(std::uint8_t type, std::span<const std::uint8_t, 2> value);

// An address and port as the header carries them.
struct Endpoint {
  IpAddress ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  std::string ToString() const { return FormatIpPort(ip, port); }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The TLV block: each TLV as type byte, big-endian 2-byte value length, value, in the given order.
// A value longer than 65,535 bytes can't be framed: "cannot join TLVs: value of type 0xA3 is N
// bytes, more than 65535". Callers then send the header without any TLVs.
Result<Bytes> JoinTLVs(std::span<const TLV> tlvs);

// Formats a header with the command PROXY. `family` is one of kFamilyTCPv4/UDPv4/TCPv6/UDPv6.
// With an IPv4 family both addresses must be IPv4 or IPv4-mapped and are written as 4 bytes; with
// an IPv6 family an IPv4 address is written as ::ffff:a.b.c.d. `tlvBlock` is appended as it is
// (see JoinTLVs). Errors: "proxy header: invalid address <addr> for family 0x11",
// "proxy header: unsupported family 0x..", "proxy header: length N exceeds 65535".
Result<Bytes> FormatHeader(std::uint8_t family, const Endpoint& source, const Endpoint& destination,
                           ByteView tlvBlock = {});

// A header as read from the front of a byte string.
struct Header {
  int version = 2;                 // 2, or 1 for the text form
  bool local = false;              // command LOCAL (version 2 only): no endpoints
  std::uint8_t family = 0;         // family byte; for version 1: 0x11 TCP4, 0x21 TCP6, 0x00 UNKNOWN
  std::optional<Endpoint> source;  // present for the TCP and UDP families only
  std::optional<Endpoint> destination;  // likewise
  std::vector<TLV> tlvs;                // version 2 TLVs after the address block
  std::size_t length = 0;  // bytes the header occupies: 16 + length field, or up to CR LF
};

// Reads the header at the start of `data` (version 2, or the version 1 text form "PROXY TCP4 ..."
// up to CR LF). Returns endpoints only for the TCP and UDP families; the unspecified family, the
// LOCAL command and UNIX sockets give a header without endpoints. Data that doesn't start with a
// header, or a header that is truncated or malformed, is an error starting with "proxy header: ".
Result<Header> ReadHeader(ByteView data);

}  // namespace maro::proxy::protocol
