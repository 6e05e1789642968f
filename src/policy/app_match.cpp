#include "policy/app_match.h"

#include <charconv>
#include <map>

#include "bridge/bridge.h"
#include "common/log.h"
#include "policy/policy_state.h"
#include "http/ui_posts.h"

namespace maro::policy {
namespace {

// A decimal integer with an optional sign, as the destination's port is read; anything else,
// including a value past the 32-bit range, reads as 0.
std::int32_t ReadPort(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  }
  std::int32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

}  // namespace

// A missing ':' leaves the port text empty; a '[' without ']' leaves no address, so such a
// destination matches nothing.
IpPort SplitIpPort(std::string_view ipPort) {
  IpPort dest;
  const std::size_t open = ipPort.find('[');
  if (open == std::string_view::npos) {
    const std::size_t colon = ipPort.find(':');
    dest.address = ipPort.substr(0, colon);
    if (colon != std::string_view::npos) dest.port = ReadPort(ipPort.substr(colon + 1));
    return dest;
  }
  const std::size_t close = ipPort.find(']', open + 1);
  if (close == std::string_view::npos) return dest;
  dest.address = ipPort.substr(open + 1, close - open - 1);
  const std::size_t port_at = ipPort.find("]:", open + 1);
  if (port_at != std::string_view::npos) dest.port = ReadPort(ipPort.substr(port_at + 2));
  return dest;
}

std::int32_t AppProtoNumber(std::string_view proto) {
  if (proto == "TCP") return bridge::kFlowAppTcp;
  if (proto == "UDP") return bridge::kFlowAppUdp;
  return 0;
}

void IndexApps(const std::vector<AppInfo>& apps, LoginValues& login) {
  std::map<std::string, AppInfo> by_id;
  std::vector<std::string> gateways;
  for (const auto& app : apps) {
    by_id.insert_or_assign(app.ClientID, app);
    for (const auto& gateway : app.Gateway) gateways.push_back(gateway.Ip);
  }
  login.gatewayList = std::move(gateways);
  login.AppList = AppMap(std::move(by_id));
}

std::pair<bool, std::string> MatchApp(const PolicyState& state, std::string_view ipPort,
                                      std::int32_t proto) {
  const auto login = state.login.Snapshot();  // one login's list for the whole match
  return MatchApp(*login, ipPort, proto);
}

std::pair<bool, std::string> MatchApp(const LoginValues& login, std::string_view ipPort,
                                      std::int32_t proto) {
  const IpPort dest = SplitIpPort(ipPort);
  if (!login.AppList.has_value()) return {false, {}};
  for (const auto& [client_id, app] : *login.AppList) {
    const std::int32_t app_proto = AppProtoNumber(app.Proto);
    // An application with an unknown protocol is still visited (its bad ranges get logged), but
    // it matches no flow of any kind.
    for (const auto& server : app.Servers) {
      if (!IsInMask(server.IpRange.Start, dest.address)) continue;
      for (const auto& range : server.PortRange) {
        if (range.Start <= dest.port && dest.port <= range.End && app_proto != 0 &&
            app_proto == proto) {
          return {true, client_id};
        }
      }
    }
  }
  return {false, {}};
}

GatewayChoice MatchGateway(PolicyState& state, const std::string& clientId) {
  const auto found = state.proxyAppList.find(clientId);
  if (found == state.proxyAppList.end() || !found->second) return {};
  AppProxyInfo& info = *found->second;
  info.GwAvailable = true;
  for (const auto& gateway : info.Gws) {
    if (gateway.flag) return {gateway.Ip, gateway.Port, false};
  }
  // Every gateway has failed: start over with the first, and tell the user once.
  for (auto& gateway : info.Gws) gateway.flag = true;
  if (info.Gws.empty()) return {{}, 0, true};
  return {info.Gws.front().Ip, info.Gws.front().Port, true};
}

void PostGatewayUnavailable(const http::UiEndpoint& ui, const http::HttpPostFn& HttpPost) {
  if (!HttpPost) return;
  HttpPost(http::UiUrl(ui.ViewPort.load(), http::kUiPathError),
           http::ErrorBody(http::kGatewayUnavailableText, ui.LocalToken.Get()));
}

bool IsInMask(std::string_view mask, std::string_view ip) {
  const auto contained = MaskContains(mask, ip);
  if (!contained) {
    logging::Error(contained.error());
    return false;
  }
  return *contained;
}

void ProxyInit(PolicyState& state) {
  const std::lock_guard lock(state.proxyMutex);
  state.proxyAppList.clear();
  state.tokenRequests.clear();
}

}  // namespace maro::policy
