#include "proxy/tcp_relay.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>

#include "common/log.h"
#include "common/run_on.h"
#include "proxy/copy_buffers.h"
#include "proxy/protocol/header.h"
#include "proxy/protocol/socks5.h"
#include "proxy/relay_directions.h"
#include "proxy/relay_log.h"
#include "proxy/relay_socket.h"

namespace maro::proxy {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::int32_t kFlow = bridge::kFlowAppTcp;
// After the first direction fails, or on cancellation, what is in flight gets this long.
constexpr auto kDrain = 10ms;

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return text;
}

std::string EndpointTextOf(const tcp::socket& socket, bool remote) {
  std::error_code error;
  const auto endpoint = remote ? socket.remote_endpoint(error) : socket.local_endpoint(error);
  return error ? std::string() : protocol::EndpointText(endpoint);
}

// How long the last owner of the relays waits for their notifications inside the bridge.
constexpr std::chrono::milliseconds kNotificationWait{2000};

// What the entry point and its relays share. Whoever goes last (the entry point, or a relay of a
// data plane that has just stopped) ends the relays' notifications first: none that has not
// begun begins, and one inside the bridge is waited for, bounded, so that nothing reports for
// these relays once they are gone. A question inside the bridge (a knock: seconds) is not waited
// for; its answer is dropped with the relay.
struct RelayShared {
  explicit RelayShared(TcpRelayOptions given) : options(std::move(given)) {}
  ~RelayShared() {
    if (!notifications.Close(kNotificationWait)) {
      logging::Error("relays ended while a bridge notification still runs");
    }
  }
  RelayShared(const RelayShared&) = delete;
  RelayShared& operator=(const RelayShared&) = delete;

  const TcpRelayOptions options;
  CallsInFlight notifications;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(bridge::BridgeInf& bridge, std::shared_ptr<RelayShared> shared,
        std::shared_ptr<Context> ctx, tcp::socket c, std::string proxyType,
        std::string defaultProxyServer, std::string realRemoteAddr)
      : bridge_(bridge),
        options_(shared, &shared->options),
        notifications_(shared->notifications),
        ctx_(std::move(ctx)),
        c_(std::move(c)),
        proxyType_(std::move(proxyType)),
        defaultProxyServer_(std::move(defaultProxyServer)),
        realRemoteAddr_(std::move(realRemoteAddr)) {}

  asio::awaitable<void> Run() {
    const auto strand = co_await asio::this_coro::executor;
    ends_.emplace(strand);
    auto dialer = co_await Prepare();
    if (!dialer) {
      CloseClient();
      co_return;
    }
    dialer->SetLimits({options_->handshakeTimeout, ctx_});
    auto dialed = co_await dialer->Dial("tcp", realRemoteAddr_);
    if (dialed.error || !dialed.stream) {
      logging::Error(dialed.error ? *dialed.error : Error("dial: no connection"));
      // A dial cut short because the data plane stops says nothing about the gateway.
      if (!ctx_->Done()) co_await Notify(&bridge::BridgeInf::NotifyConnectionError);
      if (dialed.stream) dialed.stream->Close();
      CloseClient();
      co_return;
    }
    proxyConn_.emplace(std::move(*dialed.stream));
    TuneLeg(c_, options_->keepAlive);
    TuneLeg(proxyConn_->Socket(), options_->keepAlive);
    // Taken now: once a drain has cut the connections, they have no addresses left to show.
    closeText_ =
        protocol::EndpointText(proxyConn_->RemoteEndpoint()) + " " + EndpointTextOf(c_, true);
    co_await Copy(strand);
    ends_->Report();
    if (ends_->ResetSuspected(RelayDirections::SilentClose::kIsAReset)) {
      co_await Notify(&bridge::BridgeInf::NotifyConnectionReset);
    }
    CloseBoth();
  }

 private:
  // What the relay learns before it dials, in one trip to the policy's workers (each trip wakes
  // a worker and then this relay's thread): the bridge's answer, the gateway address, the dialer
  // for the proxy type and, once there is a dialer, the bridge told of the new connection (it
  // knocks the gateway, which must happen before the dial). Null when the relay ends here.
  struct Prepared {
    std::string apptoken;
    std::string proxyServer;
    std::shared_ptr<protocol::Dialer> dialer;
  };

