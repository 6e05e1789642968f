/*
 * Records every BridgeInf call and answers it from preset values or test hooks. Each override
 * first appends to its own typed record under mutex_, then goes through Record, which adds a Call,
 * wakes WaitForCalls and runs the call hook. The operation's own hook is then copied out with Get
 * and run outside the lock, or a default answer is given. Only calls_ and proxy_queries_ obey
 * keep_calls_. HTTP requests, transparent queries, connection events and tap-up names are stored
 * either way.
 */
#include "support/test_bridge.h"

#include <algorithm>

namespace maro::testing {
namespace {

std::string Dump(const nlohmann::json& value) {
  // Compact output, and the replace handler turns invalid UTF-8 in strings into replacement
  // characters instead of throwing, so recording an odd request cannot fail.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void TestBridge::SetHttpHandler(HttpHook hook) {
  const std::lock_guard lock(mutex_);
  http_hook_ = std::move(hook);
}

void TestBridge::SetBaseInfo(bridge::TokenInfo info) {
  const std::lock_guard lock(mutex_);
  base_info_ = std::move(info);
}

void TestBridge::SetProxyInfo(bridge::ProxyInfo info, bool found) {
  const std::lock_guard lock(mutex_);
  proxy_info_ = std::move(info);
  proxy_found_ = found;
}

void TestBridge::SetProxyInfoHook(ProxyInfoHook hook) {
  const std::lock_guard lock(mutex_);
  proxy_hook_ = std::move(hook);
}

void TestBridge::SetTransparentDstAddr(std::string ip, std::int32_t port) {
  const std::lock_guard lock(mutex_);
  transparent_ip_ = std::move(ip);
  transparent_port_ = port;
}

void TestBridge::SetTransparentDstHook(TransparentHook hook) {
  const std::lock_guard lock(mutex_);
  transparent_hook_ = std::move(hook);
}

void TestBridge::SetHttpReadyHook(std::function<void()> hook) {
  const std::lock_guard lock(mutex_);
  http_ready_hook_ = std::move(hook);
}

void TestBridge::SetDriverErrorHook(std::function<void()> hook) {
  const std::lock_guard lock(mutex_);
  driver_error_hook_ = std::move(hook);
}

void TestBridge::SetDriverTapUpHook(std::function<void(const std::string&)> hook) {
  const std::lock_guard lock(mutex_);
  tap_up_hook_ = std::move(hook);
}

void TestBridge::SetConnectionEventHook(std::function<void(const ConnectionEvent&)> hook) {
  const std::lock_guard lock(mutex_);
  connection_event_hook_ = std::move(hook);
}

std::vector<TestBridge::Call> TestBridge::Calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t TestBridge::CountOf(std::string_view name) const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(), [&](const Call& call) { return call.name == name; }));
}

bool TestBridge::WaitForCalls(std::string_view name, std::size_t count,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate recounts on every wake-up, and Record notifies after each call. A count that is
  // reached just as the timeout expires still yields true, because wait_for returns the
  // predicate's final value.
  return called_.wait_for(lock, timeout, [&] {
    const auto n = std::count_if(calls_.begin(), calls_.end(),
                                 [&](const Call& call) { return call.name == name; });
    return static_cast<std::size_t>(n) >= count;
  });
}

std::vector<nlohmann::json> TestBridge::HttpRequests() const {
  const std::lock_guard lock(mutex_);
  return http_requests_;
}

std::vector<TestBridge::ProxyQuery> TestBridge::ProxyQueries() const {
  const std::lock_guard lock(mutex_);
  return proxy_queries_;
}

std::vector<TestBridge::TransparentQuery> TestBridge::TransparentQueries() const {
  const std::lock_guard lock(mutex_);
  return transparent_queries_;
}

std::vector<TestBridge::ConnectionEvent> TestBridge::ConnectionEvents() const {
  const std::lock_guard lock(mutex_);
  return connection_events_;
}

std::vector<std::string> TestBridge::TapUpNames() const {
  const std::lock_guard lock(mutex_);
  return tap_up_names_;
}

void TestBridge::SetKeepCalls(bool keep) {
  const std::lock_guard lock(mutex_);
  keep_calls_ = keep;
}

// Empties every record but leaves keep_calls_, all hooks and all preset answers as they were.
void TestBridge::ClearCalls() {
  const std::lock_guard lock(mutex_);
  calls_.clear();
  http_requests_.clear();
  proxy_queries_.clear();
  transparent_queries_.clear();
  connection_events_.clear();
  tap_up_names_.clear();
}

void TestBridge::SetCallHook(std::function<void(std::string_view name)> hook) {
  const std::lock_guard lock(mutex_);
  call_hook_ = std::move(hook);
}

// The hook is copied under the lock and run after it is released, because the mutex is not
// recursive and a hook that calls back into the bridge would otherwise deadlock. name is copied
// into the Call rather than moved, because it is still passed to the hook afterwards.
void TestBridge::Record(std::string name, std::vector<std::string> args) {
  std::function<void(std::string_view)> hook;
  {
    const std::lock_guard lock(mutex_);
    // With keep_calls_ off, nothing is stored here, so CountOf and WaitForCalls stop seeing new
    // calls even though waiters are still notified.
    if (keep_calls_) calls_.push_back(Call{name, std::move(args)});
    hook = call_hook_;
  }
  called_.notify_all();
  if (hook) hook(name);
}

