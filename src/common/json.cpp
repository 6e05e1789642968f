#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace maro {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that go out as they are.
bool IsSafeAscii(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

bool InRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Length of the valid UTF-8 sequence that starts at s[i] (a byte >= 0x80) and its code point, or
// 0 when the byte starts no valid sequence. The ranges of the second byte rule out overlong
// forms, surrogates and code points past U+10FFFF.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& rune) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = at(0);
  std::size_t size = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (InRange(b0, 0xc2, 0xdf)) {
    size = 2;
  } else if (InRange(b0, 0xe0, 0xef)) {
    size = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (InRange(b0, 0xf0, 0xf4)) {
    size = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() - i < size) return 0;
  if (!InRange(at(1), lo, hi)) return 0;
  for (std::size_t k = 2; k < size; ++k) {
    if (!InRange(at(k), 0x80, 0xbf)) return 0;
  }
  const unsigned char lead_mask = size == 2 ? 0x1f : size == 3 ? 0x0f : 0x07;
  char32_t cp = b0 & lead_mask;
  for (std::size_t k = 1; k < size; ++k) cp = (cp << 6) | (at(k) & 0x3fu);
  rune = cp;
  return size;
}

void AppendEscapedAscii(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
      return;
  }
}

// The shortest decimal digits of a value and the position of the decimal point relative to
// them: value = 0.d1d2d3... * 10^point.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

template <class F>
ShortestDigits Shortest(F value) {
  // Without a precision, to_chars gives the shortest digits that read back as the same F.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  ShortestDigits d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  const std::size_t e = text.find('e', i);
  for (; i < e; ++i) {
    if (text[i] != '.') d.digits += text[i];
  }
  int exponent = 0;
  std::size_t exp_start = e + 1;
  if (text[exp_start] == '+') ++exp_start;
  std::from_chars(text.data() + exp_start, text.data() + text.size(), exponent);
  d.point = exponent + 1;
  return d;
}

// Go's %f with the shortest digits: integer part padded with zeros, then the fraction digits.
std::string FixedForm(const ShortestDigits& d) {
  std::string out;
  if (d.negative) out += '-';
  const int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    const int m = std::min(nd, d.point);
    out.append(d.digits, 0, static_cast<std::size_t>(m));
    out.append(static_cast<std::size_t>(d.point - m), '0');
  } else {
    out += '0';
  }
  const int precision = std::max(nd - d.point, 0);
  if (precision > 0) {
    out += '.';
    for (int k = 1; k <= precision; ++k) {
      const int j = d.point + k - 1;
      out += (j >= 0 && j < nd) ? d.digits[static_cast<std::size_t>(j)] : '0';
    }
  }
  return out;
}

// Go's %e with the shortest digits, exponent without a leading zero ("1e-7", "1e+21").
std::string ExponentForm(const ShortestDigits& d) {
  std::string out;
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  const int exponent = d.point - 1;
  out += exponent < 0 ? '-' : '+';
  const int magnitude = std::abs(exponent);
  // Go prints at least two exponent digits and the JSON encoder then drops the zero of e-0X;
  // a positive exponent here is always 21 or more.
  if (magnitude < 10 && exponent > 0) out += '0';
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
  out.append(buf, res.ptr);
  return out;
}

template <class F>
Result<std::string> FormatFloat(F value, F small, F large) {
  if (std::isnan(value)) return Fail("json: unsupported value: NaN");
  if (std::isinf(value))
    return Fail(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  const F magnitude = std::fabs(value);
  const bool exponent_form = magnitude != 0 && (magnitude < small || magnitude >= large);
  const ShortestDigits digits = Shortest(value);
  return exponent_form ? ExponentForm(digits) : FixedForm(digits);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(text, start, i - start); };
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (IsSafeAscii(b)) {
        ++i;
        continue;
      }
      flush();
      AppendEscapedAscii(out, b);
      start = ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t size = DecodeUtf8(text, i, rune);
    if (size == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      flush();
      out += "\\u202";
      out += kHex[rune & 0xf];
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  flush();
  out += '"';
}

Result<std::string> FormatJsonFloat32(float value) { return FormatFloat(value, 1e-6f, 1e21f); }

Result<std::string> FormatJsonFloat64(double value) { return FormatFloat(value, 1e-6, 1e21); }

void JsonWriter::Separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = false;
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
}

void JsonWriter::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
}

void JsonWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_ += ':';
}

void JsonWriter::String(std::string_view text) {
  Separate();
  AppendJsonString(out_, text);
  need_comma_ = true;
}

void JsonWriter::Int(std::int64_t value) {
  Separate();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  need_comma_ = true;
}

void JsonWriter::Uint(std::uint64_t value) {
  Separate();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  need_comma_ = true;
}

void JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
}

void JsonWriter::Null() { Raw("null"); }

Status JsonWriter::Float32(float value) {
  auto text = FormatJsonFloat32(value);
  if (!text) return std::unexpected(text.error());
  Raw(*text);
  return {};
}

Status JsonWriter::Float64(double value) {
  auto text = FormatJsonFloat64(value);
  if (!text) return std::unexpected(text.error());
  Raw(*text);
  return {};
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_ += json;
  need_comma_ = true;
}

std::string JsonWriter::Take() {
  std::string text = std::move(out_);
  out_.clear();
  need_comma_ = false;
  return text;
}

}  // namespace maro
