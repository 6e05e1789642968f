#include "proxy/tcp_relay.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>

#include "common/log.h"
#include "common/run_on.h"
#include "proxy/protocol/header.h"
#include "proxy/protocol/socks5.h"
#include "proxy/relay_log.h"

namespace maro::proxy {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::int32_t kFlow = bridge::kFlowAppTcp;
// After the first direction fails, or on cancellation, what is in flight gets this long.
constexpr auto kDrain = 10ms;
constexpr std::size_t kCopyBuffer = 32 * 1024;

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

struct Direction {
  std::int64_t written = 0;
  std::optional<std::string> error;  // what ended it, if not the end of the stream
  bool done = false;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(bridge::BridgeInf& bridge, std::shared_ptr<const TcpRelayOptions> options,
        std::shared_ptr<Context> ctx, tcp::socket c, std::string proxyType,
        std::string defaultProxyServer, std::string realRemoteAddr)
      : bridge_(bridge),
        options_(std::move(options)),
        ctx_(std::move(ctx)),
        c_(std::move(c)),
        proxyType_(std::move(proxyType)),
        defaultProxyServer_(std::move(defaultProxyServer)),
        realRemoteAddr_(std::move(realRemoteAddr)) {}

  asio::awaitable<void> Run() {
    const auto strand = co_await asio::this_coro::executor;
    wake_.emplace(strand, std::chrono::steady_clock::time_point::max());
    auto dialer = co_await MakeDialer();
    if (!dialer) {
      CloseClient();
      co_return;
    }
    co_await Notify(&bridge::BridgeInf::NotifyConnectionNew);
    auto dialed = co_await dialer->Dial("tcp", realRemoteAddr_);
    if (dialed.error || !dialed.stream) {
      logging::Error(dialed.error ? *dialed.error : Error("dial: no connection"));
      co_await Notify(&bridge::BridgeInf::NotifyConnectionError);
      if (dialed.stream) dialed.stream->Close();
      CloseClient();
      co_return;
    }
    proxyConn_.emplace(std::move(*dialed.stream));
    co_await Copy(strand);
    Report();
    if (ResetSuspected()) co_await Notify(&bridge::BridgeInf::NotifyConnectionReset);
    CloseBoth();
  }

 private:
  // The bridge's answer, the gateway address and the dialer for the proxy type; null when the
  // relay ends here.
  asio::awaitable<std::shared_ptr<protocol::Dialer>> MakeDialer() {
    auto [proxyInfo, ok] = co_await RunOn(
        options_->policy_executor, [this] { return bridge_.GetProxyInfo(kFlow, realRemoteAddr_); });
    auto baseInfo =
        co_await RunOn(options_->policy_executor, [this] { return bridge_.GetBaseInfo(); });
    if (!proxyInfo) proxyInfo = std::make_unique<bridge::ProxyInfo>();
    if (!baseInfo) baseInfo = std::make_unique<bridge::TokenInfo>();
    logging::Debug("baseinfo:", BaseInfoText(*baseInfo));
    logging::Debugf("gateway ip %s port %d", proxyInfo->GWIp, proxyInfo->GWPort);
    apptoken_ = proxyInfo->AppToken;
    if (ok) {
      const bool v6 = proxyInfo->GWIp.find(':') != std::string::npos;
      proxyServer_ = (v6 ? "[" + proxyInfo->GWIp + "]" : proxyInfo->GWIp) + ":" +
                     std::to_string(proxyInfo->GWPort);
    } else {
      proxyServer_ = defaultProxyServer_;
    }
    logging::Debugf("got token %s for ip %s", MaskToken(apptoken_), realRemoteAddr_);
    logging::Debug("get proxytype:", proxyType_);

    const std::string type = Upper(proxyType_);
    Result<std::shared_ptr<protocol::Dialer>> dialer = Fail("no dialer");
    if (type.empty() || type == "PROXY") {
      logging::Debug("use proxytype:", proxyType_);
      std::vector<protocol::TLV> tlvs = {
          protocol::TextTLV(protocol::kTLVAppToken, apptoken_),
          protocol::TextTLV(protocol::kTLVUserToken, baseInfo->UserToken),
          protocol::FixedTLV(protocol::kTLVUdpFrag, protocol::udpFrag),
          protocol::FixedTLV(protocol::kTLVVersion, protocol::version),
          protocol::TextTLV(protocol::kTLVUserName, baseInfo->UserName),
          protocol::TextTLV(protocol::kTLVAgentId, baseInfo->AgentId),
          protocol::FixedTLV(protocol::kTLVMarker01, protocol::kMarker01Value)};
      auto made = protocol::NewTCPProxyDialer(true, "tcp", proxyServer_, std::move(tlvs),
                                              EndpointTextOf(c_, true), options_->trust);
      if (made)
        dialer = std::shared_ptr<protocol::Dialer>(*made);
      else
        dialer = std::unexpected(made.error());
    } else if (type == "SOCKS5") {
      auto made = protocol::NewSOCKS5Dialer("tcp", proxyServer_);
      logging::Debug("use proxytype:", proxyType_);
      if (made)
        dialer = std::shared_ptr<protocol::Dialer>(*made);
      else
        dialer = std::unexpected(made.error());
    } else {
      logging::Error("unkown protocol:", proxyType_);
      co_return nullptr;
    }
    if (!dialer) {
      logging::Error(dialer.error());
      co_return nullptr;
    }
    co_return *dialer;
  }

  asio::awaitable<void> Notify(void (bridge::BridgeInf::*event)(std::int32_t, const std::string&,
                                                                const std::string&,
                                                                const std::string&)) {
    co_await RunOn(options_->policy_executor, [this, event] {
      (bridge_.*event)(kFlow, apptoken_, realRemoteAddr_, proxyServer_);
    });
  }

