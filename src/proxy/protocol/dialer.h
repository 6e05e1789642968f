// The relays' way to the gateway: a byte stream over plain TCP or TLS, and the dialer abstraction
// with its two implementations, TCPProxyDialer (TLS + PROXY header, dialer.cpp) and the SOCKS5
// client (socks5.h).
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/context.h"
#include "common/result.h"
#include "proxy/protocol/header.h"
#include "proxy/protocol/tls_link.h"

namespace maro::proxy::protocol {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// A connected byte stream to a gateway, plain TCP or TLS; the owner closes it. Not for use by two
// readers or two writers at once; one reader and one writer may run concurrently.
class ByteStream {
 public:
  explicit ByteStream(tcp::socket socket);
  // A TLS client link that has shaken hands (what the dialer makes).
  explicit ByteStream(std::unique_ptr<TlsLink> link);
  // An Asio TLS stream (either side); `context` is kept alive with the stream.
  ByteStream(std::unique_ptr<TlsStream> stream, std::shared_ptr<asio::ssl::context> context);
  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;
  ~ByteStream();

  // Reads what is available, at least one byte, into `buffer`. A TLS peer that ends the TCP
  // stream without close_notify, but between two records, has ended the stream (as browsers and
  // common TLS clients take it): asio::error::eof. Inside a record it is an error.
  // With `wait` false, a TLS stream that has nothing to show yet (the connection brought only
  // handshake messages or part of a record) ends the read at once with asio::error::would_block;
  // the reader then waits with WaitReadable again, without holding its buffer.
  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buffer, bool wait = true);
  // Writes all of `data`.
  asio::awaitable<IoResult> WriteAll(ByteView data);
  // Half-close: no more data will be sent. For TLS this sends close_notify first, then shuts the
  // TCP send side down; the stream can still be read.
  asio::awaitable<std::error_code> ShutdownSend();
  // Returns once a read would make progress (bytes are held already, or the connection is
  // readable), so that a reader takes its buffer only when there is something to read. An error
  // (the connection was closed) is the wait's; the read that follows reports the stream's own.
  asio::awaitable<std::error_code> WaitReadable();
  // Closes the connection at once; pending reads and writes fail. Safe to call more than once.
  void Close();

  bool IsTls() const noexcept { return tls_ != nullptr || link_ != nullptr; }
  // The TCP socket underneath (deadlines, socket options).
  tcp::socket& Socket() noexcept;
  // Endpoints of the TCP connection; error_code overloads, a default endpoint after Close.
  tcp::endpoint LocalEndpoint() const;
  tcp::endpoint RemoteEndpoint() const;

 private:
  std::unique_ptr<tcp::socket> plain_;
  std::unique_ptr<TlsStream> tls_;
  std::shared_ptr<asio::ssl::context> context_;
  std::unique_ptr<TlsLink> link_;
};

// What Dial gives back: a stream, an error, or both (the stream was connected but writing the
// opening bytes failed; the caller closes it).
struct DialResult {
  std::optional<ByteStream> stream;
  std::optional<Error> error;
};

// How long each step of opening a gateway connection may take (the TCP connect, then the TLS or
// SOCKS5 handshake with the opening bytes), and what ends a step early.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{std::chrono::seconds(10)};
struct DialLimits {
  std::chrono::milliseconds timeout = kHandshakeTimeout;
  // Cancelled (the data plane stops): a pending step ends at once.
  std::shared_ptr<Context> ctx;
};

// The texts a step cut short ends with, after the dial's own context ("dial tcp X: ").
inline constexpr const char* kStepTimedOut = "i/o timeout";

// Bounds one step of a dial on its socket: when the step outlasts the timeout or the context is
// cancelled, the socket is closed, which fails the pending operation. Lives on the socket's
// executor (the relay's strand); one step at a time. One timer serves every step of a dial: a
// step that ends leaves it running, and a later step moves only the deadline, so a dial arms and
// cancels it once rather than once a step.
class DialGuard {
 public:
  DialGuard(asio::any_io_executor executor, DialLimits limits);
  ~DialGuard();
  DialGuard(const DialGuard&) = delete;
  DialGuard& operator=(const DialGuard&) = delete;

  // Starts a step on `socket`; false (and nothing started) when the context is already
  // cancelled.
  bool Start(tcp::socket& socket);
  // The step ended in time; the socket is left alone from now on.
  void Stop();
  // Why the guard closed the socket: kStepTimedOut or "context canceled"; nothing if it didn't.
  std::optional<std::string> Why() const;

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : timer(executor) {}
    tcp::socket* socket = nullptr;
    std::optional<std::string> why;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    bool armed = false;
    void Cut(const char* reason);
    // Waits for the timer; at the current step's deadline the step is cut.
    static void Arm(const std::shared_ptr<State>& state);
  };
  asio::any_io_executor executor_;
  DialLimits limits_;
  std::shared_ptr<State> state_;
  CallbackRegistration cancelled_;
};

