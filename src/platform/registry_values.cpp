/*
 * Reads and writes a key's values file as JSON, using nlohmann's ordered_json so that fields and
 * values keep the order they were written in. ParseValues checks the whole document and every
 * entry, and fails at the first problem rather than returning a partial list. SerializeValues
 * checks names and texts with IsValidUtf8 before building the JSON, then writes it with two-space
 * indentation and a final newline.
 */
#include "platform/registry_values.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/encoding.h"
#include "platform/registry_names.h"

namespace maro::platform::file_registry {
namespace {

using Json = nlohmann::ordered_json;

// The names must match exactly, case included; any other type makes the whole file unreadable
// rather than being skipped.
std::optional<RegType> TypeFromName(std::string_view name) {
  if (name == "REG_SZ") return RegType::String;
  if (name == "REG_DWORD") return RegType::Dword;
  if (name == "REG_BINARY") return RegType::Binary;
  return std::nullopt;
}

// One entry of the list; the error names what is wrong with it.
Result<RegValue> ParseEntry(const Json& entry) {
  if (!entry.is_object()) return Fail("entry is not an object");
  const auto name = entry.find("name");
  const auto type = entry.find("type");
  const auto data = entry.find("data");
  if (name == entry.end() || !name->is_string()) return Fail("entry without a name");
  RegValue value;
  value.name = name->get<std::string>();
  // Each error is prefixed with the value's name, so bad is used only after the name was read.
  const auto bad = [&](std::string_view what) {
    return Fail("value " + value.name + ": " + std::string(what));
  };
  if (type == entry.end() || !type->is_string()) return bad("no type");
  const auto kind = TypeFromName(type->get<std::string>());
  if (!kind) return bad("unknown type " + type->get<std::string>());
  if (data == entry.end()) return bad("no data");
  value.type = *kind;
  switch (*kind) {
    case RegType::String:
      if (!data->is_string()) return bad("REG_SZ data is not a text");
      value.text = data->get<std::string>();
      break;
    case RegType::Dword:
      // A negative or fractional number is not unsigned and fails the first test; 4294967296
      // passes that test but fails the bound.
      if (!data->is_number_unsigned() || data->get<std::uint64_t>() > 0xFFFFFFFFu) {
        return bad("REG_DWORD data is not a 32-bit number");
      }
      value.dword = static_cast<std::uint32_t>(data->get<std::uint64_t>());
      break;
    case RegType::Binary: {
      if (!data->is_string()) return bad("REG_BINARY data is not hexadecimal");
      auto bytes = HexDecode(data->get<std::string>());
      if (!bytes) return bad("REG_BINARY data is not hexadecimal");
      value.bytes = std::move(*bytes);
      break;
    }
  }
  return value;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Indexed by length, so it gives the smallest code each length may carry: the bytes C0 80
    // decode to 0, below 0x80, and are refused as overlong.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;  // overlong, out of range or a surrogate
    }
    i += length;
  }
  return true;
}

Result<std::vector<RegValue>> ParseValues(std::string_view text) {
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return Fail("values file is not valid JSON");
  if (!document.is_object()) return Fail("values file is not a JSON object");
  const auto list = document.find("values");
  if (list == document.end() || !list->is_array()) return Fail("values file has no value list");
  std::vector<RegValue> values;
  values.reserve(list->size());
  for (const Json& entry : *list) {
    auto value = ParseEntry(entry);
    if (!value) return Fail(value.error(), "values file");
    // Each name is compared with every earlier one, so "Port" after "port" fails the whole file.
    for (const RegValue& seen : values) {
      if (EqualFold(seen.name, value->name)) {
        return Fail("values file: value " + value->name + " appears twice");
      }
    }
    values.push_back(std::move(*value));
  }
  return values;
}

Result<std::string> SerializeValues(const std::vector<RegValue>& values) {
  Json list = Json::array();
  for (const RegValue& value : values) {
    if (!IsValidUtf8(value.name)) return Fail("value name is not valid UTF-8");
    Json entry = Json::object();
    entry["name"] = value.name;
    entry["type"] = std::string(TypeName(value.type));
    switch (value.type) {
      case RegType::String:
        if (!IsValidUtf8(value.text))
          return Fail("value " + value.name + ": text is not valid UTF-8");
        entry["data"] = value.text;
        break;
      case RegType::Dword:
        // The number is written as unsigned, which is the only kind ParseEntry accepts back.
        entry["data"] = value.dword;
        break;
      case RegType::Binary:
        entry["data"] = HexEncode(value.bytes);
        break;
    }
    list.push_back(std::move(entry));
  }
  Json document = Json::object();
  document["values"] = std::move(list);
  // Everything was checked above; strict still stops a slip from writing a damaged file.
  return document.dump(2, ' ', false, Json::error_handler_t::strict) + "\n";
}

}  // namespace maro::platform::file_registry
