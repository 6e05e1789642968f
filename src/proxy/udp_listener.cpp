// The receive side of the UDP relay: one listener per gateway socket turns the gateway's replies
// into IP packets for the adapter, and one liveness monitor per socket reports a gateway that
// stays silent after a check request.
#include <algorithm>
#include <memory>
#include <string>

#include "common/datagram.h"
#include "common/encoding.h"
#include "common/run_on.h"
#include "netstack/udp_reply.h"
#include "proxy/protocol/header.h"
#include "proxy/protocol/messages.h"
#include "proxy/udp_relay_core.h"
#include "proxy/udp_relay_seal.h"

namespace maro::proxy::udp {

namespace {

constexpr std::size_t kSessionIdSize = protocol::kSessionIdSize;
// Datagrams taken per system call and per turn of a listener: after a full batch the listener
// lets the other sockets' listeners run before it takes more. Each has a buffer of
// kDatagramReadBuffer bytes; pages the datagrams never reach are never touched.
constexpr std::size_t kReplyBatch = 32;
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

struct UdpRelay::ReplyListener final : netstack::UdpReplyWriter::Outcomes {
  ReplyListener(RepeatedLines& repeated, GatewaySocket& gateway)
      : lines(repeated), socket(gateway), writer(gateway.writer, *this) {
    buffers.reset(new char[kReplyBatch * kDatagramReadBuffer]);
    for (std::size_t i = 0; i < kReplyBatch; ++i) {
      incoming[i].buffer = std::span<char>(buffers.get() + i * kDatagramReadBuffer,
                                           kDatagramReadBuffer);
    }
    sessionHex.reserve(2 * kSessionIdSize);
    token.reserve(64);
  }

  void Written(const Result<std::size_t>& written, std::size_t size) override {
    if (!written) {
      lines.write(socket.log, written.error().message(),
                  [&] { socket.log.Error(written.error()); });
      return;
    }
    if (*written < size) {
      lines.shortWrite(socket.log, [&] {
        socket.log.Errorf("write udp packet fail: %d != %d", *written, size);
      });
    }
  }

  // The session id's text, as HexEncode writes it, in a string that keeps its capacity.
  const std::string& SessionText(ByteView session) {
    sessionHex.clear();
    for (const std::uint8_t b : session) {
      sessionHex += kHexDigits[b >> 4];
      sessionHex += kHexDigits[b & 0xf];
    }
    return sessionHex;
  }

