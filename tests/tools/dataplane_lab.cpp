// The engine's data plane on a real adapter, with a stand-in bridge and echo relays, for the
// end-to-end tests: adapter bring-up, converter, listeners, dispatch, UDP queue, control server
// and the quit path are the engine's own code; only the policy behind the bridge and the relays
// are the test's.
//
//   dataplane_lab --control-port N --log FILE [--log-level L] [--tun NAME] [--registry DIR]
//                 [--udp-block FILE]
//                 [--transparent ADDR:PORT]
//                 [--gateway ADDR:PORT --ca-file PEM --app-token T --user-token U
//                  --user-name N --device-id D [--proxy-type PROXY|SOCKS5]]
//                 [--global-gateway ADDR:PORT --user-token U --device-id D]
//                 [--controller ADDR:PORT [--dns-ports P1,P2]]
//                 [--udp-gateway ADDR:PORT --app-token T --session HEX]
//                 [--keepalive IDLE,INTERVAL,COUNT] [--handshake-timeout MS]
//                 [--tun-offloads refused]
//   dataplane_lab --policy --control-port N --log FILE --registry DIR --view-port P
//                 --local-token T [--knock-second-ms MS] [--ca-file PEM] [--proxy-type T]
//                 [--keepalive ...] [--handshake-timeout MS] [--tun NAME]
//
// With --tun-offloads refused, the adapter asks the kernel for an offload set it refuses (TSO
// without checksum offload), so the device falls back to plain packets as on a kernel without
// offloads.
//
// With --gateway, application TCP flows go through the engine's own relay to that gateway, with
// the bridge answering the given gateway and credentials; without it they are echoed. With
// --global-gateway, raw (diverted) flows go through the engine's global relay to that gateway.
// With --controller, DNS queries go through the engine's own DNS relay to that controller (the
// bridge's ControllerIp and ControllerPort), on the listeners' ports --dns-ports (default 53 and
// 53333); without it they are only reported.
// With --udp-gateway, captured UDP packets go through the engine's own UDP relay to that gateway,
// the bridge answering it with the access token and the application session id for UDP flows;
// the bridge's connection events are printed ("event new|error|reset <flags> <destination>
// <gateway> token=<masked>").
//
// With --policy, the bridge is answered by the engine's access policy (policy::Policy) with the
// engine's knock procedures and HTTP helpers: application TCP flows go through the engine's relay
// and UDP packets through the engine's UDP relay to the gateway and with the token the policy
// chose; connection events go to the policy (and are printed as above), GetBaseInfo gives the
// login's user, the device, the global gateway and the controller. DIR holds the device identity
// ("device_id", "client_secret"), the knock keys and the controller's CA ("ca_file", also the
// gateways' trust unless --ca-file says otherwise) in "SOFTWARE\\sdp", and is the registry of the
// HTTPS helpers too (MAROVENDI_REGISTRY_ROOT). The policy posts to the UI at 127.0.0.1:P with
// token T. The control server takes a small stand-in of the UI's commands, each answered
// {"error":0} or {"error":800,"error_description":...}:
//   {"action":"login","data":{...the login's data...}}
//   {"action":"knockc","data":{"controller":"ADDR or NAME"}}   publishes it and knocks it
//   {"action":"quit"}
// Each answer to GetProxyInfo is printed ("proxyinfo <flags> <destination> <gateway>
// token=<masked>"), and each event again once the policy has handled it ("handled new|error|reset
// <flags> <destination>"). --knock-second-ms shortens the second of the knocks' 60-second
// windows.
//
// --keepalive (seconds, probes) and --handshake-timeout shorten the TCP and global relays'
// production timings (15,5,3 and 10000), for tests that cut a gateway's link or let a handshake
// hang.
//
// Prints one line per relayed flow on standard output ("tcp <real destination>", "raw <real
// destination>", "udp <destination>") and exits with status 0 once the data plane has ended.
#include <linux/if_tun.h>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/control_server.h"
#include "common/address.h"
#include "common/json.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/shared_value.h"
#include "http/ui_posts.h"
#include "knock/knock_procedures.h"
#include "knock/knock_state.h"
#include "platform/adapter.h"
#include "platform/linux/interface_config.h"
#include "platform/linux/tun_device.h"
#include "platform/registry.h"
#include "policy/policy.h"
#include "policy/policy_state.h"
#include "policy/records.h"
#include "posture/device_identity.h"
#include "proxy/dns_relay.h"
#include "proxy/global_relay.h"
#include "proxy/relay_log.h"
#include "proxy/tcp_relay.h"
#include "proxy/udp_relay.h"
#include "support/test_bridge.h"
#include "tun/dataplane.h"
#include "tun/main_tun.h"

