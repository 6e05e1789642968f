#include "policy/app_match.h"

#include <charconv>
#include <map>

#include "bridge/bridge.h"
#include "common/log.h"
#include "policy/policy_state.h"
#include "http/ui_posts.h"

namespace maro::policy {
namespace {

struct Destination {
  std::string_view address;
  std::int32_t port = 0;
};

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

// "a.b.c.d:port": the text before the first ':' and the text after it. "[v6]:port": the text
// between '[' and the first ']', and the text after "]:". A missing ':' leaves the port text
// empty; a '[' without ']' leaves no address, so such a destination matches nothing.
Destination SplitDestination(std::string_view ipPort) {
  Destination dest;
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

}  // namespace

std::int32_t AppProtoNumber(std::string_view proto) {
  if (proto == "TCP") return bridge::kFlowAppTcp;
  if (proto == "UDP") return bridge::kFlowAppUdp;
  return 0;
}

void StoreAppList(PolicyState& state, const std::vector<AppInfo>& apps) {
  std::map<std::string, AppInfo> by_id;
  std::vector<std::string> gateways;
  for (const auto& app : apps) {
    by_id.insert_or_assign(app.ClientID, app);
    for (const auto& gateway : app.Gateway) gateways.push_back(gateway.Ip);
  }
  state.gatewayList.Set(std::move(gateways));
  state.AppList.Set(AppMap(std::move(by_id)));
}

std::pair<bool, std::string> MatchApp(const PolicyState& state, std::string_view ipPort,
                                      std::int32_t proto) {
  const Destination dest = SplitDestination(ipPort);
  const auto apps = state.AppList.Snapshot();  // one login's list for the whole match
  if (!apps->has_value()) return {false, {}};
  for (const auto& [client_id, app] : **apps) {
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

std::pair<std::string, std::int32_t> MatchGateway(PolicyState& state, const http::UiEndpoint& ui,
                                                  const std::string& clientId,
                                                  const http::HttpPostFn& HttpPost) {
  const auto found = state.proxyAppList.find(clientId);
  if (found == state.proxyAppList.end() || !found->second) return {{}, 0};
  AppProxyInfo& info = *found->second;
  info.GwAvailable = true;
  for (const auto& gateway : info.Gws) {
    if (gateway.flag) return {gateway.Ip, gateway.Port};
  }

  // Every gateway has failed: tell the user once, then start over with the first.
  if (HttpPost)
    HttpPost(http::UiUrl(ui.ViewPort.load(), http::kUiPathError),
             http::ErrorBody(http::kGatewayUnavailableText, ui.LocalToken.Get()));
  for (auto& gateway : info.Gws) gateway.flag = true;
  if (info.Gws.empty()) return {{}, 0};
  return {info.Gws.front().Ip, info.Gws.front().Port};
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
}

}  // namespace maro::policy
