/*
 * Builds the engine's three go-betweens over one EngineState: the traffic modes, the UI dispatcher
 * and the GoBridge the data plane calls. Each is given an environment of lambdas that capture
 * state by reference and dereference state.policy, state.knocker, state.trafficModes or
 * state.dispatcher only when called. This is what lets them exist before those objects do. Only
 * the filter calls take a copy of state.filter's shared pointer, so SetEngineBridge needs LoadDll
 * to have run first. The GoBridge is installed last, through state.bridge.SetBridge.
 */
#include "engine/engine_bridge.h"

#include <chrono>
#include <memory>

#include "common/log.h"
#include "engine/filter_dll.h"
#include "engine/go_bridge.h"
#include "engine/state.h"
#include "http/http_client.h"
#include "knock/knock_procedures.h"
#include "modes/traffic_modes.h"
#include "platform/interface_config.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "policy/policy.h"
#include "posture/device_identity.h"
#include "posture/upload.h"
#include "ui/dispatcher.h"

namespace maro::engine {

namespace {

// Whole seconds since the Unix epoch, truncated. GoBridge uses this as the clock that times its
// calls.
std::int64_t UnixSeconds() {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
}

// The knocker, the policy and the uploader are made once the device identity is known, after
// the bridge is installed but before any task that can call the bridge starts: the delegates
// below look them up at each call.
std::unique_ptr<modes::TrafficModes> MakeTrafficModes(EngineState& state) {
  modes::ModesEnvironment env;
  env.runner = &platform::SystemProcessRunner();
  env.InterfaceIndexByName = [](const std::string& name) {
    return platform::InterfaceIndexByName(name);
  };
  // The atomic is read at every call, so a later change to IsFireWallOn is seen.
  env.IsFireWallOn = [&state] { return state.IsFireWallOn.load(); };
  env.PostError = [&state](const std::string& message) { http::PostError(state, message); };
  env.InitFunc = [&state] { InitFunc(state); };
  env.GetProxyConfig = [&state] { state.policy->GetProxyConfig(); };
  // The knocker is looked up at each call, so this works only once state.knocker has been made.
  env.DNSKncok = [&state](const std::string& ip) { return state.knocker->DNSKncok(ip); };
  // The filter library is loaded before the bridge is installed and kept for the process's life.
  const std::shared_ptr<FilterDll> filter = state.filter;
  env.Ban = [filter](std::int32_t id) { filter->Ban(id); };
  env.Global = [filter](std::int32_t id) { filter->Global(id); };
  env.Dns = [filter](std::int32_t id) { filter->Dns(id); };
  env.StopBan = [filter] { filter->StopBan(); };
  env.StopGlobal = [filter] { filter->StopGlobal(); };
  env.StopDns = [filter] { filter->StopDns(); };
  // The same EngineState is passed as each of the four views TrafficModes takes.
  return std::make_unique<modes::TrafficModes>(modes::ModesInputs{state, state, state, state},
                                               std::move(env));
}

std::unique_ptr<ui::Dispatcher> MakeDispatcher(EngineState& state) {
  ui::DispatcherEnvironment env;
  env.ControllerFor = [&state](const std::string& target,
                               const knock::ControllerAddress& current) {
    // A new SystemPolicyEnvironment is built around the current knocker on every call.
    return policy::ControllerFor(target, current, policy::SystemPolicyEnvironment(*state.knocker));
  };
  env.SAGCKnock = [&state](const std::string& ip) { return state.knocker->SAGCKnock(ip); };
  // Captures nothing: each call writes through the system registry.
  env.SetThreatInfo = [](const posture::ThreatInfo& info) {
    posture::SetThreatInfo(platform::SystemRegistry(), info);
  };
  env.UpLoadWhenIpChange = [&state] {
    // This is the one delegate here that checks for null. It does nothing until state.uploader
    // exists, so an address change before the uploader is made is dropped.
    if (state.uploader) state.uploader->UpLoadWhenIpChange();
  };
  env.Login = [&state](const policy::UIReqData& data) { state.policy->Login(data); };
  env.WarningState = [&state](const std::string& token) { state.policy->WarningState(token); };
  env.StartProxy = [&state] { return state.trafficModes->StartProxy(); };
  env.StopProxy = [&state] { return state.trafficModes->StopProxy(); };
  env.PostError = [&state](const std::string& message) { http::PostError(state, message); };
  // Closing from the UI goes through the installed bridge in state, not through a captured
  // pointer.
  env.Close = [&state] { state.bridge.Close(); };
  return std::make_unique<ui::Dispatcher>(
      ui::DispatcherInputs{state, state, state, state, state, state.knockMutex}, std::move(env));
}

}  // namespace

void SetEngineBridge(EngineState& state) {
  state.trafficModes = MakeTrafficModes(state);
  state.dispatcher = MakeDispatcher(state);
  GoBridgeDelegates to;
  // Captures state, not the dispatcher made just above, so a request reaches whatever
  // state.dispatcher holds at call time.
  to.HttpHandler = [&state](const nlohmann::json& req, std::string& resp) {
    return state.dispatcher->HttpHandler(req, resp);
  };
  to.GetGlobalGateway = [&state] { return state.policy->GetGlobalGateway(); };
  to.GetAppToken = [&state](std::int32_t proto, const std::string& ipPort) {
    return state.policy->GetAppToken(proto, ipPort);
  };
  to.GetRealIp = [&state](const std::string& ip, std::int32_t port) {
    // The filter library's answer passes through modes::CheckedRealIp before the data plane sees
    // it.
    return modes::CheckedRealIp(GetRealIp(state, ip, port));
  };
  to.NewConn = [&state](std::int32_t flags, const std::string& apptoken, const std::string& ipport,
                        const std::string& gwipport) {
    state.policy->NewConn(flags, apptoken, ipport, gwipport);
  };
  to.ErrorConn = [&state](std::int32_t flags, const std::string& apptoken,
                          const std::string& ipport, const std::string& gwipport) {
    state.policy->ErrorConn(flags, apptoken, ipport, gwipport);
  };
  to.ResetConn = [&state](std::int32_t flags, const std::string& apptoken,
                          const std::string& ipport, const std::string& gwipport) {
    state.policy->ResetConn(flags, apptoken, ipport, gwipport);
  };
  to.HttpPost = [](const std::string& url, const std::string& body) {
    return http::HttpPost(url, body);
  };
  // A plain function with no state, so Timed can call it from any thread.
  to.UnixSeconds = UnixSeconds;
  // The same EngineState serves as all six views GoBridge reads.
  state.bridge.SetBridge(std::make_shared<GoBridge>(
      GoBridgeInputs{state, state, state, state, state, state}, std::move(to)));
}

}  // namespace maro::engine
