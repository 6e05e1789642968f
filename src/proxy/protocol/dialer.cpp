/*
 * Opens connections to a gateway for the relay. TCPProxyDialer::Dial parses the destination,
 * Connect opens TCP and, when TLS is on, builds a TlsLink and shakes hands, and then Dial writes a
 * binary PROXY header made by FormatHeader. DialGuard::Start and Stop bracket each waiting step;
 * the guard's shared State holds the timer and the cancel callback, closes the socket when a step
 * outlives its deadline or the context is cancelled, and records why for the caller. ByteStream
 * passes each operation to whichever of its plain, TLS or TlsLink members is set. Client TLS
 * contexts are cached per bundle path and the bundle's time stamp and size.
 */
#include "proxy/protocol/dialer.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include "common/address.h"
#include "common/log.h"
#include "platform/tls_trust.h"

// GCC 12 takes the coroutine frames' own operator new and delete (Asio's recycling allocator)
// for a mismatched pair once it inlines the ByteStream coroutines into Dial; they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace maro::proxy::protocol {

namespace {

using asio::redirect_error;
using asio::use_awaitable;

// Copies the address's raw bytes into IpAddress, choosing V4 or V6 by the Asio family.
IpAddress ToIpAddress(const asio::ip::address& address) {
  if (address.is_v4()) return IpAddress::V4(address.to_v4().to_bytes());
  return IpAddress::V6(address.to_v6().to_bytes());
}

// SSL_set_tlsext_host_name without the macro's C cast.
long SendServerName(SSL* ssl, const std::string& host) {
  // Returns 1 on success, which SetExpectedName checks.
  return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(host.c_str()));
}

// Asks OpenSSL to check the peer's name: the IP address SAN for an address, the host name
// otherwise (then also sent as SNI).
Status SetExpectedName(SSL* ssl, const std::string& host) {
  // ParseIp only decides the branch; the original text is what OpenSSL receives and parses again.
  if (ParseIp(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Fail("tls: can't expect address " + host);
    }
    return {};
  }
  // Both calls must succeed. SSL_set1_host makes verification compare the certificate's names with
  // `host`, and SendServerName puts the same name in the ClientHello.
  if (SSL_set1_host(ssl, host.c_str()) != 1 || SendServerName(ssl, host) != 1) {
    return Fail("tls: can't expect host name " + host);
  }
  return {};
}

std::string HandshakeErrorText(SSL* ssl, const std::error_code& ec) {
  std::string text = ec.message();
  // OpenSSL's verdict is appended only when the certificate check failed, so an untrusted or
  // misnamed certificate is reported as such and not just as a failed handshake.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ")";
  }
  return text;
}

// The close_notify alert as bytes for the wire. Asio's TLS engine only flushes what an
// operation of its own produced, and its shutdown operation also waits for the peer's alert,
// which a half-close must not do. So the alert is produced into a memory BIO, put in place of
// the engine's write BIO for this one call, and written to the socket by the caller.
bool CloseNotifyBytes(SSL* ssl, Bytes& out) {
  BIO* engineBio = SSL_get_wbio(ssl);
  BIO* memory = BIO_new(BIO_s_mem());
  // The engine's BIO gets an extra reference first because SSL_set0_wbio releases the SSL's
  // reference; without it the BIO could not be put back. On failure the memory BIO is released,
  // and BIO_free accepts null.
  if (memory == nullptr || BIO_up_ref(engineBio) != 1) {
    BIO_free(memory);
    return false;
  }
  SSL_set0_wbio(ssl, memory);  // frees one reference of the engine's BIO, taken above
  // The alert goes into the memory BIO. A return of 0 only means the peer's alert has not arrived,
  // which counts as sent.
  const int sent = SSL_shutdown(ssl);
  char* data = nullptr;
  // data points into the BIO, so the bytes are copied out before the BIO is freed.
  const long length = BIO_get_mem_data(memory, &data);
  if (length > 0) out.assign(data, data + length);
  // Putting the engine's BIO back hands over the reference taken above, and later reads and writes
  // go through the engine as before.
  SSL_set0_wbio(ssl, engineBio);  // frees the memory BIO
  // Fails on a negative SSL_shutdown or when no bytes were produced, for example when close_notify
  // had already been sent.
  return sent >= 0 && !out.empty();
}

}  // namespace

