// Switching the proxy on and off: the adapter's addresses, the protected ranges' routes into the
// adapter, and the filter library's modes (blocking, global redirection, DNS redirection) with
// the DNS knock loop that keeps the controller's DNS service open while DNS redirection is on.
//
// Start and stop run one at a time. Every `route add` and `route delete` goes through one ordered
// queue run by a worker of this object, one command after the other, so a stop's deletes can never
// land after the following start's adds: a stop waits for its deletes, a start does not wait for
// its adds. The modes block inside the library until their stop, so each runs on a thread of its
// own; this object owns those threads and ends them when it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/result.h"
#include "knock/knock_state.h"
#include "modes/modes_state.h"
#include "platform/process.h"
#include "policy/policy_state.h"
#include "posture/collection.h"

namespace maro::modes {

// The state that start and stop read and change.
struct ModesInputs {
  ModesState& modes;                         // proxyType, proxyId, the adapter in use
  policy::PolicyState& policy;               // the login (AppList, gatewayList) and the mode flags
  const knock::ControllerState& controller;  // SAGCIP
  const posture::PostureState& posture;      // IsEnableFirewalld
};

// What start and stop call outside this module.
struct ModesEnvironment {
  platform::ProcessRunner* runner = nullptr;  // netsh, route, ipconfig
  std::function<Result<std::uint32_t>(const std::string& name)> InterfaceIndexByName;
  std::function<bool()> IsFireWallOn;
  std::function<void(const std::string& message)> PostError;  // to the UI's "/error"
  std::function<void()> InitFunc;                             // hands the library the app list
  std::function<void()> GetProxyConfig;                       // sets isBanProxy / isDnsProxy
  std::function<bool(const std::string& ip)> DNSKncok;
  // The filter library's modes: Ban/Global/Dns block while the mode runs; the stops end them.
  std::function<void(std::int32_t proxyId)> Ban, Global, Dns;
  std::function<void()> StopBan, StopGlobal, StopDns;
  std::chrono::milliseconds dns_knock_pause{std::chrono::seconds(60)};
};

class TrafficModes {
 public:
  TrafficModes(ModesInputs inputs, ModesEnvironment environment);
  // Ends what this object started: ends the DNS knock loop, stops the modes still running and
  // waits for their threads (and for the stops it started), and runs the route commands still
  // queued. Routes stay as they are: the caller stops the proxy first when it wants them gone.
  ~TrafficModes();
  TrafficModes(const TrafficModes&) = delete;
  TrafficModes& operator=(const TrafficModes&) = delete;

  // Addresses the adapter, routes the protected ranges into it and switches the modes the
  // controller's configuration and the proxy type ask for. Always true: failures are logged and
  // the user is told of those that leave the proxy unusable.
  bool StartProxy();
  // Removes the routes the starts added since the last stop (waiting for the deletes), stops the
  // modes that are on and switches the three mode flags off. Always true.
  bool StopProxy();

  // Waits, at most timeout, until every route command queued so far has run. False when time ran
  // out first.
  bool WaitForRouteCommands(std::chrono::milliseconds timeout);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The filter library's answer to "where was this diverted connection going", checked: an address
// that parses (IPv4 or IPv6, no brackets) and a port in 1..65535. Anything else gives ("", 0) and
// an error log line naming what was wrong.
std::pair<std::string, std::int32_t> CheckedRealIp(std::pair<std::string, std::int32_t> answer);

}  // namespace maro::modes
