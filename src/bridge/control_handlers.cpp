#include "bridge/control_handlers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_read.h"
#include "common/log.h"

namespace maro::bridge {
namespace {

HttpAnswer CodeAnswer(int status, int code, std::string_view message) {
  JsonWriter writer;
  // Two plain members can't fail to write.
  (void)WriteObject(writer, "code", code, "message", message);
  return HttpAnswer{status, writer.Take()};
}

HttpAnswer BadRequest(std::string_view message) {
  return CodeAnswer(400, 400, message);
}

// The platform decoder's wording for a JSON value of the wrong kind.
std::string KindName(const nlohmann::json& value) {
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "bool";
  return value.type_name();
}

// Every number of the document as a double, as the UI's request is defined; a number that
// doesn't fit a double is an error. Iterative, so a deeply nested body can't exhaust the stack.
Status NumbersToDoubles(nlohmann::json& document) {
  std::vector<nlohmann::json*> pending{&document};
  while (!pending.empty()) {
    nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_structured()) {
      for (auto& item : *value) pending.push_back(&item);
      continue;
    }
    if (!value->is_number()) continue;
    const double number = value->get<double>();
    if (!std::isfinite(number)) return Fail("number out of range");
    *value = number;
  }
  return {};
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// A member of the object by its key: the exact key first, else one that differs only in case,
// as the platform's decoder matches record fields.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (const auto it = object.find(key); it != object.end()) return &*it;
  const std::string wanted = Lower(key);
  for (const auto& [name, value] : object.items()) {
    if (Lower(name) == wanted) return &value;
  }
  return nullptr;
}

Result<std::string> StringMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = Member(object, key);
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) {
    return Fail("json: cannot unmarshal " + KindName(*value) + " into Log." + std::string(key) +
                " of type string");
  }
  return value->get<std::string>();
}

std::string RequiredError(std::string_view field) {
  return "Key: 'Log." + std::string(field) + "' Error:Field validation for '" + std::string(field) +
         "' failed on the 'required' tag";
}

// A bare file name: no directory part, no way up or out, nothing hidden. ':' is refused too,
// because on Windows "C:name" would leave the engine's directory for another drive.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<nlohmann::json> DecodeUiRequest(std::string_view body) {
  if (body.empty()) return Fail("empty body");
  auto document = ParseJson(body);
  if (!document) return std::unexpected(document.error());
  if (document->is_null()) return nlohmann::json::object();
  if (!document->is_object()) {
    return Fail("json: cannot unmarshal " + KindName(*document) + " into an object");
  }
  if (auto st = NumbersToDoubles(*document); !st) return std::unexpected(st.error());
  return std::move(*document);
}

Result<Log> DecodeLog(std::string_view body) {
  if (body.empty()) return Fail("empty body");
  auto document = ParseJson(body);
  if (!document) return std::unexpected(document.error());
  Log log;
  if (!document->is_null()) {
    if (!document->is_object()) {
      return Fail("json: cannot unmarshal " + KindName(*document) + " into Log");
    }
    auto level = StringMember(*document, "level");
    if (!level) return std::unexpected(level.error());
    auto output = StringMember(*document, "output");
    if (!output) return std::unexpected(output.error());
    log.Level = std::move(*level);
    log.Output = std::move(*output);
  }
  std::string failures;
  for (const auto& [field, value] : {std::pair{"Level", &log.Level}, {"Output", &log.Output}}) {
    if (!value->empty()) continue;
    if (!failures.empty()) failures += '\n';
    failures += RequiredError(field);
  }
  if (!failures.empty()) return Fail(std::move(failures));
  return log;
}

Result<std::string> ResolveLogOutput(std::string_view output, const ControlServerOptions& options) {
  if (output == "stdout" || output == "stderr") return std::string(output);
  if (!options.log_file.empty() && output == options.log_file) return std::string(output);
  if (IsPlainFileName(output) && !options.engine_directory.empty()) {
    return (std::filesystem::path(options.engine_directory) / std::string(output)).string();
  }
  return Fail("log output \"" + std::string(output) +
              "\" is not allowed: use stdout, stderr, the engine's log file or a file name in "
              "the engine's directory");
}

HttpAnswer HttpHandler(BridgeInf& bridge, std::string_view body) {
  auto request = DecodeUiRequest(body);
  if (!request) {
    logging::Error("bad request body: ", request.error());
    return BadRequest("bad request body");
  }
  std::string resp;
  bridge.CallHttpHandler(*request, resp);
  // The response can carry the user's tokens and signatures back to the UI: never in clear.
  if (logging::DefaultLogger().Enabled(logging::Level::Debug)) {
    logging::Debug("resp:", RedactForLog(resp));
  }
  HttpAnswer answer;
  AppendJsonString(answer.body, resp);
  return answer;
}

HttpAnswer BodyTooLarge(std::size_t limit) {
  logging::Error("request body larger than ", limit, " bytes");
  return CodeAnswer(413, 413, "request body too large");
}

HttpAnswer BodyNotRead() {
  logging::Error("bad request body: the body could not be read");
  return BadRequest("bad request body");
}

HttpAnswer LogHandler(std::string_view body, const ControlServerOptions& options) {
  auto log = DecodeLog(body);
  if (!log) {
    logging::Error(log.error());
    return BadRequest(log.error().message());
  }
  auto output = ResolveLogOutput(log->Output, options);
  if (!output) {
    logging::Error(output.error());
    return BadRequest(output.error().message());
  }
  // Configure would end the process on a bad level or an output that can't be opened; a request
  // must not be able to do that, so the settings are only tried and kept when they work.
  if (auto st = logging::TryConfigure(*output, "", log->Level, true); !st) {
    logging::Error(st.error());
    return BadRequest(st.error().message());
  }
  return CodeAnswer(200, 0, "ok");
}

}  // namespace maro::bridge
