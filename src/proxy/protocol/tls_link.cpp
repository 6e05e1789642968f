#include "proxy/protocol/tls_link.h"

#include <openssl/err.h>

#include <ctime>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace maro::proxy::protocol {

namespace {

using asio::redirect_error;
using asio::use_awaitable;

// Sessions kept per context and peer key: the tickets the peer gave, newest last. Bounded: a
// client talks to a handful of gateways, and a gateway gives a couple of tickets a handshake;
// past the bounds the oldest key or ticket goes.
constexpr std::size_t kMaxPeers = 256;
constexpr std::size_t kSessionsPerPeer = 4;

bool Expired(SSL_SESSION* session) {
  const long expires = SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session);
  return expires <= static_cast<long>(std::time(nullptr));
}

class SessionCache {
 public:
  ~SessionCache() {
    for (auto& [key, entry] : peers_) {
      for (SSL_SESSION* session : entry.sessions) SSL_SESSION_free(session);
    }
  }

  // A session of its own for a new link to `key` (the caller frees it), or null; expired ones
  // are dropped. A ticket not offered yet goes first, and is offered once; the last one left is
  // offered again as a copy. The library marks a link's session unusable when the link ends
  // without close_notify (a relay cut after its drain); only links' own copies take that mark,
  // never a kept session, so one such end does not cost later flows a full handshake. Gateways
  // that give no new ticket on resumption are resumed every time this way.
  SSL_SESSION* Offer(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = peers_.find(key);
    if (found == peers_.end()) return nullptr;
    auto& sessions = found->second.sessions;
    std::erase_if(sessions, [](SSL_SESSION* session) {
      if (!Expired(session)) return false;
      SSL_SESSION_free(session);
      return true;
    });
    if (sessions.empty()) {
      peers_.erase(found);
      return nullptr;
    }
    if (sessions.size() > 1) {
      SSL_SESSION* fresh = sessions.front();
      sessions.erase(sessions.begin());
      return fresh;
    }
    return SSL_SESSION_dup(sessions.front());
  }

  // Keeps `session` (its reference is taken over) for `key`.
  void Keep(const std::string& key, SSL_SESSION* session) {
    const std::lock_guard lock(mutex_);
    auto& entry = peers_[key];
    entry.sessions.push_back(session);
    if (entry.sessions.size() > kSessionsPerPeer) {
      SSL_SESSION_free(entry.sessions.front());
      entry.sessions.erase(entry.sessions.begin());
    }
    entry.order = ++order_;
    if (peers_.size() > kMaxPeers) {
      auto oldest = peers_.begin();
      for (auto it = peers_.begin(); it != peers_.end(); ++it) {
        if (it->second.order < oldest->second.order) oldest = it;
      }
      for (SSL_SESSION* kept : oldest->second.sessions) SSL_SESSION_free(kept);
      peers_.erase(oldest);
    }
  }

  void Forget(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = peers_.find(key);
    if (found == peers_.end()) return;
    for (SSL_SESSION* session : found->second.sessions) SSL_SESSION_free(session);
    peers_.erase(found);
  }

 private:
  struct Entry {
    std::vector<SSL_SESSION*> sessions;
    std::uint64_t order = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> peers_;
  std::uint64_t order_ = 0;
};

void FreeCache(void*, void* cache, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionCache*>(cache);
}

int CacheIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeCache);
  return index;
}

SessionCache* CacheOf(SSL_CTX* context) {
  return static_cast<SessionCache*>(SSL_CTX_get_ex_data(context, CacheIndex()));
}

long BioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

bool WouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

// Called by OpenSSL with each new session of a link (during the handshake for TLS 1.2, with a
// ticket after it for TLS 1.3). The cache keeps a copy: the session itself stays the link's
// current one, and takes the mark the link's end may give it (see SessionCache::Offer).
// Returns 0: the link keeps its reference.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* link = static_cast<TlsLink*>(SSL_get_app_data(ssl));
  SessionCache* cache = CacheOf(SSL_get_SSL_CTX(ssl));
  if (link == nullptr || cache == nullptr || link->sessionKey_.empty() ||
      SSL_SESSION_is_resumable(session) != 1) {
    return 0;
  }
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->Keep(link->sessionKey_, copy);
  return 0;
}

void EnableSessionCache(SSL_CTX* context) {
  if (CacheOf(context) != nullptr) return;
  SSL_CTX_set_session_cache_mode(context,
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, &OnNewSession);
  SSL_CTX_set_ex_data(context, CacheIndex(), new SessionCache());
}

