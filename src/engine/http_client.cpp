/*
 * Sends one JSON request per call over plain HTTP or TLS and returns the response body, or an
 * empty string after logging why. Send parses the URL itself, checks its scheme against the
 * caller's wish, and builds an httplib client; a TLS client also requires version 1.2 and trusts
 * the deployment's CA from the registry. Beside each request a DeadlineWatch thread learns every
 * socket through the client's socket-options hook and stops the client once the connection
 * deadline passes. Log lines pass URLs through ForLog, so queries never reach the log.
 */
#include "engine/http_client.h"

#include <openssl/ssl.h>

#include <httplib.h>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/result.h"
#include "engine/state.h"
#include "engine/ui_bodies.h"
#include "platform/registry.h"
#include "platform/socket_io.h"

namespace maro::engine {

namespace {

// The registry key whose value "ca_file" names the deployment's CA bundle.
constexpr const char* kIdentityKey = "SOFTWARE\\sdp";

struct Url {
  bool tls = false;
  std::string host;
  int port = 0;
  // The fragment is dropped; the query stays.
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
  // The authority ends at the first '/', '?' or '#', or runs to the end.
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return Fail("parse \"" + text + "\": user information is not supported");
  }
  std::string_view port;
  // A bracketed host may be followed only by ":port" or nothing.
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
    // The last colon splits host and port, so "h:8080" gives host "h" and port "8080"; with no
    // colon the whole authority is the host.
    const std::size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return Fail("parse \"" + text + "\": missing host");
  url.port = url.tls ? 443 : 80;
  if (!port.empty()) {
    int value = 0;
    for (const char c : port) {
      // Checking the value before each multiplication keeps a long digit run from overflowing:
      // "655360" fails at its last digit, since 65536 is already too large.
      if (c < '0' || c > '9' || value > 65535) {
        return Fail("parse \"" + text + "\": invalid port \":" + std::string(port) + "\"");
      }
      value = value * 10 + (c - '0');
    }
    // Port 0 is rejected here.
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
  // Joined before the client is freed, since the thread calls client_.stop().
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

  // The client's socket, as it creates one (once per address it tries).
  void Connecting(platform::NativeSocket socket) {
    {
      const std::lock_guard lock(mutex_);
      socket_ = socket;
      ++generation_;
    }
    changed_.notify_all();
  }

  bool Fired() {
    const std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  // For each socket it waits until connected (at most the connect time-out), then waits for the
  // deadline; a new socket or done_ restarts or ends the loop, otherwise it fires once and stops
  // the client.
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
      lock.unlock();
      // Bounded by the connect time-out; a failed connect also ends the wait.
      platform::WaitWritable(socket, settings_.connect_timeout);
      const auto deadline = std::chrono::steady_clock::now() + settings_.connection_deadline;
      lock.lock();
      // True means a new socket or shutdown arrived before the deadline, so this socket's deadline
      // is dropped.
      if (changed_.wait_until(lock, deadline, [&] { return done_ || generation_ != seen; })) {
        continue;
      }
      fired_ = true;
      // The client takes its own lock in stop(), and holds it while it creates the socket
      // (which calls Connecting): never call it with ours held.
      lock.unlock();
      client_.stop();
      lock.lock();
      // After stopping, only a new socket or shutdown wakes the loop, so a socket fires no more
      // than once.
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
  std::thread thread_;  // last: starts once everything above is ready
};

// Errors without a case of their own fall back to httplib's text.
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

// The deployment's private CA, when "ca_file" names one; empty otherwise.
std::string DeploymentCaFile(const HttpClientSettings& settings) {
  // A registry given in the settings takes the place of the system one.
  platform::Registry& registry =
      settings.registry != nullptr ? *settings.registry : platform::SystemRegistry();
  auto key = registry.OpenKey(kIdentityKey, platform::KeyAccess::Read);
  // No key or no value means only the default trust store is used.
  if (!key) return {};
  auto ca_file = (*key)->GetString("ca_file");
  return ca_file ? *ca_file : std::string();
}

// TLS 1.2 or later; the system store plus the deployment's CA. httplib adds the system's
// default locations to the same store when it loads its certificates.
Status PrepareTls(httplib::SSLClient& client, const HttpClientSettings& settings) {
  SSL_CTX* context = client.ssl_context();
  if (context == nullptr) return Fail("TLS: no context");
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    return Fail("TLS: cannot require version 1.2");
  }
  const std::string ca_file = DeploymentCaFile(settings);
  // A named bundle that will not load fails the request instead of falling back to the default
  // store.
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1) {
    return Fail("TLS: load CA file " + ca_file + ": not a readable PEM bundle");
  }
  client.enable_server_certificate_verification(true);
  return {};
}

std::string Send(const char* method, const std::string& url_text, const std::string* data,
                 bool want_tls, const HttpClientSettings& settings) {
  auto url = ParseUrl(url_text);
  // A well-formed URL of the wrong scheme fails too, so HttpPost never sends to an https URL.
  if (url && url->tls != want_tls) {
    url = Fail("parse \"" + ForLog(url_text) + "\": expected an " +
               std::string(want_tls ? "https" : "http") + " URL");
  }
  if (!url) {
    logging::Error(url.error());
    return {};
  }

  std::unique_ptr<httplib::ClientImpl> client;
  if (url->tls) {
    auto tls = std::make_unique<httplib::SSLClient>(url->host, url->port);
    if (auto prepared = PrepareTls(*tls, settings); !prepared) {
      logging::Error(prepared.error().Wrap(std::string(method) + " " + ForLog(url_text)));
      return {};
    }
    client = std::move(tls);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url->host, url->port);
  }
  client->set_keep_alive(false);  // asks for "Connection: close"
  client->set_follow_location(false);
  client->set_connection_timeout(settings.connect_timeout);
  // The header time-out bounds each read, while writes get the whole connection deadline.
  client->set_read_timeout(settings.header_timeout);
  client->set_write_timeout(settings.connection_deadline);

