// Application tokens: the per-application cache, the controller's token, token-status and user
// check requests, and what the engine tells the UI about their answers.
#include <future>
#include <mutex>
#include <tuple>

#include "common/json.h"
#include "common/log.h"
#include "common/redact.h"
#include "policy/app_match.h"
#include "policy/policy.h"

namespace maro::policy {

namespace {

std::string JsonBody(std::initializer_list<std::pair<const char*, std::string>> members) {
  JsonWriter writer;
  writer.BeginObject();
  for (const auto& [key, value] : members) {
    writer.Key(key);
    writer.String(value);
  }
  writer.EndObject();
  return writer.Take();
}

// A new application's proxy state: its gateways in the login's order, all usable.
std::shared_ptr<AppProxyInfo> NewProxyInfo(const AppInfo& app) {
  auto info = std::make_shared<AppProxyInfo>();
  for (const auto& gateway : app.Gateway) {
    info->Gws.push_back({gateway.Ip, gateway.Port, gateway.PriIp, true});
  }
  info->GwAvailable = true;
  return info;
}

}  // namespace

bool Policy::KnockController() const {
  return env_.SAGCKnock && env_.SAGCKnock(in_.controller.SAGCIP());
}

std::string Policy::PostToController(const char* path, const std::string& body,
                                     const char* label) const {
  const std::string text = env_.HttpsPost ? env_.HttpsPost(BaseUrl() + path, body) : "";
  logging::Error(label, RedactForLog(text));
  return text;
}

AppToken Policy::GetAppToken(std::int32_t proto, const std::string& ipPort) {
  logging::Error("GetAppToken:", ipPort);
  const auto matched_in = in_.state.login.Snapshot();
  auto [found, clientId] = MatchApp(*matched_in, ipPort, proto);
  if (!found) {
    logging::Error(ipPort, " not in app list");
    return {};
  }

  PolicyState& state = in_.state;
  GatewayChoice gateway;
  std::optional<AppToken> cached;
  std::shared_ptr<const TokenRequest> running;
  std::promise<TokenOutcome> promise;
  std::shared_ptr<const TokenRequest> mine;
  std::shared_ptr<const LoginValues> login;
  {
    const std::lock_guard lock(state.proxyMutex);
    // Logins publish under this lock: the login read here is the one the cache belongs to. A
    // login that came after the match decides again: it may place the destination in another
    // application, or in none.
    login = state.login.Snapshot();
    if (login->generation != matched_in->generation) {
      std::tie(found, clientId) = MatchApp(*login, ipPort, proto);
      if (!found) clientId.clear();
    }
    const AppInfo* app = nullptr;
    if (login->AppList) {
      if (const auto it = login->AppList->find(clientId); it != login->AppList->end()) {
        app = &it->second;
      }
    }
    if (app == nullptr) {
      logging::Error(ipPort, " not in app list");
      return {};
    }
    auto& record = state.proxyAppList[clientId];
    if (!record) record = NewProxyInfo(*app);
    gateway = MatchGateway(state, clientId);
    if (!record->AccessToken.empty() && !record->AppSessionId.empty()) {
      cached = AppToken{record->AccessToken, record->AppSessionId, gateway.ip, gateway.port};
    } else if (const auto it = state.tokenRequests.find(clientId);
               it != state.tokenRequests.end()) {
      running = it->second;
    } else {
      mine = std::make_shared<const TokenRequest>(TokenRequest{promise.get_future().share()});
      state.tokenRequests[clientId] = mine;
    }
  }
  // Every gateway of the application had failed: the user hears of it once the lock is free.
  const auto tell_if_exhausted = [&] {
    if (gateway.allFailed) PostGatewayUnavailable(in_.ui, env_.HttpPost);
  };

  if (cached) {
    tell_if_exhausted();
    logging::Error("GetAppToken by cache:");
    return *cached;
  }

  if (running) {
    tell_if_exhausted();
    // Another flow of this application is asking the controller: its answer is ours too.
    if (running->outcome.wait_for(env_.token_wait) != std::future_status::ready) {
      logging::Error(ipPort, ": the token request of ", clientId, " is still running; gave up");
      return {};
    }
    const TokenOutcome& outcome = running->outcome.get();
    if (!outcome.ok) return {};
    return {outcome.AccessToken, outcome.AppSessionId, gateway.ip, gateway.port};
  }

  // This flow asks; whatever happens, the request is marked done and its waiters woken.
  TokenOutcome outcome;
  struct Finish {
    PolicyState& state;
    const std::string& clientId;
    const std::shared_ptr<const TokenRequest>& mine;
    std::promise<TokenOutcome>& promise;
    TokenOutcome& outcome;
    ~Finish() {
      {
        const std::lock_guard lock(state.proxyMutex);
        const auto it = state.tokenRequests.find(clientId);
        if (it != state.tokenRequests.end() && it->second == mine) state.tokenRequests.erase(it);
      }
      promise.set_value(outcome);
    }
  } finish{state, clientId, mine, promise, outcome};
  tell_if_exhausted();
  outcome = RequestAppToken(clientId, ipPort, *login);
  if (!outcome.ok) return {};
  return {outcome.AccessToken, outcome.AppSessionId, gateway.ip, gateway.port};
}

TokenOutcome Policy::RequestAppToken(const std::string& clientId, const std::string& ipPort,
                                     const LoginValues& login) {
  if (!KnockController()) {
    logging::Error(ipPort, " Knock Error,can not get apptoken");
    return {};
  }
  const std::string body = JsonBody(
      {{"auth_session", login.AuthSession}, {"client_id", clientId}, {"grant_type", "token"}});
  const auto res = ParseSimpleTokenRes(
      PostToController("/auth/api/oidc/simple/token/", body, "Get apptoken res:"));
  if (!res) {
    logging::Error(res.error());
    return {};
  }
  if (res->Error == kCodeUserToken) {
    PostUserToken();
    return {};
  }

  TokenOutcome outcome{res->AccessToken, res->AppSessionId, true};
  {
    PolicyState& state = in_.state;
    const std::lock_guard lock(state.proxyMutex);
    // An answer to a request made before a later login belongs to the old login: the new
    // login's cache stays empty and its flows ask again.
    if (state.login.Snapshot()->generation != login.generation) {
      logging::Error("token answer for ", clientId, " came after a new login; not kept");
    } else if (const auto it = state.proxyAppList.find(clientId);
               it != state.proxyAppList.end() && it->second) {
      it->second->AccessToken = res->AccessToken;
      it->second->AppSessionId = res->AppSessionId;
    }
  }
  if (res->Error == kCodeSecondAuth) {
    PostSecondAuth(res->AppName, res->Error, res->ErrorDescription, res->Detail.AuthCfg,
                   res->AccessToken);
  } else if (res->Error != kCodeOk) {
    PostAppToken(res->AccessToken, res->AppName, res->Error, res->ErrorDescription);
  }
  return outcome;
}

void Policy::GetAppTokenStatus(std::int32_t proto, const std::string& ipPort,
                               const std::string& appToken) {
  logging::Error("GetAppTokenStatus:", ipPort);
  if (appToken.empty()) {
    logging::Error(ipPort, " has no apptoken");
    return;
  }
  const auto login = in_.state.login.Snapshot();
  const auto [found, clientId] = MatchApp(*login, ipPort, proto);
  if (!found) {
    logging::Error(ipPort, " not in app list");
    return;
  }
  if (!KnockController()) {
    logging::Error(ipPort, " knock error,can not get token state");
    return;
  }
  const std::string body = JsonBody({{"access_token", appToken},
                                     {"auth_session", login->AuthSession},
                                     {"client_id", clientId},
                                     {"device_id", in_.identity.DeviceID.Get()}});
  const auto res = ParseTokenStatusRes(
      PostToController("/auth/api/oidc/token_status/", body, "Get apptoken state res:"));
  if (!res) {
    logging::Error(res.error());
    return;
  }
  switch (res->Error) {
    case kCodeOk:
      return;
    case kCodeSecondAuth:
      PostSecondAuth(res->AppName, res->Error, res->ErrorDescription, res->Detail.AuthCfg,
                     appToken);
      return;
    case kCodeUserToken:
      PostUserToken();
      break;
    case kCodeTokenGone:
      break;
    default:
      PostAppToken(appToken, res->AppName, res->Error, res->ErrorDescription);
      break;
  }
  // The next flow fetches a new token, unless one already has: only the token that was checked
  // is cleared.
  PolicyState& state = in_.state;
  const std::lock_guard lock(state.proxyMutex);
  const auto it = state.proxyAppList.find(clientId);
  if (it == state.proxyAppList.end() || !it->second) return;
  if (it->second->AccessToken != appToken) return;
  it->second->AccessToken.clear();
  it->second->AppSessionId.clear();
}

void Policy::CheckUserToken() {
  if (!KnockController()) {
    logging::Error("Knock error,can not get token state");
    return;
  }
  const auto login = in_.state.login.Snapshot();
  const std::string body = JsonBody(
      {{"auth_session", login->AuthSession}, {"device_id", in_.identity.DeviceID.Get()}});
  const auto res = ParseTokenStatusRes(
      PostToController("/auth/api/oidc/token_status/", body, "CheckUserToken res:"));
  if (!res) {
    logging::Error(res.error());
    return;
  }
  if (res->Error == kCodeUserToken || res->Error == kCodeUserTokenInvalid) PostUserToken();
}

}  // namespace maro::policy
