#include "http/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <httplib.h>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/address.h"
#include "common/log.h"
#include "common/result.h"
#include "http/ui_posts.h"
#include "platform/registry.h"
#include "platform/socket_io.h"
#include "platform/tls_trust.h"

namespace maro::http {

namespace {

constexpr const char* kIdentityKey = "SOFTWARE\\sdp";

struct Url {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string path;  // with the query, "/" at least
};

// The URL as the log shows it: without its query, which can carry a request signature.
std::string ForLog(const std::string& url) {
  const std::size_t query = url.find_first_of("?#");
  return query == std::string::npos ? url : url.substr(0, query) + "?...";
}

Result<Url> ParseUrl(const std::string& url_text) {
  const std::string text = ForLog(url_text);
  Url url;
  std::string_view rest(url_text);
  if (rest.starts_with("https://")) {
    url.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return Fail("parse \"" + text + "\": unsupported protocol scheme");
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return Fail("parse \"" + text + "\": user information is not supported");
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("parse \"" + text + "\": missing ']' in host");
    url.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return Fail("parse \"" + text + "\": invalid port");
      port = authority.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return Fail("parse \"" + text + "\": missing host");
  url.port = url.tls ? 443 : 80;
  if (!port.empty()) {
    int value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9' || value > 65535) {
        return Fail("parse \"" + text + "\": invalid port \":" + std::string(port) + "\"");
      }
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
      return Fail("parse \"" + text + "\": invalid port \":" + std::string(port) + "\"");
    }
    url.port = value;
  }
  const std::size_t fragment = rest.find('#');
  url.path = std::string(rest.substr(0, fragment));
  if (url.path.empty() || url.path.front() == '?') url.path.insert(0, "/");
  return url;
}

// Ends the connection when its deadline has passed. The deadline runs from the moment the
// connection was made: the watch learns the socket as the client creates it and waits until it
// is connected (writable), so a slow connect does not eat into the time on the connection.
class DeadlineWatch {
 public:
  DeadlineWatch(httplib::ClientImpl& client, const HttpClientSettings& settings)
      : client_(client), settings_(settings), thread_([this] { Run(); }) {}
  ~DeadlineWatch() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // The client's socket, as it creates one (once per address it tries), and how long its
  // connect may take.
  void Connecting(platform::NativeSocket socket, std::chrono::milliseconds connect_limit) {
    {
      const std::lock_guard lock(mutex_);
      socket_ = socket;
      connect_limit_ = connect_limit;
      ++generation_;
    }
    changed_.notify_all();
  }

  bool Fired() {
    const std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    std::uint64_t seen = 0;
    while (!done_) {
      if (generation_ == seen) {
        changed_.wait(lock, [&] { return done_ || generation_ != seen; });
        continue;
      }
      seen = generation_;
      const platform::NativeSocket socket = socket_;
      const std::chrono::milliseconds connect_limit = connect_limit_;
      lock.unlock();
      // Bounded by the connect time-out; a failed connect also ends the wait.
      platform::WaitWritable(socket, connect_limit);
      const auto deadline = std::chrono::steady_clock::now() + settings_.connection_deadline;
      lock.lock();
      if (changed_.wait_until(lock, deadline, [&] { return done_ || generation_ != seen; })) {
        continue;
      }
      fired_ = true;
      // The client takes its own lock in stop(), and holds it while it creates the socket
      // (which calls Connecting): never call it with ours held.
      lock.unlock();
      client_.stop();
      lock.lock();
      changed_.wait(lock, [&] { return done_ || generation_ != seen; });
    }
  }

  httplib::ClientImpl& client_;
  const HttpClientSettings settings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool fired_ = false;
  std::uint64_t generation_ = 0;
  platform::NativeSocket socket_ = 0;
  std::chrono::milliseconds connect_limit_{0};
  std::thread thread_;  // last: starts once everything above is ready
};

std::string Describe(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "connection failed";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Read:
      return "no response in time or connection lost while reading";
    case httplib::Error::Write:
      return "connection lost while writing the request";
    case httplib::Error::Canceled:
      return "request canceled";
    case httplib::Error::SSLConnection:
      return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "TLS trust anchors could not be loaded";
    case httplib::Error::SSLServerVerification:
      return "TLS server certificate verification failed";
    default:
      return httplib::to_string(error);
  }
}

// The system's resolver, as the client library asked it: every address of the name (no
// AI_ADDRCONFIG, which would drop the families of a host that has only loopback addresses).
Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::error_code error;
  const auto found = resolver.resolve(host, "", asio::ip::resolver_base::flags(), error);
  if (error) return Fail(error.message());
  std::vector<std::string> addresses;
  for (const auto& entry : found) {
    std::string address = entry.endpoint().address().to_string();
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  if (addresses.empty()) return Fail("no address");
  return addresses;
}

