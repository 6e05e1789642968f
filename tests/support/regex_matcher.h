// A matcher for texts by a regular expression (ECMAScript grammar, std::regex), the same on
// every system: GoogleTest's own expressions are POSIX ones on Linux but a much simpler kind on
// Windows (no bracket expressions), which death tests there would misread.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace maro::testing {

// Matches a text that contains a match of pattern.
inline ::testing::Matcher<const std::string&> ContainsMatch(const std::string& pattern) {
  return ::testing::Truly([expression = std::regex(pattern), pattern](const std::string& text) {
    return std::regex_search(text, expression);
  });
}

}  // namespace maro::testing
