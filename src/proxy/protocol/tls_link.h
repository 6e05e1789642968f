// A TLS client connection that OpenSSL drives straight over its TCP socket. OpenSSL reads and
// writes the socket through a small BIO that calls the socket's non-blocking operations, and the
// link waits for the socket's readiness whenever OpenSSL asks for it. There is no buffer pair
// between the two (no extra copy), and with released buffers an idle link holds nothing but its
// connection state: a reader can wait for data with WaitReadable before it takes a buffer.
//
// Sessions are resumed per gateway: a context made by MakeClientTlsContext keeps the latest
// resumable sessions (tickets) of each peer key (the gateway's address and port), and a new link
// is offered only a session made with that same key: a ticket not offered before if there is
// one, else the last one again. A resumed session was verified, name included, when
// it was made; a resumption the gateway declines falls back to a full, verified handshake.
#pragma once

#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "common/bytes.h"
#include "common/result.h"

namespace maro::proxy::protocol {

using asio::ip::tcp;

// Outcome of one read or write: `error` is asio::error::eof when the peer ended the stream
// cleanly (no error for a relay), anything else is a failure.
struct IoResult {
  std::error_code error;
  std::size_t bytes = 0;
};

// Turns on per-peer session resumption for a client context (done by MakeClientTlsContext).
void EnableSessionCache(SSL_CTX* context);

class TlsLink {
 public:
  // A link over the connected `socket`, not yet shaken hands. `sessionKey` names the peer for the
  // session cache; empty: no resumption. Error when OpenSSL can't make the connection state.
  static Result<std::unique_ptr<TlsLink>> Make(tcp::socket socket,
                                               std::shared_ptr<asio::ssl::context> context,
                                               std::string sessionKey);
  ~TlsLink();
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  SSL* native_handle() noexcept { return ssl_; }
  tcp::socket& socket() noexcept { return socket_; }
  const tcp::socket& socket() const noexcept { return socket_; }

  // The client handshake. A session that fails to resume is dropped from the cache.
  asio::awaitable<std::error_code> Handshake();
  // Whether the handshake resumed a cached session.
  bool Resumed() const;

  // Reads at least one byte and then whatever more is ready without waiting, up to the buffer's
  // size. End of the stream: close_notify, or the TCP stream ending between two records
  // (asio::error::eof); inside a record it is asio::ssl::error::stream_truncated. An error met
  // after some bytes were read is kept for the next call. With `wait` false, a read that finds
  // nothing ready (the socket held only handshake messages or part of a record) ends at once with
  // asio::error::would_block instead of waiting.
  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buffer, bool wait = true);
  // Writes all of `data` in full records.
  asio::awaitable<IoResult> WriteAll(ByteView data);
  // Sends close_notify, then shuts the TCP send side down; the link can still be read.
  asio::awaitable<std::error_code> ShutdownSend();
  // Returns once a read would make progress: decrypted or received bytes are held already, or
  // the socket is readable (data, its end or an error).
  asio::awaitable<std::error_code> WaitReadable();

 private:
  TlsLink(tcp::socket socket, std::shared_ptr<asio::ssl::context> context, std::string key);
  enum class Op { kHandshake, kRead, kWrite, kShutdown };
  // Runs `op` until it completes, waiting for the socket as OpenSSL asks.
  asio::awaitable<std::error_code> Drive(Op op, void* data, std::size_t size, std::size_t& done);
  // One non-blocking attempt of `op`: 1 done, 0 would block (want is set), -1 failed (error set).
  int Attempt(Op op, void* data, std::size_t size, std::size_t& done, int& want,
              std::error_code& error);
  std::error_code ErrorOf(int sslError);

  static int BioWrite(BIO* bio, const char* data, int length);
  static int BioRead(BIO* bio, char* data, int length);
  static BIO_METHOD* BioMethod();

  tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> context_;
  std::string sessionKey_;
  SSL* ssl_ = nullptr;
  // What the socket reported to the BIO last (other than "would block").
  std::error_code ioError_;
  // An error met by a read after it had bytes to return.
  std::optional<std::error_code> deferred_;
  // The last read wanted more from the socket: what OpenSSL holds (part of a record) is not
  // enough, so a reader waits for the socket.
  bool starved_ = false;

  friend int OnNewSession(SSL* ssl, SSL_SESSION* session);
};

}  // namespace maro::proxy::protocol