  asio::awaitable<std::shared_ptr<protocol::Dialer>> Prepare() {
    // The call owns what it uses: it may outlive this relay when the data plane stops. The
    // notification is tracked from here on, so that it is skipped once the relays are gone.
    auto prepared = std::make_shared<Prepared>();
    auto notifyNew = notifications_.Track([b = &bridge_, prepared, addr = realRemoteAddr_] {
      b->NotifyConnectionNew(kFlow, prepared->apptoken, addr, prepared->proxyServer);
    });
    auto prepare = [b = &bridge_, prepared, notifyNew = std::move(notifyNew), ctx = ctx_,
                    addr = realRemoteAddr_, proxyType = proxyType_,
                    defaultProxyServer = defaultProxyServer_, localaddr = EndpointTextOf(c_, true),
                    trust = options_->trust]() mutable {
      prepared->dialer = MakeDialer(*b, addr, proxyType, defaultProxyServer, localaddr, trust,
                                    prepared->apptoken, prepared->proxyServer);
      // The data plane stopped while the bridge answered (a knock, an HTTPS request: seconds):
      // its relay ends here, and nothing more is reported for it.
      if (ctx->Done()) prepared->dialer = nullptr;
      if (prepared->dialer) notifyNew();
      return true;
    };
    co_await RunOn(options_->policy_executor, prepare);
    apptoken_ = prepared->apptoken;
    proxyServer_ = prepared->proxyServer;
    co_return prepared->dialer;
  }

  // Asks the bridge and makes the dialer for the proxy type; null when the relay ends here.
  // Runs on a policy worker.
  static std::shared_ptr<protocol::Dialer> MakeDialer(
      bridge::BridgeInf& bridge, const std::string& realRemoteAddr, const std::string& proxyType,
      const std::string& defaultProxyServer, const std::string& localaddr,
      const protocol::TlsTrust& trust, std::string& apptoken, std::string& proxyServer) {
    auto [proxyInfo, ok] = bridge.GetProxyInfo(kFlow, realRemoteAddr);
    auto baseInfo = bridge.GetBaseInfo();
    if (!proxyInfo) proxyInfo = std::make_unique<bridge::ProxyInfo>();
    if (!baseInfo) baseInfo = std::make_unique<bridge::TokenInfo>();
    if (logging::DefaultLogger().Enabled(logging::Level::Debug)) {
      logging::Debug("baseinfo:", BaseInfoText(*baseInfo));
    }
    logging::Debugf("gateway ip %s port %d", proxyInfo->GWIp, proxyInfo->GWPort);
    apptoken = proxyInfo->AppToken;
    if (ok) {
      const bool v6 = proxyInfo->GWIp.find(':') != std::string::npos;
      proxyServer = (v6 ? "[" + proxyInfo->GWIp + "]" : proxyInfo->GWIp) + ":" +
                    std::to_string(proxyInfo->GWPort);
    } else {
      proxyServer = defaultProxyServer;
    }
    logging::Debugf("got token %s for ip %s", MaskToken(apptoken), realRemoteAddr);
    logging::Debug("get proxytype:", proxyType);

    const std::string type = Upper(proxyType);
    Result<std::shared_ptr<protocol::Dialer>> dialer = Fail("no dialer");
    if (type.empty() || type == "PROXY") {
      logging::Debug("use proxytype:", proxyType);
      std::vector<protocol::TLV> tlvs = {
          protocol::TextTLV(protocol::kTLVAppToken, apptoken),
          protocol::TextTLV(protocol::kTLVUserToken, baseInfo->UserToken),
          protocol::FixedTLV(protocol::kTLVUdpFrag, protocol::udpFrag),
          protocol::FixedTLV(protocol::kTLVVersion, protocol::version),
          protocol::TextTLV(protocol::kTLVUserName, baseInfo->UserName),
          protocol::TextTLV(protocol::kTLVAgentId, baseInfo->AgentId),
          protocol::FixedTLV(protocol::kTLVMarker01, protocol::kMarker01Value)};
      auto made = protocol::NewTCPProxyDialer(true, "tcp", proxyServer, std::move(tlvs),
                                              localaddr, trust);
      if (made)
        dialer = std::shared_ptr<protocol::Dialer>(*made);
      else
        dialer = std::unexpected(made.error());
    } else if (type == "SOCKS5") {
      auto made = protocol::NewSOCKS5Dialer("tcp", proxyServer);
      logging::Debug("use proxytype:", proxyType);
      if (made)
        dialer = std::shared_ptr<protocol::Dialer>(*made);
      else
        dialer = std::unexpected(made.error());
    } else {
      logging::Error("unkown protocol:", proxyType);
      return nullptr;
    }
    if (!dialer) {
      logging::Error(dialer.error());
      return nullptr;
    }
    return *dialer;
  }

  asio::awaitable<void> Notify(void (bridge::BridgeInf::*event)(std::int32_t, const std::string&,
                                                                const std::string&,
                                                                const std::string&)) {
    // The call owns its texts: it may outlive this relay when the data plane stops, though not
    // the relays' last owner.
    auto notify = notifications_.Track([b = &bridge_, event, token = apptoken_,
                                        addr = realRemoteAddr_, server = proxyServer_] {
      (b->*event)(kFlow, token, addr, server);
    });
    co_await RunOn(options_->policy_executor, notify);
  }

