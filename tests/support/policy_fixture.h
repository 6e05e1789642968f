// A policy with everything it calls out through replaced by a recorder: the knocks, the posts to
// the UI and the controller's HTTPS requests are recorded in the order made, with whether the
// policy's locks were free at that moment, and answered by scripts the test sets.
//
//   PolicyRig rig;                                   // a device, a controller, a UI, one login
//   rig.fake.SetControllerAnswer([](const std::string& url, const std::string& body) {...});
//   const auto token = rig.policy.GetAppToken(2, "10.1.2.3:443");
//   EXPECT_EQ(rig.fake.Calls("HttpsPost").size(), 1u);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/result.h"
#include "policy/policy.h"
#include "policy/records.h"
#include "support/policy_world.h"

namespace maro::testing {

// Whether proxyMutex and globalProxyMutwx are both free now. A script that calls back into the
// policy checks this first: with a lock still held by the policy, the call would deadlock.
inline bool PolicyLocksFree(policy::PolicyState& state) {
  if (!state.proxyMutex.try_lock()) return false;
  state.proxyMutex.unlock();
  if (!state.globalProxyMutwx.try_lock()) return false;
  state.globalProxyMutwx.unlock();
  return true;
}

// One call the policy made through its environment.
struct PolicyCall {
  std::string kind;  // "SAGCKnock", "SAGAKncok", "GlobalProxyKncok", "HttpPost", "HttpsPost",
                     // "HttpsGet", "Lookup"
  // HTTP: the URL and the body. Knocks: their arguments in order, as texts. Lookup: the name.
  std::string url;
  std::string body;
  std::vector<std::string> args;
  // Whether proxyMutex and globalProxyMutwx could be taken at the moment of the call (a policy
  // that holds either across a call out shows here). Meaningful only where no other task of the
  // test holds them.
  bool proxyMutexFree = false;
  bool globalMutexFree = false;
};

class FakePolicyEnvironment {
 public:
  using KnockFn = std::function<bool(const std::string& ip)>;
  using PostFn = std::function<std::string(const std::string& url, const std::string& body)>;
  using GetFn = std::function<std::string(const std::string& url)>;
  using LookupFn = std::function<Result<std::vector<std::string>>(const std::string& name)>;

  explicit FakePolicyEnvironment(policy::PolicyState& state) : state_(state) {}

  // Scripts; each may be replaced at any time, also while calls are running.
  void SetControllerKnock(KnockFn fn) { Set(controller_knock_, std::move(fn)); }
  void SetControllerAnswer(PostFn fn) { Set(controller_answer_, std::move(fn)); }
  void SetConfigAnswer(GetFn fn) { Set(config_answer_, std::move(fn)); }
  void SetLookup(LookupFn fn) { Set(lookup_, std::move(fn)); }
  // Called (without the recorder's lock) inside every gateway knock, after it was recorded.
  void SetGatewayKnockHook(std::function<void()> fn) { Set(gateway_knock_hook_, std::move(fn)); }
  // Called inside every post to the UI, after it was recorded.
  void SetUiPostHook(std::function<void()> fn) { Set(ui_post_hook_, std::move(fn)); }

