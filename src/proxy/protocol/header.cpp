/*
 * Builds and parses PROXY protocol headers. FormatHeader writes the binary form for TCP or UDP
 * over IPv4 or IPv6, in this order: signature, version-and-command byte, family, a 16-bit length,
 * the address block, and a TLV block joined by JoinTLVs. ReadHeader chooses between the binary and
 * text forms by the leading bytes and treats a short input that still matches as truncated. It
 * then hands off to ReadV2 or ReadV1, whose Header.length tells the caller where the payload
 * begins. All 16-bit fields are big-endian through PutU16 and GetU16.
 */
#include "proxy/protocol/header.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/encoding.h"

namespace maro::proxy::protocol {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";

// Keeps only the low 16 bits, so callers check the range first; for example, 300 is written as
// 0x01 0x2C.
void PutU16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::uint16_t GetU16(ByteView data, std::size_t offset) {
  // The caller makes sure that offset + 1 is inside `data`.
  return static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
}

bool IsV4Family(std::uint8_t family) {
  return family == kFamilyTCPv4 || family == kFamilyUDPv4;
}
bool IsV6Family(std::uint8_t family) {
  return family == kFamilyTCPv6 || family == kFamilyUDPv6;
}

// Appends the address in the family's width, or reports why it can't be written.
Status PutAddress(Bytes& out, std::uint8_t family, const IpAddress& ip) {
  // A v6 family writes all sixteen bytes. A v4 family needs To4 to succeed, so an IPv6-only
  // address in a v4 header is an error.
  if (IsV6Family(family)) {
    const auto& b = ip.bytes16();
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
  const auto v4 = ip.To4();
  if (!v4) {
    return Fail("proxy header: invalid address " + ip.ToString() + " for family " +
                HexByteText(family));
  }
  out.insert(out.end(), v4->begin(), v4->end());
  return {};
}

Error Malformed(std::string_view what) {
  return Error("proxy header: " + std::string(what));
}

// The standard's valid family and transport combinations.
bool IsKnownFamily(std::uint8_t family) {
  switch (family) {
    case kFamilyUnspec:
    case kFamilyTCPv4:
    case kFamilyUDPv4:
    case kFamilyTCPv6:
    case kFamilyUDPv6:
    case kFamilyUnixStream:
    case kFamilyUnixDgram:
      return true;
    default:
      return false;
  }
}

std::size_t AddressBlockSize(std::uint8_t family) {
  if (IsV4Family(family)) return kAddressBlockV4;
  if (IsV6Family(family)) return kAddressBlockV6;
  if (family == kFamilyUnixStream || family == kFamilyUnixDgram) return kAddressBlockUnix;
  // Zero for the unspecified family, whose address block may be empty.
  return 0;
}

// Each entry is a type byte, a 16-bit length and the value. For example, 01 00 02 AA BB gives one
// TLV of type 1 with value AA BB, while one or two leftover bytes are reported as truncated.
Result<std::vector<TLV>> ReadTLVs(ByteView block) {
  std::vector<TLV> tlvs;
  std::size_t at = 0;
  while (at < block.size()) {
    if (block.size() - at < 3) return std::unexpected(Malformed("truncated TLV"));
    const std::uint8_t type = block[at];
    const std::size_t len = GetU16(block, at + 1);
    at += 3;
    // Written as a subtraction so that a large length can't wrap past the end.
    if (block.size() - at < len) {
      return std::unexpected(
          Malformed("TLV of type " + HexByteText(type) + " overruns the header"));
    }
    tlvs.push_back(TLV{type, Bytes(block.begin() + static_cast<std::ptrdiff_t>(at),
                                   block.begin() + static_cast<std::ptrdiff_t>(at + len))});
    at += len;
  }
  return tlvs;
}

// The block holds the source address, the destination address, then the two ports. The ports sit
// at offsets 8 and 10 for v4 and at 32 and 34 for v6. ReadV2 has already checked that the block is
// this long.
void ReadEndpoints(ByteView block, std::uint8_t family, Header& header) {
  const std::size_t width = IsV4Family(family) ? 4 : 16;
  const auto src = IpAddress::FromBytes(block.subspan(0, width));
  const auto dst = IpAddress::FromBytes(block.subspan(width, width));
  header.source = Endpoint{*src, GetU16(block, 2 * width)};
  header.destination = Endpoint{*dst, GetU16(block, 2 * width + 2)};
}

Result<Header> ReadV2(ByteView data) {
  if (data.size() < kFixedHeaderSize) return std::unexpected(Malformed("truncated header"));
  // Byte 12 holds the version in its high nibble and the command in its low nibble.
  const std::uint8_t verCmd = data[12];
  if ((verCmd >> 4) != 2) {
    return std::unexpected(Malformed("unsupported version " + std::to_string(verCmd >> 4)));
  }
  const std::uint8_t command = verCmd & 0x0F;
  // Only LOCAL (0) and PROXY (1) are accepted.
  if (command > 1) return std::unexpected(Malformed("unknown command " + HexByteText(command)));
  const std::uint8_t family = data[13];
  const std::size_t length = GetU16(data, 14);
  // The subtraction can't wrap, because the size was checked against kFixedHeaderSize above.
  if (data.size() - kFixedHeaderSize < length) {
    return std::unexpected(Malformed("truncated header: length " + std::to_string(length) +
                                     " but " + std::to_string(data.size() - kFixedHeaderSize) +
                                     " bytes follow"));
  }
  Header header;
  header.version = 2;
  header.family = family;
  // The whole header, so the caller skips exactly this many bytes to reach the payload.
  header.length = kFixedHeaderSize + length;
  header.local = command == 0;
  // A LOCAL header stands for the connection itself: its address block carries nothing.
  if (header.local) return header;
  if (!IsKnownFamily(family))
    return std::unexpected(Malformed("unknown family " + HexByteText(family)));
  const std::size_t blockSize = AddressBlockSize(family);
  if (length < blockSize) {
    return std::unexpected(Malformed("address block of " + std::to_string(length) +
                                     " bytes is too short for family " + HexByteText(family)));
  }
  // The unspecified family carries no addresses, and the rest of its block, TLVs included, is
  // ignored.
  if (family == kFamilyUnspec) return header;
  const ByteView body = data.subspan(kFixedHeaderSize, length);
  // The TLVs fill whatever follows the address block. Unix families keep their TLVs but get no
  // endpoints.
  auto tlvs = ReadTLVs(body.subspan(blockSize));
  if (!tlvs) return std::unexpected(tlvs.error());
  header.tlvs = std::move(*tlvs);
  if (IsV4Family(family) || IsV6Family(family)) ReadEndpoints(body, family, header);
  return header;
}

// A decimal port of the text form: 0 to 65535 without leading zeros.
std::optional<std::uint16_t> ParseV1Port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  // "0" is accepted, but "080" is rejected.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Each single space ends a field, so two spaces in a row make an empty field that later fails the
// address or port check.
std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t blank = text.find(' ', start);
    // When no blank is found, the count is huge and substr takes the rest of the text.
    fields.push_back(text.substr(start, blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return fields;
}

Result<Endpoint> ReadV1Endpoint(std::string_view addr, std::string_view port, bool v6) {
  auto ip = ParseIp(addr);
  // The address family must match the keyword: a TCP4 line with an IPv6 address is rejected.
  if (!ip || (ip->family() == IpAddress::Family::kV6) != v6) {
    return std::unexpected(Malformed("invalid address \"" + std::string(addr) + "\""));
  }
  const auto value = ParseV1Port(port);
  if (!value) return std::unexpected(Malformed("invalid port \"" + std::string(port) + "\""));
  return Endpoint{*ip, *value};
}

Result<Header> ReadV1(ByteView data) {
  // The search for CRLF is limited to kMaxV1HeaderSize bytes, so a line that never ends is
  // rejected and not scanned without bound.
  const std::string_view text = AsText(data.subspan(0, std::min(data.size(), kMaxV1HeaderSize)));
  const std::size_t crlf = text.find("\r\n");
  if (crlf == std::string_view::npos) {
    // Input that fills the limit without CRLF is too long; anything shorter may just need more
    // bytes.
    if (data.size() >= kMaxV1HeaderSize) return std::unexpected(Malformed("v1 header too long"));
    return std::unexpected(Malformed("truncated v1 header"));
  }
  // ReadHeader has already checked the "PROXY " prefix, so the fields start right after it.
  const auto fields = SplitBlanks(text.substr(kV1Prefix.size(), crlf - kV1Prefix.size()));
  Header header;
  header.version = 1;
  // The length includes the CRLF.
  header.length = crlf + 2;
  // UNKNOWN ignores any fields that follow it.
  if (fields[0] == "UNKNOWN") {
    header.family = kFamilyUnspec;
    return header;
  }
  const bool v6 = fields[0] == "TCP6";
  if (!v6 && fields[0] != "TCP4") {
    return std::unexpected(Malformed("unknown v1 protocol \"" + std::string(fields[0]) + "\""));
  }
  // The keyword, two addresses and two ports.
  if (fields.size() != 5) return std::unexpected(Malformed("v1 header needs five fields"));
  auto source = ReadV1Endpoint(fields[1], fields[3], v6);
  if (!source) return std::unexpected(source.error());
  auto destination = ReadV1Endpoint(fields[2], fields[4], v6);
  if (!destination) return std::unexpected(destination.error());
  header.family = v6 ? kFamilyTCPv6 : kFamilyTCPv4;
  header.source = *source;
  header.destination = *destination;
  return header;
}

// True when `data` could still become `prefix` (is a prefix of it) or starts with it.
bool StartsLike(ByteView data, ByteView prefix) {
  // Comparing only the shorter length lets a partial input such as "PRO" match, so it is reported
  // as truncated and not as foreign data.
  const std::size_t n = std::min(data.size(), prefix.size());
  return std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), prefix.begin());
}

}  // namespace

