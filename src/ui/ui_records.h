// The UI's requests and the engine's answers to them, as JSON.
//
// The control server hands a request over as a decoded object whose numbers are all doubles.
// It is read the way the UI's own encoder meant it: written back to JSON text (a whole double as
// an integer, "type": 1.0 as 1) and that text decoded into a DataReqFromUI, so "type": 1.5 or
// "1", or a "data" that is not an object, is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/result.h"
#include "policy/records.h"

namespace maro::ui {

// A UI request.
struct DataReqFromUI {
  std::string Token;        // "token": must equal the run's local token
  std::string Action;       // "action"
  policy::UIReqData Data;   // "data"
  std::int32_t Type = 0;    // "type": the proxy type of "startproxy", 1 = global
};

struct UIResData {
  std::int32_t Expire = 0;   // "expire"
  std::int32_t DestPort = 0; // "dest_port"
  std::string Signature;     // "signature"
  std::string DeviceId;      // "device_id"
};

// The answer to a UI request; every key is always written, in this order.
struct DataResToUI {
  std::string Action;            // "action"
  std::int32_t Error = 0;        // "error": 0 success, 201 bad parameter, 800 other failure
  std::string ErrorDescription;  // "error_description"
  UIResData Data;                // "data"
  std::int32_t Special = 0;      // "special": 1 when the blocking mode runs after a start
};

Status WriteJson(JsonWriter& writer, const UIResData& value);
Status WriteJson(JsonWriter& writer, const DataResToUI& value);

// Writes any decoded JSON value back as text in the engine's JSON form: object keys in ascending
// byte order, a double without fraction as an integer ("1", "1e+21"). Walks the value without
// recursion, so no nesting depth can exhaust the stack. Fails only on a NaN or an infinity.
Result<std::string> EncodeJsonValue(const nlohmann::json& value);

// The request object as a DataReqFromUI, through its text as above. Missing or null members stay
// at zero; a member of the wrong type (or "type" with a fraction or beyond 32 bits) is an error
// naming the key.
Result<DataReqFromUI> DecodeDataReqFromUI(const nlohmann::json& request);

// How much of a request the log line shows at most.
inline constexpr std::size_t kRequestLogLimit = 4096;
// What the log line says after a request text that was cut at `limit` bytes.
std::string CutMark(std::size_t limit);

// The request as its log line shows it: its JSON text (as EncodeJsonValue writes it) with the
// value of every secret key masked at any depth ("token", "user_token", "authsession",
// "access_token", and whatever else the log redaction treats as a secret), cut after `limit`
// bytes of text on a character boundary with CutMark after it. Stops writing once past the
// limit, however large the request; walks the value without recursion.
std::string RequestLogText(const nlohmann::json& request, std::size_t limit = kRequestLogLimit);

// Whether the two texts are equal byte for byte. Equal lengths are compared in time that does not
// depend on where they differ; texts of different lengths are unequal.
bool TokenEquals(std::string_view given, std::string_view expected);

}  // namespace maro::ui
