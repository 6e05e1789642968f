// The receive side of the UDP relay: one listener per gateway socket turns the gateway's replies
// into IP packets for the adapter, and one liveness monitor per socket reports a gateway that
// stays silent after a check request.
#include <algorithm>
#include <vector>

#include "common/datagram.h"
#include "common/encoding.h"
#include "common/run_on.h"
#include "netstack/udp_reply.h"
#include "proxy/protocol/header.h"
#include "proxy/protocol/messages.h"
#include "proxy/udp_relay_core.h"

namespace maro::proxy::udp {

namespace {

constexpr std::size_t kSessionIdSize = protocol::kSessionIdSize;

}  // namespace

asio::awaitable<void> UdpRelay::ListenResponses(std::shared_ptr<GatewaySocket> udpConn) {
  gateways_.push_back(udpConn);
  if (closing_) {
    // The relay stopped before this listener began.
    std::error_code ignored;
    udpConn->closed = true;
    udpConn->CloseForSends();
    udpConn->conn.close(ignored);
    co_return;
  }
  asio::co_spawn(io_, Monitor(udpConn), asio::detached);
  std::vector<std::uint8_t> buffer(kDatagramReadBuffer);
  while (!udpConn->closed) {
    std::error_code error;
    const std::size_t n = co_await udpConn->conn.async_receive(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (udpConn->closed) break;
    if (error) {
      lines_.receive(udpConn->log, error.message(), [&] { udpConn->log.Error(error); });
      // Only closing the socket ends a listener; the relay does that when it stops.
      if (!udpConn->conn.is_open()) break;
      continue;
    }
    lastInactiveSentTimeV_.store(Clock::now());
    if (!udpConn->alive) {
      udpConn->alive = true;
      udpConn->wake.cancel();
    }
    if (auto reset = HandleReply(*udpConn, ByteView(buffer.data(), std::min(n, kReceiveBuffer)))) {
      ForgetAnswers();
      co_await Notify(&bridge::BridgeInf::NotifyConnectionReset, std::move(*reset),
                      udpConn->realRemoteAddr, udpConn->gateway);
    }
  }
}

std::optional<std::string> UdpRelay::HandleReply(GatewaySocket& udpConn, ByteView datagram) {
  const std::size_t n = datagram.size();
  if (n < protocol::kStatusReplySize) {
    lines_.tooShort(udpConn.log, [&] {
      udpConn.log.Errorf("read %d byte from udp connection %s", n, udpConn.gateway);
    });
    return std::nullopt;
  }
  const std::string appSessionId = HexEncode(datagram.first(kSessionIdSize));
  const auto apptoken = appIdTokenCache_.Get(appSessionId);
  if (!apptoken) {
    lines_.unknownSession(udpConn.log, appSessionId,
                          [&] { udpConn.log.Errorf("invalid appSessionId %s", appSessionId); });
    return std::nullopt;
  }
  const auto reply = protocol::ParseGatewayReply(datagram, AsBytes(*apptoken));
  if (!reply) {
    LogRejected(udpConn, reply.error());
    return std::nullopt;
  }
  if (reply->status) {
    udpConn.log.Debugf("got error code of udp: %d", *reply->status);
    if (*reply->status != 0) return std::nullopt;
    udpConn.log.Errorf("invalid connection state %s", appSessionId);
    return apptoken;
  }
  WriteReply(udpConn, *reply);
  return std::nullopt;
}

void UdpRelay::LogRejected(GatewaySocket& udpConn, const protocol::ReplyError& error) {
  switch (error.fault) {
    case protocol::ReplyFault::kLength:
      // Between the status and the data form: too short for data, dropped without a word.
      return;
    case protocol::ReplyFault::kDigest:
      lines_.hash(udpConn.log, [&] {
        udpConn.log.Errorf("hash not match %s != %s", HexEncode(error.computed),
                           HexEncode(error.received));
      });
      return;
    case protocol::ReplyFault::kDecrypt:
      lines_.decrypt(udpConn.log, error.cause.message(), [&] { udpConn.log.Error(error.cause); });
      return;
    case protocol::ReplyFault::kHeader:
      lines_.header(udpConn.log, error.cause.message(),
                    [&] { udpConn.log.Error("read protocol fail:", error.cause); });
      return;
    case protocol::ReplyFault::kNoAddresses:
      lines_.noAddresses(udpConn.log,
                         [&] { udpConn.log.Error("get ip fail from proxy protocol"); });
      return;
    case protocol::ReplyFault::kNotUdp:
      lines_.notUdp(udpConn.log, [&] { udpConn.log.Error("unsupported transport protocol"); });
      return;
  }
}

void UdpRelay::WriteReply(GatewaySocket& udpConn, const protocol::GatewayReply& reply) {
  const auto packet = netstack::BuildUdpPacket(
      reply.family == protocol::kFamilyUDPv6, {reply.source.ip, reply.source.port},
      {reply.destination.ip, reply.destination.port}, reply.Payload());
  if (!packet) {
    lines_.build(udpConn.log, packet.error().message(), [&] { udpConn.log.Error(packet.error()); });
    return;
  }
  const auto written = udpConn.writer.Write(*packet);
  if (!written) {
    lines_.write(udpConn.log, written.error().message(),
                 [&] { udpConn.log.Error(written.error()); });
    return;
  }
  if (*written < packet->size()) {
    lines_.shortWrite(udpConn.log, [&] {
      udpConn.log.Errorf("write udp packet fail: %d != %d", *written, packet->size());
    });
  }
}

// Waits on the socket's alivechan and on the shared checkchan, as a select over both would.
asio::awaitable<void> UdpRelay::Monitor(std::shared_ptr<GatewaySocket> udpConn) {
  GatewaySocket& g = *udpConn;
  for (;;) {
    co_await WaitUntil(g, Clock::time_point::max(),
                       [&] { return g.closed || g.alive || checkPending_; });
    if (g.closed) co_return;
    if (g.alive) {
      g.alive = false;
      g.log.Debug("server tell us it's alive");
      continue;
    }
    TakeCheck();
    g.log.Debug("checking");
    co_await WaitUntil(g, Clock::now() + options_.aliveWait, [&] { return g.closed || g.alive; });
    if (g.closed) co_return;
    if (g.alive) {
      g.alive = false;
      g.log.Debug("server tell us it's alive");
      continue;
    }
    g.log.Error("server not responding, may die");
    ForgetAnswers();
    co_await Notify(&bridge::BridgeInf::NotifyConnectionError, "", g.realRemoteAddr, g.gateway);
  }
}

template <class Ready>
asio::awaitable<void> UdpRelay::WaitUntil(GatewaySocket& udpConn, Clock::time_point deadline,
                                          Ready ready) {
  while (!ready() && Clock::now() < deadline) {
    udpConn.wake.expires_at(deadline);
    std::error_code woken;  // cancelling the timer is how the monitor is woken
    co_await udpConn.wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

asio::awaitable<void> UdpRelay::Notify(
    void (bridge::BridgeInf::*event)(std::int32_t, const std::string&, const std::string&,
                                     const std::string&),
    std::string apptoken, std::string ipport, std::string gwipport) {
  // The call owns its texts: Stop may end this task while the call still runs. It is tracked, so
  // that it never reaches the bridge once Stop has returned.
  auto notify = notifications_.Track([b = &bridge_, event, apptoken = std::move(apptoken),
                                      ipport = std::move(ipport), gwipport = std::move(gwipport)] {
    (b->*event)(kFlow, apptoken, ipport, gwipport);
  });
  co_await RunOn(policy_, notify);
}

// A monitor took the pending request; the next waiting caller may put its own.
void UdpRelay::TakeCheck() {
  checkPending_ = false;
  if (checkPushers_.empty()) return;
  const auto next = checkPushers_.front();
  checkPushers_.pop_front();
  checkPending_ = true;
  Complete(next);
  WakeMonitors();
}

void UdpRelay::WakeMonitors() {
  for (const auto& gateway : gateways_) gateway->wake.cancel();
}

void UdpRelay::CloseAll() {
  closing_ = true;
  for (const auto& gateway : gateways_) {
    std::error_code ignored;
    gateway->closed = true;
    gateway->CloseForSends();
    gateway->conn.close(ignored);
    gateway->wake.cancel();
  }
  for (const auto& waiter : checkPushers_) Complete(waiter);
  checkPushers_.clear();
}

}  // namespace maro::proxy::udp
