/*
 * Checks the UTF-8 and UTF-16 converters against known pairs in both directions, including a
 * character outside the basic plane. Malformed input of either kind must turn into U+FFFD
 * replacement characters instead of failing.
 */
#include "common/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace maro {
namespace {

TEST(Utf16Test, KnownAnswersBothWays) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"QVTUN", u"QVTUN"},
      {"Ethernet 2 \xc3\xa9", u"Ethernet 2 \u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},  // a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf16Test, MalformedInputBecomesReplacementCharacters) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } utf8_cases[] = {
      {"a\xff"
       "b",
       u"a\uFFFDb"},
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                      // overlong
      {"\xe2\x82", u"\uFFFD\uFFFD"},                      // cut short
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  // Each byte that cannot start or finish a valid sequence gives one U+FFFD. For example, the
  // three bytes of an encoded surrogate give three, and the four bytes beyond the range give four.
  for (const auto& c : utf8_cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);

  // An unpaired surrogate, high or low, becomes the three-byte UTF-8 form of U+FFFD, EF BF BD,
  // while its neighbours are kept.
  const std::u16string lone_high = {u'a', char16_t(0xD83D), u'b'};
  const std::u16string lone_low = {char16_t(0xDE00)};
  EXPECT_EQ(Utf16ToUtf8(lone_high),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(Utf16ToUtf8(lone_low), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace maro
