#include "http/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/ui_posts.h"
#include "platform/registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace maro::http {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

using maro::testing::TestPki;

// What the test server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::string content_type;
  std::string connection;
  std::string host;
  std::string body;
  int remote_port = 0;
};

// An httplib server on 127.0.0.1 (TLS with the given certificate, or plain) on a thread of its
// own; it answers every request with `status` and `reply` and records what it got.
class TestServer {
 public:
  TestServer(std::unique_ptr<httplib::Server> server, int status, std::string reply,
             const std::string& address = "127.0.0.1")
      : server_(std::move(server)) {
    auto handler = [this, status, reply](const httplib::Request& req, httplib::Response& res) {
      {
        const std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.path, req.get_header_value("Content-Type"),
                         req.get_header_value("Connection"), req.get_header_value("Host"), req.body,
                         req.remote_port});
      }
      res.status = status;
      res.set_content(reply, "application/json");
    };
    server_->Post(".*", handler);
    server_->Get(".*", handler);
    port_ = server_->bind_to_any_port(address);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<Seen> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A peer that accepts one connection and then answers slowly: `reply` one byte every `step`
// (or nothing at all when reply is empty), then keeps the connection until the client goes.
class SlowPeer {
 public:
  SlowPeer(std::string reply, std::chrono::milliseconds step)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, reply, step] { Serve(reply, step); }) {}
  ~SlowPeer() {
    stop_ = true;
    // A client that never came leaves the peer in accept: come ourselves, so that it ends.
    std::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(ec), ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Serve(const std::string& reply, std::chrono::milliseconds step) {
    std::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    // At most 5 s in all, whatever the client does.
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::size_t sent = 0;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(step);
      if (sent < reply.size()) {
        asio::write(socket, asio::buffer(reply.data() + sent, 1), ec);
        if (ec) return;
        ++sent;
      }
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Server certificates with the subject and alternative names a case needs, signed by the
// test PKI's trusted CA. `san` empty: a certificate without alternative names.
class ExtraCerts {
 public:
  explicit ExtraCerts(TestPki& pki) : pki_(pki) {}
  // Files name.pem and name.key.
  void Issue(const std::string& name, const std::string& common_name, const std::string& san) {
    pki_.IssueEc(dir_.path(), name, common_name, san);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  TestPki& pki_;
  testing::TempDir dir_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki("controller.example");
    certs_ = new ExtraCerts(*pki_);
    certs_->Issue("cn-ip", "127.0.0.1", "");
    certs_->Issue("cn-localhost", "localhost", "");
    certs_->Issue("cn-wildcard", "*.*.*.*", "DNS:other.example");
    certs_->Issue("cn-localhost-san-ip", "localhost", "IP:127.0.0.1");
    // 7f00:1:: starts with the four bytes of 127.0.0.1.
    certs_->Issue("san-v6-prefix", "server", "IP:7f00:1::");
    certs_->Issue("san-v4", "server", "IP:127.0.0.1");
    certs_->Issue("san-v6", "server", "IP:::1");
    certs_->Issue("san-localhost", "server", "DNS:localhost");
    certs_->Issue("san-wildcard", "server", "DNS:*.example.test");
    certs_->Issue("san-partial-wildcard", "server", "DNS:f*.example.test");
    certs_->Issue("san-controller", "server", "DNS:controller.example");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    logging::Configure("stdout", "", "debug", false);
    capture_.Reattach();
    registry_ = platform::OpenFileRegistry(dir_.str());
    auto key = registry_->CreateKey("SOFTWARE\\sdp", true);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_TRUE((*key)->SetString("ca_file", pki_->Path("ca.pem")));
    settings_.registry = registry_.get();
  }

  std::unique_ptr<TestServer> TlsServer(const std::string& cert, int status = 200,
                                        std::string reply = "{\"ok\":true}") {
    return std::make_unique<TestServer>(
        std::make_unique<httplib::SSLServer>(pki_->Path(cert + ".pem").c_str(),
                                             pki_->Path(cert + ".key").c_str()),
        status, std::move(reply));
  }
  static std::string Https(int port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  std::string Logged() { return capture_.sink().Text(); }

  static TestPki* pki_;
  static ExtraCerts* certs_;
  testing::TempDir dir_;
  testing::LogCapture capture_;
  std::unique_ptr<platform::Registry> registry_;
  HttpClientSettings settings_;
};

TestPki* HttpClientTest::pki_ = nullptr;
ExtraCerts* HttpClientTest::certs_ = nullptr;

TEST_F(HttpClientTest, VerifiedServerAnswersWithTheHeadersOnEveryRequest) {
  auto server = TlsServer("good");
  EXPECT_EQ(
      HttpsPost(Https(server->port(), "/auth/api/oidc/token_status/?x=1"), "{\"a\":1}", settings_),
      "{\"ok\":true}");
  EXPECT_EQ(HttpsGet(Https(server->port(), "/sag/agent/sdpconf/"), settings_), "{\"ok\":true}");
  const auto seen = server->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/auth/api/oidc/token_status/");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  for (const Seen& s : seen) {
    EXPECT_EQ(s.content_type, "application/json") << s.method;
    EXPECT_EQ(s.connection, "close") << s.method;
  }
  // Two calls, two connections: nothing is kept between calls.
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(Logged(), "");
}

TEST_F(HttpClientTest, ServerThatCannotProveItsNameOrChainIsRefused) {
  struct Case {
    const char* cert;
    bool trust_private_ca;
  };
  const Case cases[] = {
      {"wrongname", true},  // chain fine, name is not 127.0.0.1
      {"untrusted", true},  // name fine, chain to a CA nobody trusts
      {"good", false},      // the private CA only counts when the deployment names it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    capture_.sink().Clear();
    if (!c.trust_private_ca) {
      auto key = registry_->OpenKey("SOFTWARE\\sdp", platform::KeyAccess::ReadWrite);
      ASSERT_TRUE(key);
      ASSERT_TRUE((*key)->DeleteValue("ca_file"));
    }
    auto server = TlsServer(c.cert);
    const std::string url = Https(server->port(), "/auth/api/oidc/simple/token/");
    EXPECT_EQ(HttpsPost(url, "{}", settings_), "");
    EXPECT_TRUE(server->seen().empty());
    EXPECT_NE(Logged().find("POST " + url + ": TLS"), std::string::npos) << Logged();
  }
}

// The name or address in the URL is matched as a browser matches it: against the subject's
// alternative names of its own type only, never the common name, and a "*" only as a whole
// leftmost label of a DNS name.
TEST_F(HttpClientTest, HostIsMatchedAsBrowsersMatchIt) {
  struct Case {
    const char* cert;
    const char* listen;  // the server's address
    const char* host;    // as written in the URL
    bool accepted;
  };
  const Case cases[] = {
      {"cn-ip", "127.0.0.1", "127.0.0.1", false},                // address only in the CN
      {"cn-localhost", "127.0.0.1", "localhost", false},         // name only in the CN
      {"cn-wildcard", "127.0.0.1", "127.0.0.1", false},          // CN *.*.*.*
      {"cn-localhost-san-ip", "127.0.0.1", "localhost", false},  // only an IP SAN; CN ignored
      {"san-v6-prefix", "127.0.0.1", "127.0.0.1", false},        // IPv6 SAN vs IPv4 host
      {"san-v4", "::1", "[::1]", false},                         // IPv4 SAN vs IPv6 host
      {"san-v4", "127.0.0.1", "127.0.0.1", true},                // IP-only SAN, same address
      {"san-v6", "::1", "[::1]", true},
      {"san-localhost", "127.0.0.1", "localhost", true},
      {"san-wildcard", "127.0.0.1", "a.example.test", true},
      {"san-wildcard", "127.0.0.1", "A.Example.Test", true},
      {"san-wildcard", "127.0.0.1", "a.b.example.test", false},  // one label only
      {"san-wildcard", "127.0.0.1", "example.test", false},
      {"san-partial-wildcard", "127.0.0.1", "foo.example.test", false},
  };
  // Every name is this machine, whichever address family the server listens on.
  settings_.lookup = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"::1", "127.0.0.1"};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " for " + c.host);
    capture_.sink().Clear();
    TestServer server(
        std::make_unique<httplib::SSLServer>(certs_->Path(std::string(c.cert) + ".pem").c_str(),
                                             certs_->Path(std::string(c.cert) + ".key").c_str()),
        200, "{\"ok\":true}", c.listen);
    ASSERT_GT(server.port(), 0);
    const std::string url = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) +
                            "/sag/agent/sdpconf/";
    const std::string body = HttpsGet(url, settings_);
    if (c.accepted) {
      EXPECT_EQ(body, "{\"ok\":true}") << Logged();
      EXPECT_EQ(server.seen().size(), 1u);
    } else {
      EXPECT_EQ(body, "");
      EXPECT_TRUE(server.seen().empty());
      EXPECT_NE(Logged().find("GET " + url + ": TLS"), std::string::npos) << Logged();
    }
  }
}