// What a lookup thread hands back. Shared by the caller and the thread, so that either may go
// first: a caller whose time is up leaves, and the thread finishes into this on its own.
struct LookupSlot {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  Result<std::vector<std::string>> addresses = Fail("no answer");
};

// The host's addresses, or an error once `until` has passed. A system lookup cannot be
// cancelled, so it runs on a thread of its own that owns what it touches; the caller stops
// waiting at `until` and the thread ends whenever the resolver gives up.
Result<std::vector<std::string>> LookUp(const std::string& host,
                                        std::chrono::steady_clock::time_point until,
                                        const HostLookup& lookup) {
  if (ParseIp(host)) return std::vector<std::string>{host};
  auto slot = std::make_shared<LookupSlot>();
  try {
    std::thread([slot, host, lookup = lookup ? lookup : HostLookup(SystemLookup)] {
      auto addresses = lookup(host);
      {
        const std::lock_guard lock(slot->mutex);
        slot->addresses = std::move(addresses);
        slot->done = true;
      }
      slot->done_changed.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    return Fail("lookup " + host + ": " + error.what());
  }
  std::unique_lock lock(slot->mutex);
  if (!slot->done_changed.wait_until(lock, until, [&] { return slot->done; })) {
    return Fail("lookup " + host + ": timed out");
  }
  if (!slot->addresses) return Fail(slot->addresses.error(), "lookup " + host);
  if (slot->addresses->empty()) return Fail("lookup " + host + ": no address");
  return std::move(slot->addresses);
}

// How long a connect to one of `left` addresses may take out of the `remaining` time: an even
// share, but at least 2 s where that much is left, so that a first address that does not
// answer still leaves time for the others without starving each of them.
std::chrono::milliseconds AttemptTimeout(std::chrono::milliseconds remaining, std::size_t left) {
  constexpr std::chrono::milliseconds kSaneMinimum{2000};
  auto share =
      remaining / static_cast<std::chrono::milliseconds::rep>(std::max<std::size_t>(left, 1));
  if (share < kSaneMinimum) share = std::min(remaining, kSaneMinimum);
  return std::max(share, std::chrono::milliseconds(1));
}

// The first reason OpenSSL gave for refusing the server's certificate, for the log line.
struct VerifyFailure {
  long error = X509_V_OK;
};

int VerifyFailureIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int RecordVerifyFailure(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    auto* failure = static_cast<VerifyFailure*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), VerifyFailureIndex()));
    if (failure != nullptr && failure->error == X509_V_OK) {
      failure->error = X509_STORE_CTX_get_error(store);
    }
  }
  return 0;
}

// The deployment's private CA, when "ca_file" names one; empty otherwise.
std::string DeploymentCaFile(const HttpClientSettings& settings) {
  platform::Registry& registry =
      settings.registry != nullptr ? *settings.registry : platform::SystemRegistry();
  auto key = registry.OpenKey(kIdentityKey, platform::KeyAccess::Read);
  if (!key) return {};
  auto ca_file = (*key)->GetString("ca_file");
  return ca_file ? *ca_file : std::string();
}

// TLS 1.2 or later; the system store plus the deployment's CA; the chain and the host checked
// by OpenSSL during the handshake, which fails when either is wrong.
//
// The host is matched as browsers match it: an address against the IP address entries of the
// subject alternative names only; a name against the DNS entries only, never the subject's
// common name (not even in a certificate without alternative names), and a "*" only as the
// whole leftmost label. The client library's own host check is off: it falls back to the
// common name, takes any "*" as a wildcard and compares addresses of different lengths.
Status PrepareTls(httplib::SSLClient& client, const std::string& host,
                  const HttpClientSettings& settings, VerifyFailure& failure) {
  SSL_CTX* context = client.ssl_context();
  if (context == nullptr) return Fail("TLS: no context");
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    return Fail("TLS: cannot require version 1.2");
  }
  const std::string ca_file = DeploymentCaFile(settings);
  if (auto trust = platform::AddSystemTrust(SSL_CTX_get_cert_store(context), !ca_file.empty());
      !trust) {
    return Fail(trust.error(), "TLS: cannot load the system's trust store");
  }
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1) {
    return Fail("TLS: load CA file " + ca_file + ": not a readable PEM bundle");
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const bool expected = ParseIp(host)
                            ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  if (!expected) return Fail("TLS: cannot expect host " + host);
  if (VerifyFailureIndex() < 0 ||
      SSL_CTX_set_ex_data(context, VerifyFailureIndex(), &failure) != 1) {
    return Fail("TLS: cannot record verification failures");
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, RecordVerifyFailure);
  client.enable_server_certificate_verification(false);
  return {};
}

bool IsConnectFailure(httplib::Error error) {
  return error == httplib::Error::Connection || error == httplib::Error::ConnectionTimeout;
}

