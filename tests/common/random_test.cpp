#include "common/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace maro {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(RandomTest, RandStrGivesLettersOfTheRightLength) {
  for (const std::size_t n : {0u, 1u, 8u, 200u}) {
    const auto s = RandStr(n);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->size(), n);
    EXPECT_EQ(s->find_first_not_of(kLetters), std::string::npos) << *s;
  }
}

// Calls in the same millisecond must not repeat: nonces are no longer seeded from the clock.
TEST(RandomTest, RandStrDoesNotRepeatInATightLoop) {
  std::set<std::string> seen;
  for (int k = 0; k < 1000; ++k) {
    const auto s = RandStr(8);
    ASSERT_TRUE(s);
    EXPECT_TRUE(seen.insert(*s).second) << "repeated nonce " << *s;
  }
}

// Every letter turns up, upper and lower case alike: 52,000 draws make a missing one (or one
// far off its share of 1000) practically impossible unless the mapping is wrong.
TEST(RandomTest, RandStrUsesTheWholeAlphabetEvenly) {
  const auto s = RandStr(52000);
  ASSERT_TRUE(s);
  std::array<int, 128> count{};
  for (const char c : *s) ++count[static_cast<unsigned char>(c)];
  for (const char c : kLetters) {
    EXPECT_GT(count[static_cast<unsigned char>(c)], 800) << c;
    EXPECT_LT(count[static_cast<unsigned char>(c)], 1200) << c;
  }
}

TEST(RandomTest, SecureRandomFillsTheBuffer) {
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  ASSERT_TRUE(SecureRandom(a));
  ASSERT_TRUE(SecureRandom(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(SecureRandom(std::span<std::uint8_t>()));
}

}  // namespace
}  // namespace maro
