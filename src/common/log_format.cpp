// Message texts: the default form of a value, the joining of message parts and printf-style
// formatting. The rules follow Go's fmt package, which the engine's log lines have always
// used: the same padding, the same number forms, the same markers for missing, extra and
// mismatched arguments.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "common/log.h"
#include "common/log_text.h"

namespace maro::logging {
namespace {

using detail::AppendRune;
using detail::DecodeRune;
using detail::RuneCount;

// Indices 0 to 15 are the digit for that value. Index 16 is the letter of the hex prefix, so '#'
// prints 0x with the lower table and 0X with the upper one.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
// Widths and precisions past this are taken as a broken format text.
constexpr int kMaxNumber = 1'000'000;

// FormatText resets these to Flags{} before each verb. `wid` and `prec` mean something only when
// their *_present flag is set. JoinParts and Value::Default print with all of them false.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// These are the type names shown in the bad-verb and EXTRA markers, for example "%!d(string=abc)".
// Every kind has a case, so "?" is not reached for a valid kind.
std::string_view TypeName(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Text:
      return "string";
    case Value::Kind::Signed:
      return "int";
    case Value::Kind::Unsigned:
      return "uint";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Float:
      return value.is_float32() ? "float32" : "float64";
    case Value::Kind::Bytes:
      return "[]uint8";
    case Value::Kind::Error:
      return "error";
  }
  return "?";
}

// Writes values into one output text under the flags of the verb being printed.
class Printer {
 public:
  // Only a reference to the output is kept, so the string must outlive the printer.
  explicit Printer(std::string& out) : out_(out) {}

  // Public so that FormatText can fill it while parsing a verb and then call PrintArg under it.
  Flags flags;

  // type_name overrides the value's own type name in markers (the elements of a byte list
  // are uint8, not uint).
  void PrintArg(const Value& arg, char32_t verb, std::string_view type_name = {}) {
    switch (arg.kind()) {
      case Value::Kind::Bool:
        // Bool takes only %t and %v; %d of true prints "%!d(bool=true)".
        if (verb == 't' || verb == 'v') return PadString(arg.as_unsigned() ? "true" : "false");
        return BadVerb(arg, verb, type_name);
      case Value::Kind::Signed:
        // A signed value travels as its two's-complement bits, and Integer recovers the sign from
        // `is_signed`.
        return PrintInteger(arg, static_cast<std::uint64_t>(arg.as_signed()), true, verb,
                            type_name);
      case Value::Kind::Unsigned:
        return PrintInteger(arg, arg.as_unsigned(), false, verb, type_name);
      case Value::Kind::Float:
        return PrintFloat(arg, verb, type_name);
      case Value::Kind::Text:
        return PrintString(arg, arg.text(), verb, type_name);
      case Value::Kind::Bytes:
        return PrintBytes(arg, verb);
      case Value::Kind::Error:
        // An error prints as its message under every verb a text accepts; %w is %v.
        return PrintString(arg, arg.text(), verb == 'w' ? U'v' : verb, type_name);
    }
  }

  // For example, "%d" with no arguments left prints "%!d(MISSING)".
  void Missing(char32_t verb) {
    out_ += "%!";
    AppendRune(out_, verb);
    out_ += "(MISSING)";
  }

 private:
  // Prints the value again under %v, which every kind accepts, so this recursion ends after one
  // step. The current flags still apply to that inner value.
  void BadVerb(const Value& arg, char32_t verb, std::string_view type_name) {
    out_ += "%!";
    AppendRune(out_, verb);
    out_ += '(';
    out_ += type_name.empty() ? TypeName(arg) : type_name;
    out_ += '=';
    PrintArg(arg, 'v', type_name);
    out_ += ')';
  }

  // A zero or negative count writes nothing, so a text wider than the width is never cut.
  void WritePadding(int count) {
    if (count <= 0) return;
    out_.append(static_cast<std::size_t>(count), flags.zero ? '0' : ' ');
  }