std::string Send(const char* method, const std::string& url_text, const std::string* data,
                 bool want_tls, const HttpClientSettings& settings) {
  auto url = ParseUrl(url_text);
  if (url && url->tls != want_tls) {
    url = Fail("parse \"" + ForLog(url_text) + "\": expected an " +
               std::string(want_tls ? "https" : "http") + " URL");
  }
  if (!url) {
    logging::Error(url.error());
    return {};
  }
  const std::string what = std::string(method) + " " + ForLog(url_text);

  // The name lookup and the connect share the connect time-out.
  const auto connect_by = std::chrono::steady_clock::now() + settings.connect_timeout;
  const auto addresses = LookUp(url->host, connect_by, settings.lookup);
  if (!addresses) {
    logging::Error(addresses.error().Wrap(what));
    return {};
  }

  VerifyFailure verify_failure;  // outlives the client, whose handshake writes it
  std::unique_ptr<httplib::ClientImpl> client;
  if (url->tls) {
    auto tls = std::make_unique<httplib::SSLClient>(url->host, url->port);
    if (auto prepared = PrepareTls(*tls, url->host, settings, verify_failure); !prepared) {
      logging::Error(prepared.error().Wrap(what));
      return {};
    }
    client = std::move(tls);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url->host, url->port);
  }
  client->set_keep_alive(false);  // asks for "Connection: close"
  client->set_follow_location(false);
  client->set_read_timeout(settings.header_timeout);
  client->set_write_timeout(settings.connection_deadline);

  DeadlineWatch watch(*client, settings);
  std::chrono::milliseconds attempt_timeout{0};
  httplib::ClientImpl& connecting = *client;
  client->set_socket_options([&](auto socket) {
    httplib::default_socket_options(socket);
    // Called between the socket's creation and its connect, which has already been handed
    // attempt_timeout. The library bounds the TLS handshake with the same setting: give the
    // handshake the time on the connection instead, not what the lookup left of the connect.
    connecting.set_connection_timeout(settings.connection_deadline);
    watch.Connecting(static_cast<platform::NativeSocket>(socket), attempt_timeout);
  });

  httplib::Request request;
  request.method = method;
  request.path = url->path;
  request.headers.emplace("Content-Type", "application/json");
  if (data != nullptr) request.body = *data;
  bool headers_arrived = false;
  std::string body;
  request.response_handler = [&headers_arrived](const httplib::Response&) {
    headers_arrived = true;
    return true;
  };
  request.content_receiver = [&body](const char* bytes, std::size_t length, std::uint64_t,
                                     std::uint64_t) {
    body.append(bytes, length);
    return true;
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::ConnectionTimeout;
  bool sent = false;
  // The addresses in turn, as long as connecting fails and the connect time-out lasts. The
  // client connects to the address but sends the name as SNI and checks the certificate
  // against it: it never looks the name up itself.
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        connect_by - std::chrono::steady_clock::now());
    if (remaining <= std::chrono::milliseconds(0)) break;
    attempt_timeout = AttemptTimeout(remaining, addresses->size() - i);
    client->set_hostname_addr_map({{url->host, (*addresses)[i]}});
    client->set_connection_timeout(attempt_timeout);
    error = httplib::Error::Success;
    sent = client->send(request, response, error);
    if (sent || headers_arrived || !IsConnectFailure(error) || watch.Fired()) break;
  }
  const bool deadline_passed = watch.Fired();
  if (sent) return body;
  // A body cut short counts as read: what came until then is the answer.
  if (headers_arrived) return body;
  std::string cause = deadline_passed ? "connection deadline passed" : Describe(error);
  if (!deadline_passed && verify_failure.error != X509_V_OK) {
    cause += ": certificate verify failed: ";
    cause += X509_verify_cert_error_string(verify_failure.error);
  }
  logging::Error(what + ": " + cause);
  return {};
}

}  // namespace

Result<std::vector<std::string>> LookUpHost(const std::string& host,
                                            std::chrono::milliseconds within,
                                            const HostLookup& lookup) {
  return LookUp(host, std::chrono::steady_clock::now() + within, lookup);
}

std::string HttpPost(const std::string& url, const std::string& data,
                     const HttpClientSettings& settings) {
  return Send("POST", url, &data, false, settings);
}

std::string HttpsPost(const std::string& url, const std::string& data,
                      const HttpClientSettings& settings) {
  return Send("POST", url, &data, true, settings);
}

std::string HttpsGet(const std::string& url, const HttpClientSettings& settings) {
  return Send("GET", url, nullptr, true, settings);
}

void PostError(const UiEndpoint& ui, const std::string& msg,
               const HttpClientSettings& settings) {
  const std::string body = ErrorBody(msg, ui.LocalToken.Get());
  HttpPost(UiUrl(ui.ViewPort.load(), kUiPathError), body, settings);
}

}  // namespace maro::http
