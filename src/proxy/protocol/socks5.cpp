/*
 * Opens TCP connections through a SOCKS5 server without authentication. NewSOCKS5Dialer resolves
 * the server once. Each Dial then builds the CONNECT request before any I/O, so a bad target fails
 * without connecting, then connects a new stream and runs the handshake. The connect step and the
 * handshake step are each bounded by a DialGuard with the dialer's limits. Failures come back as
 * text that Dial prefixes with the network, server and target, and the stream is closed.
 */
#include "proxy/protocol/socks5.h"

#include <array>
#include <string_view>

#include "common/address.h"
#include "common/encoding.h"

namespace maro::proxy::protocol {

namespace {

// Byte values of the SOCKS5 protocol: version, authentication methods, command and address types.
constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kNoAcceptable = 0xFF;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kAtypIPv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIPv6 = 0x04;

// The CONNECT request for host:port.
Result<Bytes> ConnectRequest(std::string_view addr) {
  // SplitHostPort's error passes through unchanged.
  const auto hostPort = SplitHostPort(addr);
  if (!hostPort) return std::unexpected(hostPort.error());
  // The port is checked the same way for every address type.
  const auto portCheck = ResolveTCPAddr(JoinHostPort("0.0.0.0", hostPort->port));
  if (!portCheck) return std::unexpected(portCheck.error());
  // The port is taken from the resolved endpoint rather than from the text.
  const std::uint16_t port = portCheck->port();
  // Version, command, and a reserved zero byte.
  Bytes request = {kVersion, kConnect, 0x00};
  if (const auto ip = ParseIp(hostPort->host)) {
    // An IPv4-mapped IPv6 address converts through To4 but has family kV6, so it is sent as 16
    // bytes. Only plain IPv4 uses the 4-byte form.
    if (const auto v4 = ip->To4(); v4 && ip->family() == IpAddress::Family::kV4) {
      request.push_back(kAtypIPv4);
      request.insert(request.end(), v4->begin(), v4->end());
    } else {
      request.push_back(kAtypIPv6);
      request.insert(request.end(), ip->bytes16().begin(), ip->bytes16().end());
    }
  } else {
    // Names go as the domain type with a one-byte length, hence the 1 to 255 limit. For example,
    // "host.test" becomes 0x03 0x09 followed by its 9 bytes.
    const std::string& name = hostPort->host;
    if (name.empty() || name.size() > 255) return Fail("invalid host name \"" + name + "\"");
    request.push_back(kAtypDomain);
    request.push_back(static_cast<std::uint8_t>(name.size()));
    request.insert(request.end(), name.begin(), name.end());
  }
  // The port is written big-endian, so 443 gives 0x01 0xBB.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return request;
}

// Reads exactly buffer.size() bytes.
asio::awaitable<std::error_code> ReadExactly(ByteStream& stream, std::span<std::uint8_t> buffer) {
  // Loops over short reads. A read error returns at once and leaves the buffer partly filled.
  std::size_t got = 0;
  while (got < buffer.size()) {
    const IoResult read = co_await stream.ReadSome(buffer.subspan(got));
    if (read.error) co_return read.error;
    got += read.bytes;
  }
  co_return std::error_code{};
}

// The handshake on a connected stream; an error text without the context.
asio::awaitable<std::optional<std::string>> Handshake(ByteStream& stream, const Bytes& request) {
  // Offers exactly one method, no authentication, which is why any other choice is rejected below.
  const std::array<std::uint8_t, 3> greeting = {kVersion, 1, kNoAuth};
  if (auto w = co_await stream.WriteAll(greeting); w.error) co_return w.error.message();
  std::array<std::uint8_t, 2> choice{};
  if (auto ec = co_await ReadExactly(stream, choice)) co_return ec.message();
  if (choice[0] != kVersion) co_return "unexpected protocol version " + HexByteText(choice[0]);
  if (choice[1] == kNoAcceptable) co_return std::string("no acceptable authentication methods");
  if (choice[1] != kNoAuth) co_return "unsupported authentication method " + HexByteText(choice[1]);

  if (auto w = co_await stream.WriteAll(request); w.error) co_return w.error.message();
  std::array<std::uint8_t, 4> reply{};
  // The reply's fixed part: version, code, reserved byte, address type.
  if (auto ec = co_await ReadExactly(stream, reply)) co_return ec.message();
  if (reply[0] != kVersion) co_return "unexpected protocol version " + HexByteText(reply[0]);
  if (reply[1] != 0x00) {
    co_return Socks5ReplyText(reply[1]) + " (reply " + HexByteText(reply[1]) + ")";
  }
  // The bound address and port, which the relay doesn't need, are read off the stream.
  std::size_t boundLength = 0;
  // The length of the bound address plus 2 port bytes. A domain sends its length in one extra byte
  // first, so a length of 9 means 11 more bytes.
  switch (reply[3]) {
    case kAtypIPv4:
      boundLength = 4 + 2;
      break;
    case kAtypIPv6:
      boundLength = 16 + 2;
      break;
    case kAtypDomain: {
      std::array<std::uint8_t, 1> length{};
      if (auto ec = co_await ReadExactly(stream, length)) co_return ec.message();
      boundLength = length[0] + 2u;
      break;
    }
    default:
      co_return "unknown address type " + HexByteText(reply[3]);
  }
  // Reading these bytes leaves the stream at the first relayed byte.
  Bytes bound(boundLength);
  if (auto ec = co_await ReadExactly(stream, bound)) co_return ec.message();
  co_return std::nullopt;
}

// Connects `stream` to the server and runs the handshake, each step bounded by `limits`; an
// error text without the context.
asio::awaitable<std::optional<std::string>> Open(ByteStream& stream, const tcp::endpoint& server,
                                                 const Bytes& request, const DialLimits& limits) {
  // Start returning false skips that step. The guard's Why is checked before the step's own error,
  // so the guard's reason wins over `ec`.
  DialGuard guard(co_await asio::this_coro::executor, limits);
  std::error_code ec;
  if (guard.Start(stream.Socket())) {
    co_await stream.Socket().async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    guard.Stop();
  }
  if (const auto why = guard.Why()) co_return *why;
  if (ec) co_return ec.message();
  std::optional<std::string> failed;
  // The handshake gets its own guarded span, separate from the connect.
  if (guard.Start(stream.Socket())) {
    failed = co_await Handshake(stream, request);
    guard.Stop();
  }
  if (const auto why = guard.Why()) co_return *why;
  co_return failed;
}

}  // namespace

// Codes 0x09 and above give "unknown code".
std::string Socks5ReplyText(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "succeeded";
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown code";
  }
}

