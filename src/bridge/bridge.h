// The bridge: the one interface through which the data plane asks the engine for policy and
// reports its events, the engine's one-shot quit signal, and the installed implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/signal.h"

namespace maro::bridge {

// Flow kinds in bridge calls.
inline constexpr std::int32_t kFlowGlobalTcp = 0;
inline constexpr std::int32_t kFlowAppTcp = 2;
inline constexpr std::int32_t kFlowAppUdp = 3;

struct ProxyInfo {
  std::string GWIp;
  std::int32_t GWPort = 0;
  std::string AppToken;
  std::string AppSessionId;
};

struct TokenInfo {
  std::string UserToken;
  std::string AgentId;
  std::string UserName;
  std::string RawIp;
  std::int32_t RawPort = 0;
  std::string ControllerIp;
  std::int32_t ControllerPort = 0;
  JsonList<std::string> NicV4Ips;
  JsonList<std::string> NicV6Ips;
};

// JSON with the records' declared keys, in field order.
Status WriteJson(JsonWriter& writer, const ProxyInfo& value);
Status WriteJson(JsonWriter& writer, const TokenInfo& value);

class BridgeInf {
 public:
  virtual ~BridgeInf() = default;
  // One UI request; the response text goes to resp.
  virtual bool CallHttpHandler(const nlohmann::json& req, std::string& resp) = 0;
  virtual std::unique_ptr<TokenInfo> GetBaseInfo() = 0;
  // The gateway and credentials for a flow of kind flags to the real destination ipPort.
  virtual std::pair<std::unique_ptr<ProxyInfo>, bool> GetProxyInfo(std::int32_t flags,
                                                                   const std::string& ipPort) = 0;
  // The real destination (address without brackets, port) of a connection the filter library
  // diverted to the local listener, by its source address and port.
  virtual std::pair<std::string, std::int32_t> GetTransparentDstAddr(const std::string& srcip,
                                                                     std::int32_t srcport) = 0;
  virtual void NotifyConnectionError(std::int32_t flags, const std::string& apptoken,
                                     const std::string& ipport, const std::string& gwipport) = 0;
  virtual void NotifyConnectionNew(std::int32_t flags, const std::string& apptoken,
                                   const std::string& ipport, const std::string& gwipport) = 0;
  virtual void NotifyConnectionReset(std::int32_t flags, const std::string& apptoken,
                                     const std::string& ipport, const std::string& gwipport) = 0;
  virtual void NotifyDriverError() = 0;
  virtual void NotifyDriverTapUp(const std::string& name) = 0;
  virtual void NotifyHttpReady() = 0;
};

// The bridge module's state: the installed bridge, quit and hasQuit.
class Bridge {
 public:
  // Installs fn as bridgefn; done once at start-up before any task can call it.
  void SetBridge(std::shared_ptr<BridgeInf> fn);
  // The installed bridge (null before SetBridge).
  BridgeInf* bridgefn() const { return fn_.get(); }

  // Fires quit once; later calls do nothing. quit's callbacks run on the first caller's thread.
  void Close();
  bool hasQuit() const { return has_quit_.load(); }
  const OneShotSignal& quit() const { return quit_; }

 private:
  std::shared_ptr<BridgeInf> fn_;
  OneShotSignal quit_;
  std::atomic<bool> has_quit_{false};
};

}  // namespace maro::bridge
