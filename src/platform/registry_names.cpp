/*
 * Turns key names into directory names and back, splits backslash key paths into names, and
 * compares names without regard to ASCII case. Encoding writes each byte that needs escaping as
 * '%' and two upper-case hex digits. Decoding reverses that, then encodes again and refuses any
 * entry that encoding would not have written, so each name has exactly one directory spelling.
 */
#include "platform/registry_names.h"

#include <algorithm>

#include "platform/registry_store.h"

namespace maro::platform::file_registry {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Position matters because a '.' is escaped only as the first byte: ".a" becomes "%2Ea" while
// "a.b" stays as it is.
bool NeedsEscape(std::string_view name, std::size_t position) {
  const auto c = static_cast<unsigned char>(name[position]);
  return c == '%' || c == '/' || c < 0x20 || c == 0x7F || (position == 0 && c == '.') ||
         SystemMustEscape(name, position);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written, so it is not accepted either
}

// Only A to Z fold, so bytes of 0x80 and above, such as UTF-8 letters, compare exactly.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string EncodeKeyName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!NeedsEscape(name, i)) {
      out += name[i];
      continue;
    }
    out += '%';
    // For '/' (0x2F) this writes kHex[2] and kHex[15], giving "%2F".
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

std::optional<std::string> DecodeKeyName(std::string_view entry) {
  if (entry.empty()) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] != '%') {
      name += entry[i];
      continue;
    }
    // Two hex digits must follow; an entry ending in "%2" fails here, since i + 2 equals its size.
    if (i + 2 >= entry.size()) return std::nullopt;
    const int high = HexValue(entry[i + 1]);
    const int low = HexValue(entry[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // One spelling per name: anything encoding would not have written is somebody else's entry.
  if (EncodeKeyName(name) != entry) return std::nullopt;
  return name;
}

Result<std::vector<std::string>> SplitKeyPath(std::string_view path) {
  std::vector<std::string> names;
  if (path.empty()) return names;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = std::min(path.find('\\', pos), path.size());
    const std::string_view name = path.substr(pos, end - pos);
    if (name.empty()) return Fail("invalid key path (empty key name)");
    // Both lengths are checked because escaping can triple a name: 100 '%' bytes pass the first
    // test but encode to 300.
    if (name.size() > kMaxKeyNameLength || EncodeKeyName(name).size() > kMaxKeyNameLength) {
      return Fail("key name too long");
    }
    names.emplace_back(name);
    if (end == path.size()) return names;
    pos = end + 1;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Fold(x) == Fold(y); });
}

bool LessFold(std::string_view a, std::string_view b) {
  const bool less =
      std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(Fold(x)) < static_cast<unsigned char>(Fold(y));
      });
  if (less) return true;
  // Names equal apart from case are ordered by their exact bytes, so "ABC" sorts before "abc"
  // because 'A' < 'a'.
  if (!EqualFold(a, b)) return false;
  return a < b;
}

}  // namespace maro::platform::file_registry
