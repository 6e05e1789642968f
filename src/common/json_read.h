// Reading JSON with nlohmann/json. Parse errors and type mismatches come back as errors, never
// as exceptions; records give nlohmann their from_json next to them as usual.
#pragma once

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace maro {

// What a failed parse may say in a log line or an answer: "json parse error: " + the kind of
// failure + " at byte " + the 1-based position of the byte where parsing stopped (one past the
// end when the text ran out). nlohmann's own message quotes the input read so far ("last
// read: '…'"), which can be the start of a token or a password, so it never leaves here: the
// kind is one of a fixed set of texts, chosen from the failure, never copied from it.
std::string ParseErrorText(const nlohmann::json::exception& error, std::size_t byte);
// The same for any caught nlohmann exception: a parse_error with its byte, a number overflow
// (which quotes the number) by its kind only. Other errors (a type mismatch, a missing key)
// keep their own message, which names types and keys but no input; a text that can't be
// written loses the byte its message would show.
std::string ParseErrorText(const nlohmann::json::exception& error);

// The document, or ParseErrorText's text for text that is not JSON.
Result<nlohmann::json> ParseJson(std::string_view text);

// Parses `text` and converts it to T with T's from_json. Error: ParseErrorText's text for text
// that is not JSON, else the conversion's message (type and key names, no values).
template <class T>
Result<T> DecodeJson(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return std::unexpected(doc.error());
  try {
    return doc->template get<T>();
  } catch (const nlohmann::json::parse_error& e) {
    // A record that parses an embedded text itself: its message quotes that text.
    return Fail(ParseErrorText(e));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// null leaves the list never filled (a nil slice); an array, even "[]", fills it.
template <class T>
void from_json(const nlohmann::json& j, JsonList<T>& list) {
  list.reset();
  if (j.is_null()) return;
  const auto items = j.get<std::vector<T>>();
  list.assign(items.begin(), items.end());
  list.mark_filled();
}

}  // namespace maro
