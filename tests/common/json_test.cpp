/*
 * Checks that JSON output matches Go's encoding/json byte for byte, and that reading through
 * nlohmann reports errors by kind and byte offset without quoting the input. The output side
 * covers string escaping, shortest float formatting, null versus empty lists, field order and
 * sorted map keys. The Disk and Report records show how a type joins the encoder: a WriteJson
 * overload passes alternating key and value arguments to WriteObject. ToJson then reaches the
 * records through these overloads, and the error from any field fails the whole document.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_read.h"

namespace maro {
namespace {

// AppendJsonString appends the quoted, escaped text to out; starting from empty leaves just the
// JSON string.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// Expected texts are Go's json.Marshal output for the same string (Go 1.22 and later write
// \b and \f in their short forms).
TEST(JsonStringTest, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"x\u2027\u202a", "\"x\u2027\u202a\""},
      {"é€😀", "\"é€😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"代理网关不可用", "\"代理网关不可用\""},
      // Invalid UTF-8: every byte that starts no valid sequence becomes \ufffd.
      {"\xff", R"("\ufffd")"},
      {"\x80zz", R"("\ufffdzz")"},
      {"\xc2", R"("\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated at the end
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.want;
}

// Expected texts are Go's json.Marshal output for float32 values.
TEST(JsonFloatTest, Float32LikeGo) {
  struct Case {
    float in;
    std::string want;
  };
  // Each value is printed with the fewest digits that still read back as the same float32, which
  // is why 123456789 gives "123456790". Below 1e-6, and from 1e21 up, the output switches to
  // exponent form.
  const std::vector<Case> cases = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1e-6f, "0.000001"},
      {9.999999e-7f, "9.999999e-7"},
      {1e-7f, "1e-7"},
      {1e-10f, "1e-10"},
      {1.5e-5f, "0.000015"},
      {0.000123f, "0.000123"},
      {1e21f, "1e+21"},
      {1e20f, "100000000000000000000"},
      {1e10f, "10000000000"},
      {123456789.0f, "123456790"},
      {16777216.0f, "16777216"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {33.33f, "33.33"},
      {100.5f, "100.5"},
      {-0.5f, "-0.5"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.17549435e-38f, "1.1754944e-38"},
      {1.4e-45f, "1e-45"},
  };
  for (const auto& c : cases) {
    const auto got = FormatJsonFloat32(c.in);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonFloatTest, Float64LikeGo) {
  struct Case {
    double in;
    std::string want;
  };
  // 0.1 + 0.2 keeps all 17 digits because fewer would read back as a different double.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100"},
      {1e-6, "0.000001"},
      {9.99999e-7, "9.99999e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {2.5e-300, "2.5e-300"},
      {5e-324, "5e-324"},
      {12345678.9, "12345678.9"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    const auto got = FormatJsonFloat64(c.in);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonFloatTest, NanAndInfinityCantBeWritten) {
  const float inf32 = std::numeric_limits<float>::infinity();
  const double inf64 = std::numeric_limits<double>::infinity();
  EXPECT_EQ(FormatJsonFloat32(std::nanf("")).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(FormatJsonFloat32(inf32).error().message(), "json: unsupported value: +Inf");
  EXPECT_EQ(FormatJsonFloat32(-inf32).error().message(), "json: unsupported value: -Inf");
  EXPECT_EQ(FormatJsonFloat64(std::nan("")).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(FormatJsonFloat64(-inf64).error().message(), "json: unsupported value: -Inf");

  // The whole encoding fails, wherever the value sits.
  const std::map<std::string, std::vector<float>> doc = {{"a", {1.0f, inf32}}};
  // One bad element deep inside a map of vectors fails the whole call; no partial text comes back.
  const auto text = ToJson(doc);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "json: unsupported value: +Inf");
}

TEST(JsonWriterTest, PlacesSeparatorsInNestedContainers) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  // The largest 64-bit unsigned value must come out exactly, not through a double.
  w.Uint(18446744073709551615ULL);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b");
  w.Bool(false);
  w.Key("c<");
  w.Raw(R"({"x":1})");
  w.Key("d");
  // Float32 returns a status because NaN and infinities can't be written.
  ASSERT_TRUE(w.Float32(2.5f));
  w.EndObject();
  EXPECT_EQ(w.Take(),
            R"({"a":[-1,18446744073709551615,{},[],null],"b":false,"c\u003c":{"x":1},"d":2.5})");
  // The writer starts over after Take.
  w.String("next");
  EXPECT_EQ(w.Take(), R"("next")");
}

TEST(JsonListTest, NullUntilFilledThenAlwaysAnArray) {
  JsonList<int> list;
  EXPECT_EQ(*ToJson(list), "null");
  // Assigning an empty range leaves the list unfilled, so it still writes null; clear below does
  // not.
  list.assign(std::vector<int>{}.begin(), std::vector<int>{}.end());
  EXPECT_EQ(*ToJson(list), "null");
  list.push_back(1);
  EXPECT_EQ(*ToJson(list), "[1]");
  list.emplace_back(2);
  EXPECT_EQ(*ToJson(list), "[1,2]");
  list.clear();  // a slice truncated to zero length is not nil
  EXPECT_EQ(*ToJson(list), "[]");
  // reset returns the list to its unfilled state, so it writes null again.
  list.reset();
  EXPECT_EQ(*ToJson(list), "null");
  EXPECT_EQ(*ToJson(JsonList<std::string>{"a", "b"}), R"(["a","b"])");
  // A plain vector is always an array.
  EXPECT_EQ(*ToJson(std::vector<int>{}), "[]");
}

TEST(JsonListTest, DecodingKeepsNullApartFromEmpty) {
  // Decoding keeps the distinction: null yields an unfilled list, and [] a filled but empty one.
  const auto never = DecodeJson<JsonList<int>>("null");
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->filled());
  EXPECT_EQ(*ToJson(*never), "null");

  const auto empty = DecodeJson<JsonList<int>>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->filled());
  EXPECT_EQ(*ToJson(*empty), "[]");

  const auto some = DecodeJson<JsonList<int>>("[3,4]");
  ASSERT_TRUE(some);
  EXPECT_EQ(*ToJson(*some), "[3,4]");

  // A wrong element type and a truncated array both fail rather than yielding a partial list.
  EXPECT_FALSE(DecodeJson<JsonList<int>>(R"(["x"])"));
  EXPECT_FALSE(DecodeJson<JsonList<int>>("[1,"));
}

// A record in the shape the engine's records take: a writer of a few lines, field order kept.
struct Disk {
  std::string Name;
  float UsedPercent = 0;
  // An empty optional is written as null, not left out.
  std::optional<std::string> Label;
};

// WriteObject writes the pairs in argument order, which is why the output follows this list and
// not alphabetical order.
Status WriteJson(JsonWriter& w, const Disk& d) {
  return WriteObject(w, "name", d.Name, "used_percent", d.UsedPercent, "label", d.Label);
}

struct Report {
  std::string DeviceId;
  std::int64_t TimeStamp = 0;
  bool Ok = false;
  // An unfilled JsonList writes null, while the plain vector below writes [] when empty.
  JsonList<Disk> Disks;
  std::vector<std::uint16_t> Ports;
  // A std::map writes as an object with keys in byte order.
  std::map<std::string, int> Counts;
};

Status WriteJson(JsonWriter& w, const Report& r) {
  return WriteObject(w, "device_id", r.DeviceId, "timestamp", r.TimeStamp, "ok", r.Ok, "disks",
                     r.Disks, "ports", r.Ports, "counts", r.Counts);
}

TEST(JsonRecordTest, WritesFieldsInOrderAndMapsSorted) {
  Report r;
  r.DeviceId = "a&b";
  r.TimeStamp = -5;
  EXPECT_EQ(*ToJson(r),
            R"({"device_id":"a\u0026b","timestamp":-5,"ok":false,"disks":null,"ports":[],)"
            R"("counts":{}})");

  r.Disks.push_back({"C:", 12.5f, std::nullopt});
  r.Disks.push_back({"D:", 0.1f, "data"});
  r.Ports = {80, 443};
  // The keys come out as B, a, a<, b, é. Upper case sorts before lower case, and é's lead byte
  // 0xC3 sorts after all ASCII.
  r.Counts = {{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"a<", 5}};
  EXPECT_EQ(*ToJson(r), R"({"device_id":"a\u0026b","timestamp":-5,"ok":false,"disks":[)"
                        R"({"name":"C:","used_percent":12.5,"label":null},)"
                        R"({"name":"D:","used_percent":0.1,"label":"data"}],"ports":[80,443],)"
                        R"("counts":{"B":3,"a":2,"a\u003c":5,"b":1,"é":4}})");

  // A NaN in one element of a nested list fails the whole report.
  r.Disks[0].UsedPercent = std::nanf("");
  EXPECT_EQ(ToJson(r).error().message(), "json: unsupported value: NaN");
}

TEST(JsonReadTest, ParseErrorsComeBackAsErrors) {
  EXPECT_TRUE(ParseJson(R"({"a":[1,2]})"));
  const auto bad = ParseJson("{\"a\":");
  ASSERT_FALSE(bad);
  // The reported byte, 6, is one past the end of the 5-byte input.
  EXPECT_EQ(bad.error().message(), "json parse error: unexpected end of input at byte 6");
  EXPECT_FALSE(DecodeJson<int>(R"("text")"));
  // The knock reply ends at a NUL, as the parser has always read it.
  EXPECT_TRUE(ParseJson(std::string_view("{\"a\":1}\0garbage", 15)));
}

// A parse failure says what went wrong and where, never what was read: nlohmann's own message
// quotes the input up to the failure ("last read: '...'"), the start of a password or token.
TEST(JsonReadTest, ParseErrorsGiveKindAndByteButNeverTheInput) {
  struct Case {
    std::string text;
    std::string error;  // what ParseJson answers
    std::string input;  // must not appear in it
  };
  // The third field is a piece of the text that must not leak. The empty case checks for a lone
  // quote mark, the delimiter of nlohmann's quoted excerpt.
  const std::vector<Case> cases = {
      {R"({"password":"hunter2)", "unterminated string at byte 21", "hunter2"},
      {"{\"password\":\"hunter2\x01\"}", "unescaped control character in string at byte 21",
       "hunter2"},
      {R"({"password":hunter2})", "invalid literal at byte 13", "h"},
      {R"({"password":"hunter2\q"})", "invalid escape in string at byte 22", "hunter2"},
      {R"({"password":"hunter2\u12"})", "invalid escape in string at byte 25", "hunter2"},
      {R"({"password":"hunter2\ud800x"})", "invalid surrogate in string at byte 27", "hunter2"},
      {"{\"password\":\"hunter2\xff\"}", "invalid UTF-8 in string at byte 21", "hunter2"},
      {R"({"password":-hunter2})", "invalid number at byte 14", "-h"},
      {R"({"password":1e999})", "number out of range at byte 17", "1e999"},
      {R"({"password":"x"} "hunter2")", "data after the value at byte 26", "hunter2"},
      {R"({"password" "hunter2"})", "unexpected token at byte 21", "hunter2"},
      {R"({"password":"hunter2",)", "unexpected end of input at byte 23", "hunter2"},
      {"\xef\xbbhunter2", "invalid byte order mark at byte 3", "hunter2"},
      {"", "unexpected end of input at byte 1", "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseJson(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "json parse error: " + c.error);
    EXPECT_EQ(parsed.error().message().find(c.input), std::string::npos);
    EXPECT_EQ(parsed.error().message().find("last read"), std::string::npos);

    // The same text for nlohmann's own exception, wherever one is caught; a failure that isn't
    // a parse_error carries no position.
    const std::string kind = c.error.substr(0, c.error.find(" at byte"));
    try {
      // parse is expected to throw; reaching ADD_FAILURE means bad text was accepted.
      ADD_FAILURE() << "parsed: " << nlohmann::json::parse(c.text).dump();
    } catch (const nlohmann::json::exception& e) {
      const std::string text = ParseErrorText(e);
      EXPECT_EQ(text.rfind("json parse error: " + kind, 0), 0u) << text;
      EXPECT_EQ(text.find(c.input), std::string::npos) << text;
    }
    // Decoding into a typed value must fail with exactly the message ParseJson gives.
    const auto decoded = DecodeJson<std::map<std::string, std::string>>(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), parsed.error().message());
  }
}

// Other failures of the library keep their message, which names types and keys; a text that
// can't be written doesn't show its offending byte.
TEST(JsonReadTest, OtherJsonErrorsNameNoInput) {
  try {
    // Converting a string to int throws a type error; ParseErrorText passes its message through
    // unchanged, and that message names types, not values.
    ADD_FAILURE() << nlohmann::json("pw-secret").get<int>();
  } catch (const nlohmann::json::exception& e) {
    EXPECT_EQ(ParseErrorText(e), e.what());
    EXPECT_EQ(ParseErrorText(e).find("pw-secret"), std::string::npos);
  }
  try {
    // The library's own message names the bad byte, as the next check confirms; ParseErrorText
    // replaces it with fixed text.
    ADD_FAILURE() << nlohmann::json(std::string("pw\xff")).dump();
  } catch (const nlohmann::json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("FF"), std::string::npos) << e.what();
    EXPECT_EQ(ParseErrorText(e), "json error: invalid UTF-8 in a text");
  }
}

}  // namespace
}  // namespace maro
