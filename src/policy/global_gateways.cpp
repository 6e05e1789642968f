// The global gateways: which to use, their private addresses, and their health.
#include <mutex>

#include "common/cidr.h"
#include "policy/policy.h"

namespace maro::policy {

namespace {

// The first entry with the same address (however written) and port.
GlabalGateway* FindGateway(std::vector<GlabalGateway>& list, const std::string& ip,
                           std::int32_t port) {
  for (auto& gateway : list) {
    if (gateway.Port == port && IsEqual(ip, gateway.Ip)) return &gateway;
  }
  return nullptr;
}

}  // namespace

std::pair<std::string, std::int32_t> Policy::GetGlobalGateway() {
  PolicyState& state = in_.state;
  const std::lock_guard lock(state.globalProxyMutwx);
  auto& list = state.GlabalGatewayList;
  if (list.empty()) return {{}, 0};
  for (const auto& gateway : list) {
    if (gateway.Healthy) return {gateway.Ip, gateway.Port};
  }
  // None is healthy: start over with the first, without telling the user.
  for (auto& gateway : list) gateway.Healthy = true;
  return {list.front().Ip, list.front().Port};
}

std::string Policy::GetGlobalPriGateway(const std::string& ip, std::int32_t port) {
  PolicyState& state = in_.state;
  const std::lock_guard lock(state.globalProxyMutwx);
  const GlabalGateway* gateway = FindGateway(state.GlabalGatewayList, ip, port);
  return gateway ? gateway->PriIP : std::string();
}

void Policy::SetGlobalGatewayError(const std::string& ip, std::int32_t port) {
  PolicyState& state = in_.state;
  const std::lock_guard lock(state.globalProxyMutwx);
  if (GlabalGateway* gateway = FindGateway(state.GlabalGatewayList, ip, port)) {
    gateway->Healthy = false;
  }
}

bool Policy::IsGlabalProxy() const { return in_.state.IsGlabalProxy.load(); }

}  // namespace maro::policy
