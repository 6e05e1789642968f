// The command line of a Windows program, built from an argument vector so that the C runtime's
// parser (and CommandLineToArgvW) in the started program hands back exactly those arguments.
// Plain text functions with no system calls, so they are tested on every OS.
//
// The parser's rules, which the quoting inverts:
// - arguments are separated by blanks (space, tab); a double quote starts or ends a quoted part,
//   in which blanks are part of the argument;
// - 2n backslashes followed by a double quote give n backslashes and the quote opens or closes;
//   2n+1 backslashes followed by a double quote give n backslashes and a literal quote;
// - backslashes not followed by a double quote are literal.
// The program name (the first element) is read differently: up to the next double quote when it
// starts with one, with no escapes at all. A Windows path can't contain a double quote, so the
// program is always written in quotes as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace maro::platform::win32_impl {

// The longest command line CreateProcessW accepts, in UTF-16 units with its terminating NUL.
inline constexpr std::size_t kMaxCommandLine = 32767;

// One argument as it must appear on the command line. Arguments without blanks or quotes (and
// not empty) stay as they are; the others are wrapped in double quotes, with each quote escaped
// and the backslashes before a quote, or before the closing quote, doubled.
inline std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // so that the closing quote stays a quote
  out += '"';
  return out;
}

// "\"program\" arg1 arg2 ..." in UTF-8. An error for a program name that can't be written (empty,
// or holding a double quote) and for any text holding a NUL character, which would end the line
// there.
inline Result<std::string> BuildCommandLine(std::string_view program,
                                            const std::vector<std::string>& args) {
  if (program.empty()) return Fail("empty program name");
  if (program.find('"') != std::string_view::npos) {
    return Fail("program name contains a double quote");
  }
  if (program.find('\0') != std::string_view::npos) return Fail("program name contains NUL");
  std::string line;
  line += '"';
  line += program;
  line += '"';
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return Fail("argument contains NUL");
    line += ' ';
    line += QuoteArgument(arg);
  }
  return line;
}

}  // namespace maro::platform::win32_impl
