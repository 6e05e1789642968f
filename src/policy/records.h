// Records of the access policy that cross module boundaries: the protected applications and
// their gateways as the UI sends them, the engine's proxy state per application, the global
// gateways, and the second-authentication report for the UI.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace maro::policy {

struct IpInfo {
  std::string Start;  // CIDR text
  std::string End;
};

struct PortInfo {
  std::int32_t Start = 0;
  std::int32_t End = 0;
};

struct Server {
  IpInfo IpRange;
  JsonList<PortInfo> PortRange;
};

struct AppGwInfo {
  std::string Ip;
  std::int32_t Port = 0;
  std::string PriIp;
};

struct AppInfo {
  std::string ClientID;
  JsonList<Server> Servers;
  JsonList<AppGwInfo> Gateway;
  std::string Proto;
  std::string Name;
};

struct ProxyGwinfo {
  std::string Ip;
  std::int32_t Port = 0;
  std::string PriIp;
  bool flag = false;
};

struct AppProxyInfo {
  std::string AccessToken;
  std::vector<ProxyGwinfo> Gws;
  std::string AppSessionId;
  bool GwAvailable = false;
};

struct GlobalGwInfo {
  std::int32_t Port = 0;
  std::string PublicIP;
  std::string PrivateIP;
};

struct GlabalGateway {
  std::string Ip;
  std::string PriIP;
  std::int32_t Port = 0;
  bool Healthy = false;
};

struct AuthCfgData {
  std::string AuthServerId;
  std::string AuthType;
  std::string Name;
  std::string Source;
};

struct ReauthData {
  std::string AppName;
  std::int32_t Error = 0;
  std::string ErrorDescription;
  JsonList<AuthCfgData> AuthCfg;
  std::string AccessToken;
};

// The user of a login, as the UI sends it.
struct UserData {
  std::string UserName;     // "username"
  std::string UserToken;    // "user_token"
  std::string AuthSession;  // "authsession"
};

// The arguments of a UI request; a login uses User, Gw and App.
struct UIReqData {
  std::string Controller;               // "controller"
  std::string Nonce;                    // "nonce"
  UserData User;                        // "user"
  JsonList<GlobalGwInfo> Gw;            // "threat_gws"
  JsonList<AppInfo> App;                // "app"
  std::string AccessToken;              // "access_token"
};

// How the controller describes what it wants of the user.
struct DetailData {
  std::string Action;                   // "action" (read, not used)
  JsonList<AuthCfgData> AuthCfg;        // "auth_cfg"
};

// The controller's answer to a token request.
struct SimpleTokenRes {
  std::int32_t Error = 0;
  std::string ErrorDescription;
  std::string AppSessionId;
  std::string AccessToken;
  std::string AppName;
  DetailData Detail;
};

// The controller's answer to a token-status request and to the user check.
struct TokenStatusRes {
  std::int32_t Error = 0;
  std::string ErrorDescription;
  DetailData Detail;
  std::string AppName;
};

// The traffic modes the controller's configuration switches on.
struct ConfigData {
  bool Ban = false;  // "sdp_switch_enabled"
  bool Dns = false;  // "dns_switch_enabled"
};

struct Config {
  std::int32_t Error = 0;
  std::string ErrorDescription;
  ConfigData Data;
};

// JSON in the field order above, with the keys the UI and the filter library use.
Status WriteJson(JsonWriter& writer, const IpInfo& value);
Status WriteJson(JsonWriter& writer, const PortInfo& value);
Status WriteJson(JsonWriter& writer, const Server& value);
Status WriteJson(JsonWriter& writer, const AppGwInfo& value);
Status WriteJson(JsonWriter& writer, const AppInfo& value);
Status WriteJson(JsonWriter& writer, const AuthCfgData& value);
Status WriteJson(JsonWriter& writer, const ReauthData& value);

// Decoding ignores unknown keys and leaves missing ones at zero; a value of the wrong type is
// an error.
Result<AppInfo> ParseAppInfo(const nlohmann::json& json);
Result<GlobalGwInfo> ParseGlobalGwInfo(const nlohmann::json& json);
Result<AuthCfgData> ParseAuthCfgData(const nlohmann::json& json);
Result<UIReqData> ParseUIReqData(const nlohmann::json& json);
// The controller's answers, from their text; text that is not JSON (an empty answer included)
// is an error giving the parser's reason without the text.
Result<SimpleTokenRes> ParseSimpleTokenRes(std::string_view text);
Result<TokenStatusRes> ParseTokenStatusRes(std::string_view text);
Result<Config> ParseConfig(std::string_view text);

// The "/token" post asking the UI for a second authentication:
// {"action":"second_auth","data":{ReauthData},"token":...}
Result<std::string> SecondAuthBody(const ReauthData& data, const std::string& token);

}  // namespace maro::policy
