#include "netstack/listeners.h"

#include <array>
#include <atomic>
#include <optional>

#include "common/address.h"
#include "common/log.h"
#include "netstack/listener_admission.h"
#include "platform/local_listener.h"

namespace maro::netstack {

namespace {

constexpr std::size_t kMaxDatagram = 65535;

Error SocketError(const std::error_code& error) {
  return Error(error.message());
}

// The system's own error number behind an error Asio reported; nothing for Asio's own errors
// (a closed socket, the end of a stream).
std::optional<int> SystemErrorNumber(const std::error_code& error) {
  if (error.category() == asio::error::get_system_category() ||
      error.category() == std::system_category()) {
    return error.value();
  }
  return std::nullopt;
}

bool SystemIsShort(const std::error_code& error) {
  const auto number = SystemErrorNumber(error);
  return number && platform::SystemIsShort(*number);
}

platform::AcceptFailure ClassifyAcceptError(const std::error_code& error) {
  const auto number = SystemErrorNumber(error);
  return number ? platform::ClassifyAcceptError(*number) : platform::AcceptFailure::ListenerBroken;
}

platform::NativeSocket Native(auto& socket) {
  return static_cast<platform::NativeSocket>(socket.native_handle());
}

// Why a listener socket could not be opened, and whether its port is to blame.
struct OpenFailure {
  Error error;
  bool port_unusable = true;
};

// Opens a dual-stack socket bound to every local address on port: what ":port" means. The
// platform sets the options that keep the port ours alone.
template <class Socket, class Endpoint>
std::optional<OpenFailure> OpenDualStack(Socket& socket, std::uint16_t port,
                                         platform::ListenerProtocol protocol) {
  std::error_code error;
  socket.open(Endpoint(asio::ip::address_v6::any(), port).protocol(), error);
  // Short of descriptors or memory, another port would fare no better.
  if (error) return OpenFailure{SocketError(error), !SystemIsShort(error)};
  socket.set_option(asio::ip::v6_only(false), error);
  if (error) return OpenFailure{SocketError(error)};
  if (auto prepared = platform::PrepareLocalListener(Native(socket), protocol); !prepared) {
    return OpenFailure{prepared.error()};
  }
  socket.bind(Endpoint(asio::ip::address_v6::any(), port), error);
  if (error) return OpenFailure{SocketError(error)};
  return std::nullopt;
}

// Closes a socket on its own strand once ctx is cancelled, then sets the closed flag.
template <class Socket>
CallbackRegistration CloseOnCancel(const std::shared_ptr<Context>& ctx,
                                   const std::shared_ptr<Socket>& socket,
                                   const std::shared_ptr<std::atomic<bool>>& closed,
                                   const char* closed_text) {
  return ctx->OnCancel([socket, closed, closed_text] {
    asio::post(socket->get_executor(), [socket, closed, closed_text] {
      std::error_code error;
      socket->close(error);
      if (error) {
        logging::Error(error);
      } else {
        logging::Debug(closed_text);
      }
      closed->store(true);
    });
  });
}

std::string BracketIfV6(std::string address) {
  if (address.find(':') != std::string::npos) return "[" + address + "]";
  return address;
}

IpAddress ToIpAddress(const asio::ip::address& address) {
  if (address.is_v4()) return IpAddress::V4(address.to_v4().to_bytes());
  return IpAddress::V6(address.to_v6().to_bytes());
}

std::uint32_t ScopeOf(const asio::ip::address& address) {
  return address.is_v6() ? static_cast<std::uint32_t>(address.to_v6().scope_id()) : 0;
}

// Ends a connection that is turned away with a reset, so the peer sees a refusal rather than a
// connection that served nothing.
void Refuse(asio::ip::tcp::socket& conn) {
  std::error_code ignored;
  conn.set_option(asio::socket_base::linger(true, 0), ignored);
  conn.close(ignored);
}

// The flow's real destination: from PortMap when the converter redirected it, else from the
// filter library through the bridge.
asio::awaitable<std::string> RealRemoteAddr(const TcpDispatch& dispatch,
                                            const std::string& remoteAddr, std::size_t last_colon,
                                            const asio::ip::tcp::endpoint& remote) {
  if (const auto port = dispatch.port_map->Load(remoteAddr)) {
    co_return remoteAddr.substr(0, last_colon) + ":" + std::to_string(*port);
  }
  logging::Debugf("port dose not exist, %s", remoteAddr);
  std::string host = remoteAddr.substr(0, last_colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::int32_t remote_port = remote.port();
  auto [address, port] = co_await dispatch.transparent_dst(host, remote_port);
  address = BracketIfV6(std::move(address));
  logging::Debugf("got dst addr: %s:%d -> %s:%d", host, remote_port, address, port);
  co_return address + ":" + std::to_string(port);
}

asio::awaitable<void> HandOn(TcpDispatch dispatch, asio::ip::tcp::socket conn,
                             std::string remoteAddr, std::size_t last_colon,
                             asio::ip::tcp::endpoint remote) {
  std::string real = co_await RealRemoteAddr(dispatch, remoteAddr, last_colon, remote);
  co_await dispatch.onNewConn(std::move(conn), std::move(real));
}

// Whether an accepted connection may be served; a refused one has been dropped and logged.
bool Admit(ListenerAdmission& admission, const TcpDispatch& dispatch, asio::ip::tcp::socket& conn,
           const asio::ip::tcp::endpoint& remote, const std::string& remoteAddr) {
  std::error_code error;
  const auto local = conn.local_endpoint(error);
  if (error) {
    logging::Error(error);
    Refuse(conn);
    return false;
  }
  const bool redirected = dispatch.port_map->Load(remoteAddr).has_value();
  if (admission.Connection(ToIpAddress(local.address()), ToIpAddress(remote.address()),
                           ScopeOf(remote.address()), redirected) != Admission::Refused) {
    return true;
  }
  logging::Debugf(
      "drop connection from %s to %s: neither through the adapter nor from this machine",
      remoteAddr, EndpointText(local.address(), local.port()));
  Refuse(conn);
  return false;
}

// The accept errors that pass by themselves, and how long the system has been short.
class AcceptRetry {
 public:
  explicit AcceptRetry(std::uint16_t port) : port_(port) {}

  // Whether to accept again after error; pauses first while the system is short.
  asio::awaitable<bool> Passes(const std::error_code& error) {
    switch (ClassifyAcceptError(error)) {
      case platform::AcceptFailure::ConnectionLost:
        logging::Debugf("accept on %d: %s; taking the next connection", port_, error.message());
        co_return true;
      case platform::AcceptFailure::Exhausted: {
        // The first failure of a run is an error; the rest of the run only repeats it.
        const auto level = failures_++ == 0 ? logging::Level::Error : logging::Level::Debug;
        logging::DefaultLogger().Logf(level, "accept on %d: %s; accepting again in %dms", port_,
                                      error.message(), kAcceptRetryPause.count());
        asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetryPause);
        std::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return true;
      }
      case platform::AcceptFailure::ListenerBroken:
        break;
    }
    co_return false;
  }

  void Accepted() {
    if (failures_ == 0) return;
    logging::Debugf("accepting on %d again after %d failed attempts", port_, failures_);
    failures_ = 0;
  }

 private:
  std::uint16_t port_;
  int failures_ = 0;
};

// Waits for the next datagram and takes it. Errors come from the wait (the socket closed) or
// from the system's receive.
asio::awaitable<Result<platform::ReceivedDatagram>> ReceiveDatagram(
    asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer) {
  for (;;) {
    std::error_code error;
    co_await socket.async_wait(asio::socket_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::unexpected(SocketError(error));
    auto received = platform::ReceiveWaitingDatagram(Native(socket), buffer);
    if (!received) co_return std::unexpected(received.error());
    if (*received) co_return **received;
    // Woken without a datagram waiting after all: wait again.
  }
}

}  // namespace

std::string EndpointText(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return FormatIpPort(std::span<const std::uint8_t>(bytes.data(), bytes.size()), port);
  }
  const auto bytes = address.to_v6().to_bytes();
  return FormatIpPort(std::span<const std::uint8_t>(bytes.data(), bytes.size()), port);
}

asio::awaitable<ListenStatus> ListenTCP(std::shared_ptr<Context> ctx, std::uint16_t port,
                                        TcpDispatch dispatch) {
  logging::Debugf("run listener on %d\n", port);
  const auto executor = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(executor);
  auto failed = OpenDualStack<asio::ip::tcp::acceptor, asio::ip::tcp::endpoint>(
      *acceptor, port, platform::ListenerProtocol::Tcp);
  if (!failed) {
    std::error_code error;
    acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) failed = OpenFailure{SocketError(error)};
  }
  if (failed) {
    logging::Error(failed->error);
    co_return std::unexpected(ListenFailure{failed->port_unusable, failed->error});
  }
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const auto watcher = CloseOnCancel(ctx, acceptor, closed, "close converter listenter gracefully");
  ListenerAdmission admission;
  AcceptRetry retry(port);

