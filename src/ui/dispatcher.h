// The UI's commands: checks the run's local token, performs the request's action (knock the
// controller, log in, sign a nonce, start or stop the proxy, report a warning answer, quit) and
// gives the JSON answer that the control server sends back.
//
//   Dispatcher dispatcher({ui, identity, controller, policy, modes, knockMutex}, environment);
//   std::string resp;
//   dispatcher.HttpHandler(request, resp);   // request: the decoded body of POST "/"
//
// Requests run on the control server's tasks, many at once. Only the controller knocks are
// serialised (knockMutex, held for one knock action from its first read of the controller to
// its answer); everything else the dispatcher touches is published whole or atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "http/ui_posts.h"
#include "knock/knock_state.h"
#include "modes/modes_state.h"
#include "policy/policy_state.h"
#include "policy/records.h"
#include "posture/device_identity.h"
#include "ui/ui_records.h"

namespace maro::ui {

// Shown on the UI's "/error" when a global proxy is asked for without a global gateway: "no
// global proxy gateway is configured; contact the administrator".
inline constexpr const char* kNoGlobalGatewayText = "全局代理网关未配置，请联系管理员";

// How long a successful controller knock is reported to keep the controller open, in seconds.
inline constexpr std::int32_t kKnockExpire = 30;

// The engine state the dispatcher reads and writes; owned by the engine.
struct DispatcherInputs {
  const http::UiEndpoint& ui;               // LocalToken
  const posture::DeviceIdentity& identity;  // DeviceID, ClientSecret
  knock::ControllerState& controller;       // the controller value, SAGCPort
  const policy::PolicyState& policy;        // the login's global gateways, isBanProxy
  modes::ModesState& modes;                 // proxyType
  std::mutex& knockMutex;                   // serialises the controller knocks
};

// What the dispatcher calls out through. The engine hands in its own; tests record the calls.
struct DispatcherEnvironment {
  // The controller value a knock action for target gives (policy::ControllerFor bound to the
  // engine's lookup), or the error of a name that does not resolve.
  std::function<Result<knock::ControllerAddress>(const std::string& target,
                                                 const knock::ControllerAddress& current)>
      ControllerFor;
  std::function<bool(const std::string& ip)> SAGCKnock;
  std::function<void(const posture::ThreatInfo&)> SetThreatInfo;
  std::function<void()> UpLoadWhenIpChange;  // returns at once (the uploader queues it)
  std::function<void(const policy::UIReqData&)> Login;
  std::function<void(const std::string& accessToken)> WarningState;
  std::function<bool()> StartProxy, StopProxy;
  std::function<void(const std::string& message)> PostError;  // to the UI's "/error"
  std::function<void()> Close;                                // the bridge's Close (quit)
};

class Dispatcher {
 public:
  Dispatcher(DispatcherInputs inputs, DispatcherEnvironment environment);

  // One decoded request object (numbers as doubles, as the control server decodes them): fills
  // resp with the response text and returns true. Every request gets an answer.
  bool HttpHandler(const nlohmann::json& req, std::string& resp);

  // The engine's orderly end, as "quit" does it: the proxy is stopped (its result doesn't
  // matter, the engine ends), then the bridge's Close fires quit unless it has fired already.
  // Also what the system's requests to end (Ctrl+C, SIGTERM, a closed console, ...) run.
  void EndEngine();

 private:
  DataResToUI KnockController(const DataReqFromUI& req);
  DataResToUI StartProxy(const DataReqFromUI& req);
  DataResToUI StopProxy();
  DataResToUI Signature(const DataReqFromUI& req);
  DataResToUI Quit();
  // Encodes the answer and, unless the request was "alive", logs it without its signature.
  std::string Answer(const DataReqFromUI& req, const DataResToUI& res);

  DispatcherInputs in_;
  DispatcherEnvironment env_;
};

}  // namespace maro::ui
