/*
 * Tests the logger: level parsing, the three line formats, Go-style rendering of values and format
 * strings, the location hook, and the global settings changed through Configure and TryConfigure.
 * The helpers at the top build entries at one fixed local calendar time, so the formatter tests
 * can compare whole lines without a running logger. Tests that reconfigure the global logger must
 * call Reattach on their capture afterwards, because Configure replaces the output the capture was
 * hooked into. The death tests check that bad settings given to Configure write one fatal line and
 * end the process with status 1.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "platform/local_time.h"
#include "support/log_capture.h"
#include "support/system.h"
#include "support/regex_matcher.h"
#include "support/temp_dir.h"

namespace maro::logging {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// A moment given by its local calendar time, as the log lines show it.
system_clock::time_point LocalMoment(int year, int month, int day, int hour, int minute, int second,
                                     nanoseconds fraction = nanoseconds(0)) {
  // Zero-initialised so every field mktime reads but this function does not set starts from a
  // known value.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so the calendar numbers are shifted to
  // match.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies, so the wall-clock time given here is
  // the one the local-time formatting shows back.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time and yields whole seconds; the sub-second fraction is
  // added afterwards, truncated to the clock's resolution.
  return system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::duration_cast<system_clock::duration>(fraction);
}

// Built from local time rather than from an epoch count, so the expected calendar text in the
// formatter tests holds in any time zone.
const system_clock::time_point kExampleTime = LocalMoment(2023, 4, 5, 9, 8, 7);

// The RFC 3339 offset the system applies at that moment: "Z" or +hh:mm / -hh:mm.
std::string OffsetText(system_clock::time_point time) {
  // Floors to whole seconds, so a time just before a second boundary still maps to the offset of
  // that earlier second.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
  // The offset is kept in whole minutes; for example, an offset of -19800 seconds gives -330
  // minutes.
  const int minutes = platform::ToLocalTime(seconds.count()).utc_offset_seconds / 60;
  if (minutes == 0) return "Z";
  char text[32];
  // The sign is written separately and both parts use the absolute value, so -330 minutes becomes
  // "-05:30" rather than a negative hour.
  std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                std::abs(minutes) % 60);
  return text;
}

// Fields keep the order given, which lets tests check that the formatters sort them, or ignore all
// but a few of them.
Entry MakeEntry(Level level, std::string message,
                std::vector<std::pair<std::string, std::string>> fields = {},
                system_clock::time_point time = kExampleTime) {
  Entry entry;
  entry.time = time;
  entry.level = level;
  entry.message = std::move(message);
  entry.fields = std::move(fields);
  return entry;
}

// " (<name>[log_test.cpp:<line>]): <message>\n", the end of a line from this file.
std::string LineEnd(const std::string& name, int line, const std::string& message) {
  // Matches how MyFormatter writes a logger name followed by a file:line location in brackets, for
  // lines logged from this file with the location hook on.
  return "(" + name + "[log_test.cpp:" + std::to_string(line) + "]): " + message + "\n";
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The size check comes first so that text.size() - end.size() never wraps around when the end is
  // longer than the text.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Splits on '\n' without keeping the newlines; a trailing newline adds no empty last element, so
// "a\nb\n" gives {"a", "b"}, and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(LogLevelTest, ParsesEveryAcceptedTextInAnyCase) {
  // Matching ignores case, and both "warn" and "warning" are accepted for Warn.
  const std::pair<const char*, Level> accepted[] = {
      {"panic", Level::Panic}, {"FATAL", Level::Fatal},  {"Error", Level::Error},
      {"warn", Level::Warn},   {"WARNING", Level::Warn}, {"info", Level::Info},
      {"DeBuG", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [text, level] : accepted) {
    EXPECT_EQ(ParseLevel(text), level) << text;
  }
  // Near misses are rejected: an unknown word, empty text, a plural, leading whitespace and a
  // prefix.
  for (const char* text : {"verbose", "", "warnings", " info", "inf"}) {
    EXPECT_EQ(ParseLevel(text), std::nullopt) << text;
  }
  EXPECT_EQ(LevelText(Level::Warn), "warning");
  EXPECT_EQ(LevelText(Level::Info), "info");
  // A value outside the enumerators still has text, so a corrupted level can be printed.
  EXPECT_EQ(LevelText(static_cast<Level>(9)), "unknown");
}

TEST(MyFormatterTest, WritesTheExampleLineByteForByte) {
  // 250 ms is shown as ".25": trailing zeros of the fraction are dropped. The logger name falls
  // back to "default" when the entry has no name field.
  const Entry entry = MakeEntry(Level::Error, "not found key map in 10.1.2.3:51000",
                                {{"file", "FILE:92"}}, kExampleTime + milliseconds(250));
  EXPECT_EQ(MyFormatter().Format(entry),
            "2023-04-05 09:08:07.25 [ERROR] (default[FILE:92]): not found key map in "
            "10.1.2.3:51000\n");
}

TEST(MyFormatterTest, LevelNameIsCutOrPaddedToFiveCharacters) {
  // The level text is upper-cased and cut or padded to five characters, so "warning" shows as
  // WARNI, "info" gets a trailing blank, and an unknown level shows as UNKNO.
  const std::pair<Level, const char*> names[] = {
      {Level::Panic, "[PANIC]"}, {Level::Fatal, "[FATAL]"},         {Level::Error, "[ERROR]"},
      {Level::Warn, "[WARNI]"},  {Level::Info, "[INFO ]"},          {Level::Debug, "[DEBUG]"},
      {Level::Trace, "[TRACE]"}, {static_cast<Level>(9), "[UNKNO]"}};
  for (const auto& [level, name] : names) {
    EXPECT_EQ(MyFormatter().Format(MakeEntry(level, "m")),
              std::string("2023-04-05 09:08:07 ") + name + " (default): m\n")
        << LevelText(level);
  }
}

TEST(MyFormatterTest, ShowsTheFractionOfTheSecondOnlyWhenNotZero) {
  // At most six fraction digits are shown, truncated rather than rounded (123456789 ns shows
  // .123456), and a fraction below one microsecond disappears entirely.
  const std::pair<nanoseconds, const char*> fractions[] = {
      {nanoseconds(0), "09:08:07 ["},
      {milliseconds(250), "09:08:07.25 ["},
      {milliseconds(100), "09:08:07.1 ["},
      {microseconds(1), "09:08:07.000001 ["},
      {nanoseconds(123456789), "09:08:07.123456 ["},
      {nanoseconds(999), "09:08:07 ["},  // below a microsecond: nothing to show
  };
  for (const auto& [fraction, expected] : fractions) {
    const std::string line =
        MyFormatter().Format(MakeEntry(Level::Info, "m", {}, kExampleTime + fraction));
    // Offset 11 skips the date and its following blank, so the comparison starts at the hour.
    EXPECT_EQ(line.substr(11, std::string(expected).size()), expected) << line;
  }
}

TEST(MyFormatterTest, PrintsNameAndFileButNoOtherField) {
  // Fields other than name and file never reach the text; an empty message still leaves the ": "
  // separator and the newline.
  EXPECT_EQ(MyFormatter().Format(MakeEntry(Level::Info, "m", {{"name", "peer"}, {"x", "y"}})),
            "2023-04-05 09:08:07 [INFO ] (peer): m\n");
  EXPECT_EQ(MyFormatter().Format(
                MakeEntry(Level::Info, "", {{"file", "a.cpp:1"}, {"name", "10.0.0.2:5000"}})),
            "2023-04-05 09:08:07 [INFO ] (10.0.0.2:5000[a.cpp:1]): \n");
}

TEST(LineHookerTest, FileFieldIsBaseNameColonLine) {
  const std::tuple<const char*, unsigned, const char*> cases[] = {
      {"/home/build/src/netstack/converter.cpp", 92, "converter.cpp:92"},
      {"C:\\build\\src\\netstack\\converter.cpp", 7, "converter.cpp:7"},
      {"src/a\\b/relay.cpp", 3, "relay.cpp:3"},
      {"plain.cpp", 12, "plain.cpp:12"},
      {"", 40, "<?\?\?>:1"},
  };
  for (const auto& [path, line, expected] : cases) {
    EXPECT_EQ(detail::LocationText(path, line), expected) << path;
  }

  // This entry carries no caller location, so the hook writes the placeholder into a new file
  // field.
  Entry unknown = MakeEntry(Level::Info, "m");
  LineHooker().Fire(unknown);
  ASSERT_NE(unknown.Field("file"), nullptr);
  EXPECT_EQ(*unknown.Field("file"), "<?\?\?>:1");

  Entry known = MakeEntry(Level::Info, "m", {{"file", "stale:1"}});
  // source_location::current() records the line it is called on, which is the next one.
  const int line = __LINE__ + 1;
  known.caller = std::source_location::current();
  LineHooker().Fire(known);
  EXPECT_EQ(*known.Field("file"), "log_test.cpp:" + std::to_string(line));
  // Firing replaces the stale file field instead of adding a second one.
  EXPECT_EQ(known.fields.size(), 1u);
}

TEST(JoinPartsTest, BlankOnlyBetweenTwoPartsThatAreNotTexts) {
  const maro::Error boom("boom");
  const std::vector<std::uint8_t> bytes = {1, 2};
  // A blank goes between two neighbours only when neither is text; an error counts as non-text
  // ("boom 3"), bytes print as a bracketed list, and an empty list joins to nothing.
  const std::pair<std::vector<Value>, const char*> cases[] = {
      {{"NotifyHttpReady:", 3}, "NotifyHttpReady:3"},
      {{1, 2}, "1 2"},
      {{"a", "b"}, "ab"},
      {{1, "a", 2}, "1a2"},
      {{boom, 3}, "boom 3"},
      {{"failed: ", boom}, "failed: boom"},
      {{bytes, 2.5, true, false, "x"}, "[1 2] 2.5 true falsex"},
      {{std::string("port "), std::uint16_t{8080}, 'x'}, "port 8080x"},
      {{}, ""},
  };
  for (const auto& [parts, expected] : cases) {
    EXPECT_EQ(JoinParts(parts), expected);
  }
}

TEST(ValueTest, DefaultFormIsGoPercentV) {
  enum class Mode { Global = 0, Application = 2 };
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  // In these cases, enums print as their underlying number; doubles use the shortest digits and
  // switch to exponent form from a decimal exponent of 6 upward or below -4 (123456 stays plain,
  // 1e6 does not); floats keep their own shortest digits, so 0.1f prints as 0.1.
  const std::pair<Value, const char*> cases[] = {
      {Value("text"), "text"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(true), "true"},
      {Value(Mode::Application), "2"},
      {Value(3.5), "3.5"},
      {Value(100.0), "100"},
      {Value(123456.0), "123456"},
      {Value(1e6), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(1e21), "1e+21"},
      {Value(0.0001), "0.0001"},
      {Value(1e-5), "1e-05"},
      {Value(0.1), "0.1"},
      {Value(-2.5), "-2.5"},
      {Value(9223372036854775807.0), "9.223372036854776e+18"},
      {Value(5e-324), "5e-324"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(std::nan("")), "NaN"},
      {Value(0.1f), "0.1"},
      {Value(16777216.0f), "1.6777216e+07"},
      {Value(3.4e38f), "3.4e+38"},
      {Value(bytes), "[1 2 3]"},
      {Value(std::vector<std::uint8_t>{}), "[]"},
      {Value(maro::Error("boom")), "boom"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(value.Default(), expected);
  }
}

// One row of the FormatText table: the format string, the values passed to it, and the exact text
// expected.
struct FormatCase {
  const char* format;
  std::vector<Value> args;
  const char* expected;
};

TEST(FormatTextTest, VerbsFlagsAndMarkersAsGoPrintsThem) {
  const maro::Error boom("boom");
  const std::vector<std::uint8_t> bytes = {1, 0xab};
  const std::vector<std::uint8_t> hi = {'h', 'i'};
  const std::vector<std::uint8_t> none;
  // A verb given the wrong kind of value prints %!verb(type=value); a missing value prints
  // MISSING; surplus values are listed after EXTRA; widths and precisions count characters, not
  // bytes; %x of text hex-encodes every byte; and '*' takes width or precision from the next
  // value.
  const FormatCase cases[] = {
      // %s
      {"%s", {"text"}, "text"},
      {"%s", {hi}, "hi"},
      {"%s", {boom}, "boom"},
      {"%s", {5}, "%!s(int=5)"},
      {"%s", {true}, "%!s(bool=true)"},
      {"%-5.5s|", {"WARNING"}, "WARNI|"},
      {"%-5.5s|", {"INFO"}, "INFO |"},
      {"%.2s", {"h\xc3\xa9llo"}, "h\xc3\xa9"},
      {"%05s", {"ab"}, "000ab"},
      {"%10.4v|", {"abcdefg"}, "      abcd|"},
      // %d
      {"%d", {42}, "42"},
      {"%d", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {"%d", {std::uint8_t{200}}, "200"},
      {"%d", {bytes}, "[1 171]"},
      {"%3d", {std::vector<std::uint8_t>{1, 2}}, "[  1   2]"},
      {"%+d", {5}, "+5"},
      {"% d", {5}, " 5"},
      {"% d", {-5}, "-5"},
      {"%-5d|", {5}, "5    |"},
      {"%05d", {-5}, "-0005"},
      {"%-05d|", {5}, "5    |"},
      {"%.3d", {5}, "005"},
      {"%.0d", {0}, ""},
      {"%5.0d|", {0}, "     |"},
      {"%5.2d|", {-3}, "  -03|"},
      {"%10d|%-10d|", {-42, 42}, "       -42|42        |"},
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%d", {3.5}, "%!d(float64=3.5)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%d", {boom}, "%!d(error=boom)"},
      // %v
      {"%v", {"text"}, "text"},
      {"%v", {-3}, "-3"},
      {"%v", {bytes}, "[1 171]"},
      {"%v", {none}, "[]"},
      {"%v", {boom}, "boom"},
      {"%5v|", {boom}, " boom|"},
      {"%+v", {5}, "5"},
      {"%v", {0.1f}, "0.1"},
      {"%.2v", {3.14159}, "3.1"},
      {"% v", {3.0}, " 3"},
      {"%+v", {std::nan("")}, "NaN"},
      // %x
      {"%x", {255}, "ff"},
      {"%X", {255}, "FF"},
      {"%x", {-255}, "-ff"},
      {"%+x", {255}, "+ff"},
      {"%#x", {255}, "0xff"},
      {"%#x", {0}, "0x0"},
      {"%08x", {255}, "000000ff"},
      {"%#08x", {255}, "0x000000ff"},
      {"%x", {std::numeric_limits<std::uint64_t>::max()}, "ffffffffffffffff"},
      {"%x", {bytes}, "01ab"},
      {"%08x|", {std::vector<std::uint8_t>{1}}, "00000001|"},
      {"%x", {"h\xc3\xa9llo"}, "68c3a96c6c6f"},
      {"% x", {"ab"}, "61 62"},
      {"%# x", {"ab"}, "0x61 0x62"},
      {"%#x", {"ab"}, "0x6162"},
      {"%.1x", {"abc"}, "61"},
      {"%-8x|", {"ab"}, "6162    |"},
      {"%x", {""}, ""},
      {"%5x|", {""}, "     |"},
      {"%x", {boom}, "626f6f6d"},
      {"%x", {3.5}, "%!x(float64=3.5)"},
      // %w
      {"%w", {boom}, "boom"},
      {"dial: %w", {maro::Error("refused")}, "dial: refused"},
      {"%w", {5}, "%!w(int=5)"},
      // other verbs Go knows
      {"%t", {true}, "true"},
      {"%5t|", {false}, "false|"},
      {"%o", {8}, "10"},
      {"%#o", {8}, "010"},
      {"%b", {5}, "101"},
      {"%#b", {5}, "0b101"},
      {"%o", {std::vector<std::uint8_t>{8, 9}}, "[10 11]"},
      {"%c", {0x1F600}, "\xf0\x9f\x98\x80"},
      {"%c", {-1}, "\xef\xbf\xbd"},
      {"%8.3f|", {3.14159}, "   3.142|"},
      {"%+.2f", {3.14159}, "+3.14"},
      {"%010.2f", {-3.14159}, "-000003.14"},
      {"%08.3f", {-3.14159}, "-003.142"},
      {"%.1f", {0.25}, "0.2"},
      {"%e", {1234.5678}, "1.234568e+03"},
      {"%+.1e", {0.0}, "+0.0e+00"},
      {"%.3e", {0.1f}, "1.000e-01"},
      {"%g", {1e6}, "1e+06"},
      {"%G", {1e-7}, "1E-07"},
      {"%.10g", {0.1}, "0.1"},
      {"%.0g", {123.0}, "1e+02"},
      {"%05.1f", {-std::numeric_limits<double>::infinity()}, " -Inf"},
      // %% and markers
      {"100%%", {}, "100%"},
      {"%5%", {}, "%"},
      {"%d", {}, "%!d(MISSING)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%v %v", {boom}, "boom %!v(MISSING)"},
      {"%d", {1, 5}, "1%!(EXTRA int=5)"},
      {"%s",
       {"a", 5, "b", boom, true, 2.5, std::vector<std::uint8_t>{1}},
       "a%!(EXTRA int=5, string=b, error=boom, bool=true, float64=2.5, []uint8=[1])"},
      {"%z", {5}, "%!z(int=5)"},
      {"%5z", {5}, "%!z(int=    5)"},
      {"%z", {std::vector<std::uint8_t>{1, 2}}, "[%!z(uint8=1) %!z(uint8=2)]"},
      {"%\xc3\xa9", {1}, "%!\xc3\xa9(int=1)"},
      {"%", {}, "%!(NOVERB)"},
      {"%-", {}, "%!(NOVERB)"},
      {"%s %", {"a"}, "a %!(NOVERB)"},
      {"%.", {1}, "%!.(int=1)"},
      {"%!", {1}, "%!!(int=1)"},
      {"%*d", {5, 3}, "    3"},
      {"%-*d|", {5, 3}, "3    |"},
      {"%*d", {"x", 3}, "%!(BADWIDTH)3"},
      {"%.*s", {2, "abc"}, "ab"},
      {"%.*d", {-1, 5}, "%!(BADPREC)5"},
      {"no verbs", {}, "no verbs"},
  };
  for (const FormatCase& c : cases) {
    // The format is streamed on failure because several rows share an expected text.
    EXPECT_EQ(FormatText(c.format, c.args), c.expected) << "format " << c.format;
  }
}

TEST(JsonFormatterTest, SortsKeysAndEscapesLikeGo) {
  const Entry entry = MakeEntry(
      Level::Warn,
      "<a> & \"q\" \\ \n\r\t\x01\x08\x0c\x7f \xe2\x80\xa8\xe2\x80\xa9 \xff\xc0\xaf \xc3\xa9 "
      "\xed\xa0\x80 \xf0\x9f\x98\x80",
      {{"name", "default"}, {"msg", "clash"}, {"b", ""}});
  // The expected time carries the offset the system reports at that moment, so the line matches in
  // any zone.
  const std::string time = "2023-04-05T09:08:07" + OffsetText(kExampleTime);
  EXPECT_EQ(
      JsonFormatter().Format(entry),
      "{\"b\":\"\",\"fields.msg\":\"clash\",\"level\":\"warning\","
      "\"msg\":\"\\u003ca\\u003e \\u0026 \\\"q\\\" \\\\ \\n\\r\\t\\u0001\\b\\f\x7f "
      "\\u2028\\u2029 \\ufffd\\ufffd\\ufffd \xc3\xa9 \\ufffd\\ufffd\\ufffd \xf0\x9f\x98\x80\","
      "\"name\":\"default\",\"time\":\"" +
          time + "\"}\n");
}

TEST(TextFormatterTest, WritesKeyValuesQuotedWhereGoWould) {
  // The built-in time, level and msg come first and the other fields follow in sorted order; the
  // clashing "level" field is renamed; an empty value stays bare; values containing characters
  // such as ':' or '>' are quoted.
  const Entry entry = MakeEntry(Level::Info, "hello world",
                                {{"name", "10.0.0.2:5000->10.1.1.1:53"},
                                 {"file", "log_test.cpp:12"},
                                 {"peer", "plain-value_1.2/x@y^z+w"},
                                 {"empty", ""},
                                 {"level", "clash"}});
  const std::string time = "2023-04-05T09:08:07" + OffsetText(kExampleTime);
  EXPECT_EQ(TextFormatter().Format(entry),
            "time=\"" + time +
                "\" level=info msg=\"hello world\" empty= fields.level=clash "
                "file=\"log_test.cpp:12\" name=\"10.0.0.2:5000->10.1.1.1:53\" "
                "peer=plain-value_1.2/x@y^z+w\n");

  const std::pair<const char*, const char*> quoted[] = {
      {"tab\there", "\"tab\\there\""},
      {"quote\"back\\", "\"quote\\\"back\\\\\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nbsp\xc2\xa0x", "\"nbsp\\u00a0x\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\x7f\x01\a\b\f\v", "\"\\x7f\\x01\\a\\b\\f\\v\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& [message, expected] : quoted) {
    const std::string line = TextFormatter().Format(MakeEntry(Level::Info, message));
    // With no other fields, msg is the last key, so the quoted value must end the line.
    EXPECT_NE(line.find(std::string(" msg=") + expected + "\n"), std::string::npos) << line;
  }
  // An empty message is left out.
  EXPECT_EQ(TextFormatter().Format(MakeEntry(Level::Error, "")).find("msg="), std::string::npos);
}

// Each test starts from the start-up logger with its lines captured, and leaves it so.
class LogTest : public ::testing::Test {
 protected:
  // Constructed before each test body and destroyed after it, so every LogTest begins and ends on
  // the captured start-up logger.
  maro::testing::LogCapture capture;
};

TEST_F(LogTest, StartsAtInfoOnStandardOutputWithoutLocation) {
  EXPECT_EQ(CurrentLevel(), Level::Info);
  // Restores the real standard output so gtest's stdout capture sees what the start-up logger
  // writes; the start-up format has no location.
  ResetForTesting();  // the real start-up output, not the capture
  ::testing::internal::CaptureStdout();
  Info("hello ", 1);
  Debug("not at info");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,6})? \[INFO \] \(default\): hello 1\n)")))
      << out;
}

TEST_F(LogTest, DefaultOperationsNameTheStatementThatLogged) {
  // The final argument turns the location hook on; Reattach follows because Configure replaced the
  // captured output.
  Configure("stdout", "", "debug", true);
  capture.Reattach();
  // Each statement logs on the line after the one recording __LINE__ + 1, so the expected location
  // is known.
  const int debug_line = __LINE__ + 1;
  Debug("NotifyHttpReady:", 3);
  const int info_line = __LINE__ + 1;
  Infof("%s has %d apps", "user", 2);
  const int error_line = __LINE__ + 1;
  Error("dial failed: ", maro::Error("refused"));
  const int errorf_line = __LINE__ + 1;
  DefaultLogger().Errorf("code %v", 800);

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(EndsWith(lines[0], "[DEBUG] " + LineEnd("default", debug_line, "NotifyHttpReady:3")))
      << lines[0];
  EXPECT_TRUE(EndsWith(lines[1], "[INFO ] " + LineEnd("default", info_line, "user has 2 apps")))
      << lines[1];
  EXPECT_TRUE(EndsWith(lines[2], LineEnd("default", error_line, "dial failed: refused")))
      << lines[2];
  EXPECT_TRUE(EndsWith(lines[3], LineEnd("default", errorf_line, "code 800"))) << lines[3];
}

TEST_F(LogTest, NamedLoggerShowsItsNameAndItsCallersLocation) {
  Configure("stdout", "", "debug", true);
  capture.Reattach();
  // A named logger shows its name in place of "default", and the location recorded is that of this
  // file's call, not the logger's own code.
  const Logger relay = For("10.0.0.2:5000->10.1.1.1:53");
  const int info_line = __LINE__ + 1;
  relay.Info("relay ", "up");
  const int debugf_line = __LINE__ + 1;
  relay.Debugf("%d bytes", 512);

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(EndsWith(lines[0], LineEnd("10.0.0.2:5000->10.1.1.1:53", info_line, "relay up")))
      << lines[0];
  EXPECT_TRUE(EndsWith(lines[1], LineEnd("10.0.0.2:5000->10.1.1.1:53", debugf_line, "512 bytes")))
      << lines[1];
}

TEST_F(LogTest, LevelDecidesWhichEntriesAreWritten) {
  // Location is off, so the expected lines below end with the name alone and no bracketed file.
  Configure("stdout", "", "error", false);
  capture.Reattach();
  const Logger peer = For("peer");
  // Enabled follows the global level: levels less severe than error are off, more severe ones such
  // as fatal are on.
  EXPECT_FALSE(peer.Enabled(Level::Info));
  EXPECT_TRUE(peer.Enabled(Level::Error));
  EXPECT_TRUE(peer.Enabled(Level::Fatal));
  Info("dropped");
  peer.Debugf("dropped %d", 1);
  peer.Warn("dropped");
  Error("kept");
  peer.Error("kept too");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(EndsWith(lines[0], "[ERROR] (default): kept\n")) << lines[0];
  EXPECT_TRUE(EndsWith(lines[1], "[ERROR] (peer): kept too\n")) << lines[1];
}

TEST_F(LogTest, LevelTextDebugInAnyCaseSetsLevelDebug) {
  for (const char* text : {"Debug", "DEBUG", "debug", "dEbUg"}) {
    // Resetting to info first makes each iteration prove that its own text moved the level to
    // debug.
    Configure("stdout", "", "info", true);
    Configure("stdout", "", text, true);
    EXPECT_EQ(CurrentLevel(), Level::Debug) << text;
  }
}

TEST_F(LogTest, EmptyLevelChangesOnlyTheOutput) {
  Configure("stdout", "", "debug", true);
  // An empty level changes only the output: the level stays debug and the location hook stays on
  // even though the last argument is false.
  Configure("stderr", "", "", false);
  EXPECT_EQ(CurrentLevel(), Level::Debug);

  ::testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  Debug("to stderr");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Level debug and the location hook are both still in force.
  EXPECT_TRUE(EndsWith(err, "[DEBUG] " + LineEnd("default", line, "to stderr"))) << err;
}

TEST_F(LogTest, LevelWithLineFalseRemovesTheLocation) {
  Configure("stdout", "", "debug", true);
  // With a non-empty level, false does turn the location hook off, unlike the empty-level case
  // above.
  Configure("stdout", "", "info", false);
  capture.Reattach();
  Info("plain");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EndsWith(lines[0], "[INFO ] (default): plain\n")) << lines[0];
  EXPECT_EQ(CurrentLevel(), Level::Info);
}

TEST_F(LogTest, JsonFormatWritesOneObjectPerLine) {
  // The capture is not reattached here, so lines go straight to standard output and are caught
  // with gtest's stdout capture instead.
  Configure("stdout", "json", "debug", true);
  ::testing::internal::CaptureStdout();
  const int debug_line = __LINE__ + 1;
  Debug("a <b> & c");
  const int error_line = __LINE__ + 1;
  For("peer").Errorf("%d items", 3);
  const std::string out = ::testing::internal::GetCapturedStdout();

  const auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // The raw line escapes '<', '>' and '&', while the parsed value below compares against the
  // unescaped text.
  EXPECT_NE(lines[0].find("a \\u003cb\\u003e \\u0026 c"), std::string::npos) << lines[0];
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  const std::tuple<std::string, std::string, std::string, int> expected[] = {
      {"debug", "a <b> & c", "default", debug_line}, {"error", "3 items", "peer", error_line}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [level, msg, name, line] = expected[i];
    const auto object = nlohmann::json::parse(lines[i]);
    ASSERT_TRUE(object.is_object());
    // Exactly file, level, msg, name and time, with no other key.
    EXPECT_EQ(object.size(), 5u) << lines[i];
    EXPECT_EQ(object["level"], level);
    EXPECT_EQ(object["msg"], msg);
    EXPECT_EQ(object["name"], name);
    EXPECT_EQ(object["file"], "log_test.cpp:" + std::to_string(line));
    EXPECT_TRUE(std::regex_match(object["time"].get<std::string>(), rfc3339)) << lines[i];
    // Keys in ascending order as written.
    const std::size_t file = lines[i].find("\"file\"");
    const std::size_t lvl = lines[i].find("\"level\"");
    const std::size_t message = lines[i].find("\"msg\"");
    const std::size_t logger = lines[i].find("\"name\"");
    const std::size_t time = lines[i].find("\"time\"");
    EXPECT_TRUE(file < lvl && lvl < message && message < logger && logger < time) << lines[i];
  }
}

TEST_F(LogTest, TextFormatWritesKeyValues) {
  Configure("stdout", "text", "info", false);
  capture.Reattach();
  For("peer").Info("up");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // With location off, a text line holds just time, level, msg and name, and a plain message like
  // "up" is left unquoted.
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(time="[^"]+" level=info msg=up name=peer\n)")))
      << lines[0];
}

TEST_F(LogTest, FileOutputAppendsAndCreatesWithMode0755) {
  const maro::testing::TempDir dir;
  const auto existing = dir / "engine.log";
  maro::testing::WriteFile(existing, "earlier line\n");
  // A file path as output opens the existing file for appending rather than truncating it.
  Configure(existing.string(), "", "info", false);
  Info("first");
  // The empty level keeps info, and opening the same file again still appends after the first
  // line.
  Configure(existing.string(), "", "", false);  // opened again: still appends
  Error("second");
  // Closing the file ensures its lines have been written before it is read back.
  ResetForTesting();  // closes the file
  const auto lines = SplitLines(maro::testing::ReadFile(existing));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(EndsWith(lines[1], "[INFO ] (default): first")) << lines[1];
  EXPECT_TRUE(EndsWith(lines[2], "[ERROR] (default): second")) << lines[2];

  const auto created = dir / "new.log";
  Configure(created.string(), "", "", false);
  Info("made");
  ResetForTesting();
  ASSERT_TRUE(std::filesystem::exists(created));
  EXPECT_TRUE(EndsWith(maro::testing::ReadFile(created), "(default): made\n"));
  // 0755 as far as the process's umask lets it through: owner rwx, nothing beyond 0755.
  // (Windows files have no such modes: the file's ACL comes from its directory.)
  if (maro::testing::WindowsBuild()) return;
  const auto perms = std::filesystem::status(created).permissions();
  using std::filesystem::perms;
  // The umask may clear bits but never set them, so the test checks only that the owner keeps full
  // access and that no write bit beyond the owner's, and no special bit, is present.
  EXPECT_EQ(perms & perms::owner_all, perms::owner_all);
  EXPECT_EQ(perms & (perms::group_write | perms::others_write | perms::set_uid | perms::set_gid |
                     perms::sticky_bit),
            perms::none);
}

TEST_F(LogTest, TryConfigureRefusesBadSettingsAndChangesNothing) {
  const maro::testing::TempDir dir;
  Configure("stdout", "", "debug", true);
  capture.Reattach();

  const auto unopenable = (dir / "missing" / "engine.log").string();
  // A file inside a directory that does not exist cannot be opened, so the whole call is refused.
  const Status bad_file = TryConfigure(unopenable, "json", "error", false);
  ASSERT_FALSE(bad_file.has_value());
  // rfind from position 0 checks only the prefix, since the system's reason that follows varies by
  // platform.
  EXPECT_EQ(
      bad_file.error().message().rfind("Failed to open log file: open " + unopenable + ": ", 0), 0u)
      << bad_file.error().message();

  const auto fresh = dir / "fresh.log";
  const Status bad_level = TryConfigure(fresh.string(), "json", "verbose", false);
  ASSERT_FALSE(bad_level.has_value());
  EXPECT_EQ(bad_level.error().message(), "Unknown loglevel verbose");
  // The bad level is refused without the file being created, so no output is opened for settings
  // that fail.
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // Output, format, hooks and level are as before.
  EXPECT_EQ(CurrentLevel(), Level::Debug);
  const int line = __LINE__ + 1;
  Debug("unchanged");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EndsWith(lines[0], "[DEBUG] " + LineEnd("default", line, "unchanged"))) << lines[0];

  // Good settings apply like Configure's.
  ASSERT_TRUE(TryConfigure("stdout", "text", "error", false).has_value());
  EXPECT_EQ(CurrentLevel(), Level::Error);
  // Reattach is needed again because a successful TryConfigure also replaced the output.
  capture.Reattach();
  Error("now text");
  lines = capture.Lines();
  // The earlier "unchanged" line is still in the capture, so the new line is the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("level=error msg=\"now text\" name=default\n"), std::string::npos)
      << lines[1];
}

TEST(LogDeathTest, UnknownLevelWritesOneFatalLineAndExitsWithStatusOne) {
  // The threadsafe style re-runs the test binary for the dying child instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fatal line goes to the output the same call has just selected.
  EXPECT_EXIT(
      {
        ResetForTesting();
        Configure("stderr", "", "verbose", true);
      },
      ::testing::ExitedWithCode(1),
      maro::testing::ContainsMatch("^[0-9-]+ [0-9:.]+ \\[FATAL\\] \\(default\\[log\\.cpp:[0-9]+\\]\\): "
                                   "Unknown loglevel verbose\n$"));
}

TEST(LogDeathTest, UnopenableFileWritesOneFatalLineAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A directory can't be opened as a file, and nothing needs to be made (or cleaned up after
  // the dying child) for it.
  const std::string path = std::filesystem::temp_directory_path().string();
  // The first Configure selects stderr with location off; the failing second call applies none of
  // its own settings, so the fatal line carries no location.
  EXPECT_EXIT(
      {
        ResetForTesting();
        Configure("stderr", "", "", false);
        Configure(path, "", "debug", true);
      },
      ::testing::ExitedWithCode(1),
      maro::testing::ContainsMatch(
          "^[0-9-]+ [0-9:.]+ \\[FATAL\\] \\(default\\): Failed to open log file: open .+: .+\n$"));
}

}  // namespace
}  // namespace maro::logging
