/*
 * Makes JSON and outside text fit for a log line. RedactForLog parses the text, walks every object
 * and array with an explicit stack, and overwrites the value of any key that IsSecretKey matches,
 * whatever that value's type, before dumping it compactly with keys in their original order.
 * QuoteForLog escapes one string byte by byte.
 */
#include "common/redact.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

namespace maro {

bool IsSecretKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* marker :
       {"token", "secret", "signature", "password", "authsession", "auth_session"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string QuoteForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  out += '"';
  return out;
}

std::string RedactForLog(std::string_view text) {
  // With exceptions off, malformed JSON gives a discarded value instead of throwing, so only its
  // length is logged.
  auto document = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) return "(" + std::to_string(text.size()) + " bytes)";
  // A work stack rather than recursion keeps deeply nested input from exhausting the call stack.
  std::vector<nlohmann::ordered_json*> pending{&document};
  while (!pending.empty()) {
    nlohmann::ordered_json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        if (IsSecretKey(it.key())) {  // whatever it holds: a list of tokens is tokens too
          *it = "***";
        } else {
          pending.push_back(&*it);
        }
      }
    } else if (value->is_array()) {
      for (auto& item : *value) pending.push_back(&item);
    }
  }
  // The replace handler turns invalid UTF-8 in strings into U+FFFD instead of making dump throw.
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace maro