  policy::PolicyEnvironment Environment(
      std::chrono::milliseconds token_wait = std::chrono::milliseconds(5000)) {
    policy::PolicyEnvironment env;
    env.SAGCKnock = [this](const std::string& ip) {
      Record({"SAGCKnock", {}, {}, {ip}});
      const auto fn = Get(controller_knock_);
      return fn ? fn(ip) : true;
    };
    env.SAGAKncok = [this](int proto, const std::string& ip, const std::string& port,
                           const std::string& accessToken, const std::string& clientID,
                           const std::string& priGateway) {
      Record({"SAGAKncok",
              {},
              {},
              {std::to_string(proto), ip, port, accessToken, clientID, priGateway}});
      if (const auto hook = Get(gateway_knock_hook_)) hook();
      return true;
    };
    env.GlobalProxyKncok = [this](const std::string& ip, const std::string& port,
                                  const std::string& priGateway) {
      Record({"GlobalProxyKncok", {}, {}, {ip, port, priGateway}});
      if (const auto hook = Get(gateway_knock_hook_)) hook();
      return true;
    };
    env.HttpPost = [this](const std::string& url, const std::string& data) {
      Record({"HttpPost", url, data, {}});
      if (const auto hook = Get(ui_post_hook_)) hook();
      return std::string();
    };
    env.HttpsPost = [this](const std::string& url, const std::string& data) {
      Record({"HttpsPost", url, data, {}});
      const auto fn = Get(controller_answer_);
      return fn ? fn(url, data) : std::string();
    };
    env.HttpsGet = [this](const std::string& url) {
      Record({"HttpsGet", url, {}, {}});
      const auto fn = Get(config_answer_);
      return fn ? fn(url) : std::string();
    };
    env.Lookup = [this](const std::string& name) -> Result<std::vector<std::string>> {
      Record({"Lookup", {}, {}, {name}});
      const auto fn = Get(lookup_);
      if (!fn) return Fail("lookup " + name + ": no such host");
      return fn(name);
    };
    env.UnixSeconds = [] { return std::int64_t{1700000000}; };
    env.token_wait = token_wait;
    return env;
  }

  std::vector<PolicyCall> Calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<PolicyCall> Calls(std::string_view kind) const {
    std::vector<PolicyCall> out;
    for (auto& call : Calls()) {
      if (call.kind == kind) out.push_back(std::move(call));
    }
    return out;
  }
  // Calls of `kind` whose URL ends with `path`.
  std::size_t Count(std::string_view kind, std::string_view path = {}) const {
    std::size_t n = 0;
    for (const auto& call : Calls()) n += call.kind == kind && call.url.ends_with(path);
    return n;
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& call : Calls()) out.push_back(call.kind);
    return out;
  }
  void Clear() {
    const std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  static bool Free(std::mutex& mutex) {
    if (!mutex.try_lock()) return false;
    mutex.unlock();
    return true;
  }

  void Record(PolicyCall call) {
    call.proxyMutexFree = Free(state_.proxyMutex);
    call.globalMutexFree = Free(state_.globalProxyMutwx);
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  template <class F>
  void Set(F& slot, F fn) {
    const std::lock_guard lock(mutex_);
    slot = std::move(fn);
  }
  template <class F>
  F Get(const F& slot) const {
    const std::lock_guard lock(mutex_);
    return slot;
  }

  policy::PolicyState& state_;
  mutable std::mutex mutex_;
  std::vector<PolicyCall> calls_;
  KnockFn controller_knock_;
  PostFn controller_answer_;
  GetFn config_answer_;
  LookupFn lookup_;
  std::function<void()> gateway_knock_hook_;
  std::function<void()> ui_post_hook_;
};

// The login the rig starts with: two applications (a TCP one with two gateways, a UDP one with
// one) and two global gateways, for the user alice.
inline constexpr const char* kRigLogin = R"({
  "user": {"username": "alice", "user_token": "utok-alice", "authsession": "sess-1"},
  "threat_gws": [{"port": 443, "public_ip": "198.51.100.10", "private_ip": "172.16.0.10"},
                 {"port": 443, "public_ip": "198.51.100.11", "private_ip": "172.16.0.11"}],
  "app": [
    {"client_id": "wiki", "protocol": "TCP", "name": "Wiki",
     "servers": [{"ip_range": {"start": "10.1.0.0/16", "end": ""},
                  "port_ranges": [{"start": 443, "end": 443}]}],
     "gateway": [{"ip": "192.0.2.1", "port": 443, "private_ip": "10.0.0.1"},
                 {"ip": "198.51.100.2", "port": 8443, "private_ip": "10.0.0.2"}]},
    {"client_id": "voice", "protocol": "UDP", "name": "Voice",
     "servers": [{"ip_range": {"start": "10.2.0.0/16", "end": ""},
                  "port_ranges": [{"start": 5000, "end": 5999}]}],
     "gateway": [{"ip": "203.0.113.3", "port": 4433, "private_ip": "10.0.0.3"}]}
  ]})";

