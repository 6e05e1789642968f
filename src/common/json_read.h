// Reading JSON with nlohmann/json. Parse errors and type mismatches come back as errors, never
// as exceptions; records give nlohmann their from_json next to them as usual.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace maro {

// The document, or nlohmann's message for text that is not JSON.
Result<nlohmann::json> ParseJson(std::string_view text);

// Parses `text` and converts it to T with T's from_json. Error: nlohmann's message.
template <class T>
Result<T> DecodeJson(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return std::unexpected(doc.error());
  try {
    return doc->template get<T>();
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
