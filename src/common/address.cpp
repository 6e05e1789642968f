/*
 * Parses and formats IP addresses and host:port text, matching the rules and error wording of Go's
 * net package. IpAddress always keeps 16 bytes: an IPv4 address is stored behind the IPv4-mapped
 * prefix and tagged with its family, so both families share one formatter. ParseIp chooses the
 * IPv4 or IPv6 parser, and the Format functions write into fixed-size buffers that the string
 * overloads wrap. A 16-byte address carrying the mapped prefix prints as dotted IPv4 without
 * brackets. SplitHostPort and JoinHostPort only handle the text around the host and never parse
 * it.
 */
#include "common/address.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace maro {
namespace {

// The ::ffff:0:0/96 prefix; an IPv4 address lives in the last 4 of the 16 bytes.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Reads the first 12 bytes, so the span must hold at least that many.
bool HasV4MappedPrefix(std::span<const std::uint8_t> bytes16) {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes16.begin());
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The -1 for a non-hex character is how ParseV6 finds the end of a group.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four dotted decimal fields, each 0-255 without leading zeros; the whole text must be used.
bool ParseV4Fields(std::string_view s, std::uint8_t* out) {
  int value = 0;
  int digits = 0;
  int field = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c)) {
      // A first digit of zero followed by another digit is refused, so "0" passes and "01" fails.
      if (digits == 1 && value == 0) return false;  // leading zero
      value = value * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so "256" fails on its third digit and the value never grows past
      // 255 plus one digit.
      if (value > 255) return false;
    } else if (c == '.') {
      // Refuses an empty field ("1..2"), a trailing dot and a fourth dot.
      if (digits == 0 || i + 1 == s.size() || field == 3) return false;
      out[field++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // Exactly three dots and a non-empty last field: "1.2.3" fails.
  if (field != 3 || digits == 0) return false;
  out[3] = static_cast<std::uint8_t>(value);
  return true;
}

// Hexadecimal groups separated by colons, at most one "::" standing for at least one zero group,
// an optional dotted IPv4 tail in place of the last two groups.
bool ParseV6(std::string_view s, std::array<std::uint8_t, 16>& ip) {
  ip.fill(0);
  // The byte index where the zero groups will be inserted once the text is consumed.
  int ellipsis = -1;  // byte position of "::" in ip
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // "::" alone is the all-zero address.
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexValue(s[off]);
      if (h < 0) break;
      // Tested before accumulating, so a fifth hex digit is refused and acc stays within 16 bits.
      if (off > 3) return false;  // more than four hex digits
      acc = (acc << 4) + static_cast<std::uint32_t>(h);
    }
    if (off == 0) return false;
    // The digits just read began a dotted tail, so the whole remaining text (s has not been
    // advanced) is parsed again as IPv4.
    if (off < s.size() && s[off] == '.') {
      // The IPv4 tail must end the text and fill exactly the last two groups (or sit after "::").
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!ParseV4Fields(s, ip.data() + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    ip[static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A single trailing colon, as in "1:", is refused.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left over after 16 bytes, such as a ninth group, fails here.
  if (!s.empty()) return false;
  // Moves the bytes parsed after "::" to the end, then zeroes the gap. For "1::2": i=4, ellipsis=2
  // and n=12, so bytes 2 and 3 move to 14 and 15, and bytes 2 to 13 become zero.
  if (i < 16) {
    if (ellipsis < 0) return false;  // too few groups
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) {
      ip[static_cast<std::size_t>(j + n)] = ip[static_cast<std::size_t>(j)];
    }
    std::fill_n(ip.begin() + ellipsis, n, std::uint8_t{0});
  } else if (ellipsis >= 0) {
    // With eight groups present, "::" would stand for nothing, as in "1:2:3::4:5:6:7:8".
    return false;  // "::" standing for no group at all
  }
  return true;
}

std::size_t AppendDecimal(char* out, unsigned value) {
  // Five characters hold any 16-bit value, 65535 included, and each caller passes at most that.
  const auto res = std::to_chars(out, out + 5, value);
  return static_cast<std::size_t>(res.ptr - out);
}

std::size_t WriteV4(const std::uint8_t* b, char* out) {
  std::size_t n = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) out[n++] = '.';
    n += AppendDecimal(out + n, b[k]);
  }
  return n;
}

