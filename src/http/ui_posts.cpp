/*
 * Builds the JSON bodies the engine posts to the UI's local server, and the URLs they go to. Two
 * private writers share the shapes: one writes an action and the token, the other a numeric error
 * code, its description and the token. The public builders fix the action name or error code and
 * pass the caller's token through.
 */
#include "http/ui_posts.h"

#include "common/json.h"

namespace maro::http {

namespace {

std::string ActionBody(const char* action, const std::string& token) {
  JsonWriter writer;
  writer.BeginObject();
  writer.Key("action");
  writer.String(action);
  writer.Key("token");
  writer.String(token);
  writer.EndObject();
  return writer.Take();
}

std::string ErrorNumberBody(std::int32_t error, const std::string& description,
                            const std::string& token) {
  JsonWriter writer;
  writer.BeginObject();
  writer.Key("error");
  writer.Int(error);
  writer.Key("error_description");
  writer.String(description);
  writer.Key("token");
  writer.String(token);
  writer.EndObject();
  return writer.Take();
}

}  // namespace

std::string EngineStartBody(const std::string& token) {
  return ActionBody("starthttp", token);
}

std::string DriverErrorBody(const std::string& token) {
  return ErrorNumberBody(kUiErrorAdapter, "Proxy error", token);
}

std::string ErrorBody(const std::string& description, const std::string& token) {
  return ErrorNumberBody(kUiErrorOther, description, token);
}

std::string UiUrl(std::int32_t viewPort, const char* path) {
  return "http://127.0.0.1:" + std::to_string(viewPort) + path;
}

std::string KnockTimeoutBody(const std::string& token) {
  return ActionBody("knock_timeout", token);
}

std::string UserTokenBody(const std::string& token) {
  return ActionBody("user_token", token);
}

// Writes its six keys in alphabetical order; error is the only number, and an empty access token
// or app name is still written as an empty text.
std::string AppTokenBody(const std::string& access_token, const std::string& app_name,
                         std::int32_t error, const std::string& error_description,
                         const std::string& token) {
  JsonWriter writer;
  writer.BeginObject();
  writer.Key("access_token");
  writer.String(access_token);
  writer.Key("action");
  writer.String("app_token");
  writer.Key("app_name");
  writer.String(app_name);
  writer.Key("error");
  writer.Int(error);
  writer.Key("error_description");
  writer.String(error_description);
  writer.Key("token");
  writer.String(token);
  writer.EndObject();
  return writer.Take();
}

}  // namespace maro::http
