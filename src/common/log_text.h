// Small text helpers shared by the logger's message formatting and its line formatters.
// Internal to the logging module; the engine uses common/log.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace maro::logging::detail {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune = kRuneError;
  std::size_t size = 1;  // bytes taken from the text; 1 for an invalid byte
  bool valid = false;
};

// Decodes the first UTF-8 sequence of a non-empty text. Overlong forms, surrogates and values
// past U+10FFFF are invalid and take one byte, as Go's decoder does.
inline DecodedRune DecodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t size = 0;
  char32_t rune = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    rune = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    rune = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    rune = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() < size) return {};
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {};
    rune = (rune << 6) | (next & 0x3Fu);
  }
  return {rune, size, true};
}

// Number of runes, an invalid byte counting as one.
inline std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeRune(text).size);
    ++count;
  }
  return count;
}

// Appends the UTF-8 form of a rune; surrogates and values past U+10FFFF become U+FFFD.
inline void AppendRune(std::string& out, char32_t rune) {
  if ((rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) rune = kRuneError;
  const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (rune < 0x80) {
    put(rune);
  } else if (rune < 0x800) {
    put(0xC0 | (rune >> 6));
    put(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    put(0xE0 | (rune >> 12));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  } else {
    put(0xF0 | (rune >> 18));
    put(0x80 | ((rune >> 12) & 0x3F));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  }
}

// Appends a floating-point value as Go's strconv formats it, sign first: verb 'e', 'E', 'f',
// 'F', 'g' or 'G' with a precision, where -1 asks for the shortest text that reads back to the
// same value ('g' then switches to exponent form below -4 and from 6 on). is32 formats the
// value as the float it came from. Infinities are "+Inf" and "-Inf", NaN is "NaN".
void AppendFloatText(std::string& out, double value, bool is32, char verb, int precision);

// The "file" field for a source path and line: base name after the last '/' or '\', a colon
// and the line; "<???>:1" when the path is unknown.
std::string LocationText(std::string_view path, std::uint_least32_t line);

}  // namespace maro::logging::detail
