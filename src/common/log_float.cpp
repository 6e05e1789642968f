// Number texts of floating-point values in the forms of Go's strconv package.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "common/log_text.h"

namespace maro::logging::detail {
namespace {

void AppendCharsWithPrecision(std::string& out, double value, bool is32, std::chars_format format,
                              int precision) {
  // Room for the 309 integral digits of the largest double in fixed form plus the precision;
  // only a precision past a few dozen digits needs the heap.
  char local[512];
  std::string large;
  char* first = local;
  char* last = local + sizeof local;
  if (precision > 100) {
    large.resize(static_cast<std::size_t>(precision) + 400);
    first = large.data();
    last = first + large.size();
  }
  const std::to_chars_result result =
      precision < 0
          ? (is32 ? std::to_chars(first, last, static_cast<float>(value), format)
                  : std::to_chars(first, last, value, format))
          : (is32 ? std::to_chars(first, last, static_cast<float>(value), format, precision)
                  : std::to_chars(first, last, value, format, precision));
  if (result.ec != std::errc()) return;
  out.append(first, result.ptr);
}

void AppendShortest(std::string& out, double value, bool is32) {
  char buffer[64];
  const std::to_chars_result result =
      is32 ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value),
                           std::chars_format::scientific)
           : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (result.ec != std::errc()) return;
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent >= 6) {
    out += mantissa;
    out += text.substr(e);
    return;
  }
  char digit_buffer[32];
  std::size_t digit_count = 0;
  for (const char c : mantissa) {
    if (c != '.') digit_buffer[digit_count++] = c;
  }
  const std::string_view digits(digit_buffer, digit_count);
  const auto count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const int integral = exponent + 1;
  out += digits.substr(0, static_cast<std::size_t>(std::min(integral, count)));
  if (count < integral) out.append(static_cast<std::size_t>(integral - count), '0');
  if (count > integral) {
    out += '.';
    out += digits.substr(static_cast<std::size_t>(integral));
  }
}

}  // namespace

// The number in Go's strconv form: 'g' with precision -1 is the shortest text that reads
// back to the same value, in exponent form when the exponent is below -4 or from 6 on.
void AppendFloatText(std::string& out, double value, bool is32, char verb, int precision) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Inf" : "+Inf";
    return;
  }
  const bool upper = verb == 'G' || verb == 'E' || verb == 'F';
  const char lower_verb = static_cast<char>(upper ? verb - 'A' + 'a' : verb);
  const std::size_t start = out.size();
  if (lower_verb == 'g' && precision < 0) {
    AppendShortest(out, value, is32);
  } else {
    const auto format = lower_verb == 'e'   ? std::chars_format::scientific
                        : lower_verb == 'f' ? std::chars_format::fixed
                                            : std::chars_format::general;
    AppendCharsWithPrecision(out, value, is32, format, precision);
  }
  if (upper) {
    for (std::size_t i = start; i < out.size(); ++i) {
      if (out[i] == 'e') out[i] = 'E';
    }
  }
}

}  // namespace maro::logging::detail
