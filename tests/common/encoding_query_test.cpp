// URL query values: nothing a value holds can end it, add a parameter or change another one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/encoding.h"

namespace maro {
namespace {

TEST(QueryEscapeTest, UnreservedBytesStayEverythingElseIsPercentEncoded) {
  struct Case {
    std::string in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"0123456789abcdef", "0123456789abcdef"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"-._~", "-._~"},
      {"a&b=c", "a%26b%3Dc"},
      {"a b+c", "a%20b%2Bc"},
      {"100%", "100%25"},
      {"x#frag?q/p", "x%23frag%3Fq%2Fp"},
      {"\r\n", "%0D%0A"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xC3\xA9", "%C3%A9"},  // UTF-8 bytes one by one, upper-case digits
      {"\xFF", "%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

TEST(QueryEscapeTest, EveryByteAgainstTheRule) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    const std::string out = QueryEscape(std::string(1, c));
    if (unreserved) {
      EXPECT_EQ(out, std::string(1, c)) << b;
    } else {
      char want[4];
      std::snprintf(want, sizeof want, "%%%02X", b);
      EXPECT_EQ(out, want) << b;
    }
    // Never a byte that means something in a query.
    for (const char forbidden : {'&', '=', '#', '?', ' ', '+', '/'}) {
      EXPECT_EQ(out.find(forbidden), std::string::npos) << b;
    }
  }
}

}  // namespace
}  // namespace maro