void DialGuard::State::Cut(const char* reason) {
  // A null socket means no step is running: Stop or an earlier Cut cleared it, so a late timer or
  // cancel post does nothing.
  if (socket == nullptr) return;
  why = reason;
  std::error_code ignored;
  // Closing makes the pending connect, handshake or write finish with an error; the caller reads
  // `why` to tell this apart from a real failure.
  socket->close(ignored);
  socket = nullptr;
}

void DialGuard::State::Arm(const std::shared_ptr<State>& state) {
  state->armed = true;
  state->timer.expires_at(state->deadline);
  // The handler holds the shared State, so State outlives the DialGuard if the wait is still
  // pending when the guard is destroyed.
  state->timer.async_wait([state](const std::error_code& error) {
    // Cleared first so that the next Start arms the timer again.
    state->armed = false;
    // An error means the destructor cancelled the wait; no socket means no step is running, so the
    // timer stops until Start arms it.
    if (error || state->socket == nullptr) return;
    // The step running now began after the timer was set: its own deadline counts.
    if (std::chrono::steady_clock::now() < state->deadline) {
      Arm(state);
      return;
    }
    state->Cut(kStepTimedOut);
  });
}

DialGuard::DialGuard(asio::any_io_executor executor, DialLimits limits)
    : executor_(executor),
      limits_(std::move(limits)),
      state_(std::make_shared<State>(executor)) {
  // Without a context, only the timer can cut a step.
  if (!limits_.ctx) return;
  // Runs on the cancelling thread: the socket is closed on its own executor.
  cancelled_ = limits_.ctx->OnCancel([state = state_, executor = executor_] {
    // Posting keeps every use of State on the dial's executor. The callback captures the shared
    // State and not `this`, so it may run after the guard is gone.
    asio::post(executor, [state] { state->Cut(kContextCanceled); });
  });
}

DialGuard::~DialGuard() {
  // Clearing the socket first makes any handler or cancel post still queued leave the socket
  // alone.
  Stop();
  // The pending wait then ends with operation_aborted and drops its State reference.
  state_->timer.cancel();
  // Ends the cancel callback; a Cut it already posted finds no socket.
  cancelled_.Reset();
}

bool DialGuard::Start(tcp::socket& socket) {
  // A context already cancelled fails the step before it begins and sets `why`, so the caller's
  // Why check reports it like a cut step.
  if (limits_.ctx && limits_.ctx->Done()) {
    state_->why = kContextCanceled;
    return false;
  }
  state_->socket = &socket;
  // Each step gets the full timeout, counted from its own start.
  state_->deadline = std::chrono::steady_clock::now() + limits_.timeout;
  // A timer still waiting from an earlier step is left running; its handler compares against the
  // new deadline when it fires.
  if (!state_->armed) State::Arm(state_);
  return true;
}

void DialGuard::Stop() {
  state_->socket = nullptr;
}

std::optional<std::string> DialGuard::Why() const {
  // `why` is not reset by Start, so callers check it after each step.
  return state_->why;
}

Endpoint ToEndpoint(const tcp::endpoint& endpoint) {
  return Endpoint{ToIpAddress(endpoint.address()), endpoint.port()};
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  return ToEndpoint(endpoint).ToString();
}

// Each constructor sets exactly one of plain_, tls_ and link_. Every method tries link_ first,
// then tls_, then falls back to plain_.
ByteStream::ByteStream(tcp::socket socket)
    : plain_(std::make_unique<tcp::socket>(std::move(socket))) {}

ByteStream::ByteStream(std::unique_ptr<TlsStream> stream,
                       std::shared_ptr<asio::ssl::context> context)
    : tls_(std::move(stream)), context_(std::move(context)) {}

ByteStream::ByteStream(std::unique_ptr<TlsLink> link) : link_(std::move(link)) {}

ByteStream::~ByteStream() = default;

tcp::socket& ByteStream::Socket() noexcept {
  if (link_) return link_->socket();
  return tls_ ? tls_->next_layer() : *plain_;
}

asio::awaitable<IoResult> ByteStream::ReadSome(std::span<std::uint8_t> buffer, bool wait) {
  IoResult result;
  if (link_) {
    // `wait` reaches only TlsLink; the Asio TLS stream and the plain socket always wait for data.
    result = co_await link_->ReadSome(buffer, wait);
    co_return result;
  }
  const auto buf = asio::buffer(buffer.data(), buffer.size());
  if (tls_) {
    // redirect_error stores the error in result.error instead of throwing, as in every await of
    // this file.
    result.bytes = co_await tls_->async_read_some(buf, redirect_error(use_awaitable, result.error));
    // The TCP stream ended without close_notify. With no part of a record held back, nothing
    // was cut off: many servers end this way.
    if (result.error == asio::ssl::error::stream_truncated &&
        SSL_has_pending(tls_->native_handle()) == 0) {
      result.error = asio::error::eof;
    }
  } else {
    result.bytes =
        co_await plain_->async_read_some(buf, redirect_error(use_awaitable, result.error));
  }
  co_return result;
}