BIO_METHOD* TlsLink::BioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tcp socket");
    BIO_meth_set_write(made, &TlsLink::BioWrite);
    BIO_meth_set_read(made, &TlsLink::BioRead);
    BIO_meth_set_ctrl(made, &BioCtrl);
    BIO_meth_set_create(made, &BioCreate);
    return made;
  }();
  return method;
}

int TlsLink::BioWrite(BIO* bio, const char* data, int length) {
  auto* link = static_cast<TlsLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  std::error_code error;
  const std::size_t n =
      link->socket_.write_some(asio::buffer(data, static_cast<std::size_t>(length)), error);
  if (WouldBlock(error)) {
    BIO_set_retry_write(bio);
    return -1;
  }
  if (error) {
    link->ioError_ = error;
    return -1;
  }
  return static_cast<int>(n);
}

int TlsLink::BioRead(BIO* bio, char* data, int length) {
  auto* link = static_cast<TlsLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  std::error_code error;
  const std::size_t n =
      link->socket_.read_some(asio::buffer(data, static_cast<std::size_t>(length)), error);
  if (WouldBlock(error)) {
    BIO_set_retry_read(bio);
    return -1;
  }
  if (error == asio::error::eof) return 0;
  if (error) {
    link->ioError_ = error;
    return -1;
  }
  return static_cast<int>(n);
}

TlsLink::TlsLink(tcp::socket socket, std::shared_ptr<asio::ssl::context> context, std::string key)
    : socket_(std::move(socket)), context_(std::move(context)), sessionKey_(std::move(key)) {}

Result<std::unique_ptr<TlsLink>> TlsLink::Make(tcp::socket socket,
                                               std::shared_ptr<asio::ssl::context> context,
                                               std::string sessionKey) {
  std::unique_ptr<TlsLink> link(
      new TlsLink(std::move(socket), std::move(context), std::move(sessionKey)));
  std::error_code error;
  link->socket_.non_blocking(true, error);
  if (error) return Fail("tls: " + error.message());
  SSL_CTX* ctx = link->context_->native_handle();
  link->ssl_ = SSL_new(ctx);
  BIO* bio = link->ssl_ != nullptr ? BIO_new(BioMethod()) : nullptr;
  if (bio == nullptr) return Fail("tls: can't make the connection state");
  BIO_set_data(bio, link.get());
  SSL_set_bio(link->ssl_, bio, bio);
  SSL_set_app_data(link->ssl_, link.get());
  // An idle link gives its record buffers back; read-ahead takes what the socket holds in one
  // read instead of a header and a body per record.
  SSL_set_mode(link->ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(link->ssl_, 1);
  SSL_set_connect_state(link->ssl_);
  if (SessionCache* cache = CacheOf(ctx); cache != nullptr && !link->sessionKey_.empty()) {
    if (SSL_SESSION* session = cache->Offer(link->sessionKey_)) {
      SSL_set_session(link->ssl_, session);  // takes a reference of its own
      SSL_SESSION_free(session);
    }
  }
  return link;
}

TlsLink::~TlsLink() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TlsLink::Resumed() const {
  return SSL_session_reused(ssl_) == 1;
}

std::error_code TlsLink::ErrorOf(int sslError) {
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      if (ioError_) return ioError_;
      const unsigned long code = ERR_get_error();
      if (code != 0) return {static_cast<int>(code), asio::error::get_ssl_category()};
      return asio::ssl::error::stream_truncated;
    }
    case SSL_ERROR_SSL: {
      const unsigned long code = ERR_get_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
      }
      if (code == 0 && ioError_) return ioError_;
      return {static_cast<int>(code), asio::error::get_ssl_category()};
    }
    default:
      return std::make_error_code(std::errc::protocol_error);
  }
}

int TlsLink::Attempt(Op op, void* data, std::size_t size, std::size_t& done, int& want,
                     std::error_code& error) {
  ERR_clear_error();
  ioError_.clear();
  int result = 0;
  switch (op) {
    case Op::kHandshake:
      result = SSL_connect(ssl_);
      break;
    case Op::kRead:
      result = SSL_read_ex(ssl_, data, size, &done);
      break;
    case Op::kWrite:
      result = SSL_write_ex(ssl_, data, size, &done);
      break;
    case Op::kShutdown:
      // 0: our close_notify is out, the peer's not yet in, which is all a half-close needs.
      result = SSL_shutdown(ssl_);
      if (result == 0) result = 1;
      break;
  }
  if (op == Op::kRead) starved_ = false;
  if (result > 0) return 1;
  const int sslError = SSL_get_error(ssl_, result);
  if (op == Op::kRead && sslError == SSL_ERROR_WANT_READ) starved_ = true;
  if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
    want = sslError;
    return 0;
  }
  error = ErrorOf(sslError);
  return -1;
}

