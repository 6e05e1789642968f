/*
 * Turns bytes into Base64 and lower-case hex text and back, names single bytes as "0xAB",
 * percent-escapes URL query values, and computes CRC-32 through zlib. The functions are
 * independent and share only the lookup tables and the two value helpers. Decoders report the
 * offset in the input where a bad character was found.
 */
#include "common/encoding.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace maro {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

// Gives -1 for any character outside the standard alphabet, "=" included; Base64Decode checks for
// "=" itself before calling this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Bytes> IllegalBase64(std::size_t offset) {
  return Fail("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(ByteView data) {
  std::string out;
  // Every started group of three bytes becomes four characters: 4 bytes reserve (6 / 3) * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // Leftover bytes: one becomes two characters and "==", two become three characters and "=".
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out += kBase64[(v >> 18) & 63];
  out += kBase64[(v >> 12) & 63];
  out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  // Offsets of the characters that count (line breaks skipped), so errors point into `text`.
  std::vector<std::size_t> at;
  at.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '\r' && text[k] != '\n') at.push_back(k);
  }
  Bytes out;
  out.reserve(at.size() / 4 * 3);
  // Each quantum of four counted characters fills v with 6 bits per character from the top. Two
  // data characters yield one byte, three yield two, and four yield three.
  for (std::size_t q = 0; q < at.size(); q += 4) {
    std::uint32_t v = 0;
    std::size_t have = 0;  // data characters in this quantum
    for (std::size_t k = 0; k < 4; ++k) {
      if (q + k >= at.size()) return IllegalBase64(text.size());  // unpadded tail
      const char c = text[at[q + k]];
      if (c == '=') {
        // Padding: only in the last quantum, after two or three data characters, and a first
        // "=" in third place needs a second one.
        if (k < 2 || q + 4 != at.size()) return IllegalBase64(at[q + k]);
        if (k == 2 && text[at[q + 3]] != '=') return IllegalBase64(at[q + 3]);
        // Stopping here is enough, because the check above guarantees this is the last quantum.
        break;
      }
      const int value = Base64Value(c);
      if (value < 0) return IllegalBase64(at[q + k]);
      v |= static_cast<std::uint32_t>(value) << (18 - 6 * k);
      ++have;
    }
    // Reaching this line means at least two data characters were read, since "=" in first or
    // second place fails, so there is always at least one byte.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (have >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (have == 4) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string HexEncode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xf];
  }
  return out;
}

std::string HexByteText(std::uint8_t value) {
  static constexpr char kUpperDigits[] = "0123456789ABCDEF";
  return std::string{'0', 'x', kUpperDigits[value >> 4], kUpperDigits[value & 0x0F]};
}

Result<Bytes> HexDecode(std::string_view text) {
  // Digits are checked before the length, so "zz0" reports "invalid hex digit at offset 0" rather
  // than an odd length.
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (HexValue(text[k]) < 0) return Fail("invalid hex digit at offset " + std::to_string(k));
  }
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  Bytes out(text.size() / 2);
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = static_cast<std::uint8_t>((HexValue(text[2 * k]) << 4) | HexValue(text[2 * k + 1]));
  }
  return out;
}

// A crc of 0 starts a fresh checksum. zlib's crc32 applies the initial and final complement
// itself, so passing a previous result continues it.
std::uint32_t Crc32(ByteView data, std::uint32_t crc) {
  uLong value = crc;
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  // zlib takes lengths as uInt; feed large buffers in pieces.
  constexpr std::size_t kChunk = std::numeric_limits<uInt>::max();
  while (left > 0) {
    const std::size_t n = std::min(left, kChunk);
    value = crc32(value, p, static_cast<uInt>(n));
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(value);
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Everything outside this set becomes %XX, including space and bytes of 0x80 or more: a space
    // becomes "%20" and 0xC3 becomes "%C3".
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace maro