asio::awaitable<IoResult> ByteStream::WriteAll(ByteView data) {
  IoResult result;
  if (link_) {
    result = co_await link_->WriteAll(data);
    co_return result;
  }
  const auto buf = asio::buffer(data.data(), data.size());
  if (tls_) {
    // async_write keeps writing until all bytes are out or an error occurs; `bytes` counts what
    // was written.
    result.bytes =
        co_await asio::async_write(*tls_, buf, redirect_error(use_awaitable, result.error));
  } else {
    result.bytes =
        co_await asio::async_write(*plain_, buf, redirect_error(use_awaitable, result.error));
  }
  co_return result;
}

asio::awaitable<std::error_code> ByteStream::ShutdownSend() {
  if (link_) {
    const std::error_code shut = co_await link_->ShutdownSend();
    co_return shut;
  }
  if (tls_) {
    Bytes alert;
    // The alert must be on the wire before the TCP send side is shut, or the peer would see the
    // stream end without it.
    if (!CloseNotifyBytes(tls_->native_handle(), alert)) {
      co_return std::make_error_code(std::errc::protocol_error);
    }
    std::error_code ec;
    // Written straight to the TCP socket, past the TLS engine, because the bytes already form a
    // TLS record.
    co_await asio::async_write(tls_->next_layer(), asio::buffer(alert),
                               redirect_error(use_awaitable, ec));
    if (ec) co_return ec;
  }
  std::error_code ec;
  // Socket() gives the TCP socket for every kind of stream; on the plain path this is the whole
  // half-close.
  Socket().shutdown(tcp::socket::shutdown_send, ec);
  co_return ec;
}

asio::awaitable<std::error_code> ByteStream::WaitReadable() {
  if (link_) {
    const std::error_code waited = co_await link_->WaitReadable();
    co_return waited;
  }
  // Asio's TLS stream may hold bytes it has not shown: its read finds out.
  if (tls_) co_return std::error_code();
  std::error_code error;
  co_await plain_->async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, error));
  co_return error;
}

void ByteStream::Close() {
  std::error_code ignored;
  Socket().close(ignored);
}

tcp::endpoint ByteStream::LocalEndpoint() const {
  std::error_code ignored;
  if (link_) return link_->socket().local_endpoint(ignored);
  return tls_ ? tls_->next_layer().local_endpoint(ignored) : plain_->local_endpoint(ignored);
}

tcp::endpoint ByteStream::RemoteEndpoint() const {
  std::error_code ignored;
  if (link_) return link_->socket().remote_endpoint(ignored);
  return tls_ ? tls_->next_layer().remote_endpoint(ignored) : plain_->remote_endpoint(ignored);
}

Result<std::shared_ptr<asio::ssl::context>> MakeClientTlsContext(const TlsTrust& trust) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  std::error_code ec;
  // Turning off everything below TLS 1.1 inclusive leaves TLS 1.2 as the lowest version.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  if (ec) return Fail("tls trust: " + ec.message());
  // The platform's certificates go into the context's store; the second argument says whether a
  // bundle follows.
  if (auto system = platform::AddSystemTrust(SSL_CTX_get_cert_store(context->native_handle()),
                                             !trust.ca_file.empty());
      !system) {
    return Fail(system.error(), "tls trust");
  }
  if (!trust.ca_file.empty()) {
    context->load_verify_file(trust.ca_file, ec);
    if (ec) return Fail("tls trust: can't load " + trust.ca_file + ": " + ec.message());
  }
  // With verify_peer, the handshake fails when the gateway's chain does not verify.
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return Fail("tls trust: " + ec.message());
  EnableSessionCache(context->native_handle());
  return context;
}