// A name is looked up by the helpers; the client then tries its addresses in order and
// talks to the first that answers as to the name: Host header, SNI and certificate.
TEST_F(HttpClientTest, NameIsLookedUpAndItsAddressesTriedInOrder) {
  TestServer server(
      std::make_unique<httplib::SSLServer>(certs_->Path("san-controller.pem").c_str(),
                                           certs_->Path("san-controller.key").c_str()),
      200, "{\"ok\":true}");
  auto asked = std::make_shared<std::atomic<int>>(0);
  // Nothing listens on 127.0.0.2 at the server's port: the first address is refused.
  settings_.lookup = [asked](const std::string& host) -> Result<std::vector<std::string>> {
    ++*asked;
    if (host != "controller.example") return Fail("no such host");
    return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
  };
  const std::string url =
      "https://controller.example:" + std::to_string(server.port()) + "/sag/agent/pcinfo/";
  EXPECT_EQ(HttpsPost(url, "{}", settings_), "{\"ok\":true}") << Logged();
  EXPECT_EQ(asked->load(), 1);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "controller.example:" + std::to_string(server.port()));
  EXPECT_EQ(Logged(), "");
}

// The lookup counts against the connect time-out: a resolver that does not answer ends the
// call then, with one error line, and one that fails says why.
TEST_F(HttpClientTest, LookupEndsWithinTheConnectTimeout) {
  settings_.connect_timeout = 300ms;
  struct Case {
    const char* name;
    HostLookup lookup;
    const char* logged;
  };
  const Case cases[] = {
      // Abandoned after 300 ms; it ends by itself later, owning all it uses.
      {"stalled",
       [](const std::string&) -> Result<std::vector<std::string>> {
         std::this_thread::sleep_for(1500ms);
         return std::vector<std::string>{"127.0.0.1"};
       },
       ": lookup controller.example: timed out"},
      {"failed",
       [](const std::string&) -> Result<std::vector<std::string>> {
         return Fail("Host not found (authoritative)");
       },
       ": lookup controller.example: Host not found (authoritative)"},
      {"empty", [](const std::string&) -> Result<std::vector<std::string>> { return {}; },
       ": lookup controller.example: no address"},
  };
  for (const Case& c : cases) {
    for (const bool tls : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " https" : " http"));
      capture_.sink().Clear();
      settings_.lookup = c.lookup;
      const std::string url =
          std::string(tls ? "https" : "http") + "://controller.example:8443/auth/api/oidc/alert/";
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(tls ? HttpsPost(url, "{}", settings_) : HttpPost(url, "{}", settings_), "");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
      const auto lines = capture_.Lines();
      ASSERT_EQ(lines.size(), 1u) << Logged();
      EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("POST " + url + c.logged), std::string::npos) << lines[0];
    }
  }
}

