#include "proxy/global_relay.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/address.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/run_on.h"
#include "proxy/copy_buffers.h"
#include "proxy/protocol/dialer.h"
#include "proxy/protocol/header.h"
#include "proxy/protocol/messages.h"
#include "proxy/relay_directions.h"
#include "proxy/relay_socket.h"

namespace maro::proxy {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::int32_t kFlow = bridge::kFlowGlobalTcp;
// After a failure, a silent gateway or cancellation, the other direction gets this long to end.
constexpr auto kDrain = 10ms;

std::string EndpointTextOf(const tcp::socket& socket, bool remote) {
  std::error_code error;
  const auto endpoint = remote ? socket.remote_endpoint(error) : socket.local_endpoint(error);
  return error ? std::string() : protocol::EndpointText(endpoint);
}

// The global gateway as address text, the network it is reached over and the header family
// that goes with it.
struct Gateway {
  std::string gwAddr;
  std::string network;
  std::uint8_t transportProtocol = protocol::kFamilyTCPv4;
};

Gateway GatewayOf(const bridge::TokenInfo& baseInfo) {
  const bool v6 = baseInfo.RawIp.find(':') != std::string::npos;
  const std::string port = std::to_string(baseInfo.RawPort);
  if (v6) return {"[" + baseInfo.RawIp + "]:" + port, "tcp6", protocol::kFamilyTCPv6};
  return {baseInfo.RawIp + ":" + port, "tcp", protocol::kFamilyTCPv4};
}

// The gateway address for its network. An empty host stands for the unspecified address, as a
// resolver reads it, so "no global gateway" (":0") fails at the connection and is reported.
Result<tcp::endpoint> ResolveGateway(const Gateway& gateway) {
  auto endpoint = protocol::ResolveGatewayAddr(gateway.gwAddr, gateway.network == "tcp6");
  if (endpoint && gateway.network == "tcp6" && !endpoint->address().is_v6()) {
    return Fail("address " + gateway.gwAddr + ": not an IPv6 address");
  }
  return endpoint;
}

// How long the last owner of the relays waits for their notifications inside the bridge.
constexpr std::chrono::milliseconds kNotificationWait{2000};

// What the entry point and its relays share. Whoever goes last (the entry point, or a relay of a
// data plane that has just stopped) ends the relays' notifications first: none that has not
// begun begins, and one inside the bridge is waited for, bounded, so that nothing reports for
// these relays once they are gone. A question inside the bridge (a knock: seconds) is not waited
// for; its answer is dropped with the relay.
struct RelayShared {
  explicit RelayShared(GlobalRelayOptions given) : options(std::move(given)) {}
  ~RelayShared() {
    if (!notifications.Close(kNotificationWait)) {
      logging::Error("relays ended while a bridge notification still runs");
    }
  }
  RelayShared(const RelayShared&) = delete;
  RelayShared& operator=(const RelayShared&) = delete;

  const GlobalRelayOptions options;
  CallsInFlight notifications;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(bridge::BridgeInf& bridge, std::shared_ptr<RelayShared> shared,
        std::shared_ptr<Context> ctx, tcp::socket c, std::string realRemoteAddr)
      : bridge_(bridge),
        options_(shared, &shared->options),
        notifications_(shared->notifications),
        ctx_(std::move(ctx)),
        c_(std::move(c)),
        realRemoteAddr_(std::move(realRemoteAddr)) {}

  asio::awaitable<void> Run() {
    const auto strand = co_await asio::this_coro::executor;
    ends_.emplace(strand);
    const auto gateway = co_await Prepare();
    if (!gateway) {
      CloseClient();
      co_return;
    }
    proxyConn_.emplace(strand);
    std::error_code error;
    {
      protocol::DialGuard guard(strand, {options_->connectTimeout, ctx_});
      if (guard.Start(*proxyConn_)) {
        co_await proxyConn_->async_connect(*gateway,
                                           asio::redirect_error(asio::use_awaitable, error));
        guard.Stop();
      }
      const auto why = guard.Why();
      if (why || error) {
        logging::Error("dial " + network_ + " " + gwAddr_ + ": " + why.value_or(error.message()));
        // A connection cut short because the data plane stops says nothing about the gateway.
        if (!ctx_->Done()) co_await Notify(&bridge::BridgeInf::NotifyConnectionError);
        proxyConn_.reset();
        CloseClient();
        co_return;
      }
    }
    TuneLeg(c_, options_->keepAlive);
    TuneLeg(*proxyConn_, options_->keepAlive);
    // Taken now: once a drain has cut the connections, they have no addresses left to show.
    closeText_ = EndpointTextOf(*proxyConn_, true) + " " + EndpointTextOf(c_, true);
    // A failed write shows in the copy that follows.
    co_await asio::async_write(*proxyConn_, asio::buffer(data_),
                               asio::redirect_error(asio::use_awaitable, error));
    co_await Copy(strand);
    ends_->Report();
    if (ends_->ResetSuspected(RelayDirections::SilentClose::kIsNoReset)) {
      co_await Notify(&bridge::BridgeInf::NotifyConnectionReset);
    }
    CloseBoth();
  }