Result<std::shared_ptr<asio::ssl::context>> SharedClientTlsContext(const TlsTrust& trust) {
  // The bundle's identity on disk: a replaced or edited file is loaded again.
  std::string onDisk;
  if (!trust.ca_file.empty()) {
    std::error_code ec;
    const auto stamp = std::filesystem::last_write_time(trust.ca_file, ec);
    const auto size = std::filesystem::file_size(trust.ca_file, ec);
    if (!ec) {
      // The key is "time stamp count/size", so an edit that changes either one misses the cache.
      // An empty key stands for no bundle.
      onDisk = std::to_string(stamp.time_since_epoch().count()) + "/" + std::to_string(size);
    }
  }
  // Function statics, shared by every dialer in the process; the mutex guards the map.
  static std::mutex mutex;
  static std::map<std::string, std::pair<std::string, std::shared_ptr<asio::ssl::context>>> cache;
  // A bundle whose stamp can't be read skips the cache: MakeClientTlsContext reports the load
  // error itself and nothing is stored.
  if (!trust.ca_file.empty() && onDisk.empty()) return MakeClientTlsContext(trust);  // unreadable
  const std::lock_guard lock(mutex);
  // operator[] creates an empty entry for a new path; the no-bundle case uses the key "".
  auto& entry = cache[trust.ca_file];
  if (entry.second && entry.first == onDisk) return entry.second;
  // Building under the lock makes concurrent first dials with the same bundle wait and then share
  // one context.
  auto made = MakeClientTlsContext(trust);
  // A failure leaves the entry without a context, so the next call tries again.
  if (!made) return made;
  entry = {onDisk, *made};
  return *made;
}

Result<tcp::endpoint> ResolveTCPAddr(std::string_view addr) {
  const auto hostPort = SplitHostPort(addr);
  if (!hostPort) return std::unexpected(hostPort.error());
  // The host must be an IP literal; nothing is looked up.
  const auto ip = ParseIp(hostPort->host);
  if (!ip) return std::unexpected(ip.error());
  const std::string& port = hostPort->port;
  unsigned value = 0;
  // At most five digits keeps the value below 100000, so it can't overflow before the range check.
  // For example, "65536" passes this and is rejected below.
  bool ok = !port.empty() && port.size() <= 5;
  for (const char c : port) {
    ok = ok && c >= '0' && c <= '9';
    // Once a non-digit is seen, `ok` stays false and accumulation stops.
    if (ok) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value > 65535) return Fail("invalid port \"" + port + "\"");
  // For an IPv4 address, the value sits in the last four of the sixteen bytes, as read here.
  const auto& bytes = ip->bytes16();
  asio::ip::address address;
  if (ip->family() == IpAddress::Family::kV4) {
    address = asio::ip::make_address_v4(
        asio::ip::address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]});
  } else {
    address = asio::ip::make_address_v6(bytes);
  }
  return tcp::endpoint(address, static_cast<std::uint16_t>(value));
}

Result<tcp::endpoint> ResolveGatewayAddr(std::string_view addr, bool ipv6) {
  const auto hostPort = SplitHostPort(addr);
  if (!hostPort) return std::unexpected(hostPort.error());
  if (!hostPort->host.empty()) return ResolveTCPAddr(addr);
  return ResolveTCPAddr(JoinHostPort(ipv6 ? "::" : "0.0.0.0", hostPort->port));
}

TCPProxyDialer::TCPProxyDialer(tcp::endpoint proxyAddr, std::vector<TLV> tlvs, bool tls,
                               std::string srcTCPAddr, std::shared_ptr<asio::ssl::context> context)
    : proxyAddr_(std::move(proxyAddr)),
      tlvs_(std::move(tlvs)),
      tls_(tls),
      srcTCPAddr_(std::move(srcTCPAddr)),
      context_(std::move(context)) {}

Result<std::shared_ptr<TCPProxyDialer>> NewTCPProxyDialer(bool tls, std::string network,
                                                          std::string proxyAddr,
                                                          std::vector<TLV> tlvs,
                                                          std::string localaddr,
                                                          const TlsTrust& trust) {
  if (network != "tcp") return Fail("unknown network " + network);
  // With the default ipv6 false, an empty host becomes 0.0.0.0.
  const auto endpoint = ResolveGatewayAddr(proxyAddr);
  if (!endpoint) return std::unexpected(endpoint.error());
  // The level is checked first so the message is built only when it will be logged.
  if (logging::DefaultLogger().Enabled(logging::Level::Debug)) {
    logging::Debug("proxy address " + proxyAddr + " localaddr: " + localaddr);
  }
  std::shared_ptr<asio::ssl::context> context;
  // A plain dialer keeps a null context.
  if (tls) {
    auto made = SharedClientTlsContext(trust);
    if (!made) return std::unexpected(made.error());
    context = std::move(*made);
  }
  return std::make_shared<TCPProxyDialer>(*endpoint, std::move(tlvs), tls, std::move(localaddr),
                                          std::move(context));
}

