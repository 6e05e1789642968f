/*
 * Decodes the controller's and the UI's JSON into the policy records, and writes the records back
 * out. Each Parse function checks that it got an object, then runs one reader per key. A missing
 * or null key keeps the field's default, while a present key of the wrong type yields an error
 * that names the key. Lists and nested objects are read by passing the element's Parse function to
 * ReadList or ReadObject. The WriteJson overloads emit the same key names the parsers read.
 * SecondAuthBody wraps a ReauthData in the envelope the UI's token path takes.
 */
#include "policy/records.h"

#include "common/json_read.h"

namespace maro::policy {

namespace {

// Decoding helpers: a missing or null member leaves the field at zero; a member of the wrong
// type is an error naming the key.
Status ReadText(const nlohmann::json& json, const char* key, std::string& out) {
  // On a JSON value that is not an object, nlohmann's find returns end(), so the key reads as
  // missing and succeeds. That is why each parser also lists RequireObject.
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("json: \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

// For example, 7 is stored, "7" fails as not an integer, 3000000000 fails as out of range, and a
// missing key leaves `out` untouched.
Status ReadInt(const nlohmann::json& json, const char* key, std::int32_t& out) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Fail(std::string("json: \"") + key + "\" is not an integer");
  // Unsigned values above 2^63 would wrap when read as signed: none of them fits anyway.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) {
    return Fail(std::string("json: \"") + key + "\" is out of range");
  }
  // From here on the value is either signed or an unsigned value no larger than INT32_MAX. A
  // signed value can still fall below INT32_MIN, so -3000000000 fails while -5 is stored.
  const auto value = it->get<std::int64_t>();
  if (value < INT32_MIN || value > INT32_MAX) {
    return Fail(std::string("json: \"") + key + "\" is out of range");
  }
  out = static_cast<std::int32_t>(value);
  return {};
}

// Elements are appended to `out` without clearing it first. When one element fails, its error is
// returned and the elements before it stay in `out`.
template <class T, class Parse>
Status ReadList(const nlohmann::json& json, const char* key, JsonList<T>& out, Parse parse) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(std::string("json: \"") + key + "\" is not an array");
  out.mark_filled();  // an empty array stays an array when written again
  for (const auto& element : *it) {
    auto parsed = parse(element);
    if (!parsed) return std::unexpected(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return {};
}

Status ReadBool(const nlohmann::json& json, const char* key, bool& out) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(std::string("json: \"") + key + "\" is not a boolean");
  out = it->get<bool>();
  return {};
}

// A member that is an object, read by `parse`; missing or null leaves `out` as it is.
template <class T, class Parse>
Status ReadObject(const nlohmann::json& json, const char* key, T& out, Parse parse) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  auto parsed = parse(*it);
  if (!parsed) return std::unexpected(parsed.error());
  out = std::move(*parsed);
  return {};
}

Status RequireObject(const nlohmann::json& json, const char* what) {
  if (!json.is_object()) return Fail(std::string("json: ") + what + " is not an object");
  return {};
}

// Every reader in a braced list is evaluated, left to right, before the loop starts. The fields
// are therefore filled as far as they can be, and the loop returns the first failure in list
// order. A non-object thus reports the "port range" error, even though the two ReadInt calls also
// ran and found nothing.
Result<PortInfo> ParsePortInfo(const nlohmann::json& json) {
  PortInfo port;
  for (Status s : {RequireObject(json, "port range"), ReadInt(json, "start", port.Start),
                   ReadInt(json, "end", port.End)}) {
    if (!s) return std::unexpected(s.error());
  }
  return port;
}

Result<Server> ParseServer(const nlohmann::json& json) {
  if (auto s = RequireObject(json, "server"); !s) return std::unexpected(s.error());
  Server server;
  // "ip_range" is optional. When it is missing or null, IpRange keeps its default, and when it is
  // present it must be an object with text "start" and "end".
  if (const auto range = json.find("ip_range"); range != json.end() && !range->is_null()) {
    if (auto s = RequireObject(*range, "ip_range"); !s) return std::unexpected(s.error());
    for (Status s : {ReadText(*range, "start", server.IpRange.Start),
                     ReadText(*range, "end", server.IpRange.End)}) {
      if (!s) return std::unexpected(s.error());
    }
  }
  if (auto s = ReadList(json, "port_ranges", server.PortRange, ParsePortInfo); !s) {
    return std::unexpected(s.error());
  }
  return server;
}

// One entry of an application's "gateway" array. The public address is "ip" and the private one is
// "private_ip".
Result<AppGwInfo> ParseAppGwInfo(const nlohmann::json& json) {
  AppGwInfo gateway;
  for (Status s :
       {RequireObject(json, "gateway"), ReadText(json, "ip", gateway.Ip),
        ReadInt(json, "port", gateway.Port), ReadText(json, "private_ip", gateway.PriIp)}) {
    if (!s) return std::unexpected(s.error());
  }
  return gateway;
}

}  // namespace

