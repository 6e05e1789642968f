// The engine's JSON output form. Peers compare what the engine sends byte for byte with what
// Go's encoding/json makes of the same records, so the writer reproduces that encoder exactly:
//   - no blanks or line breaks; records in field order, maps with their keys in ascending byte
//     order;
//   - texts escaped as \" \\ \n \r \t \b \f, other control characters as \u00XX (lower-case hex),
//     "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and every byte that
//     doesn't belong to a valid UTF-8 sequence (stray continuation bytes, overlong forms,
//     surrogates, code points past U+10FFFF, truncated sequences) as \ufffd, one per byte;
//   - numbers in the shortest decimal form that reads back as the same value (32-bit floats as
//     32-bit), without exponent for magnitudes in [1e-6, 1e21) and zero, else as "1e-7", "1e+21";
//     NaN and infinities can't be written;
//   - a list that never held an element as null (JsonList).
//
// A record gets its writer as a free function next to it, found by argument-dependent lookup:
//
//   Status WriteJson(JsonWriter& w, const PcInfoReq& r) {
//     return WriteObject(w, "device_id", r.DeviceId, "signature", r.Signature, "data", r.Data);
//   }
//
// and ToJson(record) then gives its text. Parsing is nlohmann/json's job (common/json_read.h).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace maro {

// Builds one JSON text. Separators are the writer's business: callers only open and close
// containers and write keys and values in order.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // An object member's key; the member's value comes next.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Bool(bool value);
  void Null();
  // Fail with "json: unsupported value: NaN" ("+Inf", "-Inf") and write nothing for those.
  Status Float32(float value);
  Status Float64(double value);
  // A value that is already JSON text, copied as it is.
  void Raw(std::string_view json);

  const std::string& text() const noexcept { return out_; }
  // The text so far; the writer starts over empty.
  std::string Take();

 private:
  void Separate();

  std::string out_;
  bool need_comma_ = false;
};

// Appends `text` as a JSON string (quotes included) in the escaping described above.
void AppendJsonString(std::string& out, std::string_view text);
// The number texts of Float32/Float64, or the unsupported-value error.
Result<std::string> FormatJsonFloat32(float value);
Result<std::string> FormatJsonFloat64(double value);

// A list that remembers whether it ever held an element, like a Go slice that stays nil until
// the first append: written as null until then, as an array afterwards (even once cleared, as a
// slice truncated to zero length is no longer nil).
template <class T>
class JsonList {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  JsonList() = default;
  JsonList(std::initializer_list<T> items) : items_(items), filled_(items_.size() > 0) {}

  void push_back(const T& item) {
    items_.push_back(item);
    filled_ = true;
  }
  void push_back(T&& item) {
    items_.push_back(std::move(item));
    filled_ = true;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    filled_ = true;
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  template <class It>
  void assign(It first, It last) {
    items_.assign(first, last);
    filled_ = filled_ || !items_.empty();
  }
  void clear() noexcept { items_.clear(); }
  // Back to the never-filled state (a nil slice).
  void reset() noexcept {
    items_.clear();
    filled_ = false;
  }
  // Counts as filled without an element: what a decoded "[]" is.
  void mark_filled() noexcept { filled_ = true; }

  bool filled() const noexcept { return filled_; }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const std::vector<T>& items() const noexcept { return items_; }

  friend bool operator==(const JsonList&, const JsonList&) = default;

 private:
  std::vector<T> items_;
  bool filled_ = false;
};

// The customisation point: WriteJson(JsonWriter&, const T&) -> Status, found by argument-dependent
// lookup. Overloads for the standard kinds follow; records add their own.
inline Status WriteJson(JsonWriter& w, std::string_view text) {
  w.String(text);
  return {};
}
inline Status WriteJson(JsonWriter& w, const std::string& text) {
  w.String(text);
  return {};
}
inline Status WriteJson(JsonWriter& w, const char* text) {
  w.String(text != nullptr ? std::string_view(text) : std::string_view());
  return {};
}
inline Status WriteJson(JsonWriter& w, bool value) {
  w.Bool(value);
  return {};
}
template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
Status WriteJson(JsonWriter& w, T value) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(value);
  } else {
    w.Uint(value);
  }
  return {};
}
inline Status WriteJson(JsonWriter& w, float value) { return w.Float32(value); }
inline Status WriteJson(JsonWriter& w, double value) { return w.Float64(value); }
inline Status WriteJson(JsonWriter& w, std::nullptr_t) {
  w.Null();
  return {};
}

template <class T>
Status WriteJson(JsonWriter& w, const std::optional<T>& value) {
  if (!value) {
    w.Null();
    return {};
  }
  return WriteJson(w, *value);
}

template <class Range>
Status WriteJsonArray(JsonWriter& w, const Range& items) {
  w.BeginArray();
  for (const auto& item : items) {
    if (auto st = WriteJson(w, item); !st) return st;
  }
  w.EndArray();
  return {};
}

// Always an array (a Go slice that was made, possibly empty). Byte buffers are not special here:
// a field that Go would write as Base64 text must be written as a string by its record.
template <class T>
Status WriteJson(JsonWriter& w, const std::vector<T>& items) {
  return WriteJsonArray(w, items);
}

template <class T>
Status WriteJson(JsonWriter& w, const JsonList<T>& list) {
  if (!list.filled()) {
    w.Null();
    return {};
  }
  return WriteJsonArray(w, list);
}

// Keys in ascending byte order: std::string compares as unsigned bytes, as Go sorts map keys.
template <class T>
Status WriteJson(JsonWriter& w, const std::map<std::string, T>& map) {
  w.BeginObject();
  for (const auto& [key, value] : map) {
    w.Key(key);
    if (auto st = WriteJson(w, value); !st) return st;
  }
  w.EndObject();
  return {};
}

// One "key": value member.
template <class T>
Status WriteMember(JsonWriter& w, std::string_view key, const T& value) {
  w.Key(key);
  return WriteJson(w, value);
}

namespace json_detail {
inline Status WriteMembers(JsonWriter&) { return {}; }
template <class T, class... Rest>
Status WriteMembers(JsonWriter& w, std::string_view key, const T& value, const Rest&... rest) {
  if (auto st = WriteMember(w, key, value); !st) return st;
  return WriteMembers(w, rest...);
}
}  // namespace json_detail

// An object from alternating keys and values, in the order given (a record's field order).
template <class... KeysAndValues>
  requires(sizeof...(KeysAndValues) % 2 == 0)
Status WriteObject(JsonWriter& w, const KeysAndValues&... members) {
  w.BeginObject();
  if (auto st = json_detail::WriteMembers(w, members...); !st) return st;
  w.EndObject();
  return {};
}

// The JSON text of any value with a WriteJson overload, or the first writing error.
template <class T>
Result<std::string> ToJson(const T& value) {
  JsonWriter w;
  if (auto st = WriteJson(w, value); !st) return std::unexpected(st.error());
  return w.Take();
}

}  // namespace maro
