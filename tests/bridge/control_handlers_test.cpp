/*
 * Checks the helpers the control server uses on request bodies, each by running a table of inputs
 * through it. DecodeUiRequest accepts only a JSON object, or null as an empty object, and turns
 * every number into a double. DecodeLog reads level and output with keys in any case and refuses
 * missing, empty or mistyped fields with fixed message texts. ResolveLogOutput maps an output name
 * to a standard stream, the engine's own log, or a plain file name inside the engine directory.
 * RedactForLog hides secret values in JSON and reduces any other text to its length.
 */
#include "bridge/control_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace maro::bridge {
namespace {

TEST(DecodeUiRequestTest, ObjectsPassWithEveryNumberAsADouble) {
  // The integers 1, 2 and -3 sit at three depths (top level, array element, nested object), so the
  // float check covers each kind of nesting.
  const auto request = DecodeUiRequest(R"({"a":1,"b":[2,{"c":-3}],"d":"x","e":null,"f":1.5})");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_TRUE((*request)["a"].is_number_float());
  EXPECT_TRUE((*request)["b"][0].is_number_float());
  EXPECT_TRUE((*request)["b"][1]["c"].is_number_float());
  EXPECT_EQ((*request)["b"][1]["c"].get<double>(), -3.0);
  EXPECT_EQ((*request)["f"].get<double>(), 1.5);
  EXPECT_TRUE((*request)["e"].is_null());
}

TEST(DecodeUiRequestTest, NullIsAnEmptyObject) {
  const auto request = DecodeUiRequest(" null ");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->is_object());
  EXPECT_TRUE(request->empty());
}

TEST(DecodeUiRequestTest, AnythingButAnObjectIsRefused) {
  for (const char* body :
       {"", "[]", "\"x\"", "1", "true", "{", "{\"a\":}", "nul", "{\"a\":1e999}"}) {
    EXPECT_FALSE(DecodeUiRequest(body)) << body;
  }
}

TEST(DecodeLogTest, ReadsBothFieldsWithKeysInAnyCase) {
  auto log = DecodeLog(R"({"level":"debug","output":"stdout","extra":1})");
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->Level, "debug");
  EXPECT_EQ(log->Output, "stdout");

  log = DecodeLog(R"({"LEVEL":"info","Output":"stderr"})");
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->Level, "info");
  EXPECT_EQ(log->Output, "stderr");
}

TEST(DecodeLogTest, MissingEmptyOrMistypedFieldsAreRefusedWithTheReason) {
  // Messages are compared whole: a missing, empty or null field gives the same 'required' text,
  // and with both fields missing both lines appear, level first, joined by a newline.
  const std::string level_required =
      "Key: 'Log.Level' Error:Field validation for 'Level' failed on the 'required' tag";
  const std::string output_required =
      "Key: 'Log.Output' Error:Field validation for 'Output' failed on the 'required' tag";
  struct Case {
    const char* body;
    std::string error;
  } const cases[] = {
      {R"({"output":"stdout"})", level_required},
      {R"({"level":"","output":"stdout"})", level_required},
      {R"({"level":null,"output":"stdout"})", level_required},
      {R"({"level":"debug"})", output_required},
      {R"({"level":"debug","output":""})", output_required},
      {R"({})", level_required + "\n" + output_required},
      {"null", level_required + "\n" + output_required},
      {R"({"level":5,"output":"stdout"})",
       "json: cannot unmarshal number into Log.level of type string"},
      {R"({"level":"debug","output":["stdout"]})",
       "json: cannot unmarshal array into Log.output of type string"},
      {"[]", "json: cannot unmarshal array into Log"},
      {"", "empty body"},
  };
  for (const auto& c : cases) {
    const auto log = DecodeLog(c.body);
    ASSERT_FALSE(log) << c.body;
    EXPECT_EQ(log.error().message(), c.error) << c.body;
  }
  // A body cut off after a key must fail as well; its message text is not pinned here.
  EXPECT_FALSE(DecodeLog("{\"level\":"));
}

TEST(ResolveLogOutputTest, OnlyStandardStreamsTheOwnLogOrAPlainNameInTheEngineDirectory) {
  // With this directory and own log file, "proxy.log" resolves to /opt/engine/proxy.log, while
  // "/opt/engine/other.log" is refused: a full path passes only when it is exactly the own log
  // file.
  const ControlServerOptions options{"/opt/engine", "/opt/engine/proxy.log"};
  struct Case {
    const char* output;
    const char* resolved;  // nullptr: refused
  } const cases[] = {
      {"stdout", "stdout"},
      {"stderr", "stderr"},
      {"/opt/engine/proxy.log", "/opt/engine/proxy.log"},
      {"proxy.log", "/opt/engine/proxy.log"},
      {"debug-2.log", "/opt/engine/debug-2.log"},
      {"/etc/passwd", nullptr},
      {"../x", nullptr},
      {"..", nullptr},
      {"a/b", nullptr},
      {"a\\b", nullptr},
      {".hidden", nullptr},
      {"C:evil.log", nullptr},
      {"/opt/engine/other.log", nullptr},
      {"/opt/engine/../engine/proxy.log", nullptr},
      // Only the exact names choose a standard stream; any other plain name is a file.
      {"STDOUT", "/opt/engine/STDOUT"},
  };
  for (const auto& c : cases) {
    const auto resolved = ResolveLogOutput(c.output, options);
    if (c.resolved == nullptr) {
      // On a name that was wrongly accepted, the failure message shows what it resolved to.
      ASSERT_FALSE(resolved) << c.output << " -> " << *resolved;
      EXPECT_NE(resolved.error().message().find("is not allowed"), std::string::npos);
    } else {
      ASSERT_TRUE(resolved) << c.output << ": " << resolved.error().message();
      // Comparing as std::filesystem::path compares element by element, so a result joined with a
      // different separator still matches.
      EXPECT_EQ(std::filesystem::path(*resolved), std::filesystem::path(c.resolved)) << c.output;
    }
  }
}

TEST(ResolveLogOutputTest, WithoutAnEngineDirectoryNoFileNameIsAccepted) {
  // Empty options give no engine directory, so even a plain name has nowhere to resolve to and is
  // refused, as is the empty name.
  EXPECT_FALSE(ResolveLogOutput("proxy.log", ControlServerOptions{}));
  EXPECT_FALSE(ResolveLogOutput("", ControlServerOptions{}));
}

TEST(RedactForLogTest, SecretValuesAreHiddenAndTheRestKept) {
  const std::string redacted = RedactForLog(
      R"({"action":"signature","error":0,"token":"t0ps3cret","data":{"signature":"abcdef0123",)"
      R"("device_id":"dev-1","access_token":"at-1"},"list":[{"user_token":"ut-1"}]})");
  for (const char* secret : {"t0ps3cret", "abcdef0123", "at-1", "ut-1"}) {
    EXPECT_EQ(redacted.find(secret), std::string::npos) << redacted;
  }
  EXPECT_NE(redacted.find(R"("action":"signature")"), std::string::npos) << redacted;
  EXPECT_NE(redacted.find(R"("device_id":"dev-1")"), std::string::npos) << redacted;
  // Keys keep their order.
  EXPECT_LT(redacted.find("action"), redacted.find("error"));
}

TEST(RedactForLogTest, TextThatIsNotJsonShowsOnlyItsLength) {
  // "token=abc" is 9 bytes; text that does not parse is never echoed, only its size.
  EXPECT_EQ(RedactForLog("token=abc"), "(9 bytes)");
  EXPECT_EQ(RedactForLog(""), "(0 bytes)");
}

}  // namespace
}  // namespace maro::bridge