  // Both directions until their ends. A direction that ends by the end of its stream passes the
  // end on as a half-close and lets the other direction run to its own end; a failure, a gateway
  // that closes without answering, or cancellation gives what is in flight 10 ms, then both
  // connections are cut.
  asio::awaitable<void> Copy(asio::any_io_executor strand) {
    auto self = shared_from_this();
    asio::co_spawn(strand, ClientToServer(), [self](std::exception_ptr) { self->Wake(); });
    asio::co_spawn(strand, ServerToClient(), [self](std::exception_ptr error) {
      if (error && !self->server_to_client_.done) {
        self->server_to_client_.error = "copy failed";
        logging::Error("gateway to client copy failed");
        self->server_to_client_.done = true;
      }
      self->Wake();
    });
    const auto cancel_watch = ctx_->OnCancel([self, strand] {
      asio::post(strand, [self] {
        self->cancelled_ = true;
        self->Wake();
      });
    });

    co_await WaitUntil(
        [this] { return cancelled_ || client_to_server_.done || server_to_client_.done; });
    if (!cancelled_ && !NeedsDrain()) {
      co_await WaitUntil([this] { return cancelled_ || NeedsDrain() || BothDone(); });
    }
    if (!BothDone()) {
      if (cancelled_) logging::Debug("closing connection for ctx is cancelled");
      asio::steady_timer drain(strand, kDrain);
      std::error_code ignored;
      co_await drain.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      CutBoth();
      co_await WaitUntil([this] { return BothDone(); });
    }
  }

  bool NeedsDrain() const {
    return client_to_server_.error || server_to_client_.error || gateway_closed_silently_;
  }
  bool BothDone() const { return client_to_server_.done && server_to_client_.done; }

  template <class Pred>
  asio::awaitable<void> WaitUntil(Pred pred) {
    std::error_code woken;  // cancellation is how the relay is woken
    while (!pred()) co_await wake_->async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
  void Wake() { wake_->cancel(); }

  asio::awaitable<void> ClientToServer() {
    std::array<std::uint8_t, kCopyBuffer> buffer;
    Direction& d = client_to_server_;
    for (;;) {
      std::error_code error;
      const std::size_t n = co_await c_.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::eof) {
        if (auto shut = co_await proxyConn_->ShutdownSend(); shut) Ended(d, shut);
        break;
      }
      if (error) {
        Ended(d, error);
        break;
      }
      auto written = co_await proxyConn_->WriteAll(ByteView(buffer.data(), n));
      if (written.error) {
        Ended(d, written.error);
        break;
      }
      d.written += static_cast<std::int64_t>(n);
    }
    d.done = true;
  }

  asio::awaitable<void> ServerToClient() {
    std::array<std::uint8_t, kCopyBuffer> buffer;
    Direction& d = server_to_client_;
    for (;;) {
      auto read = co_await proxyConn_->ReadSome(buffer);
      if (read.error == asio::error::eof) {
        if (d.written > 0) {
          std::error_code shut;
          c_.shutdown(tcp::socket::shutdown_send, shut);
          if (shut) Ended(d, shut);
        } else {
          gateway_closed_silently_ = true;
        }
        break;
      }
      if (read.error) {
        Ended(d, read.error);
        break;
      }
      std::error_code error;
      const std::size_t n =
          co_await asio::async_write(c_, asio::buffer(buffer.data(), read.bytes),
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

  void Report() {
    logging::Debugf("%d bytes written to client", server_to_client_.written);
    logging::Debugf("%d bytes written to proxy server", client_to_server_.written);
  }

  // Failures (or a gateway that closed without a byte) and nothing from the gateway: the gateway
  // may have refused the flow, so the engine re-checks its tokens.
  bool ResetSuspected() {
    if (!NeedsDrain() || server_to_client_.written != 0) return false;
    if (client_to_server_.error) {
      logging::Error("connection reset? c -> s:", *client_to_server_.error);
    }
    if (server_to_client_.error) {
      logging::Error("connection reset? s -> c:", *server_to_client_.error);
    } else if (gateway_closed_silently_) {
      logging::Error("connection reset? s -> c:", "closed by the gateway without an answer");
    }
    return true;
  }

  void CloseClient() {
    std::error_code ignored;
    c_.close(ignored);
  }

  void CloseBoth() {
    const std::string gateway =
        proxyConn_ ? protocol::EndpointText(proxyConn_->RemoteEndpoint()) : std::string();
    const std::string client = EndpointTextOf(c_, true);
    if (proxyConn_) proxyConn_->Close();
    logging::Debug("connection close, ", gateway + " " + client);
    CloseClient();
  }

  bridge::BridgeInf& bridge_;
  std::shared_ptr<const TcpRelayOptions> options_;
  std::shared_ptr<Context> ctx_;
  tcp::socket c_;
  std::string proxyType_;
  std::string defaultProxyServer_;
  std::string realRemoteAddr_;
  std::string apptoken_;
  std::string proxyServer_;
  std::optional<protocol::ByteStream> proxyConn_;
  std::optional<asio::steady_timer> wake_;
  Direction client_to_server_;
  Direction server_to_client_;
  bool gateway_closed_silently_ = false;
  bool cancelled_ = false;
};

// The relay and its two copy tasks share one strand: a TLS stream is not to be used from two
// threads at once.
asio::awaitable<void> RunOnStrand(std::shared_ptr<Relay> relay) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, relay->Run(), asio::use_awaitable);
}

}  // namespace

ProxyTCPFn MakeProxyTCP(bridge::BridgeInf& bridge, TcpRelayOptions options) {
  auto shared_options = std::make_shared<const TcpRelayOptions>(std::move(options));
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