TLV TextTLV(std::uint8_t type, std::string_view text) {
  return TLV{type, ToBytes(text)};
}

TLV FixedTLV(std::uint8_t type, std::span<const std::uint8_t, 2> value) {
  return TLV{type, Bytes(value.begin(), value.end())};
}

Result<Bytes> JoinTLVs(std::span<const TLV> tlvs) {
  Bytes block;
  for (const TLV& tlv : tlvs) {
    // A single oversized value fails the whole set, because its length cannot fit in the 16-bit
    // field.
    if (tlv.value.size() > kMaxLength16) {
      return Fail("cannot join TLVs: value of type " + HexByteText(tlv.type) + " is " +
                  std::to_string(tlv.value.size()) + " bytes, more than 65535");
    }
    block.push_back(tlv.type);
    PutU16(block, tlv.value.size());
    block.insert(block.end(), tlv.value.begin(), tlv.value.end());
  }
  return block;
}

Result<Bytes> FormatHeader(std::uint8_t family, const Endpoint& source, const Endpoint& destination,
                           ByteView tlvBlock) {
  if (!IsV4Family(family) && !IsV6Family(family)) {
    return Fail("proxy header: unsupported family " + HexByteText(family));
  }
  // Counts only what follows the fixed part: the address block plus the TLVs.
  const std::size_t length = AddressBlockSize(family) + tlvBlock.size();
  if (length > kMaxLength16) {
    return Fail("proxy header: length " + std::to_string(length) + " exceeds 65535");
  }
  Bytes out(kSignature.begin(), kSignature.end());
  out.reserve(kFixedHeaderSize + length);
  out.push_back(kVersionCommandProxy);
  out.push_back(family);
  PutU16(out, length);
  if (auto st = PutAddress(out, family, source.ip); !st) return std::unexpected(st.error());
  if (auto st = PutAddress(out, family, destination.ip); !st) return std::unexpected(st.error());
  // The ports come after both addresses, matching the layout ReadEndpoints reads.
  PutU16(out, source.port);
  PutU16(out, destination.port);
  out.insert(out.end(), tlvBlock.begin(), tlvBlock.end());
  return out;
}

Result<Header> ReadHeader(ByteView data) {
  if (data.empty()) return std::unexpected(Malformed("no data"));
  if (StartsLike(data, kSignature)) {
    // A partial signature is reported as truncated, so the caller can wait for more bytes.
    if (data.size() < kSignature.size()) return std::unexpected(Malformed("truncated header"));
    return ReadV2(data);
  }
  if (StartsLike(data, AsBytes(kV1Prefix))) {
    if (data.size() < kV1Prefix.size()) return std::unexpected(Malformed("truncated v1 header"));
    return ReadV1(data);
  }
  return std::unexpected(Malformed("data does not begin with a PROXY protocol header"));
}

}  // namespace maro::proxy::protocol