// The relay's dialer abstraction.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a stream through which the caller reaches `addr` ("a.b.c.d:port" or "[v6]:port").
  // `network` is "tcp". Each step is bounded by the dialer's limits.
  virtual asio::awaitable<DialResult> Dial(std::string network, std::string addr) = 0;

  // The limits of later dials: kHandshakeTimeout per step and no context until set.
  void SetLimits(DialLimits limits) { limits_ = std::move(limits); }
  const DialLimits& limits() const noexcept { return limits_; }

 private:
  DialLimits limits_;
};

// Where gateway certificates are checked against: the system store, plus the certificates of the
// PEM bundle `ca_file` when it is set (deployments with a private CA). Verification is always on.
struct TlsTrust {
  std::string ca_file;
};

// A TLS client context that verifies peers against `trust`, TLS 1.2 or later.
// Error: "tls trust: ..." when the bundle can't be read.
Result<std::shared_ptr<asio::ssl::context>> MakeClientTlsContext(const TlsTrust& trust);

// The same, made once and shared by every dial with the same trust: loading the system store
// costs milliseconds a connection otherwise. A bundle that changes on disk (another time stamp or
// size) gets a new context; failures are not remembered.
Result<std::shared_ptr<asio::ssl::context>> SharedClientTlsContext(const TlsTrust& trust);

// An Asio endpoint as the header carries it, and as address text ("a.b.c.d:port", "[v6]:port").
Endpoint ToEndpoint(const tcp::endpoint& endpoint);
std::string EndpointText(const tcp::endpoint& endpoint);

// Parses a numeric TCP address "a.b.c.d:port" or "[v6]:port" into an endpoint. Host names are not
// looked up. Errors: the address text's, or "invalid port \"x\"".
Result<tcp::endpoint> ResolveTCPAddr(std::string_view addr);

// A gateway address as ResolveTCPAddr reads it, except that an empty host (":0", what the bridge
// answers for a destination of no application, or when there is no global gateway) stands for
// the unspecified address, as a resolver reads it: 0.0.0.0, or :: for `ipv6`. The connection to
// it then fails, and is reported as the gateway's failure.
Result<tcp::endpoint> ResolveGatewayAddr(std::string_view addr, bool ipv6 = false);

// The application relay's dialer: connects to the gateway (TLS or plain TCP) and writes the PROXY
// header with the TLVs first.
class TCPProxyDialer final : public Dialer {
 public:
  // Use NewTCPProxyDialer.
  TCPProxyDialer(tcp::endpoint proxyAddr, std::vector<TLV> tlvs, bool tls, std::string srcTCPAddr,
                 std::shared_ptr<asio::ssl::context> context);

  // Resolves `addr`, connects to the gateway (verifying its certificate against the trust anchors
  // with the gateway address as the expected name when TLS), and writes the header: family 0x21
  // if `addr` contains "[", else 0x11; source = this connection's local endpoint; destination =
  // `addr`. TLVs that can't be joined (a value over 65,535 bytes) are left out. A header that
  // can't be formatted or written gives the stream together with the error.
  asio::awaitable<DialResult> Dial(std::string network, std::string addr) override;

  const tcp::endpoint& proxyAddr() const noexcept { return proxyAddr_; }

 private:
  // The TCP connection and, with TLS, the handshake, each a step of `guard`.
  asio::awaitable<DialResult> Connect(DialGuard& guard);

  tcp::endpoint proxyAddr_;
  std::vector<TLV> tlvs_;
  bool tls_;
  std::string srcTCPAddr_;
  std::shared_ptr<asio::ssl::context> context_;
};

// Makes the application relay's dialer. `network` must be "tcp"; `proxyAddr` is the gateway as
// "a.b.c.d:port" or "[v6]:port"; `localaddr` is the client connection's remote address (for the
// log only); `trust` is used when `tls`. Errors: the address's, the trust bundle's.
Result<std::shared_ptr<TCPProxyDialer>> NewTCPProxyDialer(bool tls, std::string network,
                                                          std::string proxyAddr,
                                                          std::vector<TLV> tlvs,
                                                          std::string localaddr,
                                                          const TlsTrust& trust = {});

}  // namespace maro::proxy::protocol
