#include "engine/options.h"

#include <gtest/gtest.h>

namespace maro::engine {
namespace {

struct OptionCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string loglevel;      // value after parsing (Ok only)
  std::string proxy_server;  // value after parsing (Ok only)
  // Arguments left once parsing stops at the first non-option or at "--"; the "--" itself is
  // dropped, as the proxy_server case shows.
  std::vector<std::string> remaining;
  std::string message;  // Error only
};

// "-x" and "--x" parse alike, and "-name=value" also accepts an empty value. Three dashes, or an
// empty name as in "-=x", is bad syntax.
const OptionCase kCases[] = {
    // A normal start parses no option.
    OptionCase{{"5000", "5001", "TOKEN"},
               ParseOutcome::Ok,
               "info",
               "127.0.0.1:1080",
               {"5000", "5001", "TOKEN"},
               ""},
    OptionCase{{"-loglevel", "debug", "5000", "5001", "T"},
               ParseOutcome::Ok,
               "debug",
               "127.0.0.1:1080",
               {"5000", "5001", "T"},
               ""},
    OptionCase{{"--loglevel=trace", "x"}, ParseOutcome::Ok, "trace", "127.0.0.1:1080", {"x"}, ""},
    OptionCase{{"-proxy_server", "10.0.0.1:9", "--", "-loglevel", "debug"},
               ParseOutcome::Ok,
               "info",
               "10.0.0.1:9",
               {"-loglevel", "debug"},
               ""},
    // The value of a non-boolean option is the next argument even when it looks like one.
    OptionCase{{"-loglevel", "-logpath"}, ParseOutcome::Ok, "-logpath", "127.0.0.1:1080", {}, ""},
    OptionCase{{"-loglevel="}, ParseOutcome::Ok, "", "127.0.0.1:1080", {}, ""},
    // A lone dash is not an option: parsing stops there.
    OptionCase{{"-", "-loglevel", "debug"},
               ParseOutcome::Ok,
               "info",
               "127.0.0.1:1080",
               {"-", "-loglevel", "debug"},
               ""},
    OptionCase{{"-h"}, ParseOutcome::Help, "", "", {}, ""},
    OptionCase{{"--help", "5000"}, ParseOutcome::Help, "", "", {}, ""},
    OptionCase{{"-x", "1"}, ParseOutcome::Error, "", "", {}, "flag provided but not defined: -x"},
    OptionCase{{"--verbose=1"},
               ParseOutcome::Error,
               "",
               "",
               {},
               "flag provided but not defined: -verbose"},
    OptionCase{{"-loglevel"}, ParseOutcome::Error, "", "", {}, "flag needs an argument: -loglevel"},
    OptionCase{{"-=x"}, ParseOutcome::Error, "", "", {}, "bad flag syntax: -=x"},
    OptionCase{
        {"---loglevel", "x"}, ParseOutcome::Error, "", "", {}, "bad flag syntax: ---loglevel"}};

// Wraps each argument in brackets so empty or spaced arguments show in the trace: {"-loglevel="}
// gives "[-loglevel=]".
std::string Describe(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += "[" + arg + "]";
  return text;
}

TEST(ParseOptionsTest, FollowsTheFlagConventions) {
  for (const OptionCase& c : kCases) {
    SCOPED_TRACE(Describe(c.args));
    const ParseResult result = ParseOptions(c.args);
    // The outcome is checked first and fatally, streaming the parser's message to show why it
    // differed.
    ASSERT_EQ(result.outcome, c.outcome) << result.message;
    if (c.outcome == ParseOutcome::Error) {
      EXPECT_EQ(result.message, c.message);
      continue;
    }
    // For Help cases nothing more is compared: their values and remaining are left unchecked.
    if (c.outcome != ParseOutcome::Ok) continue;
    EXPECT_EQ(result.values.loglevel, c.loglevel);
    EXPECT_EQ(result.values.proxy_server, c.proxy_server);
    EXPECT_EQ(result.remaining, c.remaining);
  }
}

// Options are listed by name in alphabetical order, each as "  -name string" followed by a
// tab-indented help line ending with its quoted default.
TEST(UsageTextTest, ListsOptionsSortedWithHelpAndDefaults) {
  EXPECT_EQ(UsageText("/opt/engine"),
            "Usage of /opt/engine:\n"
            "  -loglevel string\n    \tlog level (default \"info\")\n"
            "  -logpath string\n    \tlog path (default \"stdout\")\n"
            "  -proxy_server string\n    \tproxy server address, eg: 127.0.0.1:1080 (default "
            "\"127.0.0.1:1080\")\n"
            "  -proxy_type string\n    \tproxy type, eg: PROXY,SOCKS5 (default \"PROXY\")\n"
            "  -tun_name string\n    \ttun interface name (default \"QVTUN\")\n");
}

}  // namespace
}  // namespace maro::engine