  // Pads to the width in runes, on the left unless '-' was given.
  void Pad(std::string_view text) {
    if (!flags.wid_present || flags.wid == 0) {
      out_ += text;
      return;
    }
    // The width is counted in runes: "é" is two bytes but takes one column, so %3s pads it with
    // two blanks.
    const int fill = flags.wid - static_cast<int>(RuneCount(text));
    if (!flags.minus) WritePadding(fill);
    out_ += text;
    if (flags.minus) WritePadding(fill);
  }

  // Pads with the zero flag ignored (numbers put their zeros in themselves).
  void PadWithBlanks(std::string_view text) {
    // The zero flag is restored afterwards, because later elements of a byte list print under the
    // same flags.
    const bool zero = flags.zero;
    flags.zero = false;
    Pad(text);
    flags.zero = zero;
  }

  // Precision counts runes, not bytes: %.2s of "héllo" keeps "hé", which is three bytes.
  std::string_view Truncate(std::string_view text) const {
    if (!flags.prec_present) return text;
    std::size_t offset = 0;
    for (int left = flags.prec; left > 0 && offset < text.size(); --left) {
      offset += DecodeRune(text.substr(offset)).size;
    }
    return text.substr(0, offset);
  }

  void PadString(std::string_view text) { Pad(Truncate(text)); }

  void PrintString(const Value& arg, std::string_view text, char32_t verb,
                   std::string_view type_name) {
    switch (verb) {
      case 'v':
      case 's':
        return PadString(text);
      case 'x':
        return HexOfBytes(text, kLowerDigits);
      case 'X':
        return HexOfBytes(text, kUpperDigits);
      default:
        return BadVerb(arg, verb, type_name);
    }
  }