// Once connected, the connection has its full deadline, whatever the lookup took of the
// connect time-out: a slow lookup does not cut the TLS handshake short.
TEST_F(HttpClientTest, SlowLookupLeavesTheConnectionItsDeadline) {
  // The lookup may start late on a loaded machine: a second of the connect time-out is left
  // for that.
  settings_.connect_timeout = 2000ms;
  settings_.connection_deadline = 2000ms;
  settings_.header_timeout = 2000ms;
  settings_.lookup = [](const std::string&) -> Result<std::vector<std::string>> {
    std::this_thread::sleep_for(1000ms);
    return std::vector<std::string>{"127.0.0.1"};
  };
  SlowPeer peer("", 50ms);  // never answers the handshake
  const std::string url = "https://controller.example:" + std::to_string(peer.port()) + "/";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpsGet(url, settings_), "");
  const auto took = std::chrono::steady_clock::now() - start;
  // 1000 ms lookup + 2000 ms on the connection, not the 1000 ms the lookup left of the connect.
  EXPECT_GE(took, 2950ms) << Logged();
  EXPECT_LT(took, 4500ms) << Logged();
  EXPECT_NE(Logged().find("GET " + url + ": "), std::string::npos) << Logged();
}

TEST_F(HttpClientTest, ErrorStatusBodyIsReturnedAsIs) {
  const std::string reply = "{\"error\":500,\"error_description\":\"boom\"}";
  auto server = TlsServer("good", 500, reply);
  EXPECT_EQ(HttpsPost(Https(server->port(), "/sag/agent/pcinfo/"), "{}", settings_), reply);
  EXPECT_EQ(Logged(), "");
}

