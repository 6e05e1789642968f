// The two routes of the control server, apart from HTTP: each takes the request body and gives
// the status and JSON body of the answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/control_server.h"
#include "common/redact.h"
#include "common/result.h"

namespace maro::bridge {

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

struct HttpAnswer {
  int status = 200;
  std::string body;
};

// POST "/": the UI's command, handed to bridge.CallHttpHandler; its response text goes back as
// one JSON string. A body that isn't a JSON object is answered 400 "bad request body".
HttpAnswer HttpHandler(BridgeInf& bridge, std::string_view body);

// A body above `limit` bytes, either route: 413 {"code":413,"message":"request body too
// large"}, logged at level error.
HttpAnswer BodyTooLarge(std::size_t limit);
// A body that could not be read whole (cut off, late, or with broken chunk framing), either
// route: the 400 answer of a bad body, logged at level error.
HttpAnswer BodyNotRead();

// PUT "/log": new log output and level. Anything refused leaves the running configuration as it
// was and is answered 400 with the reason.
HttpAnswer LogHandler(std::string_view body, const ControlServerOptions& options);

// The body of PUT "/log".
struct Log {
  std::string Level;
  std::string Output;
};

// The request object of POST "/": null gives an empty object, every number becomes a double.
// Anything but an object or null is an error.
Result<nlohmann::json> DecodeUiRequest(std::string_view body);

// Decodes and validates a Log: both fields present and not empty.
Result<Log> DecodeLog(std::string_view body);

// What Configure may be given for the output the UI asked for: "stdout", "stderr", the engine's
// own log file (exactly its path), or the path of a plain file name inside the engine's
// directory. Any other path is refused: the route is open to every local process and the
// engine runs elevated, so it must not become a way to create or append to arbitrary files.
Result<std::string> ResolveLogOutput(std::string_view output, const ControlServerOptions& options);

using maro::RedactForLog;

}  // namespace maro::bridge