  // %s prints the raw bytes. %v and %d print decimals, such as "[1 2 255]", with the width
  // applying to each element.
  void PrintBytes(const Value& arg, char32_t verb) {
    const std::string& bytes = arg.text();
    switch (verb) {
      case 's':
        return PadString(bytes);
      case 'x':
        return HexOfBytes(bytes, kLowerDigits);
      case 'X':
        return HexOfBytes(bytes, kUpperDigits);
      case 'v':
      case 'd':
        out_ += '[';
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i > 0) out_ += ' ';
          Integer(static_cast<unsigned char>(bytes[i]), 10, false, kLowerDigits);
        }
        out_ += ']';
        return;
      default:
        // Any other verb goes to each element, the way a list of numbers prints.
        out_ += '[';
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i > 0) out_ += ' ';
          const Value element(static_cast<std::uint8_t>(bytes[i]));
          PrintArg(element, verb, "uint8");
        }
        out_ += ']';
        return;
    }
  }

  void PrintInteger(const Value& arg, std::uint64_t bits, bool is_signed, char32_t verb,
                    std::string_view type_name) {
    switch (verb) {
      case 'v':
      case 'd':
        return Integer(bits, 10, is_signed, kLowerDigits);
      case 'b':
        return Integer(bits, 2, is_signed, kLowerDigits);
      case 'o':
        return Integer(bits, 8, is_signed, kLowerDigits);
      case 'x':
        return Integer(bits, 16, is_signed, kLowerDigits);
      case 'X':
        return Integer(bits, 16, is_signed, kUpperDigits);
      case 'c': {
        // A negative value or one past 0x10FFFF is not a code point, so %c prints the replacement
        // rune.
        const bool negative = is_signed && static_cast<std::int64_t>(bits) < 0;
        std::string rune;
        AppendRune(rune,
                   negative || bits > 0x10FFFF ? detail::kRuneError : static_cast<char32_t>(bits));
        return PadWithBlanks(rune);
      }
      default:
        return BadVerb(arg, verb, type_name);
    }
  }

  // Digits, precision or zero padding, prefix and sign, then blank padding to the width.
  void Integer(std::uint64_t bits, int base, bool is_signed, std::string_view digits) {
    // Negating with ~bits + 1 also handles INT64_MIN: its bits stay the same and read as the
    // unsigned magnitude 9223372036854775808.
    const bool negative = is_signed && static_cast<std::int64_t>(bits) < 0;
    std::uint64_t u = negative ? ~bits + 1 : bits;

    int precision = 0;
    if (flags.prec_present) {
      precision = flags.prec;
      // Precision 0 and value 0 print nothing but the padding.
      if (precision == 0 && u == 0) {
        const bool zero = flags.zero;
        flags.zero = false;
        WritePadding(flags.wid);
        flags.zero = zero;
        return;
      }
    } else if (flags.zero && flags.wid_present) {
      precision = flags.wid;
      if (negative || flags.plus || flags.space) --precision;  // room for the sign
    }

    // 64 slots hold the longest case, a 64-bit value in base 2.
    char reversed[64];
    int count = 0;
    const auto radix = static_cast<std::uint64_t>(base);
    do {
      reversed[count++] = digits[static_cast<std::size_t>(u % radix)];
      u /= radix;
    } while (u != 0);
    const int leading_zeros = std::max(0, precision - count);

    std::string text;
    text.reserve(static_cast<std::size_t>(count + leading_zeros) + 3);
    if (negative) {
      text += '-';
    } else if (flags.plus) {
      text += '+';
    } else if (flags.space) {
      text += ' ';
    }
    if (flags.sharp) {
      // Octal '#' adds a 0 only when the digits don't already start with one: %#o of 8 prints
      // "010", and of 0 prints "0".
      const bool starts_with_zero = leading_zeros > 0 || reversed[count - 1] == '0';
      if (base == 2) text += "0b";
      if (base == 8 && !starts_with_zero) text += '0';
      if (base == 16) {
        text += '0';
        text += digits[16];
      }
    }
    text.append(static_cast<std::size_t>(leading_zeros), '0');
    for (int i = count - 1; i >= 0; --i) text += reversed[i];
    PadWithBlanks(text);
  }

  // Two hexadecimal digits a byte; ' ' separates bytes and '#' adds 0x (to each with ' ').
  void HexOfBytes(std::string_view bytes, std::string_view digits) {
    // Precision limits the number of bytes encoded: %.2x of "abc" prints "6162".
    std::size_t length = bytes.size();
    if (flags.prec_present && static_cast<std::size_t>(flags.prec) < length) {
      length = static_cast<std::size_t>(flags.prec);
    }
    if (length == 0) {
      if (flags.wid_present) WritePadding(flags.wid);
      return;
    }
    // This is the printed length before padding. For "% #x" of three bytes it is 6, doubled to 12,
    // plus 2 separators = 14, as in "0x61 0x62 0x63". With '#' alone it is 6 + 2 = 8, as in
    // "0x616263".
    std::size_t width = 2 * length;
    if (flags.space) {
      if (flags.sharp) width *= 2;
      width += length - 1;
    } else if (flags.sharp) {
      width += 2;
    }
    const int fill = flags.wid_present ? flags.wid - static_cast<int>(width) : 0;
    if (!flags.minus) WritePadding(fill);
    if (flags.sharp) {
      out_ += '0';
      out_ += digits[16];
    }
    for (std::size_t i = 0; i < length; ++i) {
      if (flags.space && i > 0) {
        out_ += ' ';
        if (flags.sharp) {
          out_ += '0';
          out_ += digits[16];
        }
      }
      const auto c = static_cast<unsigned char>(bytes[i]);
      out_ += digits[c >> 4];
      out_ += digits[c & 0x0F];
    }
    if (flags.minus) WritePadding(fill);
  }

  // %v and %g ask for the shortest form (precision -1); %e and %f default to six digits.
  void PrintFloat(const Value& arg, char32_t verb, std::string_view type_name) {
    switch (verb) {
      case 'v':
        return Float(arg, 'g', -1);
      case 'g':
      case 'G':
        return Float(arg, static_cast<char>(verb), -1);
      case 'e':
      case 'E':
      case 'f':
      case 'F':
        return Float(arg, static_cast<char>(verb), 6);
      default:
        return BadVerb(arg, verb, type_name);
    }
  }

  // The leading '+' guarantees that num[0] is the sign. For -1.5 the text is "+-1.5", and the '+'
  // is erased to give "-1.5".
  void Float(const Value& arg, char verb, int precision) {
    if (flags.prec_present) precision = flags.prec;
    // The number always starts with its sign here; '+' is dropped below unless asked for.
    std::string num = "+";
    detail::AppendFloatText(num, arg.as_float(), arg.is_float32(), verb, precision);
    if (num[1] == '-') num.erase(0, 1);
    if (flags.space && num[0] == '+' && !flags.plus) num[0] = ' ';

    // num[1] is 'I' for "+Inf" or "-Inf" and 'N' for "+NaN".
    if (num[1] == 'I' || num[1] == 'N') {
      // Infinities and NaN aren't numbers to pad with zeros; NaN shows a sign only on request.
      if (num[1] == 'N' && !flags.space && !flags.plus) num.erase(0, 1);
      return PadWithBlanks(num);
    }
    // The sign is printed when it is '-', when '+' was asked for, or when the space flag turned it
    // into ' '. Zeros go between the sign and the digits: %08.2f of -3.14159 prints "-0003.14".
    if (flags.plus || num[0] != '+') {
      if (flags.zero && flags.wid_present && flags.wid > static_cast<int>(num.size())) {
        out_ += num[0];
        WritePadding(flags.wid - static_cast<int>(num.size()));
        out_.append(num, 1);
        return;
      }
      return Pad(num);
    }
    // A positive number with no sign asked for drops the '+'. Pad still honours '0', so %06.2f of
    // 3.14159 prints "003.14".
    Pad(std::string_view(num).substr(1));
  }

  std::string& out_;
};