// These writers use the parsers' key names in a fixed order, so a record written here reads back
// into the same fields.
Status WriteJson(JsonWriter& writer, const IpInfo& value) {
  return WriteObject(writer, "start", value.Start, "end", value.End);
}

Status WriteJson(JsonWriter& writer, const PortInfo& value) {
  return WriteObject(writer, "start", value.Start, "end", value.End);
}

Status WriteJson(JsonWriter& writer, const Server& value) {
  return WriteObject(writer, "ip_range", value.IpRange, "port_ranges", value.PortRange);
}

Status WriteJson(JsonWriter& writer, const AppGwInfo& value) {
  return WriteObject(writer, "ip", value.Ip, "port", value.Port, "private_ip", value.PriIp);
}

Status WriteJson(JsonWriter& writer, const AppInfo& value) {
  return WriteObject(writer, "client_id", value.ClientID, "servers", value.Servers, "gateway",
                     value.Gateway, "protocol", value.Proto, "name", value.Name);
}

Status WriteJson(JsonWriter& writer, const AuthCfgData& value) {
  return WriteObject(writer, "auth_server_id", value.AuthServerId, "auth_type", value.AuthType,
                     "name", value.Name, "source", value.Source);
}

Status WriteJson(JsonWriter& writer, const ReauthData& value) {
  return WriteObject(writer, "app_name", value.AppName, "error", value.Error, "error_description",
                     value.ErrorDescription, "auth_cfg", value.AuthCfg, "access_token",
                     value.AccessToken);
}

// The object is checked before any reader runs, so a non-object returns at once with no field
// read. "gateway" is read as an array of gateway objects.
Result<AppInfo> ParseAppInfo(const nlohmann::json& json) {
  if (auto s = RequireObject(json, "application"); !s) return std::unexpected(s.error());
  AppInfo app;
  for (Status s : {ReadText(json, "client_id", app.ClientID),
                   ReadList(json, "servers", app.Servers, ParseServer),
                   ReadList(json, "gateway", app.Gateway, ParseAppGwInfo),
                   ReadText(json, "protocol", app.Proto), ReadText(json, "name", app.Name)}) {
    if (!s) return std::unexpected(s.error());
  }
  return app;
}

Result<GlobalGwInfo> ParseGlobalGwInfo(const nlohmann::json& json) {
  GlobalGwInfo gateway;
  for (Status s : {RequireObject(json, "global gateway"), ReadInt(json, "port", gateway.Port),
                   ReadText(json, "public_ip", gateway.PublicIP),
                   ReadText(json, "private_ip", gateway.PrivateIP)}) {
    if (!s) return std::unexpected(s.error());
  }
  return gateway;
}

namespace {

// The session arrives under "authsession", with no underscore.
Result<UserData> ParseUserData(const nlohmann::json& json) {
  UserData user;
  for (Status s : {RequireObject(json, "user"), ReadText(json, "username", user.UserName),
                   ReadText(json, "user_token", user.UserToken),
                   ReadText(json, "authsession", user.AuthSession)}) {
    if (!s) return std::unexpected(s.error());
  }
  return user;
}

Result<DetailData> ParseDetailData(const nlohmann::json& json) {
  DetailData detail;
  for (Status s : {RequireObject(json, "detail"), ReadText(json, "action", detail.Action),
                   ReadList(json, "auth_cfg", detail.AuthCfg, ParseAuthCfgData)}) {
    if (!s) return std::unexpected(s.error());
  }
  return detail;
}

// "sdp_switch_enabled" sets Ban and "dns_switch_enabled" sets Dns. A key that is missing leaves
// its flag at its default.
Result<ConfigData> ParseConfigData(const nlohmann::json& json) {
  ConfigData data;
  for (Status s : {RequireObject(json, "data"), ReadBool(json, "sdp_switch_enabled", data.Ban),
                   ReadBool(json, "dns_switch_enabled", data.Dns)}) {
    if (!s) return std::unexpected(s.error());
  }
  return data;
}

// The controller's answer as a JSON object.
Result<nlohmann::json> AnswerObject(std::string_view text, const char* what) {
  // Text that does not parse gives ParseJson's error, and valid JSON that is not an object gives
  // an error naming `what`.
  auto json = ParseJson(text);
  if (!json) return std::unexpected(json.error());
  if (auto s = RequireObject(*json, what); !s) return std::unexpected(s.error());
  return json;
}

}  // namespace