namespace {

using namespace maro;

std::mutex stdout_mutex;

void Say(const std::string& line) {
  const std::lock_guard lock(stdout_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// "--name value" pairs; --policy alone stands for itself.
std::map<std::string, std::string> ParseArgs(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--tun", "QVTUN"}};
  for (int i = 1; i < argc;) {
    const std::string name = argv[i];
    if (name == "--policy") {
      args[name] = "";
      ++i;
      continue;
    }
    if (i + 1 >= argc) break;
    args[name] = argv[i + 1];
    i += 2;
  }
  return args;
}

// Echoes every byte back until the application ends its side, then ends ours.
asio::awaitable<void> Echo(asio::ip::tcp::socket c) {
  std::array<char, 16384> buffer;
  for (;;) {
    std::error_code error;
    const std::size_t n = co_await c.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    co_await asio::async_write(c, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
  std::error_code ignored;
  c.shutdown(asio::socket_base::shutdown_send, ignored);
}

// The engine's UDP relay with its batch entry, as the engine plugs it in, saying "udp
// <destination>" for the first packet to each destination: a line (and a flush) per packet would
// cost the path more than the relay does.
void PlugUdpRelay(const proxy::UdpRelayFns& udp, proxy::RelaySet& relays) {
  struct Seen {
    std::mutex mutex;
    std::set<std::string, std::less<>> destinations;
  };
  auto seen = std::make_shared<Seen>();
  const auto say_new = [seen](const netstack::IPPacket& packet) {
    char text[kMaxAddrPortText];
    const std::size_t length = FormatIpPort(packet.DstIp(), packet.DstPort(), text);
    const std::string_view destination(text, length);
    const std::lock_guard lock(seen->mutex);
    if (seen->destinations.size() >= 4096 || seen->destinations.contains(destination)) return;
    seen->destinations.emplace(destination);
    Say("udp " + std::string(destination));
  };
  relays.ProxyUDP = [relay = udp.ProxyUDP, say_new](
                        std::shared_ptr<Context> ctx, std::unique_ptr<netstack::OwnedPacket> pkt,
                        std::string server, tun::ReadWriterTun& writter) {
    if (pkt) say_new(pkt->packet);
    relay(std::move(ctx), std::move(pkt), std::move(server), writter);
  };
  relays.ProxyUDPBatch = [relay = udp.ProxyUDPBatch, say_new](
                             std::shared_ptr<Context> ctx,
                             std::span<const std::unique_ptr<netstack::OwnedPacket>> pkts,
                             std::string server, tun::ReadWriterTun& writter) {
    for (const auto& pkt : pkts) {
      if (pkt) say_new(pkt->packet);
    }
    relay(std::move(ctx), pkts, std::move(server), writter);
  };
  relays.Stop = udp.Stop;
}

proxy::RelaySet EchoRelays(const std::string& udp_block_file) {
  proxy::RelaySet relays;
  relays.ProxyTCP = [](std::shared_ptr<Context>, asio::ip::tcp::socket c, std::string proxyType,
                       std::string, std::string addr) -> asio::awaitable<void> {
    Say("tcp " + addr + " " + proxyType);
    co_await Echo(std::move(c));
  };
  relays.ProxyRawTCP = [](std::shared_ptr<Context>, asio::ip::tcp::socket c,
                          std::string addr) -> asio::awaitable<void> {
    Say("raw " + addr);
    co_await Echo(std::move(c));
  };
  relays.ProxyUDP = [udp_block_file](std::shared_ptr<Context> ctx,
                                     std::unique_ptr<netstack::OwnedPacket> pkt, std::string,
                                     tun::ReadWriterTun&) {
    Say("udp " + FormatIpPort(pkt->packet.DstIp(), pkt->packet.DstPort()));
    if (udp_block_file.empty()) return;
    // Holds the consumer until the test lets it go (or the data plane stops), at most 30 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(udp_block_file) && !ctx->Done() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  relays.ProxyDNS = [](std::shared_ptr<Context>, std::shared_ptr<asio::ip::udp::socket>,
                       asio::ip::udp::endpoint from, std::vector<std::uint8_t>,
                       std::string) -> asio::awaitable<void> {
    Say("dns from " + from.address().to_string());
    co_return;
  };
  return relays;
}

// The engine's DNS relay towards --controller, on the --dns-ports listeners.
bool UseDnsRelay(std::map<std::string, std::string>& args, testing::TestBridge& stand_in,
                 asio::thread_pool& policy_pool, proxy::RelaySet& relays,
                 tunmain::DataPlane::Settings& settings) {
  auto controller = SplitHostPort(args["--controller"]);
  if (!controller) {
    std::fputs("dataplane_lab: bad --controller\n", stderr);
    return false;
  }
  if (args.contains("--dns-ports")) {
    const std::string ports = args["--dns-ports"];
    const auto comma = ports.find(',');
    if (comma == std::string::npos) {
      std::fputs("dataplane_lab: --dns-ports needs two ports, P1,P2\n", stderr);
      return false;
    }
    settings.dns_ports = {static_cast<std::uint16_t>(std::atoi(ports.substr(0, comma).c_str())),
                          static_cast<std::uint16_t>(std::atoi(ports.substr(comma + 1).c_str()))};
  }
  // Keeps what --gateway set.
  const auto current = stand_in.GetBaseInfo();
  bridge::TokenInfo base = current ? *current : bridge::TokenInfo{};
  base.ControllerIp = controller->host;
  base.ControllerPort = std::atoi(controller->port.c_str());
  stand_in.SetBaseInfo(base);
  relays.ProxyDNS = proxy::MakeProxyDNS(stand_in, {policy_pool.get_executor()});
  return true;
}

const char* EventName(testing::TestBridge::ConnectionEventKind kind) {
  switch (kind) {
    case testing::TestBridge::ConnectionEventKind::New:
      return "new";
    case testing::TestBridge::ConnectionEventKind::Error:
      return "error";
    case testing::TestBridge::ConnectionEventKind::Reset:
      return "reset";
  }
  return "?";
}

// The engine's UDP relay towards --udp-gateway; UDP flows get that gateway from the bridge, other
// flows keep what the bridge answered before.
bool UseUdpRelay(std::map<std::string, std::string>& args, testing::TestBridge& stand_in,
                 proxy::RelaySet& relays) {
  auto gateway = SplitHostPort(args["--udp-gateway"]);
  if (!gateway) {
    std::fputs("dataplane_lab: bad --udp-gateway\n", stderr);
    return false;
  }
  const bridge::ProxyInfo udp_info{gateway->host, std::atoi(gateway->port.c_str()),
                                   args["--app-token"], args["--session"]};
  auto others = stand_in.GetProxyInfo(bridge::kFlowAppTcp, "");
  const bridge::ProxyInfo other_info = others.first ? *others.first : bridge::ProxyInfo{};
  stand_in.ClearCalls();
  // Each datagram asks the bridge: a record of every question would grow without end and stall
  // the answers each time it is moved to a larger buffer.
  stand_in.SetKeepCalls(false);
  stand_in.SetProxyInfoHook(
      [udp_info, other_info, other_found = others.second](std::int32_t flags, const std::string&) {
        if (flags == bridge::kFlowAppUdp) return std::pair{udp_info, true};
        return std::pair{other_info, other_found};
      });
  stand_in.SetConnectionEventHook([](const testing::TestBridge::ConnectionEvent& event) {
    Say(std::string("event ") + EventName(event.kind) + " " + std::to_string(event.flags) + " " +
        event.ipport + " " + event.gwipport + " token=" + proxy::MaskToken(event.apptoken));
  });
  auto udp = proxy::MakeUdpRelay(stand_in, {});
  PlugUdpRelay(udp, relays);
  return true;
}

// The relays' timings from --keepalive and --handshake-timeout; the production values without.
bool RelayTimings(std::map<std::string, std::string>& args, platform::KeepAlive& keepAlive,
                  std::chrono::milliseconds& handshakeTimeout) {
  if (args.contains("--keepalive")) {
    int idle = 0;
    int interval = 0;
    int count = 0;
    if (std::sscanf(args["--keepalive"].c_str(), "%d,%d,%d", &idle, &interval, &count) != 3 ||
        idle < 1 || interval < 1 || count < 1) {
      std::fputs("dataplane_lab: --keepalive wants IDLE,INTERVAL,COUNT (seconds, probes)\n",
                 stderr);
      return false;
    }
    keepAlive = {std::chrono::seconds(idle), std::chrono::seconds(interval), count};
  }
  if (args.contains("--handshake-timeout")) {
    const int ms = std::atoi(args["--handshake-timeout"].c_str());
    if (ms < 1) {
      std::fputs("dataplane_lab: --handshake-timeout wants milliseconds\n", stderr);
      return false;
    }
    handshakeTimeout = std::chrono::milliseconds(ms);
  }
  return true;
}

// What the engine state gives the policy and the knocks, on its own.
struct PolicyLabState : http::UiEndpoint,
                        posture::DeviceIdentity,
                        knock::ControllerState,
                        knock::KnockState,
                        policy::PolicyState {};

// A decoded value written back as JSON text in the engine's form, numbers in their shortest text
// (the control server decodes every number as a double: 443.0 is written 443 again).
Status WriteDocument(JsonWriter& w, const nlohmann::json& value, int depth = 0) {
  if (depth > 64) return Fail("json: nested too deeply");
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (const auto& [key, member] : value.items()) {
        w.Key(key);
        if (auto s = WriteDocument(w, member, depth + 1); !s) return s;
      }
      w.EndObject();
      return {};
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : value) {
        if (auto s = WriteDocument(w, item, depth + 1); !s) return s;
      }
      w.EndArray();
      return {};
    case nlohmann::json::value_t::string:
      w.String(value.get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::boolean:
      w.Bool(value.get<bool>());
      return {};
    case nlohmann::json::value_t::number_integer:
      w.Int(value.get<std::int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(value.get<std::uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float:
      return w.Float64(value.get<double>());
    default:
      w.Null();
      return {};
  }
}

// The request's "data" as the UI's dispatcher reads it: the received object encoded back to JSON
// text and decoded from that text into the request's record.
Result<policy::UIReqData> RequestData(const nlohmann::json& req) {
  JsonWriter writer;
  if (auto s = WriteDocument(writer, req.contains("data") ? req["data"] : nlohmann::json()); !s) {
    return std::unexpected(s.error());
  }
  auto data = ParseJson(writer.text());
  if (!data) return std::unexpected(data.error());
  return policy::ParseUIReqData(*data);
}

std::string AnswerToUi(std::int32_t error, const std::string& description) {
  nlohmann::json answer{{"error", error}};
  if (error != 0) answer["error_description"] = description;
  return answer.dump();
}

// The stand-in bridge of --policy: the engine's access policy answers the data plane and hears
// its connection events; the control server gets a small stand-in of the UI's commands.
class PolicyBridge : public bridge::BridgeInf {
 public:
  struct Settings {
    std::int32_t view_port = 0;
    std::string local_token;
    std::optional<std::chrono::milliseconds> knock_second;
    std::string transparent_ip;
    std::int32_t transparent_port = 0;
  };

  // Null, with the reason on standard error, when the device has no identity.
  static std::shared_ptr<PolicyBridge> Make(bridge::Bridge& bridge,
                                            std::unique_ptr<platform::Registry> registry,
                                            const Settings& settings) {
    auto made =
        std::shared_ptr<PolicyBridge>(new PolicyBridge(bridge, std::move(registry), settings));
    if (!made->identified_) {
      std::fputs("dataplane_lab: no device identity in the registry\n", stderr);
      return nullptr;
    }
    return made;
  }

  bool CallHttpHandler(const nlohmann::json& req, std::string& resp) override {
    const auto action = req.is_object() && req.contains("action") && req["action"].is_string()
                            ? req["action"].get<std::string>()
                            : std::string();
    if (action == "quit") {
      bridge_.Close();
      resp = AnswerToUi(0, "");
      return true;
    }
    if (action != "login" && action != "knockc") {
      resp = AnswerToUi(http::kUiErrorOther, "unknown action");
      return true;
    }
    auto data = RequestData(req);
    if (!data) {
      resp = AnswerToUi(http::kUiErrorOther, data.error().message());
      return true;
    }
    if (action == "login") {
      policy_.Login(*data);
      Say("login");
      resp = AnswerToUi(0, "");
      return true;
    }
    auto controller = policy::ControllerFor(data->Controller, *state_.controller.Snapshot(), env_);
    if (!controller) {
      resp = AnswerToUi(http::kUiErrorOther, controller.error().message());
      return true;
    }
    state_.controller.Set(*controller);
    const bool open = knocker_.SAGCKnock(controller->SAGCIP);
    Say(std::string("knockc ") + (open ? "open" : "failed"));
    resp = open ? AnswerToUi(0, "") : AnswerToUi(http::kUiErrorOther, "Unknown error");
    return true;
  }

  std::unique_ptr<bridge::TokenInfo> GetBaseInfo() override {
    auto base = std::make_unique<bridge::TokenInfo>();
    const auto [gwIp, gwPort] = policy_.GetGlobalGateway();
    const auto login = state_.login.Snapshot();
    base->UserToken = login->UserToken;
    base->AgentId = state_.DeviceID.Get();
    base->UserName = login->UserName;
    base->RawIp = gwIp;
    base->RawPort = gwPort;
    base->ControllerIp = state_.SAGCIP();
    base->ControllerPort = state_.SAGCPort.load();
    return base;
  }

  std::pair<std::unique_ptr<bridge::ProxyInfo>, bool> GetProxyInfo(
      std::int32_t flags, const std::string& ipPort) override {
    const policy::AppToken token = policy_.GetAppToken(flags, ipPort);
    Say("proxyinfo " + std::to_string(flags) + " " + ipPort + " " +
        JoinHostPort(token.GwIp, static_cast<std::uint16_t>(token.GwPort)) +
        " token=" + proxy::MaskToken(token.AccessToken));
    return {std::make_unique<bridge::ProxyInfo>(
                bridge::ProxyInfo{token.GwIp, token.GwPort, token.AccessToken, token.AppSessionId}),
            true};
  }

  std::pair<std::string, std::int32_t> GetTransparentDstAddr(const std::string&,
                                                             std::int32_t) override {
    return {settings_.transparent_ip, settings_.transparent_port};
  }

  void NotifyConnectionError(std::int32_t flags, const std::string& apptoken,
                             const std::string& ipport, const std::string& gwipport) override {
    SayEvent("error", flags, apptoken, ipport, gwipport);
    policy_.ErrorConn(flags, apptoken, ipport, gwipport);
    SayHandled("error", flags, ipport);
  }
  void NotifyConnectionNew(std::int32_t flags, const std::string& apptoken,
                           const std::string& ipport, const std::string& gwipport) override {
    SayEvent("new", flags, apptoken, ipport, gwipport);
    policy_.NewConn(flags, apptoken, ipport, gwipport);
    SayHandled("new", flags, ipport);
  }
  void NotifyConnectionReset(std::int32_t flags, const std::string& apptoken,
                             const std::string& ipport, const std::string& gwipport) override {
    SayEvent("reset", flags, apptoken, ipport, gwipport);
    policy_.ResetConn(flags, apptoken, ipport, gwipport);
    SayHandled("reset", flags, ipport);
  }
  void NotifyDriverError() override { Say("driver error"); }
  void NotifyDriverTapUp(const std::string& name) override { Say("tap up " + name); }
  void NotifyHttpReady() override {}

  // The gateways' trust: the deployment's CA ("ca_file"), empty for the system store alone.
  std::string RegistryCaFile() const {
    auto key = registry_->OpenKey(posture::kDeviceIdentityKey, platform::KeyAccess::Read);
    if (!key) return {};
    auto file = (*key)->GetString("ca_file");
    return file ? *file : std::string();
  }

 private:
  PolicyBridge(bridge::Bridge& bridge, std::unique_ptr<platform::Registry> registry,
               const Settings& settings)
      : bridge_(bridge),
        settings_(settings),
        registry_(std::move(registry)),
        identified_(Identify()),
        knocker_(KnockInputs(), KnockEnvironment()),
        env_(policy::SystemPolicyEnvironment(knocker_)),
        policy_({state_, state_, state_, state_}, env_) {}

  bool Identify() {
    state_.ViewPort = settings_.view_port;
    state_.LocalToken.Set(settings_.local_token);
    return posture::GetDeviceID(state_, *registry_);
  }

  knock::KnockInputs KnockInputs() {
    return {state_, state_, state_, state_,
            [this] { return state_.login.Snapshot()->AuthSession; }};
  }

  knock::KnockEnvironment KnockEnvironment() const {
    knock::KnockEnvironment environment = knock::SystemKnockEnvironment(*registry_);
    if (settings_.knock_second) environment.second = *settings_.knock_second;
    return environment;
  }

  static void SayEvent(const char* kind, std::int32_t flags, const std::string& apptoken,
                       const std::string& ipport, const std::string& gwipport) {
    Say(std::string("event ") + kind + " " + std::to_string(flags) + " " + ipport + " " + gwipport +
        " token=" + proxy::MaskToken(apptoken));
  }

  // Once the policy has done with an event (its knock, marking or token check).
  static void SayHandled(const char* kind, std::int32_t flags, const std::string& ipport) {
    Say(std::string("handled ") + kind + " " + std::to_string(flags) + " " + ipport);
  }

  bridge::Bridge& bridge_;
  const Settings settings_;
  PolicyLabState state_;
  std::unique_ptr<platform::Registry> registry_;
  bool identified_;
  knock::Knocker knocker_;
  policy::PolicyEnvironment env_;
  policy::Policy policy_;
};

// The --policy mode's bridge; null (with the reason on standard error) on bad flags.
std::shared_ptr<PolicyBridge> MakePolicyBridge(std::map<std::string, std::string>& args,
                                               bridge::Bridge& bridge) {
  for (const char* other : {"--gateway", "--global-gateway", "--controller", "--udp-gateway"}) {
    if (args.contains(other)) {
      std::fprintf(stderr, "dataplane_lab: --policy answers the bridge itself; drop %s\n", other);
      return nullptr;
    }
  }
  if (!args.contains("--registry") || !args.contains("--view-port") ||
      !args.contains("--local-token")) {
    std::fputs("dataplane_lab: --policy needs --registry, --view-port and --local-token\n", stderr);
    return nullptr;
  }
  PolicyBridge::Settings settings;
  settings.view_port = std::atoi(args["--view-port"].c_str());
  settings.local_token = args["--local-token"];
  if (settings.view_port < 1 || settings.view_port > 65535) {
    std::fputs("dataplane_lab: --view-port wants a port\n", stderr);
    return nullptr;
  }
  if (args.contains("--knock-second-ms")) {
    const int ms = std::atoi(args["--knock-second-ms"].c_str());
    if (ms < 1) {
      std::fputs("dataplane_lab: --knock-second-ms wants milliseconds\n", stderr);
      return nullptr;
    }
    settings.knock_second = std::chrono::milliseconds(ms);
  }
  if (args.contains("--transparent")) {
    if (auto host_port = SplitHostPort(args["--transparent"])) {
      settings.transparent_ip = host_port->host;
      settings.transparent_port = std::atoi(host_port->port.c_str());
    }
  }
  // The HTTPS helpers find the controller's CA in the system registry: the same directory.
  ::setenv("MAROVENDI_REGISTRY_ROOT", args["--registry"].c_str(), 1);
  return PolicyBridge::Make(bridge, platform::OpenFileRegistry(args["--registry"]), settings);
}

// The engine's TCP and UDP relays, asking the policy's bridge.
void UsePolicyRelays(std::map<std::string, std::string>& args, PolicyBridge& policy_bridge,
                     asio::thread_pool& policy_pool, const platform::KeepAlive& keepAlive,
                     std::chrono::milliseconds handshakeTimeout, proxy::RelaySet& relays,
                     tunmain::DataPlane::Settings& settings) {
  const std::string ca_file =
      args.contains("--ca-file") ? args["--ca-file"] : policy_bridge.RegistryCaFile();
  relays.ProxyTCP = proxy::MakeProxyTCP(
      policy_bridge, {policy_pool.get_executor(), proxy::protocol::TlsTrust{ca_file}, keepAlive,
                      handshakeTimeout});
  if (args.contains("--proxy-type")) {
    settings.proxy_type = [type = args["--proxy-type"]] { return type; };
  }
  proxy::UdpRelayOptions udp_options;
  udp_options.policy_executor = policy_pool.get_executor();
  auto udp = proxy::MakeUdpRelay(policy_bridge, udp_options);
  PlugUdpRelay(udp, relays);
}

// The system's adapters, with the preferred one asking for offloads the kernel refuses.
class RefusedOffloadsFactory final : public platform::AdapterFactory {
 public:
  Result<std::unique_ptr<platform::PreferredAdapter>> CreatePreferred(const std::string& name,
                                                                      std::int32_t) override {
    auto device = platform::linux_impl::TunDevice::Open(name, {TUN_F_TSO4 | TUN_F_TSO6, 0});
    if (!device) return std::unexpected(device.error());
    if (auto up = platform::linux_impl::SetInterfaceUp((*device)->name()); !up) {
      return std::unexpected(up.error());
    }
    return std::unique_ptr<platform::PreferredAdapter>(std::move(*device));
  }
  Result<std::unique_ptr<tun::ReadWriterTun>> OpenTap(
      const platform::TapSettings& settings) override {
    return platform::SystemAdapterFactory().OpenTap(settings);
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  if (!args.contains("--control-port") || !args.contains("--log")) {
    std::fputs(
        "usage: dataplane_lab --control-port N --log FILE [--tun NAME] [--registry DIR]"
        " [--udp-block FILE] [--transparent ADDR:PORT]\n",
        stderr);
    return 2;
  }
  // Debug by default, so the tests can follow every step; a benchmark runs at info, as deployed.
  logging::Configure(args["--log"], "",
                     args.contains("--log-level") ? args["--log-level"] : "debug", true);

  bridge::Bridge bridge;
  auto stand_in = std::make_shared<testing::TestBridge>();
  stand_in->SetHttpHandler([&bridge](const nlohmann::json& req, std::string& resp) {
    if (req.value("action", "") == "quit") bridge.Close();
    resp = "{\"error\":0}";
    return true;
  });
  if (args.contains("--transparent")) {
    auto host_port = SplitHostPort(args["--transparent"]);
    if (host_port) {
      stand_in->SetTransparentDstAddr(host_port->host, std::atoi(host_port->port.c_str()));
    }
  }
  // With --policy the policy answers instead; it lives as long as `bridge`, past the workers.
  std::shared_ptr<PolicyBridge> policy_bridge;
  if (args.contains("--policy")) {
    policy_bridge = MakePolicyBridge(args, bridge);
    if (!policy_bridge) return 2;
    bridge.SetBridge(policy_bridge);
  } else {
    bridge.SetBridge(stand_in);
  }

  const std::string log_file = args["--log"];
  std::thread([&bridge, port = std::atoi(args["--control-port"].c_str()), log_file] {
    bridge::RunHttp(bridge, port,
                    {std::filesystem::path(log_file).parent_path().string(), log_file});
  }).detach();

  // The policy mode's calls wait for knocks and the controller: more of them may be in flight.
  asio::thread_pool policy_pool(policy_bridge ? 8 : 2);
  proxy::RelaySet relays = EchoRelays(args["--udp-block"]);
  tunmain::DataPlane::Settings settings;
  platform::KeepAlive keepAlive = proxy::RelayKeepAlive();
  std::chrono::milliseconds handshakeTimeout = proxy::protocol::kHandshakeTimeout;
  if (!RelayTimings(args, keepAlive, handshakeTimeout)) return 2;
  if (policy_bridge) {
    UsePolicyRelays(args, *policy_bridge, policy_pool, keepAlive, handshakeTimeout, relays,
                    settings);
  }
  if (args.contains("--gateway")) {
    auto gateway = SplitHostPort(args["--gateway"]);
    if (!gateway) {
      std::fputs("dataplane_lab: bad --gateway\n", stderr);
      return 2;
    }
    stand_in->SetProxyInfo({gateway->host, std::atoi(gateway->port.c_str()), args["--app-token"],
                            "00112233445566778899aabbccddeeff"},
                           true);
    bridge::TokenInfo base;
    base.UserToken = args["--user-token"];
    base.UserName = args["--user-name"];
    base.AgentId = args["--device-id"];
    stand_in->SetBaseInfo(base);
    relays.ProxyTCP = proxy::MakeProxyTCP(
        *stand_in, {policy_pool.get_executor(), proxy::protocol::TlsTrust{args["--ca-file"]},
                    keepAlive, handshakeTimeout});
    if (args.contains("--proxy-type")) {
      settings.proxy_type = [type = args["--proxy-type"]] { return type; };
    }
  }
  if (args.contains("--global-gateway")) {
    auto global = SplitHostPort(args["--global-gateway"]);
    if (!global) {
      std::fputs("dataplane_lab: bad --global-gateway\n", stderr);
      return 2;
    }
    const auto current = stand_in->GetBaseInfo();  // keeps what --gateway set
    bridge::TokenInfo base = current ? *current : bridge::TokenInfo{};
    base.UserToken = args["--user-token"];
    base.UserName = args["--user-name"];
    base.AgentId = args["--device-id"];
    base.RawIp = global->host;
    base.RawPort = std::atoi(global->port.c_str());
    stand_in->SetBaseInfo(base);
    relays.ProxyRawTCP = proxy::MakeProxyRawTCP(
        *stand_in, {policy_pool.get_executor(), keepAlive, handshakeTimeout});
  }
  if (args.contains("--controller") &&
      !UseDnsRelay(args, *stand_in, policy_pool, relays, settings)) {
    return 2;
  }
  if (args.contains("--udp-gateway") && !UseUdpRelay(args, *stand_in, relays)) return 2;
  netstack::ConverterShared shared;
  tunmain::DataPlane plane(shared, bridge, std::move(relays), settings);
  const std::string registry_dir = args.contains("--registry")
                                       ? args["--registry"]
                                       : std::filesystem::temp_directory_path().string();
  auto registry = platform::OpenFileRegistry(registry_dir);
  SharedValue<std::string> tun_name(args["--tun"]);
  RefusedOffloadsFactory refused_offloads;
  platform::AdapterFactory& adapters =
      args["--tun-offloads"] == "refused" ? static_cast<platform::AdapterFactory&>(refused_offloads)
                                          : platform::SystemAdapterFactory();
  tunmain::MainTunDeps deps{
      tun_name,
      policy_bridge ? static_cast<bridge::BridgeInf*>(policy_bridge.get()) : stand_in.get(),
      *registry, adapters,
      [&plane](tun::ReadWriterTun& file) { return tunmain::Convert(file, plane); }};
  tunmain::MainTun(deps);
  Say("ended");
  return 0;
}