  for (;;) {
    logging::Debug("waiting for connection");
    std::error_code error;
    if (closed->load()) {
      acceptor->close(error);
      co_return ListenStatus{};
    }
    asio::ip::tcp::socket conn = co_await acceptor->async_accept(
        dispatch.conn_executor, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      // Cancellation closes the socket under a pending accept: that is the requested stop.
      const bool stopping = closed->load() || ctx->Done();
      if (!stopping && co_await retry.Passes(error)) continue;
      logging::Error(error);
      std::error_code ignored;
      acceptor->close(ignored);
      if (stopping) co_return ListenStatus{};
      co_return std::unexpected(ListenFailure{false, SocketError(error)});
    }
    retry.Accepted();
    logging::Debug("got new connection");
    const auto remote = conn.remote_endpoint(error);
    if (error) {
      logging::Error(error);
      continue;
    }
    std::string remoteAddr = EndpointText(remote.address(), remote.port());
    const auto last_colon = remoteAddr.rfind(':');
    if (last_colon == std::string::npos || last_colon < 1) {
      logging::Errorf("invalid address: %s", remoteAddr);
      continue;  // the connection closes as it goes out of scope
    }
    if (!Admit(admission, dispatch, conn, remote, remoteAddr)) continue;
    asio::co_spawn(dispatch.conn_executor,
                   HandOn(dispatch, std::move(conn), std::move(remoteAddr), last_colon, remote),
                   asio::detached);
  }
}