  // Both directions until their ends. A direction that ends by the end of its stream passes the
  // end on as a half-close and lets the other direction run to its own end; a failure, a gateway
  // that closes without answering, or cancellation gives what is in flight 10 ms, then both
  // connections are cut.
  asio::awaitable<void> Copy(asio::any_io_executor strand) {
    auto self = shared_from_this();
    asio::co_spawn(strand, ClientToServer(), [self](std::exception_ptr error) {
      self->ends_->Escaped(error, self->ends_->client_to_server, "client to gateway copy failed");
    });
    asio::co_spawn(strand, ServerToClient(), [self](std::exception_ptr error) {
      self->ends_->Escaped(error, self->ends_->server_to_client, "gateway to client copy failed");
    });
    const auto cancel_watch = ends_->WatchCancel(*ctx_, self);
    if (co_await ends_->WaitForEnds()) {
      if (ends_->cancelled) logging::Debug("closing connection for ctx is cancelled");
      asio::steady_timer drain(strand, kDrain);
      std::error_code ignored;
      co_await drain.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      CutBoth();
      co_await ends_->WaitUntil([this] { return ends_->BothDone(); });
    }
  }

  // Each direction waits until its source has something to read before it takes a buffer, and
  // gives the buffer back once the chunk is written: an idle flow holds none.
  asio::awaitable<void> ClientToServer() {
    Direction& d = ends_->client_to_server;
    for (;;) {
      std::error_code error;
      co_await c_.async_wait(tcp::socket::wait_read,
                             asio::redirect_error(asio::use_awaitable, error));
      CopyBuffer buffer;
      const auto space = buffer.Span();
      std::size_t n = 0;
      if (!error) {
        n = co_await c_.async_read_some(asio::buffer(space.data(), space.size()),
                                        asio::redirect_error(asio::use_awaitable, error));
      }
      if (error == asio::error::eof) {
        if (auto shut = co_await proxyConn_->ShutdownSend(); shut) Ended(d, shut);
        break;
      }
      if (error) {
        Ended(d, error);
        break;
      }
      auto written = co_await proxyConn_->WriteAll(ByteView(space.data(), n));
      if (written.error) {
        Ended(d, written.error);
        break;
      }
      d.written += static_cast<std::int64_t>(n);
    }
    d.done = true;
  }

  asio::awaitable<void> ServerToClient() {
    Direction& d = ends_->server_to_client;
    for (;;) {
      protocol::IoResult read;
      read.error = co_await proxyConn_->WaitReadable();
      CopyBuffer buffer;
      const auto space = buffer.Span();
      if (!read.error) read = co_await proxyConn_->ReadSome(space, false);
      if (read.error == asio::error::would_block) continue;  // nothing for the application yet
      if (read.error == asio::error::eof) {
        if (d.written > 0) {
          std::error_code shut;
          c_.shutdown(tcp::socket::shutdown_send, shut);
          if (shut) Ended(d, shut);
        } else {
          ends_->gateway_closed_silently = true;
        }
        break;
      }
      if (read.error) {
        Ended(d, read.error);
        break;
      }
      std::error_code error;
      const std::size_t n =
          co_await asio::async_write(c_, asio::buffer(space.data(), read.bytes),
                                     asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        Ended(d, error);
        break;
      }
      d.written += static_cast<std::int64_t>(n);
    }
    d.done = true;
  }

  void Ended(Direction& d, const std::error_code& error) {
    logging::Error(error);
    d.error = error.message();
  }

  void CutBoth() {
    std::error_code ignored;
    c_.cancel(ignored);
    c_.close(ignored);
    if (proxyConn_) proxyConn_->Close();
  }

  void CloseClient() {
    std::error_code ignored;
    c_.close(ignored);
  }

  void CloseBoth() {
    if (proxyConn_) proxyConn_->Close();
    logging::Debug("connection close, ", closeText_);
    CloseClient();
  }

  FlowMemory memory_;
  bridge::BridgeInf& bridge_;
  // Owned with the notifications, which live as long as options_.
  std::shared_ptr<const TcpRelayOptions> options_;
  CallsInFlight& notifications_;
  std::shared_ptr<Context> ctx_;
  tcp::socket c_;
  std::string proxyType_;
  std::string defaultProxyServer_;
  std::string realRemoteAddr_;
  std::string apptoken_;
  std::string proxyServer_;
  std::optional<protocol::ByteStream> proxyConn_;
  std::string closeText_;  // the gateway's and the client's remote addresses
  std::optional<RelayDirections> ends_;
};

}  // namespace

ProxyTCPFn MakeProxyTCP(bridge::BridgeInf& bridge, TcpRelayOptions options) {
  auto shared_options = std::make_shared<RelayShared>(std::move(options));
  return
      [&bridge, shared_options](std::shared_ptr<Context> ctx, tcp::socket c, std::string proxyType,
                                std::string defaultProxyServer, std::string realRemoteAddr) {
        auto relay = std::make_shared<Relay>(bridge, shared_options, std::move(ctx), std::move(c),
                                             std::move(proxyType), std::move(defaultProxyServer),
                                             std::move(realRemoteAddr));
        return RunOnStrand(std::move(relay));
      };
}

}  // namespace maro::proxy
