/*
 * Checks that Fail puts its context, a colon and a blank before the cause's message, and that a
 * plain value passes through unchanged.
 */
#include "common/result.h"

#include <gtest/gtest.h>

namespace maro {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Fail(Error("bad input"), "parse");
  return 7;
}

TEST(ResultTest, WrapsCauseAfterColonAndBlank) {
  const auto bad = Parse(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parse: bad input");
  EXPECT_EQ(*Parse(true), 7);
}

}  // namespace
}  // namespace maro
