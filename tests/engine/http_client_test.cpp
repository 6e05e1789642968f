/*
 * Tests the engine's HttpsPost, HttpsGet, HttpPost and PostError against local peers. TestServer
 * is a real httplib server, TLS or plain, that records each request it gets; SlowPeer is a bare
 * asio socket that stalls or trickles bytes to exercise the time-outs. The fixture creates one
 * test PKI for the whole suite. For each test it creates a file-backed registry whose SOFTWARE\sdp
 * key names the PKI's CA through ca_file, and settings_ points the client at that registry.
 * Logging is reconfigured and captured, so a test can assert exactly what was logged: nothing on
 * success, and an error line on failure, when the calls return an empty string.
 */
#include "engine/http_client.h"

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

#include "engine/state.h"
#include "platform/registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace maro::engine {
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
  std::string body;
  // The client's source port: two different values mean two separate connections.
  int remote_port = 0;
};

// An httplib server on 127.0.0.1 (TLS with the given certificate, or plain) on a thread of its
// own; it answers every request with `status` and `reply` and records what it got.
class TestServer {
 public:
  // Binds to a free port before starting the thread, so port() is valid as soon as the constructor
  // returns; the handler locks because it runs on the server's threads.
  TestServer(std::unique_ptr<httplib::Server> server, int status, std::string reply)
      : server_(std::move(server)) {
    auto handler = [this, status, reply](const httplib::Request& req, httplib::Response& res) {
      {
        const std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.path, req.get_header_value("Content-Type"),
                         req.get_header_value("Connection"), req.body, req.remote_port});
      }
      res.status = status;
      res.set_content(reply, "application/json");
    };
    // The ".*" pattern routes every path to the one handler for both POST and GET.
    server_->Post(".*", handler);
    server_->Get(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  // stop() makes listen_after_bind return, which lets the join finish.
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, so the caller can read it while the server keeps running.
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
  // Members are initialised in declaration order, with thread_ last, so Serve starts with the
  // acceptor already bound to a free port and stop_ already set to false.
  SlowPeer(std::string reply, std::chrono::milliseconds step)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, reply, step] { Serve(reply, step); }) {}
  // The serving loop checks stop_ once per step, so the join waits at most one step after a client
  // has been served.
  ~SlowPeer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Accepts one connection, then each step sends the next byte of reply; once reply is used up it
  // idles until stopped or 5 s have passed. The 36-byte trickle reply at 50 ms steps would take
  // 1.8 s to send in full.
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
        // Exactly one byte per step; a write error, such as the client having closed, ends
        // serving.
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

class HttpClientTest : public ::testing::Test {
 protected:
  // Shared by every test in the suite and freed only in TearDownTestSuite, so the certificate
  // files stay on disk for the whole run.
  static void SetUpTestSuite() { pki_ = new TestPki("controller.example"); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Logging is configured before the capture is reattached, the same order the bridge timing test
  // uses.
  void SetUp() override {
    logging::Configure("stdout", "", "debug", false);
    capture_.Reattach();
    registry_ = platform::OpenFileRegistry(dir_.str());
    // The client finds its private CA here: ca_file holds the path of the PKI's CA certificate.
    auto key = registry_->CreateKey("SOFTWARE\\sdp", true);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_TRUE((*key)->SetString("ca_file", pki_->Path("ca.pem")));
    // Points the client at this test's registry.
    settings_.registry = registry_.get();
  }

  // Loads <cert>.pem and <cert>.key from the PKI; by default the server answers 200 with
  // {"ok":true}.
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
  testing::TempDir dir_;
  testing::LogCapture capture_;
  std::unique_ptr<platform::Registry> registry_;
  HttpClientSettings settings_;
};

TestPki* HttpClientTest::pki_ = nullptr;

// The server sees the path without its "?x=1" query. Both methods send Content-Type
// application/json and Connection: close, and a success logs nothing.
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

// Each bad case makes the call return empty, reach no handler and log a line starting "POST <url>:
// TLS".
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
    // Only the last case removes ca_file, so the earlier cases still trust the private CA.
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

// A non-2xx status is not a failure here: the body comes back unchanged and nothing is logged.
TEST_F(HttpClientTest, ErrorStatusBodyIsReturnedAsIs) {
  const std::string reply = "{\"error\":500,\"error_description\":\"boom\"}";
  auto server = TlsServer("good", 500, reply);
  EXPECT_EQ(HttpsPost(Https(server->port(), "/sag/agent/pcinfo/"), "{}", settings_), reply);
  EXPECT_EQ(Logged(), "");
}

// All three limits are set below 500 ms, so every case should end far sooner than SlowPeer's own 5
// s limit.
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
    // The TLS case stalls in the handshake through HttpsGet; the plain cases stall through
    // HttpPost.
    const std::string body = c.tls ? HttpsGet(url, settings_) : HttpPost(url, "{}", settings_);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(body, "");
    // The 250 ms lower bound leaves slack below the 300 and 400 ms limits for timer jitter; 1500
    // ms catches a limit that never fired.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_NE(Logged().find(url + ": "), std::string::npos) << Logged();
  }
}

TEST_F(HttpClientTest, BadUrlsAndRefusedConnectionsAreLoggedAndEmpty) {
  // A port nobody listens on: bind one and let it go.
  int closed_port = 0;
  {
    // The acceptor closes at the end of the block, leaving a port that was valid a moment ago but
    // now has no listener.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  // Refused before any request, yet logged with the method and this URL.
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
    // Every case returns empty and logs exactly one [ERROR] line containing the expected text,
    // with any query shown as "?..." so the signature never appears.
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
  EngineState state;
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

// With nothing listening on the UI port, PostError raises nothing and only logs the failed POST
// with its URL.
TEST_F(HttpClientTest, PostErrorWithoutUiOnlyLogs) {
  int closed_port = 0;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  EngineState state;
  state.ViewPort = closed_port;
  PostError(state, "x", settings_);
  EXPECT_NE(Logged().find("POST http://127.0.0.1:" + std::to_string(closed_port) +
                          "/error: connection failed"),
            std::string::npos)
      << Logged();
}

}  // namespace
}  // namespace maro::engine
