/*
 * Builds a Policy from the state it shares with the engine and the environment it calls out
 * through. It also turns the controller's address into the base URL of every controller request,
 * and works out the controller address a knock target would publish, resolving names through the
 * environment's Lookup. The UI posts all go to the token path of the local UI port and carry the
 * UI's local token. SystemPolicyEnvironment wires the environment's knock members to one knocker
 * and its other members to the HTTP helpers, the resolver and the system clock.
 */
#include "policy/policy.h"

#include <chrono>

#include "common/address.h"
#include "common/json.h"
#include "common/log.h"
#include "http/ui_posts.h"
#include "knock/knock_procedures.h"
#include "knock/knock_state.h"

namespace maro::policy {

// PolicyInputs holds references, so the state, controller, identity and UI values it names must
// outlive this Policy.
Policy::Policy(PolicyInputs inputs, PolicyEnvironment environment)
    : in_(inputs), env_(std::move(environment)) {}

std::string ControllerBaseUrl(const knock::ControllerAddress& controller, std::int32_t port) {
  const std::string port_text = std::to_string(port);
  if (controller.IsDomain) return "https://" + controller.SAGCDomain + ":" + port_text;
  if (controller.SAGIP6) return "https://[" + controller.SAGCIP + "]:" + port_text;
  return "https://" + controller.SAGCIP + ":" + port_text;
}

std::string Policy::BaseUrl() const {
  return ControllerBaseUrl(*in_.controller.controller.Snapshot(), in_.controller.SAGCPort.load());
}

// `next` starts as a copy of `current` and is returned only on success, so on any error the caller
// still holds the old value unchanged.
Result<knock::ControllerAddress> ControllerFor(const std::string& target,
                                               const knock::ControllerAddress& current,
                                               const PolicyEnvironment& environment) {
  knock::ControllerAddress next = current;
  // A literal address needs no lookup. A ':' marks it as IPv6, which later makes ControllerBaseUrl
  // bracket it.
  if (ParseIp(target)) {
    next.SAGCIP = target;
    next.SAGCDomain.clear();
    next.IsDomain = false;
    next.SAGIP6 = target.find(':') != std::string::npos;
    return next;
  }
  if (!environment.Lookup) return Fail("lookup " + target + ": no resolver");
  const auto addresses = environment.Lookup(target);
  if (!addresses) return std::unexpected(addresses.error());
  if (addresses->empty()) return Fail("lookup " + target + ": no address");
  std::string chosen = addresses->front();
  for (const auto& address : *addresses) {
    if (address.find(':') == std::string::npos) {
      chosen = address;
      break;
    }
  }
  next.SAGCIP = chosen;
  next.SAGCDomain = target;
  next.IsDomain = true;  // the address kind is left as it was: URLs use the name
  return next;
}

void Policy::PostToUi(const char* path, const std::string& body) const {
  // Without an HttpPost the message is dropped without a log. The UI's answer is never read.
  if (!env_.HttpPost) return;
  env_.HttpPost(http::UiUrl(in_.ui.ViewPort.load(), path), body);
}

void Policy::PostUserToken() const {
  PostToUi(http::kUiPathToken, http::UserTokenBody(in_.ui.LocalToken.Get()));
}

void Policy::PostSecondAuth(const std::string& appName, std::int32_t error,
                            const std::string& errorDescription,
                            const JsonList<AuthCfgData>& authCfg,
                            const std::string& accessToken) const {
  ReauthData data;
  data.AppName = appName;
  data.Error = error;
  data.ErrorDescription = errorDescription;
  data.AuthCfg = authCfg;
  data.AccessToken = accessToken;
  // Writing the body can fail. Then the failure is logged and nothing reaches the UI.
  const auto body = SecondAuthBody(data, in_.ui.LocalToken.Get());
  if (!body) {
    logging::Error(body.error());
    return;
  }
  PostToUi(http::kUiPathToken, *body);
}

void Policy::PostAppToken(const std::string& accessToken, const std::string& appName,
                          std::int32_t error, const std::string& errorDescription) const {
  PostToUi(http::kUiPathToken, http::AppTokenBody(accessToken, appName, error, errorDescription,
                                                  in_.ui.LocalToken.Get()));
}

PolicyEnvironment SystemPolicyEnvironment(knock::Knocker& knocker) {
  PolicyEnvironment env;
  env.SAGCKnock = [&knocker](const std::string& ip) { return knocker.SAGCKnock(ip); };
  env.SAGAKncok = [&knocker](int proto, const std::string& ip, const std::string& port,
                             const std::string& accessToken, const std::string& clientID,
                             const std::string& priGateway) {
    return knocker.SAGAKncok(proto, ip, port, accessToken, clientID, priGateway);
  };
  env.GlobalProxyKncok = [&knocker](const std::string& ip, const std::string& port,
                                    const std::string& priGateway) {
    return knocker.GlobalProxyKncok(ip, port, priGateway);
  };
  env.HttpPost = [](const std::string& url, const std::string& data) {
    return http::HttpPost(url, data);
  };
  env.HttpsPost = [](const std::string& url, const std::string& data) {
    return http::HttpsPost(url, data);
  };
  env.HttpsGet = [](const std::string& url) { return http::HttpsGet(url); };
  env.Lookup = [](const std::string& name) {
    // A lookup waits at most 5 seconds.
    return http::LookUpHost(name, std::chrono::seconds(5));
  };
  // Whole seconds since the Unix epoch by the system clock, used as the configuration request's
  // time stamp.
  env.UnixSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return env;
}

}  // namespace maro::policy
