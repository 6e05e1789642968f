/*
 * Converts between the control server's decoded JSON and the UI records. WriteValue walks any JSON
 * value with an explicit stack; EncodeJsonValue uses it unmasked and unlimited, while
 * RequestLogText uses it with secret keys masked and a byte limit. DecodeDataReqFromUI writes the
 * request back to text and parses that, then fills a DataReqFromUI through typed readers that
 * reject a member of the wrong type. The WriteJson overloads write the answer records key by key,
 * and TokenEquals compares tokens with OpenSSL's CRYPTO_memcmp.
 */
#include "ui/ui_records.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/redact.h"

namespace maro::ui {
namespace {

using Json = nlohmann::json;

// With this limit, Clip never cuts and WriteValue's early stop never fires, so the whole value is
// written.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The view points into text, so text must outlive it.
std::string_view Clip(const std::string& text, std::size_t limit) {
  std::string_view view(text);
  return view.size() > limit ? view.substr(0, limit) : view;
}

Status WriteScalar(JsonWriter& w, const Json& value, std::size_t limit) {
  switch (value.type()) {
    case Json::value_t::null:
      w.Null();
      return {};
    case Json::value_t::boolean:
      w.Bool(value.get<bool>());
      return {};
    case Json::value_t::number_integer:
      w.Int(value.get<std::int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      w.Uint(value.get<std::uint64_t>());
      return {};
    case Json::value_t::number_float:
      return w.Float64(value.get<double>());
    case Json::value_t::string:
      // A text longer than the limit can only end up cut: write no more of it than can be shown.
      w.String(Clip(value.get_ref<const std::string&>(), limit));
      return {};
    default:
      return Fail("json: unsupported value: " + std::string(value.type_name()));
  }
}

// Writes `root` in the engine's JSON form without recursion. With `mask`, the value of every
// secret key becomes "***". Stops early, leaving the text unfinished, once it is longer than
// `limit` bytes.
Status WriteValue(JsonWriter& w, const Json& root, bool mask, std::size_t limit) {
  // Each frame is an open container and the iterator to its next unwritten member. The vector
  // grows with the nesting depth, so deep input costs heap rather than call stack.
  struct Frame {
    const Json* value;
    Json::const_iterator next;
  };
  std::vector<Frame> open;
  auto begin = [&](const Json& value) -> Status {
    if (value.is_object()) {
      w.BeginObject();
    } else if (value.is_array()) {
      w.BeginArray();
    } else {
      return WriteScalar(w, value, limit);
    }
    // Only containers get a frame; a scalar is finished as soon as it is written.
    open.push_back(Frame{&value, value.cbegin()});
    return {};
  };
  if (auto st = begin(root); !st) return st;
  while (!open.empty()) {
    // The size is checked between members, so the text can pass the limit by one clipped key and
    // value. For example, with limit 10, a 50-byte string is written as 10 bytes and the next turn
    // stops.
    if (w.text().size() > limit) return {};
    Frame& top = open.back();
    const Json& container = *top.value;
    if (top.next == container.cend()) {
      if (container.is_object()) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      open.pop_back();
      continue;
    }
    const auto item = top.next++;  // `top` is not used past here: begin() may move the frames
    if (container.is_object()) {
      const std::string& key = item.key();
      w.Key(Clip(key, limit));
      // The key itself is still written. Its value, of whatever type, becomes "***" and is never
      // walked, so anything nested under a secret key stays hidden.
      if (mask && IsSecretKey(key)) {
        w.String("***");
        continue;
      }
    }
    if (auto st = begin(*item); !st) return st;
  }
  return {};
}

Status ReadText(const Json& json, const char* key, std::string& out) {
  const auto it = json.find(key);
  // A missing or null member leaves out at its default.
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("json: \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

Status ReadInt32(const Json& json, const char* key, std::int32_t& out) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Fail(std::string("json: \"") + key + "\" is not an integer");
  bool fits = false;
  // The parser gives a non-negative integer as unsigned and a negative one as signed, so each
  // needs its own range check. For example, 3000000000 is unsigned and fails; -5 is signed and
  // fits.
  if (it->is_number_unsigned()) {
    fits = it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX);
  } else {
    const auto value = it->get<std::int64_t>();
    fits = value >= INT32_MIN && value <= INT32_MAX;
  }
  if (!fits) return Fail(std::string("json: \"") + key + "\" is out of range");
  out = static_cast<std::int32_t>(it->get<std::int64_t>());
  return {};
}

}  // namespace

Status WriteJson(JsonWriter& writer, const UIResData& value) {
  return WriteObject(writer, "expire", value.Expire, "dest_port", value.DestPort, "signature",
                     value.Signature, "device_id", value.DeviceId);
}

Status WriteJson(JsonWriter& writer, const DataResToUI& value) {
  return WriteObject(writer, "action", value.Action, "error", value.Error, "error_description",
                     value.ErrorDescription, "data", value.Data, "special", value.Special);
}

Result<std::string> EncodeJsonValue(const nlohmann::json& value) {
  JsonWriter writer;
  if (auto st = WriteValue(writer, value, false, kNoLimit); !st) return std::unexpected(st.error());
  return writer.Take();
}

Result<DataReqFromUI> DecodeDataReqFromUI(const nlohmann::json& request) {
  auto text = EncodeJsonValue(request);
  if (!text) return std::unexpected(text.error());
  auto document = ParseJson(*text);
  if (!document) return std::unexpected(document.error());
  DataReqFromUI req;
  // A null request gives a default request, with every member empty or zero.
  if (document->is_null()) return req;
  if (!document->is_object()) return Fail("json: the request is not an object");
  // Every reader runs before any result is checked. The first failure in the order token, action,
  // type is returned.
  for (Status s : {ReadText(*document, "token", req.Token),
                   ReadText(*document, "action", req.Action),
                   ReadInt32(*document, "type", req.Type)}) {
    if (!s) return std::unexpected(s.error());
  }
  if (const auto data = document->find("data"); data != document->end() && !data->is_null()) {
    auto parsed = policy::ParseUIReqData(*data);
    if (!parsed) return std::unexpected(parsed.error());
    req.Data = std::move(*parsed);
  }
  return req;
}

std::string CutMark(std::size_t limit) {
  return " [cut: longer than " + std::to_string(limit) + " bytes]";
}

std::string RequestLogText(const nlohmann::json& request, std::size_t limit) {
  JsonWriter writer;
  if (auto st = WriteValue(writer, request, true, limit); !st) {
    return "(a request that can't be written: " + st.error().message() + ")";
  }
  std::string text = writer.Take();
  if (text.size() <= limit) return text;
  // Never split a character: back up to the start of the one the limit falls into.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + CutMark(limit);
}

bool TokenEquals(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  // Two empty texts are equal, and CRYPTO_memcmp is not called with length zero.
  if (given.empty()) return true;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace maro::ui