bool TestBridge::CallHttpHandler(const nlohmann::json& req, std::string& resp) {
  {
    const std::lock_guard lock(mutex_);
    // Stored whether or not keep_calls_ is on.
    http_requests_.push_back(req);
  }
  Record("CallHttpHandler", {Dump(req)});
  // A set hook decides both resp and the result. Without one, the request is echoed back as its
  // JSON text and the call succeeds.
  if (const auto hook = Get(http_hook_)) return hook(req, resp);
  resp = Dump(req);
  return true;
}

std::unique_ptr<bridge::TokenInfo> TestBridge::GetBaseInfo() {
  Record("GetBaseInfo", {});
  // Returns a copy of base_info_ taken under the lock, or a default-constructed TokenInfo if
  // SetBaseInfo was never called.
  return std::make_unique<bridge::TokenInfo>(Get(base_info_));
}

std::pair<std::unique_ptr<bridge::ProxyInfo>, bool> TestBridge::GetProxyInfo(
    std::int32_t flags, const std::string& ipPort) {
  {
    const std::lock_guard lock(mutex_);
    // Among the typed records, only proxy queries stop being kept when keep_calls_ is off.
    if (keep_calls_) proxy_queries_.push_back(ProxyQuery{flags, ipPort});
  }
  Record("GetProxyInfo", {std::to_string(flags), ipPort});
  if (const auto hook = Get(proxy_hook_)) {
    auto [info, found] = hook(flags, ipPort);
    return {std::make_unique<bridge::ProxyInfo>(std::move(info)), found};
  }
  // The lock is taken again so that proxy_info_ and proxy_found_ are read as a pair a concurrent
  // SetProxyInfo cannot split.
  const std::lock_guard lock(mutex_);
  return {std::make_unique<bridge::ProxyInfo>(proxy_info_), proxy_found_};
}

std::pair<std::string, std::int32_t> TestBridge::GetTransparentDstAddr(const std::string& srcip,
                                                                       std::int32_t srcport) {
  {
    const std::lock_guard lock(mutex_);
    // Stored even when keep_calls_ is off.
    transparent_queries_.push_back(TransparentQuery{srcip, srcport});
  }
  Record("GetTransparentDstAddr", {srcip, std::to_string(srcport)});
  if (const auto hook = Get(transparent_hook_)) return hook(srcip, srcport);
  const std::lock_guard lock(mutex_);
  return {transparent_ip_, transparent_port_};
}

void TestBridge::RecordConnectionEvent(ConnectionEventKind kind, std::int32_t flags,
                                       const std::string& apptoken, const std::string& ipport,
                                       const std::string& gwipport) {
  // Built once, so the stored record and the hook see identical values.
  const ConnectionEvent event{kind, flags, apptoken, ipport, gwipport};
  {
    const std::lock_guard lock(mutex_);
    connection_events_.push_back(event);
  }
  // Reset is the fallback of the chain, covering the one remaining kind.
  const char* name = kind == ConnectionEventKind::Error ? "NotifyConnectionError"
                     : kind == ConnectionEventKind::New ? "NotifyConnectionNew"
                                                        : "NotifyConnectionReset";
  Record(name, {std::to_string(flags), apptoken, ipport, gwipport});
  if (const auto hook = Get(connection_event_hook_)) hook(event);
}

void TestBridge::NotifyConnectionError(std::int32_t flags, const std::string& apptoken,
                                       const std::string& ipport, const std::string& gwipport) {
  RecordConnectionEvent(ConnectionEventKind::Error, flags, apptoken, ipport, gwipport);
}

void TestBridge::NotifyConnectionNew(std::int32_t flags, const std::string& apptoken,
                                     const std::string& ipport, const std::string& gwipport) {
  RecordConnectionEvent(ConnectionEventKind::New, flags, apptoken, ipport, gwipport);
}

void TestBridge::NotifyConnectionReset(std::int32_t flags, const std::string& apptoken,
                                       const std::string& ipport, const std::string& gwipport) {
  RecordConnectionEvent(ConnectionEventKind::Reset, flags, apptoken, ipport, gwipport);
}

void TestBridge::NotifyDriverError() {
  Record("NotifyDriverError", {});
  if (const auto hook = Get(driver_error_hook_)) hook();
}

void TestBridge::NotifyDriverTapUp(const std::string& name) {
  {
    const std::lock_guard lock(mutex_);
    tap_up_names_.push_back(name);
  }
  Record("NotifyDriverTapUp", {name});
  if (const auto hook = Get(tap_up_hook_)) hook(name);
}

void TestBridge::NotifyHttpReady() {
  Record("NotifyHttpReady", {});
  if (const auto hook = Get(http_ready_hook_)) hook();
}

}  // namespace maro::testing
