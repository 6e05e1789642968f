// The Windows command line built from an argument vector, checked against the exact text for
// the awkward cases and read back by a parser written here from the C runtime's rules.
#include "platform/win32/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace maro::platform::win32_impl {
namespace {

// The C runtime's reading of a command line (program name first, then the arguments), as the
// started program would see it in argv.
std::vector<std::string> ParseCommandLine(const std::string& line) {
  std::vector<std::string> argv;
  std::size_t at = 0;
  // The program name: up to the closing quote when it starts with one, else up to a blank; no
  // escapes.
  std::string program;
  if (at < line.size() && line[at] == '"') {
    ++at;
    while (at < line.size() && line[at] != '"') program += line[at++];
    if (at < line.size()) ++at;
  } else {
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') program += line[at++];
  }
  argv.push_back(program);
  for (;;) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) return argv;
    std::string arg;
    bool quoted = false;
    while (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') ++backslashes, ++at;
      if (at < line.size() && line[at] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++at;
        } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          at += 2;
        } else {
          quoted = !quoted;
          ++at;
        }
        continue;
      }
      arg.append(backslashes, '\\');
      if (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) arg += line[at++];
    }
    argv.push_back(arg);
  }
}

struct QuoteCase {
  const char* argument;
  const char* quoted;
};

TEST(Win32CommandLine, QuotesOnlyWhatNeedsItAndEscapesQuotesAndTheirBackslashes) {
  const QuoteCase cases[] = {
      {"start", "start"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // trailing backslash doubled
      {"C:\\dir\\", "C:\\dir\\"},                           // no blank: left alone
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},                     // two backslashes before a quote
      {"a\\b c", "\"a\\b c\""},                               // backslashes elsewhere are literal
      {"marovendi://", "marovendi://"},
      {"name=\"QVTUN\"", "\"name=\\\"QVTUN\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArgument(c.argument), c.quoted) << "argument [" << c.argument << "]";
  }
}

TEST(Win32CommandLine, TheStartedProgramReadsBackEveryArgumentUnchanged) {
  const std::vector<std::vector<std::string>> vectors = {
      {"start", "MarovendiService"},
      {"interface", "ipv4", "set", "address", "name=\"QVTUN\"", "static", "10.1.0.1"},
      {"", "", "x"},
      {"\\", "\\\\", "\\\"", "\"\\", "a\\\\", "\\\\\\\" \\"},
      {"two  blanks", " lead", "trail ", "\t"},
      {"\"\"", "\"a b\"", "a\"b\"c d"},
      {"C:\\Program Files\\Marovendi\\", "ünïcödé €", "line\nbreak"},
      {},
  };
  for (const auto& args : vectors) {
    const auto line = BuildCommandLine("C:\\Windows\\system32\\netsh.exe", args);
    ASSERT_TRUE(line.has_value()) << line.error().message();
    std::vector<std::string> expected = {"C:\\Windows\\system32\\netsh.exe"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(ParseCommandLine(*line), expected) << *line;
  }
}

TEST(Win32CommandLine, TheProgramPathIsQuotedWithoutEscapes) {
  const auto line = BuildCommandLine("C:\\Program Files\\Marovendi\\", {"x"});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "\"C:\\Program Files\\Marovendi\\\" x");
}

TEST(Win32CommandLine, RefusesTextsThatCannotBeWritten) {
  const struct {
    std::string program;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"", {}, "empty program name"},
      {"C:\\a\"b.exe", {}, "program name contains a double quote"},
      {std::string("C:\\a\0b.exe", 10), {}, "program name contains NUL"},
      {"C:\\x.exe", {"ok", std::string("cut\0here", 8)}, "argument contains NUL"},
  };
  for (const auto& c : cases) {
    const auto line = BuildCommandLine(c.program, c.args);
    ASSERT_FALSE(line.has_value()) << c.error;
    EXPECT_EQ(line.error().message(), c.error);
  }
}

}  // namespace
}  // namespace maro::platform::win32_impl