std::size_t WriteHexGroup(unsigned group, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t n = 0;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned nibble = (group >> shift) & 0xf;
    // Leading zero nibbles are skipped but the last nibble is always written, so a zero group
    // prints as "0".
    if (nibble == 0 && !started && shift != 0) continue;
    started = true;
    out[n++] = kHex[nibble];
  }
  return n;
}

std::size_t WriteV6(const std::uint8_t* b, char* out) {
  unsigned groups[8];
  for (int k = 0; k < 8; ++k) groups[k] = (unsigned{b[2 * k]} << 8) | b[2 * k + 1];
  // Longest run of at least two zero groups; the first one wins a tie.
  int zero_start = -1;
  int zero_end = -1;
  for (int k = 0; k < 8; ++k) {
    int j = k;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - k >= 2 && j - k > zero_end - zero_start) {
      zero_start = k;
      zero_end = j;
    }
  }
  std::size_t n = 0;
  for (int k = 0; k < 8; ++k) {
    if (k == zero_start) {
      out[n++] = ':';
      out[n++] = ':';
      // Resumes at the first group after the run; a run reaching the end leaves the text ending in
      // "::".
      k = zero_end;
      if (k >= 8) break;
    } else if (k > 0) {
      out[n++] = ':';
    }
    n += WriteHexGroup(groups[k], out + n);
  }
  return n;
}

// Writes the text of 4 or 16 raw bytes into `out` (room for kMaxIpText - 1 characters) and
// returns its length; 0 for any other length.
std::size_t WriteIp(std::span<const std::uint8_t> addr, char* out) {
  if (addr.size() == 4) return WriteV4(addr.data(), out);
  if (addr.size() != 16) return 0;
  // Mapped addresses print as dotted IPv4.
  if (HasV4MappedPrefix(addr)) return WriteV4(addr.data() + 12, out);
  return WriteV6(addr.data(), out);
}

// Only text that really prints as IPv6 needs brackets before a port.
bool NeedsBrackets(std::span<const std::uint8_t> addr) {
  return addr.size() == 16 && !HasV4MappedPrefix(addr);
}

// Go's AddrError text: "address <addr>: <why>", or just <why> for an empty address.
Result<HostPort> AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Fail(std::string(why));
  std::string text = "address ";
  text += addr;
  text += ": ";
  text += why;
  return Fail(std::move(text));
}

}  // namespace

// The default is IPv4 0.0.0.0.
IpAddress::IpAddress() : family_(Family::kV4), bytes_{} {
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin());
}

IpAddress IpAddress::V4(const std::array<std::uint8_t, 4>& bytes) {
  std::array<std::uint8_t, 16> b{};
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
  std::copy(bytes.begin(), bytes.end(), b.begin() + 12);
  return IpAddress(Family::kV4, b);
}

IpAddress IpAddress::V6(const std::array<std::uint8_t, 16>& bytes) {
  return IpAddress(Family::kV6, bytes);
}

std::optional<IpAddress> IpAddress::FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) {
    std::array<std::uint8_t, 4> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return V4(b);
  }
  if (bytes.size() == 16) {
    std::array<std::uint8_t, 16> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return V6(b);
  }
  return std::nullopt;
}

std::span<const std::uint8_t> IpAddress::bytes() const noexcept {
  // A V4 address exposes only its 4 bytes. A V6 address built from mapped bytes keeps all 16, yet
  // To4 and ToString still treat it as IPv4.
  if (family_ == Family::kV4) return std::span<const std::uint8_t>(bytes_).subspan(12);
  return bytes_;
}

