// The access policy's state: what the last login stored (the user, the applications with their
// gateway addresses, the global gateways), the per-application proxy state with its token
// requests in flight, global mode, and the traffic modes the controller's configuration asks for.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/shared_value.h"
#include "policy/records.h"

namespace maro::policy {

// Applications of a login by client id; empty optional until the first login.
using AppMap = std::optional<std::map<std::string, AppInfo>>;

// Everything one login stores, published as one value: a reader never sees the user of one login
// with the applications of another.
struct LoginValues {
  std::string UserName;
  std::string UserToken;
  std::string AuthSession;
  AppMap AppList;
  // The public address of every gateway of every application, in login order, duplicates kept.
  std::vector<std::string> gatewayList;
  // The global gateways as the login sent them (their health lives in GlabalGatewayList).
  std::vector<GlabalGateway> GlabalGateways;
  // Counts logins. A token request stores its answer only while the generation it started in is
  // still the current one, so an answer for an old login never fills the new login's cache.
  std::uint64_t generation = 0;
};

// What an application's token request ends with, shared with the flows that waited for it.
struct TokenOutcome {
  std::string AccessToken;
  std::string AppSessionId;
  bool ok = false;  // false: the flows that waited get no token either
};

// One application's token request in flight.
struct TokenRequest {
  std::shared_future<TokenOutcome> outcome;
};

struct PolicyState {
  SharedValue<LoginValues> login;

  // Per-application proxy state, and the token request in flight per application (at most one;
  // the application's other flows wait for its outcome instead of asking again).
  std::mutex proxyMutex;
  std::map<std::string, std::shared_ptr<AppProxyInfo>> proxyAppList;        // guarded by proxyMutex
  std::map<std::string, std::shared_ptr<const TokenRequest>> tokenRequests;  // guarded by proxyMutex

  // Global gateways with their health.
  std::mutex globalProxyMutwx;
  std::vector<GlabalGateway> GlabalGatewayList;  // guarded by globalProxyMutwx
  std::atomic<bool> IsGlabalProxy{false};

  // The controller's configuration, read at every proxy start.
  std::atomic<bool> isBanProxy{false};
  std::atomic<bool> isDnsProxy{false};
};

// Empties the per-application proxy state under proxyMutex (token requests in flight finish, but
// store nothing, when a login comes between).
void ProxyInit(PolicyState& state);

}  // namespace maro::policy