asio::awaitable<std::error_code> TlsLink::Drive(Op op, void* data, std::size_t size,
                                                std::size_t& done) {
  for (;;) {
    int want = 0;
    std::error_code error;
    const int attempt = Attempt(op, data, size, done, want, error);
    if (attempt > 0) co_return std::error_code();
    if (attempt < 0) co_return error;
    const auto wait =
        want == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
    std::error_code waited;
    co_await socket_.async_wait(wait, redirect_error(use_awaitable, waited));
    if (waited) co_return waited;
  }
}

asio::awaitable<std::error_code> TlsLink::Handshake() {
  std::size_t unused = 0;
  const bool offered = SSL_get0_session(ssl_) != nullptr;
  const std::error_code error = co_await Drive(Op::kHandshake, nullptr, 0, unused);
  // A session the gateway would not take back is not offered again.
  if (error && offered) {
    if (SessionCache* cache = CacheOf(context_->native_handle())) cache->Forget(sessionKey_);
  }
  co_return error;
}

asio::awaitable<IoResult> TlsLink::ReadSome(std::span<std::uint8_t> buffer, bool wait) {
  IoResult result;
  // The TCP stream ended without close_notify. With no part of a record held back, nothing was
  // cut off: many servers end this way.
  auto ended = [this](std::error_code error) {
    if (error == asio::ssl::error::stream_truncated && SSL_has_pending(ssl_) == 0) {
      return std::error_code(asio::error::eof);
    }
    return error;
  };
  if (deferred_) {
    result.error = *deferred_;
    deferred_.reset();
    co_return result;
  }
  if (buffer.empty()) co_return result;
  if (!wait) {
    int want = 0;
    std::error_code error;
    const int attempt = Attempt(Op::kRead, buffer.data(), buffer.size(), result.bytes, want, error);
    if (attempt == 0 && want == SSL_ERROR_WANT_READ) {
      result.bytes = 0;
      result.error = asio::error::would_block;
      co_return result;
    }
    if (attempt < 0) {
      result.bytes = 0;
      result.error = ended(error);
      co_return result;
    }
    if (attempt == 0) result.bytes = 0;  // wants to write first: the waiting read below does
  }
  if (result.bytes == 0) {
    result.error = ended(co_await Drive(Op::kRead, buffer.data(), buffer.size(), result.bytes));
  }
  if (result.error) {
    result.bytes = 0;
    co_return result;
  }
  // Whatever else is ready now goes along, up to the buffer's size.
  while (result.bytes < buffer.size()) {
    std::size_t more = 0;
    int want = 0;
    std::error_code error;
    const int attempt = Attempt(Op::kRead, buffer.data() + result.bytes,
                                buffer.size() - result.bytes, more, want, error);
    if (attempt > 0) {
      result.bytes += more;
      continue;
    }
    if (attempt < 0) deferred_ = ended(error);
    break;
  }
  co_return result;
}

asio::awaitable<IoResult> TlsLink::WriteAll(ByteView data) {
  IoResult result;
  if (data.empty()) co_return result;
  result.error = co_await Drive(Op::kWrite, const_cast<std::uint8_t*>(data.data()), data.size(),
                                result.bytes);
  if (result.error) result.bytes = 0;
  co_return result;
}

asio::awaitable<std::error_code> TlsLink::ShutdownSend() {
  std::size_t unused = 0;
  if (const auto error = co_await Drive(Op::kShutdown, nullptr, 0, unused); error) {
    co_return error;
  }
  std::error_code error;
  socket_.shutdown(tcp::socket::shutdown_send, error);
  co_return error;
}

asio::awaitable<std::error_code> TlsLink::WaitReadable() {
  if (deferred_ || SSL_pending(ssl_) > 0 || (SSL_has_pending(ssl_) == 1 && !starved_)) {
    co_return std::error_code();
  }
  std::error_code error;
  co_await socket_.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, error));
  co_return error;
}

}  // namespace maro::proxy::protocol