// "threat_gws" holds the global gateways and "app" the applications. A missing "user" leaves User
// at its default.
Result<UIReqData> ParseUIReqData(const nlohmann::json& json) {
  UIReqData data;
  if (auto s = RequireObject(json, "data"); !s) return std::unexpected(s.error());
  for (Status s : {ReadText(json, "controller", data.Controller),
                   ReadText(json, "nonce", data.Nonce),
                   ReadObject(json, "user", data.User, ParseUserData),
                   ReadList(json, "threat_gws", data.Gw, ParseGlobalGwInfo),
                   ReadList(json, "app", data.App, ParseAppInfo),
                   ReadText(json, "access_token", data.AccessToken)}) {
    if (!s) return std::unexpected(s.error());
  }
  return data;
}

// Every field is optional, so an empty object {} parses into a default answer rather than an
// error.
Result<SimpleTokenRes> ParseSimpleTokenRes(std::string_view text) {
  auto json = AnswerObject(text, "token answer");
  if (!json) return std::unexpected(json.error());
  SimpleTokenRes res;
  for (Status s : {ReadInt(*json, "error", res.Error),
                   ReadText(*json, "error_description", res.ErrorDescription),
                   ReadText(*json, "app_session_id", res.AppSessionId),
                   ReadText(*json, "access_token", res.AccessToken),
                   ReadText(*json, "app_name", res.AppName),
                   ReadObject(*json, "detail", res.Detail, ParseDetailData)}) {
    if (!s) return std::unexpected(s.error());
  }
  return res;
}

Result<TokenStatusRes> ParseTokenStatusRes(std::string_view text) {
  auto json = AnswerObject(text, "token status answer");
  if (!json) return std::unexpected(json.error());
  TokenStatusRes res;
  for (Status s : {ReadInt(*json, "error", res.Error),
                   ReadText(*json, "error_description", res.ErrorDescription),
                   ReadObject(*json, "detail", res.Detail, ParseDetailData),
                   ReadText(*json, "app_name", res.AppName)}) {
    if (!s) return std::unexpected(s.error());
  }
  return res;
}

// A missing "data" leaves Data at its defaults, and GetProxyConfig then copies those defaults into
// isBanProxy and isDnsProxy.
Result<Config> ParseConfig(std::string_view text) {
  auto json = AnswerObject(text, "configuration");
  if (!json) return std::unexpected(json.error());
  Config config;
  for (Status s : {ReadInt(*json, "error", config.Error),
                   ReadText(*json, "error_description", config.ErrorDescription),
                   ReadObject(*json, "data", config.Data, ParseConfigData)}) {
    if (!s) return std::unexpected(s.error());
  }
  return config;
}

Result<AuthCfgData> ParseAuthCfgData(const nlohmann::json& json) {
  AuthCfgData data;
  for (Status s :
       {RequireObject(json, "auth_cfg entry"), ReadText(json, "auth_server_id", data.AuthServerId),
        ReadText(json, "auth_type", data.AuthType), ReadText(json, "name", data.Name),
        ReadText(json, "source", data.Source)}) {
    if (!s) return std::unexpected(s.error());
  }
  return data;
}

// The body is {"action":"second_auth","data":{the ReauthData keys},"token":token}. Only writing
// `data` can fail, and then the partly written text is discarded.
Result<std::string> SecondAuthBody(const ReauthData& data, const std::string& token) {
  JsonWriter writer;
  writer.BeginObject();
  writer.Key("action");
  writer.String("second_auth");
  writer.Key("data");
  if (auto written = WriteJson(writer, data); !written) return std::unexpected(written.error());
  writer.Key("token");
  writer.String(token);
  writer.EndObject();
  return writer.Take();
}


}  // namespace maro::policy