Result<std::shared_ptr<SOCKS5Dialer>> NewSOCKS5Dialer(std::string network, std::string server) {
  // Only "tcp" is accepted, and the server is resolved once here rather than on every dial.
  if (network != "tcp") return Fail("unknown network " + network);
  const auto endpoint = ResolveGatewayAddr(server);
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::make_shared<SOCKS5Dialer>(*endpoint);
}

asio::awaitable<DialResult> SOCKS5Dialer::Dial(std::string network, std::string addr) {
  // The context is built first, so every error below carries it.
  const std::string context =
      "socks connect " + network + " " + EndpointText(server_) + "->" + addr;
  if (network != "tcp") co_return DialResult{std::nullopt, Error(context + ": unknown network")};
  const auto request = ConnectRequest(addr);
  if (!request) co_return DialResult{std::nullopt, request.error().Wrap(context)};

  // Each dial uses a new socket on the coroutine's executor.
  ByteStream stream(tcp::socket(co_await asio::this_coro::executor));
  // On failure the stream is closed before returning; on success it moves to the caller.
  if (const auto failed = co_await Open(stream, server_, *request, limits())) {
    stream.Close();
    co_return DialResult{std::nullopt, Error(context + ": " + *failed)};
  }
  co_return DialResult{std::move(stream), std::nullopt};
}

}  // namespace maro::proxy::protocol
