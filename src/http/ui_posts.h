// The bodies the engine posts to the UI's local server, one builder each. Every body carries the
// run's local token; "error" is a number, everything else a text (apart from the lists inside a
// second-authentication report, which the policy builds).
#pragma once

#include <cstdint>
#include <string>

#include <atomic>

#include "common/shared_value.h"

namespace maro::http {

// Where the UI listens and the token of this run: every post to the UI goes to 127.0.0.1 at
// ViewPort and carries LocalToken. Set at start-up from the command line.
struct UiEndpoint {
  std::atomic<std::int32_t> ViewPort{0};
  SharedText LocalToken;
};

inline constexpr const char* kUiPathEngineStart = "/enginestart";
inline constexpr const char* kUiPathDriver = "/driver";
inline constexpr const char* kUiPathError = "/error";
inline constexpr const char* kUiPathToken = "/token";

// The URL of one of the UI's endpoints: its server is on 127.0.0.1 at the UI's port.
std::string UiUrl(std::int32_t viewPort, const char* path);

inline constexpr std::int32_t kUiErrorBadParameter = 201;
inline constexpr std::int32_t kUiErrorAdapter = 203;
inline constexpr std::int32_t kUiErrorOther = 800;

// Shown to the user when none of an application's gateways can be used.
inline constexpr const char* kGatewayUnavailableText = "代理网关不可用，请检查网络或者联系管理员";

// "/enginestart": {"action":"starthttp","token":...}
std::string EngineStartBody(const std::string& token);
// "/driver": {"error":203,"error_description":"Proxy error","token":...}
std::string DriverErrorBody(const std::string& token);
// "/error": {"error":800,"error_description":...,"token":...}
std::string ErrorBody(const std::string& description, const std::string& token);
// "/token": {"action":"knock_timeout","token":...}
std::string KnockTimeoutBody(const std::string& token);
// "/token": {"action":"user_token","token":...}
std::string UserTokenBody(const std::string& token);
// "/token": {"access_token","action":"app_token","app_name","error","error_description","token"}
std::string AppTokenBody(const std::string& access_token, const std::string& app_name,
                         std::int32_t error, const std::string& error_description,
                         const std::string& token);

}  // namespace maro::http