bool IpAddress::IsV4Mapped() const noexcept { return HasV4MappedPrefix(bytes_); }

std::optional<std::array<std::uint8_t, 4>> IpAddress::To4() const noexcept {
  if (!IsV4Mapped()) return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::string IpAddress::ToString() const { return FormatIp(bytes_); }

Result<IpAddress> ParseIp(std::string_view text) {
  // As Go decides: the first '.' or ':' tells the family.
  const std::size_t sep = text.find_first_of(".:");
  bool ok = false;
  IpAddress result;
  if (sep != std::string_view::npos && text[sep] == '.') {
    std::array<std::uint8_t, 4> b{};
    ok = ParseV4Fields(text, b.data());
    if (ok) result = IpAddress::V4(b);
  } else if (sep != std::string_view::npos) {
    std::array<std::uint8_t, 16> b{};
    ok = ParseV6(text, b);
    if (ok) result = IpAddress::V6(b);
  }
  if (!ok) return Fail("invalid IP address: " + std::string(text));
  return result;
}

std::size_t FormatIp(std::span<const std::uint8_t> addr, char (&out)[kMaxIpText]) {
  const std::size_t n = WriteIp(addr, out);
  out[n] = '\0';
  return n;
}

std::size_t FormatIpPort(std::span<const std::uint8_t> addr, std::uint16_t port,
                         char (&out)[kMaxAddrPortText]) {
  // Any other length gives empty text, with no port either.
  if (addr.size() != 4 && addr.size() != 16) {
    out[0] = '\0';
    return 0;
  }
  std::size_t n = 0;
  const bool brackets = NeedsBrackets(addr);
  if (brackets) out[n++] = '[';
  n += WriteIp(addr, out + n);
  if (brackets) out[n++] = ']';
  out[n++] = ':';
  n += AppendDecimal(out + n, port);
  out[n] = '\0';
  return n;
}

std::string FormatIp(std::span<const std::uint8_t> addr) {
  char buf[kMaxIpText];
  const std::size_t n = FormatIp(addr, buf);
  return std::string(buf, n);
}

std::string FormatIpPort(std::span<const std::uint8_t> addr, std::uint16_t port) {
  char buf[kMaxAddrPortText];
  const std::size_t n = FormatIpPort(addr, port, buf);
  return std::string(buf, n);
}

std::string FormatIpPort(const IpAddress& addr, std::uint16_t port) {
  return FormatIpPort(addr.bytes16(), port);
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The port is whatever follows the last colon.
  const std::size_t last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return AddrError(hostport, kMissingPort);

  std::string_view host;
  std::size_t no_open_from = 0;   // no '[' may follow this position
  std::size_t no_close_from = 0;  // no ']' may follow this position
  // Indexing is safe because a colon was found, so the text is not empty.
  if (hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // For "[::1]:80", end=4 and last_colon=5. For "[::1]:80:9" the colon after ']' is not the last
    // one.
    if (end + 1 != last_colon) {
      // Either ']' isn't followed by a colon, or the colon after it isn't the last one.
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // Only the leading '[' and the ']' that closes it are allowed; any other bracket is refused
    // below.
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hostport.substr(0, last_colon);
    // An unbracketed host with a colon, as in "::1:80", is refused.
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', no_close_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  // The port is not checked: "host:" gives an empty port.
  return HostPort{std::string(host), std::string(hostport.substr(last_colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string text;
  text.reserve(host.size() + port.size() + 3);
  // Any host containing a colon is bracketed: ("::1", "80") gives "[::1]:80".
  const bool brackets = host.find(':') != std::string_view::npos;
  if (brackets) text += '[';
  text += host;
  if (brackets) text += ']';
  text += ':';
  text += port;
  return text;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  // Holds the five digits of a port. No terminator is written, because the length is passed on.
  char digits[6];
  const std::size_t n = AppendDecimal(digits, port);
  return JoinHostPort(host, std::string_view(digits, n));
}

}  // namespace maro
