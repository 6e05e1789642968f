// Address texts. Every address that crosses modules as text (destinations, gateways, the
// converter's keys and the listener's lookups) is made and read here, so that the same address
// always has the same text.
//
// The text forms are those of Go's net.IP.String, which the controller, the gateways and the UI
// also produce:
//   - an IPv4 address, and an IPv4-mapped IPv6 address ::ffff:a.b.c.d, print as dotted decimal
//     "a.b.c.d";
//   - any other IPv6 address prints as eight lower-case hexadecimal groups without leading zeros,
//     with the longest run of two or more zero groups (the first one on a tie) replaced by "::"
//     (RFC 5952); no embedded dotted form, so ::13.0.0.1 prints as "::d00:1";
//   - address and port join as "a.b.c.d:443" or "[2001:db8::1]:443".
// The parser accepts what Go's net.ParseIP accepts: dotted IPv4 with four fields of 0-255 and no
// leading zeros; IPv6 with hexadecimal groups of one to four digits in either case, at most one
// "::" that stands for at least one zero group, and an optional dotted IPv4 tail in place of the
// last two groups. Zones ("%eth0"), blanks and anything else are refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace maro {

// Longest address text plus a terminating NUL: eight groups of four digits and seven colons.
inline constexpr std::size_t kMaxIpText = 40;
// Longest address:port text plus a terminating NUL: "[" address "]:" and five port digits.
inline constexpr std::size_t kMaxAddrPortText = 48;

// An IPv4 or IPv6 address. Both kinds are kept as 16 bytes, IPv4 in its IPv4-mapped form, so that
// 10.0.0.1 and ::ffff:10.0.0.1 compare equal (as Go's net.IP.Equal has it); family() still tells
// how the address was written or made.
class IpAddress {
 public:
  enum class Family : std::uint8_t { kV4, kV6 };

  // The unspecified IPv4 address 0.0.0.0.
  IpAddress();
  static IpAddress V4(const std::array<std::uint8_t, 4>& bytes);
  static IpAddress V6(const std::array<std::uint8_t, 16>& bytes);
  // From raw network-order bytes: 4 (IPv4) or 16 (IPv6); any other length gives nothing.
  static std::optional<IpAddress> FromBytes(std::span<const std::uint8_t> bytes);

  Family family() const noexcept { return family_; }
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  const std::array<std::uint8_t, 16>& bytes16() const noexcept { return bytes_; }
  // The natural form: 4 bytes for an IPv4 address, 16 for an IPv6 address.
  std::span<const std::uint8_t> bytes() const noexcept;
  // The four IPv4 bytes of an IPv4 address or an IPv4-mapped IPv6 address (Go's IP.To4).
  std::optional<std::array<std::uint8_t, 4>> To4() const noexcept;
  bool IsV4Mapped() const noexcept;

  // The standard text form described at the top of this file.
  std::string ToString() const;

  // Same address, whichever family it was written in.
  friend bool operator==(const IpAddress& a, const IpAddress& b) noexcept {
    return a.bytes_ == b.bytes_;
  }

 private:
  IpAddress(Family family, const std::array<std::uint8_t, 16>& bytes)
      : family_(family), bytes_(bytes) {}

  Family family_;
  std::array<std::uint8_t, 16> bytes_;
};

// Parses an IPv4 or IPv6 address text (rules at the top of this file).
// Error: "invalid IP address: <text>".
Result<IpAddress> ParseIp(std::string_view text);

// Allocation-free text forms for the packet path. `addr` holds 4 or 16 raw bytes; the text is
// written NUL-terminated into `out` and its length returned. Any other length of `addr` writes
// the empty text and returns 0.
std::size_t FormatIp(std::span<const std::uint8_t> addr, char (&out)[kMaxIpText]);
std::size_t FormatIpPort(std::span<const std::uint8_t> addr, std::uint16_t port,
                         char (&out)[kMaxAddrPortText]);

// The same as strings; empty for a raw address of the wrong length.
std::string FormatIp(std::span<const std::uint8_t> addr);
std::string FormatIpPort(std::span<const std::uint8_t> addr, std::uint16_t port);
std::string FormatIpPort(const IpAddress& addr, std::uint16_t port);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" as Go's net.SplitHostPort does: the
// port is the text after the last colon; a host that contains a colon must be in brackets.
// The port text is not checked. Errors read like Go's, e.g.
// "address 10.0.0.1: missing port in address", "address ::1:80: too many colons in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when the host contains a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace maro
