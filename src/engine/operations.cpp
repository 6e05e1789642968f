#include "engine/operations.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "bridge/control_server.h"
#include "common/log.h"
#include "common/run_on.h"
#include "engine/engine_bridge.h"
#include "engine/filter_dll.h"
#include "http/http_client.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "posture/collection.h"
#include "posture/device_identity.h"
#include "posture/upload.h"
#include "knock/knock_procedures.h"
#include "policy/policy.h"
#include "engine/state.h"
#include "platform/adapter.h"
#include "platform/registry.h"
#include "proxy/dns_relay.h"
#include "proxy/global_relay.h"
#include "proxy/relays.h"
#include "proxy/tcp_relay.h"
#include "proxy/udp_relay.h"
#include "tun/dataplane.h"
#include "tun/main_tun.h"
#include "ui/dispatcher.h"

namespace maro::engine {

namespace {

constexpr const char* kIdentityKey = "SOFTWARE\\sdp";

bool HasBridge(const EngineState& state, const char* operation) {
  if (state.bridge.bridgefn() != nullptr) return true;
  logging::Error(operation,
                 ": needs the engine bridge, which is not installed; not started");
  return false;
}

void UIRun(EngineState& state) {
  if (!HasBridge(state, "UIRun")) return;
  bridge::RunHttp(state.bridge, state.EnginePort.load(),
                  {state.CommonPath.Get(), state.LOG_PATH.Get()});
}

// A private CA for the gateways' certificates, when the deployment has one: the value "ca_file"
// of the device identity's key.
proxy::protocol::TlsTrust GatewayTrust() {
  proxy::protocol::TlsTrust trust;
  if (auto key = platform::SystemRegistry().OpenKey(kIdentityKey, platform::KeyAccess::Read)) {
    if (auto ca_file = (*key)->GetString("ca_file")) trust.ca_file = *ca_file;
  }
  return trust;
}

void RunMainTun(EngineState& state) {
  if (!HasBridge(state, "MainTun")) return;
  tunmain::DataPlane::Settings settings;
  settings.proxy_type = [&state] { return state.PROXY_TYPE.Get(); };
  settings.proxy_server = [&state] { return state.PROXY_SERVER.Get(); };
  // The bridge's answers can take seconds (knocks, HTTPS): they run on the process's workers,
  // off the I/O threads, and a data plane that stops (quit, or Wintun giving way to TAP) does
  // not wait for them.
  const auto policy = ProcessWorkers().get_executor();
  settings.policy_executor = policy;
  proxy::RelaySet relays = proxy::DefaultRelays();
  relays.ProxyTCP = proxy::MakeProxyTCP(*state.bridge.bridgefn(), {policy, GatewayTrust()});
  relays.ProxyRawTCP = proxy::MakeProxyRawTCP(*state.bridge.bridgefn(), {policy});
  relays.ProxyDNS = proxy::MakeProxyDNS(*state.bridge.bridgefn(), {policy});
  proxy::UdpRelayOptions udp_options;
  udp_options.policy_executor = policy;
  auto udp = proxy::MakeUdpRelay(*state.bridge.bridgefn(), udp_options);
  relays.ProxyUDP = udp.ProxyUDP;
  relays.ProxyUDPBatch = udp.ProxyUDPBatch;
  relays.Stop = udp.Stop;
  tunmain::DataPlane plane(state.converter, state.bridge, std::move(relays), settings);
  const tunmain::MainTunDeps deps{
      state.TUN_NAME, state.bridge.bridgefn(), platform::SystemRegistry(),
      platform::SystemAdapterFactory(),
      [&plane](tun::ReadWriterTun& file) { return tunmain::Convert(file, plane); }};
  tunmain::MainTun(deps);
}

// Tests only: "MARO_TEST_POSTURE_PERIOD_MS" shortens the pause between posture uploads so an
// end-to-end test can watch several periods. The product never sets it and keeps five minutes.
std::chrono::milliseconds PosturePeriod() {
  constexpr std::chrono::milliseconds kProductPeriod = std::chrono::minutes(5);
  const char* text = std::getenv("MARO_TEST_POSTURE_PERIOD_MS");
  if (text == nullptr) return kProductPeriod;
  const std::string_view view(text);
  long long milliseconds = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), milliseconds);
  if (error != std::errc() || end != view.data() + view.size() || milliseconds < 100 ||
      milliseconds > 3'600'000) {
    logging::Error("MARO_TEST_POSTURE_PERIOD_MS ", view, ": not 100..3600000 milliseconds; the",
                   " posture period stays five minutes");
    return kProductPeriod;
  }
  return std::chrono::milliseconds(milliseconds);
}

// The uploader over the engine's own pieces: the knocker, a collection cycle on the system's
// information, registry and tools and the filter library's update list, and the HTTPS helper.
std::unique_ptr<posture::Uploader> MakeUploader(EngineState& state) {
  posture::UploadEnvironment env;
  env.SAGCKnock = [&state](const std::string& ip) { return state.knocker->SAGCKnock(ip); };
  env.Collect = [&state] {
    posture::CollectionEnvironment collection;
    collection.system = &platform::SystemInformation();
    collection.registry = &platform::SystemRegistry();
    collection.runner = &platform::SystemProcessRunner();
    // The filter library is loaded before any task starts and kept for the process's life.
    collection.GetPatch = [filter = state.filter] {
      return filter ? filter->GetPatch() : std::string();
    };
    // A deployment may name another resolver (the value "public_resolver" of the identity's
    // key); only its route is looked at, nothing is sent to it.
    if (auto key = platform::SystemRegistry().OpenKey(posture::kDeviceIdentityKey,
                                                      platform::KeyAccess::Read)) {
      if (auto resolver = (*key)->GetString("public_resolver"); resolver && !resolver->empty()) {
        collection.public_resolver = *resolver;
      }
    }
    return posture::GetAppInfo(state, collection);
  };
  env.HttpsPost = [](const std::string& url, const std::string& body) {
    return http::HttpsPost(url, body);
  };
  env.UnixSeconds = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  env.period = PosturePeriod();
  return std::make_unique<posture::Uploader>(state, state, std::move(env));
}

void UpLoad(EngineState& state) {
  if (!state.uploader) {
    logging::Error("UpLoad: no device identity, so no posture upload");
    return;
  }
  state.uploader->UpLoad();
}

}  // namespace

EngineOperations SystemOperations() {
  EngineOperations operations;
  operations.GetDeviceID = [](EngineState& state) -> Status {
    if (!posture::GetDeviceID(state, platform::SystemRegistry()))
      return Fail("no device identity could be read or made");
    // The knocks carry the identity; their keys are read from the same key at the first knock.
    knock::KnockInputs inputs{state, state, state, state,
                              [&state] { return state.login.Snapshot()->AuthSession; }};
    state.knocker = std::make_unique<knock::Knocker>(
        std::move(inputs), knock::SystemKnockEnvironment(platform::SystemRegistry()));
    state.policy = std::make_unique<policy::Policy>(policy::PolicyInputs{state, state, state, state},
                                                    policy::SystemPolicyEnvironment(*state.knocker));
    state.uploader = MakeUploader(state);
    return {};
  };
  operations.SetBridge = SetEngineBridge;
  operations.UpLoad = UpLoad;
  operations.UIRun = UIRun;
  operations.MainTun = RunMainTun;
  operations.Quit = [](EngineState& state) {
    if (state.dispatcher) {
      state.dispatcher->EndEngine();
    } else {
      state.bridge.Close();  // no UI commands in this build: at least the data plane ends
    }
  };
  return operations;
}

}  // namespace maro::engine
