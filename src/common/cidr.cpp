/*
 * Turns "address/prefix" texts into the byte form that Cidr::Contains compares, and builds the
 * address-text checks of application matching on top of it. ParseCidr reads the address with
 * ParseIp and the prefix with ParsePrefixLength, then builds a mask over the written family. A
 * network that is still IPv4-mapped after masking is stored as a 4-byte range. Contains puts the
 * tested address into the same 4- or 16-byte form before it masks and compares. MaskContains and
 * IsInMask parse the range again on every call.
 */
#include "common/cidr.h"

#include <algorithm>

namespace maro {
namespace {

// Decimal digits only, leading zeros allowed (as Go's ParseCIDR reads the prefix length).
bool ParsePrefixLength(std::string_view text, int max, int& out) {
  if (text.empty()) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps value from overflowing on long digit strings; leading zeros
    // pass, so "033" reads as 33.
    if (value > max) return false;
  }
  out = value;
  return true;
}

}  // namespace

Result<Cidr> ParseCidr(std::string_view text) {
  const auto bad = [&] { return Fail("invalid CIDR address: " + std::string(text)); };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  const auto addr = ParseIp(text.substr(0, slash));
  if (!addr) return bad();
  const bool v4 = addr->family() == IpAddress::Family::kV4;
  int prefix = 0;
  if (!ParsePrefixLength(text.substr(slash + 1), v4 ? 32 : 128, prefix)) return bad();

  // Mask over the bits of the written family.
  const std::size_t bits_len = v4 ? 4 : 16;
  std::array<std::uint8_t, 16> mask{};
  for (std::size_t k = 0; k < bits_len; ++k) {
    // Worked example for prefix 20: for k=2, bits = clamp(20-16, 0, 8) = 4, and 0xff00 >> 4 =
    // 0x0ff0, which truncates to 0xf0; k=0 and k=1 give 0xff, and k=3 gives 0x00.
    const int bits = std::clamp(prefix - static_cast<int>(8 * k), 0, 8);
    mask[k] = static_cast<std::uint8_t>(0xff00u >> bits);
  }

  Cidr cidr;
  if (v4) {
    // An address parsed as IPv4 is stored in its mapped form, so it always has four IPv4 bytes.
    const auto b = addr->To4().value();
    for (std::size_t k = 0; k < 4; ++k) cidr.network_[k] = b[k] & mask[k];
    cidr.mask_ = mask;
    cidr.length_ = 4;
    return cidr;
  }
  std::array<std::uint8_t, 16> network{};
  const auto& b = addr->bytes16();
  for (std::size_t k = 0; k < 16; ++k) network[k] = b[k] & mask[k];
  const auto masked = IpAddress::V6(network);
  if (const auto b4 = masked.To4()) {
    // A network that is still IPv4-mapped after masking compares on its IPv4 bytes, against the
    // last four bytes of the mask.
    std::copy(b4->begin(), b4->end(), cidr.network_.begin());
    std::copy(mask.begin() + 12, mask.end(), cidr.mask_.begin());
    cidr.length_ = 4;
    return cidr;
  }
  cidr.network_ = network;
  cidr.mask_ = mask;
  cidr.length_ = 16;
  return cidr;
}

bool Cidr::Contains(const IpAddress& ip) const noexcept {
  const auto b4 = ip.To4();
  const std::uint8_t* bytes = b4 ? b4->data() : ip.bytes16().data();
  const std::size_t len = b4 ? 4 : 16;
  if (len != length_) return false;
  for (std::size_t k = 0; k < len; ++k) {
    if ((bytes[k] & mask_[k]) != (network_[k] & mask_[k])) return false;
  }
  return true;
}

Result<bool> MaskContains(std::string_view mask, std::string_view ip) {
  const auto cidr = ParseCidr(mask);
  if (!cidr) return std::unexpected(cidr.error());
  const auto addr = ParseIp(ip);
  // An address text that fails to parse yields false, not an error.
  return addr && cidr->Contains(*addr);
}

bool IsInMask(std::string_view mask, std::string_view ip) {
  return MaskContains(mask, ip).value_or(false);
}

bool IsEqual(std::string_view src, std::string_view dst) {
  const auto a = ParseIp(src);
  const auto b = ParseIp(dst);
  if (a && b) return *a == *b;
  // Two non-addresses compare as literal text; a parsed address never equals an unparsed text.
  if (!a && !b) return src == dst;
  return false;
}

}  // namespace maro