asio::awaitable<DialResult> TCPProxyDialer::Connect(DialGuard& guard) {
  const std::string gateway = EndpointText(proxyAddr_);
  tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  // When Start refuses because the context is already cancelled, the connect is skipped and the
  // Why check below reports it.
  if (guard.Start(socket)) {
    co_await socket.async_connect(proxyAddr_, redirect_error(use_awaitable, ec));
    // Stopped at once so the guard never closes a socket that has moved into the stream.
    guard.Stop();
  }
  // Why is checked before ec because a cut step also ends with an error code, and the reason is
  // more telling.
  if (const auto why = guard.Why()) {
    co_return DialResult{std::nullopt, Error("dial tcp " + gateway + ": " + *why)};
  }
  if (ec) co_return DialResult{std::nullopt, Error("dial tcp " + gateway + ": " + ec.message())};
  if (!tls_) co_return DialResult{ByteStream(std::move(socket)), std::nullopt};

  // Sessions are resumed only with the gateway (address and port) they were made with.
  auto made = TlsLink::Make(std::move(socket), context_, gateway);
  if (!made) co_return DialResult{std::nullopt, made.error()};
  std::unique_ptr<TlsLink> link = std::move(*made);
  // The expected name is the gateway's IP text, which always parses as an address. The certificate
  // must therefore carry that IP as a SAN, and no SNI is sent.
  if (auto named = SetExpectedName(link->native_handle(), proxyAddr_.address().to_string());
      !named) {
    co_return DialResult{std::nullopt, named.error()};
  }
  // The second step on the same guard gets a fresh deadline; the timer is reused.
  if (guard.Start(link->socket())) {
    ec = co_await link->Handshake();
    guard.Stop();
  }
  if (const auto why = guard.Why()) {
    co_return DialResult{std::nullopt, Error("tls handshake with " + gateway + ": " + *why)};
  }
  if (ec) {
    co_return DialResult{std::nullopt, Error("tls handshake with " + gateway + ": " +
                                             HandshakeErrorText(link->native_handle(), ec))};
  }
  co_return DialResult{ByteStream(std::move(link)), std::nullopt};
}

asio::awaitable<DialResult> TCPProxyDialer::Dial(std::string network, std::string addr) {
  if (network != "tcp") co_return DialResult{std::nullopt, Error("unknown network " + network)};
  const auto destination = ResolveTCPAddr(addr);
  if (!destination) co_return DialResult{std::nullopt, destination.error()};

  // The dialer's limits are copied into the guard here, so SetLimits affects only later dials.
  DialGuard guard(co_await asio::this_coro::executor, limits());
  DialResult result = co_await Connect(guard);
  // Without a stream, the connect or handshake failed and the error is already set.
  if (!result.stream) co_return result;

  const std::uint8_t family = addr.find('[') != std::string::npos ? kFamilyTCPv6 : kFamilyTCPv4;
  // The source is this connection's local end toward the gateway.
  const Endpoint source = ToEndpoint(result.stream->LocalEndpoint());
  const Endpoint target = ToEndpoint(*destination);
  if (logging::DefaultLogger().Enabled(logging::Level::Debug)) {
    logging::Debug("src addr: " + source.ToString() + " dst addr: " + target.ToString());
  }

  const auto joined = JoinTLVs(tlvs_);
  // When the TLVs can't be joined, the header is sent with no TLVs at all instead of failing the
  // dial.
  const Bytes tlvBlock = joined ? *joined : Bytes{};
  const auto header = FormatHeader(family, source, target, tlvBlock);
  if (!header) {
    // The stream stays in the result with the error; the caller closes it.
    result.error = header.error();
    co_return result;
  }
  IoResult written;
  // Writing the header is the third step, under the same guard and timer.
  if (guard.Start(result.stream->Socket())) {
    written = co_await result.stream->WriteAll(*header);
    guard.Stop();
  }
  if (const auto why = guard.Why()) {
    result.error = Error("write proxy header: " + *why);
  } else if (written.error) {
    result.error = Error("write proxy header: " + written.error.message());
  }
  co_return result;
}

}  // namespace maro::proxy::protocol