  // Declared after the client, so it is destroyed, and its thread joined, before the client.
  DeadlineWatch watch(*client, settings);
  client->set_socket_options([&watch](auto socket) {
    // Setting the hook replaces httplib's defaults, so they are applied first.
    httplib::default_socket_options(socket);
    watch.Connecting(static_cast<platform::NativeSocket>(socket));
  });

  httplib::Request request;
  request.method = method;
  request.path = url->path;
  request.headers.emplace("Content-Type", "application/json");
  if (data != nullptr) request.body = *data;
  bool headers_arrived = false;
  std::string body;
  // Marks that the status and headers were parsed, which decides whether a failed send still
  // counts as an answer.
  request.response_handler = [&headers_arrived](const httplib::Response&) {
    headers_arrived = true;
    return true;
  };
  // The body is gathered here instead of in response.body.
  request.content_receiver = [&body](const char* bytes, std::size_t length, std::uint64_t,
                                     std::uint64_t) {
    body.append(bytes, length);
    return true;
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  const bool sent = client->send(request, response, error);
  // Read after send returns; stop() makes send fail with httplib's own error code, so this flag
  // names the real cause.
  const bool deadline_passed = watch.Fired();
  if (sent) return body;
  // A body cut short counts as read: what came until then is the answer.
  if (headers_arrived) return body;
  const std::string cause = deadline_passed ? "connection deadline passed" : Describe(error);
  logging::Error(std::string(method) + " " + ForLog(url_text) + ": " + cause);
  return {};
}

}  // namespace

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

// Posts the message and the run's local token to the UI's error path on its view port; the answer
// is ignored.
void PostError(const EngineState& state, const std::string& msg,
               const HttpClientSettings& settings) {
  const std::string body = ErrorBody(msg, state.LocalToken.Get());
  HttpPost(UiUrl(state.ViewPort.load(), kUiPathError), body, settings);
}

}  // namespace maro::engine