// Reads a decimal number at text[i..]; a number past kMaxNumber spoils the rest of the format
// text, as it does in Go.
void ParseNumber(std::string_view text, std::size_t& i, int& number, bool& present) {
  // Reads digits into `number` and sets `present` once at least one digit is read. The limit is
  // checked before each digit is added, so a digit that arrives when the number already exceeds
  // kMaxNumber sets `i` to the end. FormatText then reports %!(NOVERB) and stops.
  number = 0;
  present = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (number > kMaxNumber) {
      number = 0;
      present = false;
      i = text.size();
      return;
    }
    number = number * 10 + (text[i] - '0');
    present = true;
    ++i;
  }
}

// A width or precision taken from the argument list ('*').
bool IntFromArg(std::span<const Value> args, std::size_t& arg_num, int& number) {
  // The argument is used up even when it is rejected. Only integers within ±kMaxNumber are
  // accepted, so a bool or float width fails.
  number = 0;
  if (arg_num >= args.size()) return false;
  const Value& arg = args[arg_num++];
  bool ok = false;
  if (arg.kind() == Value::Kind::Signed) {
    ok = arg.as_signed() >= -kMaxNumber && arg.as_signed() <= kMaxNumber;
    if (ok) number = static_cast<int>(arg.as_signed());
  } else if (arg.kind() == Value::Kind::Unsigned) {
    ok = arg.as_unsigned() <= static_cast<std::uint64_t>(kMaxNumber);
    if (ok) number = static_cast<int>(arg.as_unsigned());
  }
  return ok;
}

}  // namespace

std::string Value::Default() const {
  if (kind_ == Kind::Text || kind_ == Kind::Error) return text_;
  std::string out;
  Printer(out).PrintArg(*this, 'v');
  return out;
}

// Errors print raw like text but count as non-text for spacing. Parts ("a", 1, 2, "b") join to "a1
// 2b", and (an error, 5) joins to its message, a blank, then "5".
std::string JoinParts(std::span<const Value> parts) {
  std::string out;
  Printer printer(out);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Value& part = parts[i];
    if (i > 0 && part.kind() != Value::Kind::Text && parts[i - 1].kind() != Value::Kind::Text) {
      out += ' ';
    }
    if (part.kind() == Value::Kind::Text || part.kind() == Value::Kind::Error) {
      out += part.text();
    } else {
      printer.PrintArg(part, 'v');
    }
  }
  return out;
}