TEST_F(HttpClientTest, StallingOrTricklingPeerEndsAtTheConnectionDeadline) {
  settings_.connect_timeout = 300ms;
  settings_.connection_deadline = 400ms;
  settings_.header_timeout = 300ms;
  struct Case {
    const char* name;
    bool tls;
    std::string reply;
  };
  const Case cases[] = {
      {"TLS peer that never answers the handshake", true, ""},
      {"plain peer that never answers", false, ""},
      // Each byte comes well within the read time-out: only the deadline ends it.
      {"plain peer that trickles its headers", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.sink().Clear();
    SlowPeer peer(c.reply, 50ms);
    const std::string url =
        std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(peer.port()) + "/";
    const auto start = std::chrono::steady_clock::now();
    const std::string body = c.tls ? HttpsGet(url, settings_) : HttpPost(url, "{}", settings_);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(body, "");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_NE(Logged().find(url + ": "), std::string::npos) << Logged();
  }
}

TEST_F(HttpClientTest, BadUrlsAndRefusedConnectionsAreLoggedAndEmpty) {
  // A port nobody listens on: bind one and let it go.
  int closed_port = 0;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/error";
  struct Case {
    std::string url;
    bool tls;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/", false, "parse \"ftp://127.0.0.1/\": unsupported protocol scheme"},
      {"http://127.0.0.1:99999/", false, "parse \"http://127.0.0.1:99999/\": invalid port"},
      {"http:///x", false, "parse \"http:///x\": missing host"},
      {"http://127.0.0.1/", true, "expected an https URL"},
      {refused, false, "POST " + refused + ": connection failed"},
      // A query can carry the request signature: it never reaches the log.
      {"https://127.0.0.1:" + std::to_string(closed_port) +
           "/sag/agent/sdpconf/?nonce=n&signature=SIGSECRET",
       true,
       "POST https://127.0.0.1:" + std::to_string(closed_port) +
           "/sag/agent/sdpconf/?...: connection failed"},
      {"ftp://127.0.0.1/?signature=SIGSECRET", false,
       "parse \"ftp://127.0.0.1/?...\": unsupported protocol scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    capture_.sink().Clear();
    EXPECT_EQ(c.tls ? HttpsPost(c.url, "{}", settings_) : HttpPost(c.url, "{}", settings_), "");
    const auto lines = capture_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("SIGSECRET"), std::string::npos) << lines[0];
  }
}

TEST_F(HttpClientTest, PostErrorSendsTheErrorBodyToTheUi) {
  TestServer ui(std::make_unique<httplib::Server>(), 200, "");
  UiEndpoint state;
  state.ViewPort = ui.port();
  state.LocalToken.Set("tok<&>");
  PostError(state, "代理 \"down\"", settings_);
  const auto seen = ui.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/error");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body,
            "{\"error\":800,\"error_description\":\"代理 \\\"down\\\"\","
            "\"token\":\"tok\\u003c\\u0026\\u003e\"}");
}

TEST_F(HttpClientTest, PostErrorWithoutUiOnlyLogs) {
  int closed_port = 0;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  UiEndpoint state;
  state.ViewPort = closed_port;
  PostError(state, "x", settings_);
  EXPECT_NE(Logged().find("POST http://127.0.0.1:" + std::to_string(closed_port) +
                          "/error: connection failed"),
            std::string::npos)
      << Logged();
}

}  // namespace
}  // namespace maro::http
