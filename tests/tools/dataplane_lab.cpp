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
// --keepalive (seconds, probes) and --handshake-timeout shorten the TCP and global relays'
// production timings (15,5,3 and 10000), for tests that cut a gateway's link or let a handshake
// hang.
//
// Prints one line per relayed flow on standard output ("tcp <real destination>", "raw <real
// destination>", "udp <destination>") and exits with status 0 once the data plane has ended.
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/control_server.h"
#include "common/address.h"
#include "common/log.h"
#include "common/shared_value.h"
#include "platform/adapter.h"
#include "platform/registry.h"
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

std::map<std::string, std::string> ParseArgs(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--tun", "QVTUN"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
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
  relays.ProxyUDP = [relay = udp.ProxyUDP](std::shared_ptr<Context> ctx,
                                           std::unique_ptr<netstack::OwnedPacket> pkt,
                                           std::string server, tun::ReadWriterTun& writter) {
    Say("udp " + FormatIpPort(pkt->packet.DstIp(), pkt->packet.DstPort()));
    relay(std::move(ctx), std::move(pkt), std::move(server), writter);
  };
  relays.Stop = udp.Stop;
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
  bridge.SetBridge(stand_in);

  const std::string log_file = args["--log"];
  std::thread([&bridge, port = std::atoi(args["--control-port"].c_str()), log_file] {
    bridge::RunHttp(bridge, port,
                    {std::filesystem::path(log_file).parent_path().string(), log_file});
  }).detach();

  asio::thread_pool policy_pool(2);
  proxy::RelaySet relays = EchoRelays(args["--udp-block"]);
  tunmain::DataPlane::Settings settings;
  platform::KeepAlive keepAlive = proxy::RelayKeepAlive();
  std::chrono::milliseconds handshakeTimeout = proxy::protocol::kHandshakeTimeout;
  if (!RelayTimings(args, keepAlive, handshakeTimeout)) return 2;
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
  tunmain::MainTunDeps deps{
      tun_name, stand_in.get(), *registry, platform::SystemAdapterFactory(),
      [&plane](tun::ReadWriterTun& file) { return tunmain::Convert(file, plane); }};
  tunmain::MainTun(deps);
  Say("ended");
  return 0;
}
