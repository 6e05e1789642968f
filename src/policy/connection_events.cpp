// Connection events from the relays: a new flow knocks its gateway, a failed gateway is marked,
// a reset has the credentials checked again.
#include <mutex>

#include "bridge/bridge.h"
#include "common/cidr.h"
#include "common/log.h"
#include "policy/app_match.h"
#include "policy/policy.h"

namespace maro::policy {

namespace {

bool IsAppFlow(std::int32_t flags) {
  return flags == bridge::kFlowAppTcp || flags == bridge::kFlowAppUdp;
}

// A gateway that names no address or port 0 is no gateway: the token request found none (a
// 20100 answer, a failed controller knock). Knocking it would knock this machine.
bool NoGateway(const IpPort& gateway, const std::string& ipport, const char* event) {
  if (!gateway.address.empty() && gateway.port != 0) return false;
  logging::Error(event, ipport, ": no gateway known; skipped");
  return true;
}

// The first gateway of the application's proxy state with the same address (however written)
// and port.
ProxyGwinfo* FindGateway(AppProxyInfo& info, const IpPort& gateway) {
  for (auto& entry : info.Gws) {
    if (entry.Port == gateway.port && IsEqual(gateway.address, entry.Ip)) return &entry;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> Policy::EventApp(const char* label, std::int32_t flags,
                                            const std::string& ipport, std::string_view gwAddress,
                                            std::int32_t gwPort) const {
  logging::Error(label, ipport);
  const auto login = in_.state.login.Snapshot();
  auto [found, clientId] = MatchApp(*login, ipport, flags);
  if (!found) {
    logging::Error(ipport, " not in app list");
    return std::nullopt;
  }
  if (NoGateway(IpPort{gwAddress, gwPort}, ipport, label)) return std::nullopt;
  return std::move(clientId);
}

void Policy::NewConn(std::int32_t flags, const std::string& apptoken, const std::string& ipport,
                     const std::string& gwipport) {
  const IpPort gateway = SplitIpPort(gwipport);
  const std::string port_text = std::to_string(gateway.port);
  if (!IsAppFlow(flags)) {
    if (!IsGlabalProxy()) return;
    logging::Error("Global proxy new:", ipport);
    if (NoGateway(gateway, ipport, "Global proxy new:")) return;
    const std::string address(gateway.address);
    const std::string pri = GetGlobalPriGateway(address, gateway.port);
    if (env_.GlobalProxyKncok) env_.GlobalProxyKncok(address, port_text, pri);
    return;
  }

  const auto clientId = EventApp("Normal proxy new:", flags, ipport, gateway.address, gateway.port);
  if (!clientId) return;
  std::string pri;
  {
    PolicyState& state = in_.state;
    const std::lock_guard lock(state.proxyMutex);
    const auto it = state.proxyAppList.find(*clientId);
    if (it != state.proxyAppList.end() && it->second) {
      if (const ProxyGwinfo* entry = FindGateway(*it->second, gateway)) pri = entry->PriIp;
    }
  }
  // The knock waits for the gateway's reply; no lock is held meanwhile.
  if (env_.SAGAKncok) {
    env_.SAGAKncok(flags, std::string(gateway.address), port_text, apptoken, *clientId, pri);
  }
}

void Policy::ErrorConn(std::int32_t flags, const std::string& /*apptoken*/,
                       const std::string& ipport, const std::string& gwipport) {
  const IpPort gateway = SplitIpPort(gwipport);
  if (!IsAppFlow(flags)) {
    if (!IsGlabalProxy()) return;
    logging::Error("Global proxy err:", ipport);
    if (NoGateway(gateway, ipport, "Global proxy err:")) return;
    SetGlobalGatewayError(std::string(gateway.address), gateway.port);
    return;
  }

  const auto clientId = EventApp("Normal proxy err:", flags, ipport, gateway.address, gateway.port);
  if (!clientId) return;
  PolicyState& state = in_.state;
  const std::lock_guard lock(state.proxyMutex);
  const auto it = state.proxyAppList.find(*clientId);
  // A login since the flow began has emptied the proxy state: nothing of the old one to mark.
  if (it == state.proxyAppList.end() || !it->second) return;
  it->second->GwAvailable = false;
  if (ProxyGwinfo* entry = FindGateway(*it->second, gateway)) entry->flag = false;
}

void Policy::ResetConn(std::int32_t flags, const std::string& apptoken, const std::string& ipport,
                       const std::string& /*gwipport*/) {
  if (!IsAppFlow(flags)) {
    if (IsGlabalProxy()) CheckUserToken();
    return;
  }
  logging::Error("Normal proxy reset:", ipport);
  GetAppTokenStatus(flags, ipport, apptoken);
}

}  // namespace maro::policy
