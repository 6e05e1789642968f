// The engine's decisions about access: what a login stores, which gateway a flow goes to, which
// token it carries, and what happens when a gateway or a token fails.
//
//   Policy policy({state, controller, identity, ui}, environment);
//   policy.Login(data);
//   const AppToken token = policy.GetAppToken(2, "10.1.2.3:443");   // a relay's new flow
//   policy.NewConn(2, token.AccessToken, "10.1.2.3:443", "192.0.2.1:443");
//
// Every call runs on its caller's task, many at once. No lock is held across a knock, an HTTPS
// request or a post to the UI: proxyMutex and globalProxyMutwx guard only short reads and
// writes. An application has at most one token request in flight; its other flows wait for that
// request's outcome instead of asking the controller again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "http/http_client.h"
#include "http/ui_posts.h"
#include "knock/knock_state.h"
#include "policy/policy_state.h"
#include "policy/records.h"
#include "posture/device_identity.h"

namespace maro::knock {
class Knocker;
}

namespace maro::policy {

// What the policy calls out through: the knocks, the HTTP helpers and the name lookup. The
// engine hands in its own; tests record the calls and script the answers.
struct PolicyEnvironment {
  std::function<bool(const std::string& ip)> SAGCKnock;
  std::function<bool(int proto, const std::string& ip, const std::string& port,
                     const std::string& accessToken, const std::string& clientID,
                     const std::string& priGateway)>
      SAGAKncok;
  std::function<bool(const std::string& ip, const std::string& port,
                     const std::string& priGateway)>
      GlobalProxyKncok;
  // To the UI (plain HTTP) and to the controller (HTTPS): the response body, empty on failure.
  http::HttpPostFn HttpPost;
  http::HttpPostFn HttpsPost;
  std::function<std::string(const std::string& url)> HttpsGet;
  // The addresses a name stands for, in the resolver's order.
  std::function<Result<std::vector<std::string>>(const std::string& name)> Lookup;
  // The current Unix time in seconds (the configuration request's time stamp).
  std::function<std::int64_t()> UnixSeconds;
  // The longest a flow waits for another flow's token request of its application. The request
  // itself ends sooner (a knock waits 5 s, an HTTPS request 10 s); this bounds the wait anyway.
  std::chrono::milliseconds token_wait{30000};
};

// The engine's own: `knocker`'s procedures, the HTTP helpers, the system's resolver and clock.
// The knocker must outlive every call made through the environment.
PolicyEnvironment SystemPolicyEnvironment(knock::Knocker& knocker);

// What the policy reads and writes besides its own state, handed in by the engine.
struct PolicyInputs {
  PolicyState& state;
  knock::ControllerState& controller;
  const posture::DeviceIdentity& identity;
  const http::UiEndpoint& ui;
};

// A flow's credentials and gateway; empty texts and port 0 when none could be had.
struct AppToken {
  std::string AccessToken;
  std::string AppSessionId;
  std::string GwIp;
  std::int32_t GwPort = 0;
};

// Controller answers that the policy tells apart.
inline constexpr std::int32_t kCodeOk = 0;
inline constexpr std::int32_t kCodeUserToken = 20100;
inline constexpr std::int32_t kCodeUserTokenInvalid = 20407;
inline constexpr std::int32_t kCodeTokenGone = 20408;
inline constexpr std::int32_t kCodeSecondAuth = 20707;

// The controller's base URL: "https://" + name + ":" + port when it was given by name, else
// "https://[" + address + "]:" + port for IPv6, else "https://" + address + ":" + port.
std::string ControllerBaseUrl(const knock::ControllerAddress& controller, std::int32_t port);

// The controller value that a knock action for `target` (an address, or a name that `lookup`
// resolves) would publish, given the current one. A name that does not resolve gives an error
// and nothing may change.
Result<knock::ControllerAddress> ControllerFor(const std::string& target,
                                               const knock::ControllerAddress& current,
                                               const PolicyEnvironment& environment);

class Policy {
 public:
  Policy(PolicyInputs inputs, PolicyEnvironment environment);

  // --- login and configuration ---
  // Replaces everything the last login stored, as one published value, and empties the token
  // cache: applications, global gateways (all healthy), gateway addresses, the user's values and
  // a new token-cache generation.
  void Login(const UIReqData& data);
  // Asks the controller which traffic modes to run; sets isBanProxy and isDnsProxy from its
  // answer, or leaves them as they are when there is none.
  void GetProxyConfig();
  // The first IPv4 address of `domain`, else its first address; empty when it has none.
  std::string GetIpByDomain(const std::string& domain);
  // Tells the controller the user's answer to a warning about `apptoken`.
  void WarningState(const std::string& apptoken);

  // --- global gateways ---
  // The first healthy global gateway; when none is healthy, all become healthy again and the
  // first is used. ("", 0) without global gateways.
  std::pair<std::string, std::int32_t> GetGlobalGateway();
  std::string GetGlobalPriGateway(const std::string& ip, std::int32_t port);
  void SetGlobalGatewayError(const std::string& ip, std::int32_t port);
  bool IsGlabalProxy() const;

  // --- application tokens ---
  AppToken GetAppToken(std::int32_t proto, const std::string& ipPort);
  void GetAppTokenStatus(std::int32_t proto, const std::string& ipPort,
                         const std::string& appToken);
  void CheckUserToken();

  // --- connection events ---
  void NewConn(std::int32_t flags, const std::string& apptoken, const std::string& ipport,
               const std::string& gwipport);
  void ErrorConn(std::int32_t flags, const std::string& apptoken, const std::string& ipport,
                 const std::string& gwipport);
  void ResetConn(std::int32_t flags, const std::string& apptoken, const std::string& ipport,
                 const std::string& gwipport);

 private:
  std::string BaseUrl() const;
  // Knocks the controller (SAGCIP); false when it did not answer.
  bool KnockController() const;
  // POSTs `body` to the controller's `path` and logs the answer after `label`, its secrets
  // masked; the answer's text, empty on failure.
  std::string PostToController(const char* path, const std::string& body,
                               const char* label) const;
  // The application a connection event of an application flow is about: logs `label` and the
  // destination, then finds the application and checks that the event names a gateway.
  std::optional<std::string> EventApp(const char* label, std::int32_t flags,
                                      const std::string& ipport, std::string_view gwAddress,
                                      std::int32_t gwPort) const;
  void PostToUi(const char* path, const std::string& body) const;
  void PostUserToken() const;
  void PostSecondAuth(const std::string& appName, std::int32_t error,
                      const std::string& errorDescription, const JsonList<AuthCfgData>& authCfg,
                      const std::string& accessToken) const;
  void PostAppToken(const std::string& accessToken, const std::string& appName,
                    std::int32_t error, const std::string& errorDescription) const;
  TokenOutcome RequestAppToken(const std::string& clientId, const std::string& ipPort,
                               const LoginValues& login);

  PolicyInputs in_;
  PolicyEnvironment env_;
};

}  // namespace maro::policy
