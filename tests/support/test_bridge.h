// A BridgeInf for tests: every call is recorded (safe from any thread) and answered from values
// or hooks the test sets. Hooks run outside the bridge's lock, so they may block, throw or call
// the bridge again.
//
//   auto bridge = std::make_shared<maro::testing::TestBridge>();
//   bridge->SetProxyInfo({.GWIp = "192.0.2.7", .GWPort = 443, .AppToken = "t"}, true);
//   ... run the code under test ...
//   ASSERT_TRUE(bridge->WaitForCalls("NotifyConnectionNew", 1, 2s));
//   EXPECT_EQ(bridge->ConnectionEvents()[0].ipport, "10.1.2.3:443");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge.h"

namespace maro::testing {

class TestBridge : public bridge::BridgeInf {
 public:
  // One call as it came in: the operation's name and its arguments as texts (numbers in
  // decimal, the request of CallHttpHandler as JSON text).
  struct Call {
    std::string name;
    std::vector<std::string> args;
  };
  enum class ConnectionEventKind { Error, New, Reset };
  struct ConnectionEvent {
    ConnectionEventKind kind;
    std::int32_t flags;
    std::string apptoken;
    std::string ipport;
    std::string gwipport;
  };
  struct ProxyQuery {
    std::int32_t flags;
    std::string ipPort;
  };
  struct TransparentQuery {
    std::string srcip;
    std::int32_t srcport;
  };

  using HttpHook = std::function<bool(const nlohmann::json& req, std::string& resp)>;
  using ProxyInfoHook =
      std::function<std::pair<bridge::ProxyInfo, bool>(std::int32_t flags, const std::string&)>;
  using TransparentHook =
      std::function<std::pair<std::string, std::int32_t>(const std::string&, std::int32_t)>;

  // --- answers ---
  // CallHttpHandler: by default resp is the request as JSON text and the result true.
  void SetHttpHandler(HttpHook hook);
  void SetBaseInfo(bridge::TokenInfo info);
  // GetProxyInfo: by default an empty ProxyInfo and found = false.
  void SetProxyInfo(bridge::ProxyInfo info, bool found);
  void SetProxyInfoHook(ProxyInfoHook hook);
  // GetTransparentDstAddr: by default ("", 0).
  void SetTransparentDstAddr(std::string ip, std::int32_t port);
  void SetTransparentDstHook(TransparentHook hook);
  // Run inside the notification, after it has been recorded.
  void SetHttpReadyHook(std::function<void()> hook);
  void SetDriverErrorHook(std::function<void()> hook);
  void SetDriverTapUpHook(std::function<void(const std::string& name)> hook);
  void SetConnectionEventHook(std::function<void(const ConnectionEvent&)> hook);
  // Runs at the start of every call, after it has been recorded (a slow bridge, say).
  void SetCallHook(std::function<void(std::string_view name)> hook);

  // --- records ---
  // Off: calls and proxy queries are no longer kept (hooks still run), for a stand-in that
  // answers millions of questions (a benchmark) and must not grow or stall while it does.
  void SetKeepCalls(bool keep);
  std::vector<Call> Calls() const;
  std::size_t CountOf(std::string_view name) const;
  // Waits until `name` has been called at least `count` times; false after timeout.
  bool WaitForCalls(std::string_view name, std::size_t count,
                    std::chrono::milliseconds timeout) const;
  std::vector<nlohmann::json> HttpRequests() const;
  std::vector<ProxyQuery> ProxyQueries() const;
  std::vector<TransparentQuery> TransparentQueries() const;
  std::vector<ConnectionEvent> ConnectionEvents() const;
  std::vector<std::string> TapUpNames() const;
  std::size_t HttpReadyCount() const { return CountOf("NotifyHttpReady"); }
  std::size_t DriverErrorCount() const { return CountOf("NotifyDriverError"); }
  void ClearCalls();

  // --- BridgeInf ---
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
  void NotifyDriverTapUp(const std::string& name) override;
  void NotifyHttpReady() override;

 private:
  void Record(std::string name, std::vector<std::string> args);
  void RecordConnectionEvent(ConnectionEventKind kind, std::int32_t flags,
                             const std::string& apptoken, const std::string& ipport,
                             const std::string& gwipport);
  // A copy of a hook taken under the lock, to be run outside it.
  template <class T>
  T Get(const T& member) const {
    const std::lock_guard lock(mutex_);
    return member;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable called_;
  bool keep_calls_ = true;
  std::vector<Call> calls_;
  std::vector<nlohmann::json> http_requests_;
  std::vector<ProxyQuery> proxy_queries_;
  std::vector<TransparentQuery> transparent_queries_;
  std::vector<ConnectionEvent> connection_events_;
  std::vector<std::string> tap_up_names_;

  HttpHook http_hook_;
  bridge::TokenInfo base_info_;
  bridge::ProxyInfo proxy_info_;
  bool proxy_found_ = false;
  ProxyInfoHook proxy_hook_;
  std::string transparent_ip_;
  std::int32_t transparent_port_ = 0;
  TransparentHook transparent_hook_;
  std::function<void()> http_ready_hook_;
  std::function<void()> driver_error_hook_;
  std::function<void(const std::string&)> tap_up_hook_;
  std::function<void(const ConnectionEvent&)> connection_event_hook_;
  std::function<void(std::string_view)> call_hook_;
};

}  // namespace maro::testing
