#include "netstack/listeners.h"

#include <array>
#include <atomic>

#include "common/address.h"
#include "common/log.h"

namespace maro::netstack {

namespace {

constexpr std::size_t kMaxDatagram = 65535;

Error SocketError(const std::error_code& error) {
  return Error(error.message());
}

// Opens a dual-stack socket bound to every local address on port: what ":port" means.
template <class Socket, class Endpoint>
std::error_code OpenDualStack(Socket& socket, std::uint16_t port) {
  std::error_code error;
  socket.open(Endpoint(asio::ip::address_v6::any(), port).protocol(), error);
  if (error) return error;
  socket.set_option(asio::ip::v6_only(false), error);
  if (error) return error;
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::acceptor>) {
    socket.set_option(asio::socket_base::reuse_address(true), error);
    if (error) return error;
  }
  socket.bind(Endpoint(asio::ip::address_v6::any(), port), error);
  return error;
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

}  // namespace

std::string EndpointText(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return FormatIpPort(std::span<const std::uint8_t>(bytes.data(), bytes.size()), port);
  }
  const auto bytes = address.to_v6().to_bytes();
  return FormatIpPort(std::span<const std::uint8_t>(bytes.data(), bytes.size()), port);
}

asio::awaitable<Status> ListenTCP(std::shared_ptr<Context> ctx, std::uint16_t port,
                                  TcpDispatch dispatch) {
  logging::Debugf("run listener on %d\n", port);
  const auto executor = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(executor);
  std::error_code error =
      OpenDualStack<asio::ip::tcp::acceptor, asio::ip::tcp::endpoint>(*acceptor, port);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    logging::Error(error);
    co_return std::unexpected(SocketError(error));
  }
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const auto watcher = CloseOnCancel(ctx, acceptor, closed, "close converter listenter gracefully");

  for (;;) {
    logging::Debug("waiting for connection");
    if (closed->load()) {
      acceptor->close(error);
      co_return Status{};
    }
    asio::ip::tcp::socket conn = co_await acceptor->async_accept(
        dispatch.conn_executor, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      logging::Error(error);
      std::error_code ignored;
      acceptor->close(ignored);
      // Cancellation closes the socket under a pending accept: that is the requested stop.
      if (closed->load() || ctx->Done()) co_return Status{};
      co_return std::unexpected(SocketError(error));
    }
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
  std::error_code error =
      OpenDualStack<asio::ip::udp::socket, asio::ip::udp::endpoint>(*socket, port);
  if (error) {
    logging::Error(error);
    co_return std::unexpected(SocketError(error));
  }
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const auto watcher = CloseOnCancel(ctx, socket, closed, "close udp listenter gracefully");

  for (;;) {
    logging::Debug("waiting for connection");
    if (closed->load()) {
      socket->close(error);
      co_return Status{};
    }
    std::vector<std::uint8_t> buffer(kMaxDatagram);
    asio::ip::udp::endpoint sender;
    const std::size_t received = co_await socket->async_receive_from(
        asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      logging::Error(error);
      std::error_code ignored;
      socket->close(ignored);
      if (closed->load() || ctx->Done()) co_return Status{};
      co_return std::unexpected(SocketError(error));
    }
    logging::Debugf("got new udp from %s", EndpointText(sender.address(), sender.port()));
    buffer.resize(received);
    onPkt(socket, sender, std::move(buffer));
  }
}

}  // namespace maro::netstack