  RepeatedLines& lines;
  GatewaySocket& socket;
  std::unique_ptr<char[]> buffers;  // not zeroed: only what the system writes is read
  platform::IncomingDatagram incoming[kReplyBatch];
  std::string sessionHex;
  std::string token;
  // The reply being handled: checked and decrypted with contexts and a buffer kept between
  // replies.
  ReplyOpener opener;
  protocol::GatewayReply reply;
  netstack::UdpReplyWriter writer;
};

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
  ReplyListener listener(lines_, *udpConn);
  // Each turn waits for the first datagram with a receive of its own (which looks at the socket
  // before it waits, so an arrival between turns is never missed), then takes what else waits
  // without waiting.
  while (!udpConn->closed) {
    std::error_code error;
    auto& first = listener.incoming[0];
    const std::size_t got = co_await udpConn->conn.async_receive(
        asio::buffer(first.buffer.data(), first.buffer.size()),
        asio::redirect_error(asio::use_awaitable, error));
    if (udpConn->closed) break;
    if (error) {
      lines_.receive(udpConn->log, error.message(), [&] { udpConn->log.Error(error); });
      // Only closing the socket ends a listener; the relay does that when it stops.
      if (!udpConn->conn.is_open()) break;
      continue;
    }
    first.size = got;
    first.cut = false;
    std::size_t n = 1;
    const auto more = platform::ReceiveDatagrams(
        udpConn->handle, std::span<platform::IncomingDatagram>(listener.incoming).subspan(1));
    if (more) {
      n += *more;
    } else {
      // Reported again by the next turn's receive if it lasts.
      lines_.receive(udpConn->log, more.error().message(),
                     [&] { udpConn->log.Error(more.error()); });
    }
    lastInactiveSentTimeV_.store(Clock::now());
    if (!udpConn->alive) {
      udpConn->alive = true;
      udpConn->wake.cancel();
    }
    for (std::size_t i = 0; i < n && !udpConn->closed; ++i) {
      const auto& datagram = listener.incoming[i];
      auto reset = HandleReply(
          *udpConn, listener,
          ByteView(reinterpret_cast<const std::uint8_t*>(datagram.buffer.data()),
                   std::min(datagram.size, kReceiveBuffer)));
      if (reset) {
        listener.writer.Flush();
        ForgetAnswers();
        co_await Notify(&bridge::BridgeInf::NotifyConnectionReset, std::move(*reset),
                        udpConn->realRemoteAddr, udpConn->gateway);
      }
    }
    listener.writer.Flush();
    // More may wait: the other listeners get their turn first.
    if (n == kReplyBatch) co_await asio::post(io_, asio::use_awaitable);
  }
}

std::optional<std::string> UdpRelay::HandleReply(GatewaySocket& udpConn, ReplyListener& listener,
                                                 ByteView datagram) {
  const std::size_t n = datagram.size();
  if (n < protocol::kStatusReplySize) {
    listener.writer.Flush();
    lines_.tooShort(udpConn.log, [&] {
      udpConn.log.Errorf("read %d byte from udp connection %s", n, udpConn.gateway);
    });
    return std::nullopt;
  }
  const std::string& appSessionId = listener.SessionText(datagram.first(kSessionIdSize));
  const bool known = appIdTokenCache_.With([&](const auto& map) {
    const auto found = map.find(appSessionId);
    if (found == map.end()) return false;
    listener.token.assign(found->second);
    return true;
  });
  if (!known) {
    listener.writer.Flush();
    lines_.unknownSession(udpConn.log, appSessionId,
                          [&] { udpConn.log.Errorf("invalid appSessionId %s", appSessionId); });
    return std::nullopt;
  }
  const auto parsed = protocol::ParseGatewayReplyInto(datagram, AsBytes(listener.token),
                                                      listener.opener, listener.reply);
  if (!parsed) {
    listener.writer.Flush();
    LogRejected(udpConn, parsed.error());
    return std::nullopt;
  }
  const protocol::GatewayReply& reply = listener.reply;
  if (reply.status) {
    listener.writer.Flush();
    udpConn.log.Debugf("got error code of udp: %d", *reply.status);
    if (*reply.status != 0) return std::nullopt;
    udpConn.log.Errorf("invalid connection state %s", appSessionId);
    return listener.token;
  }
  WriteReply(udpConn, listener, reply);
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

void UdpRelay::WriteReply(GatewaySocket& udpConn, ReplyListener& listener,
                          const protocol::GatewayReply& reply) {
  const auto added = listener.writer.Add(
      reply.family == protocol::kFamilyUDPv6, {reply.source.ip, reply.source.port},
      {reply.destination.ip, reply.destination.port}, reply.Payload());
  if (!added) {
    listener.writer.Flush();
    lines_.build(udpConn.log, added.error().message(), [&] { udpConn.log.Error(added.error()); });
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
      // Every batch of replies says so: the line's text is made only when it is written.
      if (g.log.Enabled(logging::Level::Debug)) g.log.Debug("server tell us it's alive");
      continue;
    }
    TakeCheck();
    g.log.Debug("checking");
    co_await WaitUntil(g, Clock::now() + options_.aliveWait, [&] { return g.closed || g.alive; });
    if (g.closed) co_return;
    if (g.alive) {
      g.alive = false;
      // Every batch of replies says so: the line's text is made only when it is written.
      if (g.log.Enabled(logging::Level::Debug)) g.log.Debug("server tell us it's alive");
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
