// The access policy's state: what the last login stored (the user, the applications with their
// gateway addresses, the global gateways), the per-application proxy state, and global mode.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/shared_value.h"
#include "policy/records.h"

namespace maro::policy {

// Applications of the last login by client id; empty optional until the first login.
using AppMap = std::optional<std::map<std::string, AppInfo>>;

struct PolicyState {
  // Login.
  SharedText UserName;
  SharedText UserToken;
  SharedText AuthSession;
  SharedValue<AppMap> AppList;
  SharedValue<std::vector<std::string>> gatewayList;

  // Per-application proxy state.
  std::mutex proxyMutex;
  std::map<std::string, std::shared_ptr<AppProxyInfo>> proxyAppList;  // guarded by proxyMutex

  // Global gateways.
  std::mutex globalProxyMutwx;
  std::vector<GlabalGateway> GlabalGatewayList;  // guarded by globalProxyMutwx
  std::atomic<bool> IsGlabalProxy{false};
};

// Empties the per-application proxy state under proxyMutex.
void ProxyInit(PolicyState& state);

}  // namespace maro::policy