inline constexpr const char* kRigDeviceId = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kRigClientSecret = "fedcba9876543210fedcba9876543210";
inline constexpr const char* kRigLocalToken = "local-tok-7f3a";
inline constexpr std::int32_t kRigViewPort = 50123;
inline constexpr const char* kRigControllerIp = "192.0.2.10";
inline constexpr std::int32_t kRigControllerPort = 8443;

// The UI's request data from its JSON text (the test's own texts: a parse failure is a test bug).
inline policy::UIReqData LoginData(std::string_view json) {
  const auto parsed = ParseJson(json);
  if (!parsed) throw std::runtime_error("login JSON: " + parsed.error().message());
  auto data = policy::ParseUIReqData(*parsed);
  if (!data) throw std::runtime_error("login data: " + data.error().message());
  return *data;
}

// A policy on its own state with a recording environment, logged in with kRigLogin.
struct PolicyRig {
  PolicyWorld world;
  FakePolicyEnvironment fake{world};
  policy::Policy policy;

  explicit PolicyRig(std::chrono::milliseconds token_wait = std::chrono::milliseconds(5000))
      : policy({world, world, world, world}, fake.Environment(token_wait)) {
    world.ViewPort = kRigViewPort;
    world.LocalToken.Set(kRigLocalToken);
    world.DeviceID.Set(kRigDeviceId);
    world.ClientSecret.Set(kRigClientSecret);
    world.controller.Set({kRigControllerIp, "", false, false});
    world.SAGCPort = kRigControllerPort;
    policy.Login(LoginData(kRigLogin));
  }

  // The cached token and session of an application; ("", "") without a record.
  std::pair<std::string, std::string> Cached(const std::string& client_id) {
    const std::lock_guard lock(world.proxyMutex);
    const auto it = world.proxyAppList.find(client_id);
    if (it == world.proxyAppList.end() || !it->second) return {};
    return {it->second->AccessToken, it->second->AppSessionId};
  }
  // A copy of an application's proxy state; nullopt without a record.
  std::optional<policy::AppProxyInfo> Record(const std::string& client_id) {
    const std::lock_guard lock(world.proxyMutex);
    const auto it = world.proxyAppList.find(client_id);
    if (it == world.proxyAppList.end() || !it->second) return std::nullopt;
    return *it->second;
  }
  std::vector<policy::GlabalGateway> GlobalGateways() {
    const std::lock_guard lock(world.globalProxyMutwx);
    return world.GlabalGatewayList;
  }
};

// The controller's answer to a token request (all string values given; auth_cfg with one entry
// when `with_auth_cfg`).
inline std::string TokenAnswer(std::int32_t code, const std::string& token,
                               const std::string& session, bool with_auth_cfg = true) {
  std::string text = R"({"error":)" + std::to_string(code) + R"(,"error_description":"desc-)" +
                     std::to_string(code) + R"(","app_session_id":")" + session +
                     R"(","access_token":")" + token + R"(","app_name":"Wiki")";
  if (with_auth_cfg) {
    text += R"(,"detail":{"action":"reauth","auth_cfg":[{"auth_server_id":"as-1",)"
            R"("auth_type":"otp","name":"One-time code","source":"local"}]})";
  }
  return text + "}";
}

// The controller's answer to a token-status request or a user check.
inline std::string StatusAnswer(std::int32_t code, bool with_auth_cfg = true) {
  std::string text = R"({"error":)" + std::to_string(code) + R"(,"error_description":"desc-)" +
                     std::to_string(code) + R"(","app_name":"Wiki")";
  if (with_auth_cfg) {
    text += R"(,"detail":{"action":"reauth","auth_cfg":[{"auth_server_id":"as-1",)"
            R"("auth_type":"otp","name":"One-time code","source":"local"}]})";
  }
  return text + "}";
}

}  // namespace maro::testing
