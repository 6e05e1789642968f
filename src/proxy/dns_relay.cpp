/*
 * Relays one DNS query per call. The bridge is asked for the controller on the policy executor,
 * the server is resolved, and a connected UDP socket sends the datagram unchanged. The relay then
 * waits up to read_timeout for the first reply and sends it from the listener's socket back to the
 * asker. MakeProxyDNS builds the callable, and each call runs Relay inside RunOnStrand, so the
 * relay's socket and timer share one new strand. Any failing step is logged and ends that relay
 * without an answer to the asker.
 */
#include "proxy/dns_relay.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/address.h"
#include "common/datagram.h"
#include "common/log.h"
#include "common/result.h"
#include "common/run_on.h"
#include "proxy/protocol/dialer.h"
#include "proxy/protocol/udp_text.h"

namespace maro::proxy {

namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

using protocol::UdpConnText;
using protocol::UdpEndpointText;

// The controller while one is known, else the default server.
std::string ServerOf(const bridge::TokenInfo& info, const std::string& defaultProxyServer) {
  if (info.ControllerIp.empty() || info.ControllerPort == 0) return defaultProxyServer;
  return JoinHostPort(info.ControllerIp, std::to_string(info.ControllerPort));
}

Result<udp::endpoint> ResolveUDPAddr(const std::string& server) {
  // The TCP resolver is reused, and only its address and port are kept for the UDP endpoint.
  const auto resolved = protocol::ResolveTCPAddr(server);
  if (!resolved) return Fail("resolve udp " + server + ": " + resolved.error().message());
  return udp::endpoint(resolved->address(), resolved->port());
}

// A socket connected to server, bound to nothing but what connecting gives it.
Status Connect(udp::socket& udpconn, const udp::endpoint& server) {
  std::error_code error;
  udpconn.open(server.protocol(), error);
  // Connect runs only if open succeeded. A connected UDP socket fixes its peer, so plain
  // async_send and async_receive work and only the server's datagrams arrive.
  if (!error) udpconn.connect(server, error);
  if (error) return Fail("dial udp " + UdpEndpointText(server) + ": " + error.message());
  return {};
}

// The first datagram the server sends within timeout.
asio::awaitable<Result<Bytes>> ReceiveOne(udp::socket& udpconn,
                                          std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  Bytes answer(kDatagramReadBuffer);
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  std::error_code error;
  std::error_code timer_error;
  // The || operator waits for whichever operation finishes first and cancels the other. The
  // variant holds the received size at index 0 and the timer's completion at index 1.
  const auto first =
      co_await (udpconn.async_receive(asio::buffer(answer),
                                      asio::redirect_error(asio::use_awaitable, error)) ||
                deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
  // Index 1 means the deadline fired before any datagram came.
  if (first.index() == 1) co_return Fail("read udp " + UdpConnText(udpconn) + ": i/o timeout");
  if (error) co_return Fail("read udp " + UdpConnText(udpconn) + ": " + error.message());
  // The answer is cut to the received size, capped at kDnsAnswerBuffer (65507) bytes.
  answer.resize(std::min(std::get<0>(first), kDnsAnswerBuffer));
  co_return answer;
}

// Sends from the listener's socket on the listener's own executor, where its receives run.
asio::awaitable<Result<std::size_t>> SendTo(std::shared_ptr<udp::socket> listenerConn,
                                            udp::endpoint fromaddr, Bytes answer) {
  std::error_code error;
  const std::size_t written = co_await listenerConn->async_send_to(
      asio::buffer(answer), fromaddr, asio::redirect_error(asio::use_awaitable, error));
  if (error)
    co_return Fail("write to local app " + UdpEndpointText(fromaddr) + ": " + error.message());
  co_return written;
}

asio::awaitable<void> Relay(bridge::BridgeInf& bridge,
                            std::shared_ptr<const DnsRelayOptions> options,
                            std::shared_ptr<udp::socket> listenerConn, udp::endpoint fromaddr,
                            Bytes data, std::string defaultProxyServer) {
  // GetBaseInfo is a blocking bridge call, so it goes to the policy executor and never runs on an
  // I/O thread.
  auto askBaseInfo = [b = &bridge] { return b->GetBaseInfo(); };
  auto baseInfo = co_await RunOn(options->policy_executor, askBaseInfo);
  // Without base information, an empty TokenInfo makes ServerOf choose the default server.
  if (!baseInfo) baseInfo = std::make_unique<bridge::TokenInfo>();
  const std::string proxyserver = ServerOf(*baseInfo, defaultProxyServer);
  logging::Debugf("got dns server(controller) %s", proxyserver);

  const auto server = ResolveUDPAddr(proxyserver);
  if (!server) {
    logging::Error(server.error());
    co_return;
  }
  // Closed with this frame, on every way out.
  udp::socket udpconn(co_await asio::this_coro::executor);
  if (auto connected = Connect(udpconn, *server); !connected) {
    logging::Error(connected.error());
    co_return;
  }
  std::error_code error;
  const std::size_t written = co_await udpconn.async_send(
      asio::buffer(data), asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    logging::Error("write udp " + UdpConnText(udpconn) + ": " + error.message());
    co_return;
  }
  logging::Debugf("write to udp %d bytes", written);

  auto answer = co_await ReceiveOne(udpconn, options->read_timeout);
  if (!answer) {
    logging::Error(answer.error());
    co_return;
  }
  logging::Debugf("recv udp from server %d bytes", answer->size());
  // The reply is sent on the listener's executor, where its receives run. The answer is moved into
  // SendTo so its bytes outlive the send.
  const auto sent = co_await asio::co_spawn(listenerConn->get_executor(),
                                            SendTo(listenerConn, fromaddr, std::move(*answer)),
                                            asio::use_awaitable);
  if (!sent) {
    logging::Error(sent.error());
    co_return;
  }
  logging::Debugf("write to local app %d bytes", *sent);
}

// The relay's socket and its deadline share one strand.
asio::awaitable<void> RunOnStrand(asio::awaitable<void> relay) {
  // A fresh strand is made over the calling executor for each relay, and the caller waits until
  // the relay finishes.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, std::move(relay), asio::use_awaitable);
}

}  // namespace

ProxyDNSFn MakeProxyDNS(bridge::BridgeInf& bridge, DnsRelayOptions options) {
  // Every returned call shares these options read-only. The bridge is captured by reference, so it
  // must outlive the callable.
  auto shared_options = std::make_shared<const DnsRelayOptions>(std::move(options));
  return [&bridge, shared_options](
             std::shared_ptr<Context>, std::shared_ptr<udp::socket> listenerConn,
             udp::endpoint fromaddr, Bytes data, std::string defaultProxyServer) {
    return RunOnStrand(Relay(bridge, shared_options, std::move(listenerConn), fromaddr,
                             std::move(data), std::move(defaultProxyServer)));
  };
}

}  // namespace maro::proxy