asio::awaitable<Status> ListenUDP(std::shared_ptr<Context> ctx, std::uint16_t port,
                                  UdpPacketHandler onPkt) {
  logging::Debugf("run listener on %d\n", port);
  const auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::ip::udp::socket>(executor);
  if (const auto failed = OpenDualStack<asio::ip::udp::socket, asio::ip::udp::endpoint>(
          *socket, port, platform::ListenerProtocol::Udp)) {
    logging::Error(failed->error);
    co_return std::unexpected(failed->error);
  }
  // Without it, only datagrams from this machine itself are served.
  if (auto reported = platform::ReportDatagramDestination(Native(*socket)); !reported) {
    logging::Error(reported.error());
  }
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const auto watcher = CloseOnCancel(ctx, socket, closed, "close udp listenter gracefully");
  ListenerAdmission admission;
  std::vector<std::uint8_t> buffer;

  for (;;) {
    logging::Debug("waiting for connection");
    if (closed->load()) {
      std::error_code ignored;
      socket->close(ignored);
      co_return Status{};
    }
    // A new buffer for each datagram handed on; a dropped one's buffer serves the next.
    buffer.resize(kMaxDatagram);
    auto received = co_await ReceiveDatagram(*socket, buffer);
    if (!received) {
      logging::Error(received.error());
      std::error_code ignored;
      socket->close(ignored);
      if (closed->load() || ctx->Done()) co_return Status{};
      co_return std::unexpected(received.error());
    }
    // An IPv4 sender in its IPv4-mapped form, as the dual-stack socket sends to it.
    const asio::ip::udp::endpoint sender(
        asio::ip::address_v6(received->sender.bytes16(), received->sender_scope_id),
        received->sender_port);
    const std::string sender_text = EndpointText(sender.address(), sender.port());
    logging::Debugf("got new udp from %s", sender_text);
    if (admission.Datagram(received->sender, received->sender_scope_id, received->destination,
                           received->interface_index) == Admission::Refused) {
      const std::string to = received->destination ? FormatIpPort(*received->destination, port)
                                                   : ":" + std::to_string(port);
      logging::Debugf("drop udp from %s to %s: neither through the adapter nor from this machine",
                      sender_text, to);
      continue;
    }
    buffer.resize(received->size);
    onPkt(socket, sender, std::move(buffer));
  }
}

}  // namespace maro::netstack
