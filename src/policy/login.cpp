// Login and the controller's configuration and warning requests.
#include <mutex>

#include "common/encoding.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "common/redact.h"
#include "policy/app_match.h"
#include "policy/policy.h"
#include "posture/device_identity.h"

namespace maro::policy {

void Policy::Login(const UIReqData& data) {
  // Build the new login aside; readers keep the old one until it is published.
  LoginValues next;
  next.UserName = data.User.UserName;
  next.UserToken = data.User.UserToken;
  next.AuthSession = data.User.AuthSession;
  for (const auto& gw : data.Gw) {
    next.GlabalGateways.push_back({gw.PublicIP, gw.PrivateIP, gw.Port, true});
  }
  IndexApps(std::vector<AppInfo>(data.App.begin(), data.App.end()), next);

  PolicyState& state = in_.state;
  // One step for every reader: the token cache, the published values and the global gateways
  // change together, so no flow pairs a new login's application with an old login's token and
  // no token request that began before the login stores into the new login's cache.
  const std::scoped_lock lock(state.proxyMutex, state.globalProxyMutwx);
  next.generation = state.login.Snapshot()->generation + 1;
  state.GlabalGatewayList = next.GlabalGateways;
  state.proxyAppList.clear();
  state.tokenRequests.clear();
  state.login.Set(std::move(next));
}

void Policy::GetProxyConfig() {
  const auto nonce = RandStr(8);
  if (!nonce) {
    logging::Error(nonce.error());
    return;
  }
  const std::string device_id = in_.identity.DeviceID.Get();
  const auto signature =
      posture::RequestSignature(in_.identity.ClientSecret.Get(), device_id, *nonce);
  if (!signature) {
    logging::Error(signature.error());
    return;
  }
  const std::int64_t ts = env_.UnixSeconds ? env_.UnixSeconds() : 0;
  // Every value is escaped: the time, the nonce (letters) and the signature (hex digits) come
  // out as they are, but the device identifier is read from the registry.
  const std::string url = BaseUrl() + "/sag/agent/sdpconf/?timestamp=" + std::to_string(ts) +
                          "&device_id=" + QueryEscape(device_id) +
                          "&nonce=" + QueryEscape(*nonce) + "&signature=" + QueryEscape(*signature);
  const std::string res = env_.HttpsGet ? env_.HttpsGet(url) : std::string();
  logging::Error("Get proxy config:", RedactForLog(res));
  const auto config = ParseConfig(res);
  if (!config) {
    logging::Error(config.error());
    return;
  }
  in_.state.isBanProxy = config->Data.Ban;
  in_.state.isDnsProxy = config->Data.Dns;
}

std::string Policy::GetIpByDomain(const std::string& domain) {
  if (!env_.Lookup) {
    logging::Error("lookup ", domain, ": no resolver");
    return {};
  }
  const auto addresses = env_.Lookup(domain);
  if (!addresses) {
    logging::Error(addresses.error());
    return {};
  }
  if (addresses->empty()) {
    logging::Error("lookup ", domain, ": no address");
    return {};
  }
  for (const auto& address : *addresses) {
    if (address.find(':') == std::string::npos) return address;
  }
  return addresses->front();
}

void Policy::WarningState(const std::string& apptoken) {
  const auto login = in_.state.login.Snapshot();
  JsonWriter writer;
  writer.BeginObject();
  for (const auto& [key, value] :
       {std::pair<const char*, std::string>{"access_token", apptoken},
        {"auth_session", login->AuthSession},
        {"device_id", in_.identity.DeviceID.Get()},
        {"device_type", "01"},
        {"user_token", login->UserToken},
        {"username", login->UserName}}) {
    writer.Key(key);
    writer.String(value);
  }
  writer.EndObject();
  auto body = writer.Take();
  if (!env_.HttpsPost) return;
  env_.HttpsPost(BaseUrl() + "/auth/api/oidc/alert/", body);
}

}  // namespace maro::policy
