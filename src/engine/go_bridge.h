// The engine's bridge: the data plane's questions and events, and the UI's requests, handed to
// the policy, the traffic modes and the UI dispatcher. It keeps nothing of its own: each call
// forwards to a delegate, packs the answer into the bridge's records and, for the timed calls,
// logs its name on entry and the whole seconds it took on the way out.
//
// Every call runs on its caller's task, many at once (one per relayed flow, plus the control
// server's handlers and the adapter task); the delegates lock what they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "http/http_client.h"
#include "http/ui_posts.h"
#include "knock/knock_state.h"
#include "modes/modes_state.h"
#include "policy/policy.h"
#include "policy/policy_state.h"
#include "posture/collection.h"
#include "posture/device_identity.h"

namespace maro::engine {

// The engine state the bridge reads (and, for the adapter in use, writes).
struct GoBridgeInputs {
  const http::UiEndpoint& ui;                // ViewPort, LocalToken
  const posture::DeviceIdentity& identity;   // DeviceID
  const knock::ControllerState& controller;  // SAGCIP, SAGCPort
  const policy::PolicyState& policy;         // UserToken, UserName
  const posture::PostureState& posture;      // nicipv4s, nicipv6s
  modes::ModesState& modes;                  // the adapter in use (IsTap, TapGuid)
};

// Where each call goes.
struct GoBridgeDelegates {
  std::function<bool(const nlohmann::json& req, std::string& resp)> HttpHandler;
  std::function<std::pair<std::string, std::int32_t>()> GetGlobalGateway;
  std::function<policy::AppToken(std::int32_t proto, const std::string& ipPort)> GetAppToken;
  std::function<std::pair<std::string, std::int32_t>(const std::string& srcIp, std::int32_t srcPort)>
      GetRealIp;
  using ConnectionEvent = std::function<void(std::int32_t flags, const std::string& apptoken,
                                             const std::string& ipport,
                                             const std::string& gwipport)>;
  ConnectionEvent NewConn;
  ConnectionEvent ErrorConn;
  ConnectionEvent ResetConn;
  // Posts to the UI's local server; the answer is ignored.
  http::HttpPostFn HttpPost;
  // Whole seconds since the Unix epoch (the timed calls' figures).
  std::function<std::int64_t()> UnixSeconds;
};

class GoBridge final : public bridge::BridgeInf {
 public:
  GoBridge(GoBridgeInputs inputs, GoBridgeDelegates delegates);

  bool CallHttpHandler(const nlohmann::json& req, std::string& resp) override;
  std::unique_ptr<bridge::TokenInfo> GetBaseInfo() override;
  std::pair<std::unique_ptr<bridge::ProxyInfo>, bool> GetProxyInfo(
      std::int32_t flags, const std::string& ipPort) override;
  std::pair<std::string, std::int32_t> GetTransparentDstAddr(const std::string& srcip,
                                                             std::int32_t srcport) override;
  void NotifyConnectionError(std::int32_t flags, const std::string& apptoken,
                             const std::string& ipport, const std::string& gwipport) override;
  void NotifyConnectionNew(std::int32_t flags, const std::string& apptoken,
                           const std::string& ipport, const std::string& gwipport) override;
  void NotifyConnectionReset(std::int32_t flags, const std::string& apptoken,
                             const std::string& ipport, const std::string& gwipport) override;
  void NotifyDriverError() override;
  void NotifyDriverTapUp(const std::string& guid) override;
  void NotifyHttpReady() override;

 private:
  GoBridgeInputs in_;
  GoBridgeDelegates to_;
};

}  // namespace maro::engine
