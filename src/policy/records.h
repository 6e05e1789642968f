// Records of the access policy that cross module boundaries: the protected applications and
// their gateways as the UI sends them, the engine's proxy state per application, the global
// gateways, and the second-authentication report for the UI.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

// The "/token" post asking the UI for a second authentication:
// {"action":"second_auth","data":{ReauthData},"token":...}
Result<std::string> SecondAuthBody(const ReauthData& data, const std::string& token);

}  // namespace maro::policy