// Copies literal text, then for each '%' reads flags, width, precision and verb, and prints the
// next argument. Markers note each problem inline, and unused arguments are listed at the end.
std::string FormatText(std::string_view format, std::span<const Value> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer printer(out);
  Flags& flags = printer.flags;
  std::size_t arg_num = 0;
  const std::size_t end = format.size();

  for (std::size_t i = 0; i < end;) {
    const std::size_t literal = format.find('%', i);
    if (literal == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, literal - i);
    i = literal + 1;
    flags = Flags{};

    bool printed = false;
    // A lower-case verb met while arguments remain prints at once, with no width or precision.
    // When none remain, the loop falls through to the full parse, which prints the MISSING marker.
    for (; i < end && !printed; ++i) {
      const char c = format[i];
      if (c == '#') {
        flags.sharp = true;
      } else if (c == '0') {
        // '0' after '-' is ignored, and '-' clears an earlier '0'.
        flags.zero = !flags.minus;  // zeros pad on the left only
      } else if (c == '+') {
        flags.plus = true;
      } else if (c == '-') {
        flags.minus = true;
        flags.zero = false;
      } else if (c == ' ') {
        flags.space = true;
      } else if (c >= 'a' && c <= 'z' && arg_num < args.size()) {
        // The common case: a plain lower-case verb right after the flags.
        if (c == 'v') flags.plus = flags.sharp = false;
        printer.PrintArg(args[arg_num++], static_cast<char32_t>(c));
        printed = true;
      } else {
        break;
      }
    }
    if (printed) continue;

    // A negative width from '*' means left-justify: "%*d" with -5 and 3 prints "3" followed by
    // four blanks.
    if (i < end && format[i] == '*') {
      ++i;
      flags.wid_present = IntFromArg(args, arg_num, flags.wid);
      // The marker is written and parsing goes on without a width.
      if (!flags.wid_present) out += "%!(BADWIDTH)";
      if (flags.wid < 0) {
        flags.wid = -flags.wid;
        flags.minus = true;
        flags.zero = false;
      }
    } else {
      ParseNumber(format, i, flags.wid, flags.wid_present);
    }

    // A precision is read only when a character follows the '.'. A final '.' is taken as the verb.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (format[i] == '*') {
        ++i;
        flags.prec_present = IntFromArg(args, arg_num, flags.prec);
        // Unlike a width, a negative precision from '*' is rejected with %!(BADPREC).
        if (flags.prec < 0) {
          flags.prec = 0;
          flags.prec_present = false;
        }
        if (!flags.prec_present) out += "%!(BADPREC)";
      } else {
        // A '.' with no digits means precision 0, so "%.s" prints nothing.
        ParseNumber(format, i, flags.prec, flags.prec_present);
        if (!flags.prec_present) {
          flags.prec = 0;
          flags.prec_present = true;
        }
      }
    }

    // The format ended after the flags or width, as in "%-5".
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is decoded as a whole rune, so a multi-byte verb appears complete in its marker.
    const auto decoded = DecodeRune(format.substr(i));
    const char32_t verb = decoded.rune;
    i += decoded.size;

    // "%5%" also prints a single '%'.
    if (verb == '%') {
      out += '%';  // takes no argument and ignores width and precision
    } else if (arg_num >= args.size()) {
      printer.Missing(verb);
    } else {
      if (verb == 'v') flags.plus = flags.sharp = false;
      printer.PrintArg(args[arg_num++], verb);
    }
  }

  // FormatText("x", {1, "a"}) gives "x%!(EXTRA int=1, string=a)". The flags are reset first so
  // that the last verb's width doesn't pad these values.
  if (arg_num < args.size()) {
    flags = Flags{};
    out += "%!(EXTRA ";
    for (std::size_t i = arg_num; i < args.size(); ++i) {
      if (i > arg_num) out += ", ";
      out += TypeName(args[i]);
      out += '=';
      printer.PrintArg(args[i], 'v');
    }
    out += ')';
  }
  return out;
}

}  // namespace maro::logging
