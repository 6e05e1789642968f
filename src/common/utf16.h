// UTF-8 and UTF-16 texts for the system interfaces that speak UTF-16 (Windows names, Wintun).
// Malformed input never fails: each bad sequence becomes U+FFFD, as Go's conversions do.
#pragma once

#include <string>
#include <string_view>

namespace maro {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace maro