 private:
  // What the relay learns before it dials, in one trip to the policy's workers (each trip wakes
  // a worker and then this relay's thread): the base information, the opening message, the
  // gateway's endpoint and, once there is one, the bridge told of the new connection. Nothing
  // when the relay ends here (logged), or when the data plane stopped while the bridge answered.
  struct Prepared {
    std::uint32_t userTokenCrc = 0;
    std::string gwAddr;
    std::string network;
    Bytes data;
    std::optional<tcp::endpoint> endpoint;
  };

  asio::awaitable<std::optional<tcp::endpoint>> Prepare() {
    std::error_code sourceError;
    const auto source = c_.local_endpoint(sourceError);
    // The call owns what it uses: it may outlive this relay when the data plane stops. The
    // notification is tracked from here on, so that it is skipped once the relays are gone.
    auto prepared = std::make_shared<Prepared>();
    auto notifyNew = notifications_.Track([b = &bridge_, prepared, addr = realRemoteAddr_] {
      b->NotifyConnectionNew(kFlow, "", addr, prepared->gwAddr);
    });
    auto prepare = [b = &bridge_, prepared, notifyNew = std::move(notifyNew), ctx = ctx_,
                    addr = realRemoteAddr_, source, sourceError]() mutable {
      prepared->endpoint = PrepareOn(*b, addr, source, sourceError, *prepared);
      if (ctx->Done()) prepared->endpoint.reset();
      if (prepared->endpoint) notifyNew();
      return true;
    };
    co_await RunOn(options_->policy_executor, prepare);
    userTokenCrc_ = prepared->userTokenCrc;
    gwAddr_ = std::move(prepared->gwAddr);
    network_ = std::move(prepared->network);
    data_ = std::move(prepared->data);
    co_return prepared->endpoint;
  }

  // Asks the bridge and builds the opening message; runs on a policy worker.
  static std::optional<tcp::endpoint> PrepareOn(bridge::BridgeInf& bridge,
                                                const std::string& realRemoteAddr,
                                                const tcp::endpoint& source,
                                                std::error_code sourceError, Prepared& prepared) {
    auto baseInfo = bridge.GetBaseInfo();
    if (!baseInfo) baseInfo = std::make_unique<bridge::TokenInfo>();
    const std::string& userToken = baseInfo->UserToken;
    prepared.userTokenCrc = Crc32(AsBytes(userToken));

    const auto destination = protocol::ResolveTCPAddr(realRemoteAddr);
    if (!destination) {
      logging::Error(destination.error());
      return std::nullopt;
    }
    const Gateway gateway = GatewayOf(*baseInfo);
    prepared.gwAddr = gateway.gwAddr;
    prepared.network = gateway.network;
    logging::Debugf("got gateway: %s", prepared.gwAddr);

    if (sourceError) {
      logging::Error("client connection: " + sourceError.message());
      return std::nullopt;
    }
    const std::vector<protocol::TLV> tlvs = {
        protocol::TextTLV(protocol::kTLVAgentId, baseInfo->AgentId)};
    auto tlvBlock = protocol::JoinTLVs(tlvs);
    if (!tlvBlock) {
      logging::Error(tlvBlock.error());
      return std::nullopt;
    }
    const auto headerBytes =
        protocol::FormatHeader(gateway.transportProtocol, protocol::ToEndpoint(source),
                               protocol::ToEndpoint(*destination), *tlvBlock);
    if (!headerBytes) {
      logging::Error(headerBytes.error());
      return std::nullopt;
    }
    auto data = protocol::GlobalOpeningMessage(AsBytes(userToken), *headerBytes);
    if (!data) {
      logging::Error(data.error());
      return std::nullopt;
    }
    prepared.data = std::move(*data);

    auto endpoint = ResolveGateway(gateway);
    if (!endpoint) {
      logging::Error(endpoint.error());
      return std::nullopt;
    }
    return *endpoint;
  }

