/*
 * Answers the data plane's calls. Each GoBridge method either forwards to a delegate in
 * GoBridgeDelegates or reads the state views in GoBridgeInputs. Most calls are wrapped in a Timed,
 * which logs their name on entry and the elapsed whole seconds on exit, measured with the
 * UnixSeconds delegate. GetBaseInfo assembles a TokenInfo from the gateway, the login snapshot,
 * the device id, the controller address and the interface address lists. GetProxyInfo copies an
 * AppToken into a ProxyInfo. The driver and HTTP-ready notices post a JSON body to the UI's local
 * port, or do nothing when the body is empty.
 */
#include "engine/go_bridge.h"

#include "common/log.h"

namespace maro::engine {

namespace {

// Logs the operation's name now and, on every way out, the name with a colon and the whole
// seconds between entry and exit (a difference of Unix seconds, not a rounded duration).
class Timed {
 public:
  Timed(const char* name, const std::function<std::int64_t()>& clock)
      : name_(name), clock_(clock), entered_(clock_()) {
    logging::Debug(name_);
  }
  // A difference of truncated seconds. For example, entering at 100.9 s and leaving at 101.1 s
  // logs 1, while 100.1 s to 100.9 s logs 0.
  ~Timed() { logging::Debug(std::string(name_) + ":", clock_() - entered_); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  const char* name_;
  // A reference to the delegate, not a copy: a Timed must not outlive the GoBridge whose to_ it
  // points into.
  const std::function<std::int64_t()>& clock_;
  std::int64_t entered_;
};

JsonList<std::string> ListOf(const std::vector<std::string>& items) {
  JsonList<std::string> list;
  for (const auto& item : items) list.push_back(item);
  return list;
}

}  // namespace

GoBridge::GoBridge(GoBridgeInputs inputs, GoBridgeDelegates delegates)
    : in_(inputs), to_(std::move(delegates)) {}

bool GoBridge::CallHttpHandler(const nlohmann::json& req, std::string& resp) {
  return to_.HttpHandler(req, resp);
}

std::unique_ptr<bridge::TokenInfo> GoBridge::GetBaseInfo() {
  const Timed timed("GetBaseInfo", to_.UnixSeconds);
  // The gateway comes from the policy delegate, and the rest of the fields from the state views
  // below.
  const auto [gatewayIp, gatewayPort] = to_.GetGlobalGateway();
  auto info = std::make_unique<bridge::TokenInfo>();
  // One snapshot makes the user token and the user name come from the same login.
  const auto login = in_.policy.login.Snapshot();
  info->UserToken = login->UserToken;
  info->AgentId = in_.identity.DeviceID.Get();
  info->UserName = login->UserName;
  info->RawIp = gatewayIp;
  info->RawPort = gatewayPort;
  info->ControllerIp = in_.controller.SAGCIP();
  info->ControllerPort = in_.controller.SAGCPort.load();
  info->NicV4Ips = ListOf(*in_.posture.nicipv4s.Snapshot());
  info->NicV6Ips = ListOf(*in_.posture.nicipv6s.Snapshot());
  return info;
}

std::pair<std::unique_ptr<bridge::ProxyInfo>, bool> GoBridge::GetProxyInfo(
    std::int32_t flags, const std::string& ipPort) {
  const Timed timed("GetProxyInfo", to_.UnixSeconds);
  // The delegate's token is copied field by field. The found flag below does not depend on it.
  const policy::AppToken token = to_.GetAppToken(flags, ipPort);
  auto info = std::make_unique<bridge::ProxyInfo>();
  info->GWIp = token.GwIp;
  info->GWPort = token.GwPort;
  info->AppToken = token.AccessToken;
  info->AppSessionId = token.AppSessionId;
  // Found, always: a destination that matches no application shows in the empty values.
  return {std::move(info), true};
}

std::pair<std::string, std::int32_t> GoBridge::GetTransparentDstAddr(const std::string& srcip,
                                                                     std::int32_t srcport) {
  const Timed timed("GetTransparentDstAddr", to_.UnixSeconds);
  return to_.GetRealIp(srcip, srcport);
}

void GoBridge::NotifyConnectionError(std::int32_t flags, const std::string& apptoken,
                                     const std::string& ipport, const std::string& gwipport) {
  const Timed timed("NotifyConnectionError", to_.UnixSeconds);
  to_.ErrorConn(flags, apptoken, ipport, gwipport);
}

void GoBridge::NotifyConnectionNew(std::int32_t flags, const std::string& apptoken,
                                   const std::string& ipport, const std::string& gwipport) {
  const Timed timed("NotifyConnectionNew", to_.UnixSeconds);
  to_.NewConn(flags, apptoken, ipport, gwipport);
}

void GoBridge::NotifyConnectionReset(std::int32_t flags, const std::string& apptoken,
                                     const std::string& ipport, const std::string& gwipport) {
  const Timed timed("NotifyConnectionReset", to_.UnixSeconds);
  to_.ResetConn(flags, apptoken, ipport, gwipport);
}

void GoBridge::NotifyDriverError() {
  // Not timed, unlike the other calls. The outcome of the post is ignored.
  const std::string body = http::DriverErrorBody(in_.ui.LocalToken.Get());
  // An empty body means nothing is logged or posted.
  if (body.empty()) return;
  logging::Info("TUN not support,start TAP");
  (void)to_.HttpPost(http::UiUrl(in_.ui.ViewPort.load(), http::kUiPathDriver), body);
}

void GoBridge::NotifyDriverTapUp(const std::string& guid) {
  // One value: whoever reads the adapter in use sees the flag and the name of the same call.
  in_.modes.SetTap(guid);
}

void GoBridge::NotifyHttpReady() {
  const Timed timed("NotifyHttpReady", to_.UnixSeconds);
  // The body carries the local token, and the post goes to the UI's engine-start path on ViewPort.
  const std::string body = http::EngineStartBody(in_.ui.LocalToken.Get());
  if (body.empty()) return;
  logging::Debug("Http start");
  (void)to_.HttpPost(http::UiUrl(in_.ui.ViewPort.load(), http::kUiPathEngineStart), body);
}

}  // namespace maro::engine