  asio::awaitable<void> Notify(void (bridge::BridgeInf::*event)(std::int32_t, const std::string&,
                                                                const std::string&,
                                                                const std::string&)) {
    // The call owns its texts: it may outlive this relay when the data plane stops, though not
    // the relays' last owner.
    auto notify = notifications_.Track([b = &bridge_, event, addr = realRemoteAddr_, gw = gwAddr_] {
      (b->*event)(kFlow, "", addr, gw);
    });
    co_await RunOn(options_->policy_executor, notify);
  }

  // Both directions until their ends. A direction that ends by the end of its stream passes the
  // end on as a half-close and lets the other direction run to its own end; after a failure, a
  // gateway that closes without answering, or cancellation, the other direction gets 10 ms to
  // end, then the relay reports what has been published by then.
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
      co_await ends_->WaitUntil([this] { return ends_->BothDone(); },
                                RelayDirections::Clock::now() + kDrain);
    }
  }

  // Every chunk from the client goes out as one CRC frame keyed by the user token, its header
  // and the chunk in one write: the token's CRC is computed once, each chunk continues it.
  static_assert(CopyBuffer::kSize <= protocol::kMaxFrameData, "a chunk fits one CRC frame");
  struct CrcFrame {
    std::uint32_t tokenCrc;
    FramedChunk<std::tuple_size_v<protocol::CrcFrameHeader>> operator()(ByteView chunk) const {
      return {protocol::CrcFrameHeaderOf(tokenCrc, chunk), chunk};
    }
  };

  asio::awaitable<void> ClientToServer() {
    auto copied = co_await CopyWithCallback(*proxyConn_, c_, {}, CrcFrame{userTokenCrc_});
    if (!copied.error) {
      std::error_code shut;
      proxyConn_->shutdown(tcp::socket::shutdown_send, shut);
      if (shut) copied.error = Error(shut.message());
    }
    Publish(ends_->client_to_server, copied);
  }

  asio::awaitable<void> ServerToClient() {
    auto copied = co_await CopyWithCallback(c_, *proxyConn_, {}, [](ByteView chunk) { return chunk; });
    if (!copied.error) {
      if (copied.written > 0) {
        std::error_code shut;
        c_.shutdown(tcp::socket::shutdown_send, shut);
        if (shut) copied.error = Error(shut.message());
      } else {
        ends_->gateway_closed_silently = true;
      }
    }
    Publish(ends_->server_to_client, copied);
  }

  // A direction publishes its count and error once, as it ends.
  void Publish(Direction& d, const CopyResult& copied) {
    d.written = copied.written;
    if (copied.error) {
      logging::Error(*copied.error);
      d.error = copied.error->message();
    }
    d.done = true;
    ends_->Wake();
  }

  void CloseClient() {
    std::error_code ignored;
    c_.close(ignored);
  }

  void CloseBoth() {
    std::error_code ignored;
    proxyConn_->close(ignored);
    logging::Debug("connection close, ", closeText_);
    CloseClient();
  }

  FlowMemory memory_;
  bridge::BridgeInf& bridge_;
  // Owned with the notifications, which live as long as options_.
  std::shared_ptr<const GlobalRelayOptions> options_;
  CallsInFlight& notifications_;
  std::shared_ptr<Context> ctx_;
  tcp::socket c_;
  std::string realRemoteAddr_;
  std::uint32_t userTokenCrc_ = 0;
  std::string gwAddr_;
  std::string network_;
  Bytes data_;
  std::optional<tcp::socket> proxyConn_;
  std::string closeText_;  // the gateway's and the client's remote addresses
  std::optional<RelayDirections> ends_;
};

}  // namespace

ProxyRawTCPFn MakeProxyRawTCP(bridge::BridgeInf& bridge, GlobalRelayOptions options) {
  auto shared_options = std::make_shared<RelayShared>(std::move(options));
  return [&bridge, shared_options](std::shared_ptr<Context> ctx, tcp::socket c,
                                   std::string realRemoteAddr) {
    auto relay = std::make_shared<Relay>(bridge, shared_options, std::move(ctx), std::move(c),
                                         std::move(realRemoteAddr));
    return RunOnStrand(std::move(relay));
  };
}

}  // namespace maro::proxy
