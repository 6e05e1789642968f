/*
 * Drives the control server end to end over loopback HTTP. The server runs through
 * ControlServerRun, a TestBridge records calls and answers POST "/", and a Bridge whose Close
 * stops the server. The fixture makes a temporary engine directory and installs the shared test
 * function on the bridge. Start then picks a free port, launches the server and waits until it
 * accepts, and TearDown destroys the run before logging is reset. The tests cover the JSON-string
 * answer format, PUT /log reconfiguration and its refusals, body and size limits, secret-free
 * logging, quit at every stage of a run, a port clash and descriptor leaks.
 */
#include "bridge/control_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "common/log.h"
#include "support/control_server_run.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/system.h"
#include "support/temp_dir.h"
#include "support/test_bridge.h"

namespace maro::bridge {
namespace {

using namespace std::chrono_literals;
using maro::testing::ControlServerRun;
using maro::testing::RawConnection;
using maro::testing::TestBridge;

// Exact body of each 400 answer to POST "/" whose body is not a JSON object; PUT /log refusals
// carry their own reason in message instead.
constexpr const char* kBadBody = R"({"code":400,"message":"bad request body"})";
constexpr const char* kOk = R"({"code":0,"message":"ok"})";
// Content type of every answer the server writes, whether success or error, checked on both
// routes.
constexpr const char* kJson = "application/json; charset=utf-8";

// A latch a test opens once: handlers that wait on it stay "in progress" until then.
class Gate {
 public:
  void Open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True once opened, false if the timeout passed first; because the flag is checked under the
  // lock, a Gate opened before Wait is called returns at once.
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each test gets its own temporary directory, so engine_dir and any log file written there start
// out empty.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(engine_dir());
    // log_file is a full path inside engine_dir, which PUT /log accepts either by that full path
    // or as the plain name proxy.log.
    options_ = ControlServerOptions{engine_dir().string(), (engine_dir() / "proxy.log").string()};
    // Handlers set on fn_ after this still reach the server, because the bridge holds the same
    // shared object.
    bridge_.SetBridge(fn_);
  }

  void TearDown() override {
    // The run is destroyed first, so its server has stopped before logging is reset for the next
    // test.
    run_.reset();
    logging::ResetForTesting();
  }

  std::filesystem::path engine_dir() const { return dir_ / "engine"; }

  // Ready hooks must be set before calling this, since readiness is reported during start; the
  // ASSERT inside ends only Start, not the calling test.
  void Start() {
    port_ = maro::testing::FreeLoopbackPort();
    run_ = std::make_unique<ControlServerRun>(bridge_, port_, options_);
    ASSERT_TRUE(run_->WaitReady()) << "control server not accepting on " << port_;
  }

  // A fresh client per call; the 5 s read timeout bounds any request the server never answers.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    return client;
  }

  httplib::Result Post(const std::string& body, const std::string& path = "/") {
    // The content type doesn't matter to the server: the body is JSON whatever it says.
    return Client().Post(path, body, "text/plain");
  }
  httplib::Result PutLog(const std::string& body) {
    return Client().Put("/log", body, "application/json");
  }

  maro::testing::TempDir dir_;
  ControlServerOptions options_;
  std::shared_ptr<TestBridge> fn_ = std::make_shared<TestBridge>();
  Bridge bridge_;
  int port_ = 0;
  std::unique_ptr<ControlServerRun> run_;
};

TEST_F(ControlServerTest, PostAnswersTheHandlersTextAsOneJsonString) {
  fn_->SetHttpHandler([](const nlohmann::json& req, std::string& resp) {
    // The handler's text is itself JSON with HTML-sensitive characters; the server wraps it as one
    // JSON string, so the body below is parsed twice.
    resp = R"({"action":"alive","echo":)" + req.dump() + R"(,"note":"<a&b>"})";
    return true;
  });
  Start();

  const auto res = Post(R"({"a":1})");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), kJson);
  // The HTML-sensitive characters are escaped in the outer string.
  EXPECT_EQ(res->body.find('<'), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("\\u003ca\\u0026b\\u003e"), std::string::npos) << res->body;

  const auto text = nlohmann::json::parse(res->body);
  ASSERT_TRUE(text.is_string());
  const auto answer = nlohmann::json::parse(text.get<std::string>());
  EXPECT_EQ(answer["action"], "alive");
  EXPECT_EQ(answer["note"], "<a&b>");
  EXPECT_EQ(answer["echo"]["a"], 1.0);

  const auto requests = fn_->HttpRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The handler saw the integer 1 as a float, as DecodeUiRequest delivers every number.
  EXPECT_TRUE(requests[0]["a"].is_number_float());
}

TEST_F(ControlServerTest, TheBodyIsJsonWhateverTheContentType) {
  Start();
  auto client = Client();
  for (const char* type : {"application/json", "application/x-www-form-urlencoded",
                           "multipart/form-data", "application/octet-stream"}) {
    const auto post = client.Post("/", R"({"action":"alive"})", type);
    ASSERT_TRUE(post) << type;
    EXPECT_EQ(post->status, 200) << type;
    const auto put = client.Put("/log", R"({"level":"info","output":"stderr"})", type);
    ASSERT_TRUE(put) << type;
    EXPECT_EQ(put->status, 200) << type << ": " << put->body;
  }
  // Four content types on both routes: only the four POSTs reach the handler, and the PUT /log
  // requests do not.
  EXPECT_EQ(fn_->CountOf("CallHttpHandler"), 4u);
}

TEST_F(ControlServerTest, AnEmptyResponseTextIsTwoDoubleQuotes) {
  // The handler leaves resp unset and returns false; the answer is still 200, with the empty text
  // sent as a JSON string.
  fn_->SetHttpHandler([](const nlohmann::json&, std::string&) { return false; });
  Start();
  const auto res = Post("{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "\"\"");
}

TEST_F(ControlServerTest, NullIsHandledAsAnEmptyRequest) {
  Start();
  const auto res = Post("null");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // null is decoded as an empty object, so the answer is 200 with the text {} inside quotes.
  EXPECT_EQ(res->body, "\"{}\"");
}

TEST_F(ControlServerTest, BodiesThatAreNotObjectsAreBadRequests) {
  maro::testing::LogCapture capture;
  Start();
  for (const char* body : {"[]", "\"x\"", "", "{", "42"}) {
    const auto res = Post(body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->body, kBadBody) << body;
    EXPECT_EQ(res->get_header_value("Content-Type"), kJson);
  }
  // None of the five bodies reached the handler; each is expected to log exactly one error line,
  // counted below.
  EXPECT_EQ(fn_->CountOf("CallHttpHandler"), 0u);
  int errors = 0;
  for (const auto& line : capture.Lines()) {
    if (line.find("[ERROR]") != std::string::npos &&
        line.find("bad request body") != std::string::npos) {
      ++errors;
    }
  }
  EXPECT_EQ(errors, 5);
}

TEST_F(ControlServerTest, OtherMethodsAndPathsAreNotFound) {
  Start();
  auto client = Client();
  EXPECT_EQ(client.Get("/")->status, 404);
  EXPECT_EQ(
      client.Post("/log", R"({"level":"debug","output":"stdout"})", "application/json")->status,
      404);
  EXPECT_EQ(client.Put("/", "{}", "application/json")->status, 404);
  EXPECT_EQ(client.Delete("/log")->status, 404);
  EXPECT_EQ(client.Post("/other", "{}", "application/json")->status, 404);
  EXPECT_EQ(fn_->CountOf("CallHttpHandler"), 0u);
  // The refused POST /log carried a debug level, yet the level is still Info, so it was never
  // applied.
  EXPECT_EQ(logging::CurrentLevel(), logging::Level::Info);
}

TEST_F(ControlServerTest, ResponseTextIsLoggedWithoutItsSecrets) {
  maro::testing::LogCapture capture;
  // Logging is switched to stdout at debug, and the capture is attached again to the output now in
  // use.
  ASSERT_TRUE(logging::TryConfigure("stdout", "", "debug", true));
  capture.Reattach();
  fn_->SetHttpHandler([](const nlohmann::json&, std::string& resp) {
    resp = R"({"action":"signature","data":{"signature":"5f4dcc3b5aa765d61d8327deb882cf99"}})";
    return true;
  });
  Start();
  ASSERT_TRUE(Post("{}"));

  const std::string text = capture.sink().Text();
  EXPECT_NE(text.find("listen on 127.0.0.1:" + std::to_string(port_)), std::string::npos) << text;
  EXPECT_NE(text.find("resp:"), std::string::npos) << text;
  // The handler's response holds a signature value; the logged resp: line must leave it out.
  EXPECT_EQ(text.find("5f4dcc3b5aa765d61d8327deb882cf99"), std::string::npos) << text;

  run_.reset();
  // Destroying the run stops the server, which then logs its shutdown line.
  EXPECT_NE(capture.sink().Text().find("http server shutdown"), std::string::npos);
}

TEST_F(ControlServerTest, PutLogChangesOutputAndLevel) {
  Start();
  const auto res = PutLog(R"({"level":"debug","output":"stdout"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kOk);
  EXPECT_EQ(res->get_header_value("Content-Type"), kJson);
  EXPECT_EQ(logging::CurrentLevel(), logging::Level::Debug);

  // Level names are matched without regard to case: ERROR sets Error.
  ASSERT_EQ(PutLog(R"({"level":"ERROR","output":"stderr"})")->status, 200);
  EXPECT_EQ(logging::CurrentLevel(), logging::Level::Error);
}

TEST_F(ControlServerTest, PutLogToAFileNameWritesIntoTheEngineDirectory) {
  Start();
  // A plain file name is placed under engine_dir, so the debug line below lands in that file.
  const auto res = PutLog(R"({"level":"debug","output":"support.log"})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  logging::Debug("line for support");
  EXPECT_NE(maro::testing::ReadFile(engine_dir() / "support.log").find("line for support"),
            std::string::npos);

  // The engine's own log file, named by its full path.
  // (Written as JSON text: a Windows path holds backslashes.)
  const std::string own_file =
      nlohmann::json{{"level", "info"}, {"output", options_.log_file}}.dump();
  // The engine's own log file is accepted by its full path even though it is not a plain name.
  ASSERT_EQ(PutLog(own_file)->status, 200);
  logging::Info("line for the engine log");
  EXPECT_NE(maro::testing::ReadFile(options_.log_file).find("line for the engine log"),
            std::string::npos);
}

TEST_F(ControlServerTest, PutLogRefusesBadRequestsAndKeepsTheRunningConfiguration) {
  maro::testing::LogCapture capture;
  Start();
  struct Case {
    std::string body;
    std::string message_part;
  } const cases[] = {
      {R"({"output":"stdout"})", "'Level' failed on the 'required' tag"},
      {R"({"level":"","output":"stdout"})", "'Level' failed on the 'required' tag"},
      {R"({"level":"debug"})", "'Output' failed on the 'required' tag"},
      {R"({"level":"debug","output":""})", "'Output' failed on the 'required' tag"},
      {"[]", "cannot unmarshal array"},
      {"", "empty body"},
      {"{", "parse error"},
      {R"({"level":"debug","output":"/etc/passwd"})", "is not allowed"},
      {R"({"level":"debug","output":"../escape.log"})", "is not allowed"},
      {R"({"level":"debug","output":"a/b"})", "is not allowed"},
      {nlohmann::json{{"level", "debug"}, {"output", (dir_ / "outside.log").string()}}.dump(),
       "is not allowed"},
      {R"({"level":"verbose","output":"stdout"})", "Unknown loglevel verbose"},
  };
  for (const auto& c : cases) {
    const auto res = PutLog(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), kJson);
    const auto answer = nlohmann::json::parse(res->body);
    // Every refusal starts with code 400 and carries its reason in message, unlike the fixed
    // kBadBody of POST "/".
    EXPECT_EQ(res->body.rfind(R"({"code":400,"message":)", 0), 0u) << res->body;
    EXPECT_NE(answer["message"].get<std::string>().find(c.message_part), std::string::npos)
        << c.body << " -> " << res->body;
  }
  // Each case is refused before anything is applied: the level stays Info and neither file outside
  // engine_dir is created.
  EXPECT_EQ(logging::CurrentLevel(), logging::Level::Info);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside.log"));
  // Still the same output: the refusals were logged here, at level error.
  int errors = 0;
  for (const auto& line : capture.Lines()) {
    if (line.find("[ERROR]") != std::string::npos) ++errors;
  }
  // One error line per refused request, all on the output the capture watched from the start.
  EXPECT_EQ(errors, static_cast<int>(std::size(cases)));
}

TEST_F(ControlServerTest, AThrowingHandlerGets500AndTheServerGoesOn) {
  std::atomic<bool> fail{true};
  fn_->SetHttpHandler([&](const nlohmann::json&, std::string& resp) {
    // exchange makes only the first call throw; the next call sees false and answers normally.
    if (fail.exchange(false)) throw std::runtime_error("handler blew up");
    resp = "fine";
    return true;
  });
  Start();

  ::testing::internal::CaptureStderr();
  const auto failed = Post("{}");
  // The failure is reported on stderr with the exception text, while the client only gets a 500.
  const std::string report = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_NE(report.find("handler blew up"), std::string::npos) << report;

  const auto next = Post("{}");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "\"fine\"");
}

TEST_F(ControlServerTest, HttpReadyIsNotifiedBeforeThePortAccepts) {
  std::atomic<int> accepted_during_notify{-1};
  // Records whether the port already accepts at the moment readiness is reported; 0 means the
  // notice comes before listening.
  fn_->SetHttpReadyHook([&] { accepted_during_notify = maro::testing::CanConnect(port_) ? 1 : 0; });
  Start();
  // Readiness is reported exactly once per start.
  EXPECT_EQ(fn_->HttpReadyCount(), 1u);
  EXPECT_EQ(accepted_during_notify.load(), 0);
}

TEST_F(ControlServerTest, ListensOnlyOn127001) {
  Start();
  // 127.0.0.2 is loopback too, but not the address the server is bound to.
  EXPECT_FALSE(maro::testing::CanConnect(port_, "127.0.0.2"));
  EXPECT_TRUE(maro::testing::CanConnect(port_, "127.0.0.1"));
}

TEST_F(ControlServerTest, QuitClosesTheListenerAndKeepAliveConnectionsAtOnce) {
  Start();
  auto idle = RawConnection::Connect(port_);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send(maro::testing::HttpRequestText("POST", "/", "{}")));
  const auto first = idle->ReadResponse(2s);
  ASSERT_TRUE(first);
  // One request is answered first, so the connection is an idle keep-alive one rather than a
  // socket that never sent anything.
  EXPECT_NE(first->find("200 OK"), std::string::npos) << *first;

  const auto start = std::chrono::steady_clock::now();
  bridge_.Close();
  EXPECT_TRUE(run_->WaitReturned(1s));
  EXPECT_TRUE(idle->WaitClosed(1s));
  // The listener and the idle connection close within 1.5 s of Close, so quit does not wait for
  // keep-alive timeouts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(maro::testing::CanConnect(port_));

  bridge_.Close();  // a second quit changes nothing
  EXPECT_TRUE(bridge_.hasQuit());
}

TEST_F(ControlServerTest, QuitCutsARequestInProgress) {
  Gate entered;
  Gate release;
  // The handler signals that it has entered, then holds its request until release opens or 10 s
  // pass.
  fn_->SetHttpHandler([&](const nlohmann::json&, std::string& resp) {
    entered.Open();
    release.Wait(10s);
    resp = "late";
    return true;
  });
  Start();
  auto busy = RawConnection::Connect(port_);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send(maro::testing::HttpRequestText("POST", "/", "{}")));
  ASSERT_TRUE(entered.Wait(5s));

  bridge_.Close();
  EXPECT_TRUE(busy->WaitClosed(1s)) << "connection with a request in progress stays open";
  EXPECT_TRUE(maro::testing::WaitUntilRefused(port_, 500ms)) << "still accepting after quit";
  // release opens only after the connection was closed, so the handler's late answer has nowhere
  // to go and no response arrives.
  release.Open();
  EXPECT_TRUE(run_->WaitReturned(2s));
  EXPECT_FALSE(busy->ReadResponse(100ms));
}

TEST_F(ControlServerTest, QuitFromTheHandlerItselfEndsTheServer) {
  fn_->SetHttpHandler([&](const nlohmann::json&, std::string& resp) {
    // Close runs on the handler's own thread, inside a request the server is serving; the server
    // must still end.
    bridge_.Close();
    resp = "bye";
    return true;
  });
  Start();
  Post(R"({"action":"quit"})");  // its own answer may be cut off
  EXPECT_TRUE(run_->WaitReturned(2s));
  EXPECT_FALSE(maro::testing::CanConnect(port_));
}

TEST_F(ControlServerTest, QuitBeforeOrWhileStartingMeansNoServer) {
  // Fired while the UI is being told: the port never accepts.
  fn_->SetHttpReadyHook([&] { bridge_.Close(); });
  port_ = maro::testing::FreeLoopbackPort();
  ControlServerRun during(bridge_, port_, options_);
  EXPECT_TRUE(during.WaitReturned(2s));
  EXPECT_FALSE(maro::testing::CanConnect(port_));

  // Fired before RunHttp starts.
  Bridge quit_first;
  quit_first.SetBridge(std::make_shared<TestBridge>());
  // This bridge has quit before its server starts, so RunHttp returns without the port ever
  // accepting.
  quit_first.Close();
  ControlServerRun before(quit_first, port_, options_);
  EXPECT_TRUE(before.WaitReturned(2s));
  EXPECT_FALSE(maro::testing::CanConnect(port_));
}

TEST_F(ControlServerTest, APortInUseEndsRunHttpAtOnce) {
  Start();
  // A second server on the same port must not bind (nor share it).
  Bridge second;
  auto second_fn = std::make_shared<TestBridge>();
  second.SetBridge(second_fn);
  maro::testing::LogCapture capture;
  ASSERT_TRUE(logging::TryConfigure("stdout", "", "debug", true));
  capture.Reattach();
  const auto start = std::chrono::steady_clock::now();
  {
    // Same port as the running server: binding fails, so RunHttp returns within 2 s, having
    // reported ready once and logged its shutdown without quitting its bridge.
    ControlServerRun clash(second, port_, options_);
    EXPECT_TRUE(clash.WaitReturned(2s));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(second_fn->HttpReadyCount(), 1u);
  EXPECT_NE(capture.sink().Text().find("http server shutdown"), std::string::npos);
  EXPECT_FALSE(second.hasQuit());

  // The first server still answers every request.
  for (int i = 0; i < 4; ++i) {
    const auto res = Post("{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // Exactly the four requests of this loop; the clashing server handled none.
  EXPECT_EQ(fn_->CountOf("CallHttpHandler"), 4u);
}

TEST_F(ControlServerTest, PipelinedRequestsOnOneConnectionAreAllAnswered) {
  Start();
  auto connection = RawConnection::Connect(port_);
  ASSERT_TRUE(connection);
  // Both requests go out in one write, so the second must be read from what is left buffered after
  // the first.
  ASSERT_TRUE(connection->Send(maro::testing::HttpRequestText("POST", "/", R"({"n":1})") +
                               maro::testing::HttpRequestText("POST", "/", R"({"n":2})")));
  const auto first = connection->ReadResponse(2s);
  const auto second = connection->ReadResponse(2s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The echo sits inside the outer JSON string, hence the escaped quotes around n.
  EXPECT_NE(first->find(R"(\"n\":1)"), std::string::npos) << *first;
  EXPECT_NE(second->find(R"(\"n\":2)"), std::string::npos) << *second;
}

// Local connections that send their requests a byte at a time, each byte well within the
// read time-out, must not hold back the UI: with sixteen of them open, "alive" and "quit" are
// answered at once, and quit still closes every connection.
TEST_F(ControlServerTest, TricklingConnectionsDoNotHoldBackAliveOrQuit) {
  fn_->SetHttpHandler([&](const nlohmann::json& req, std::string& resp) {
    const std::string action = req.value("action", "");
    // quit closes the bridge from inside the handler, while sixteen other connections are still
    // trickling.
    if (action == "quit") bridge_.Close();
    resp = R"({"action":")" + action + R"("})";
    return true;
  });
  Start();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 16; ++i) {
    auto connection = RawConnection::Connect(port_);
    ASSERT_TRUE(connection);
    // Each connection stops in the middle of a header, so its request never completes.
    ASSERT_TRUE(connection->Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    slow.push_back(std::move(connection));
  }
  // One byte on each every 100 ms, for at most 10 s; stopped and joined on every way out.
  std::atomic<bool> stop{false};
  std::jthread trickler([&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      for (auto& connection : slow) connection->Send("a");
      std::this_thread::sleep_for(100ms);
    }
  });
  // Declared after trickler, so it is destroyed first: stop is set before the jthread joins, even
  // when an ASSERT returns early.
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop.store(true); }
  } const stop_on_exit{stop};
  std::this_thread::sleep_for(300ms);  // every slow connection has been taken by now

  auto start = std::chrono::steady_clock::now();
  const auto alive = Post(R"({"action":"alive"})");
  ASSERT_TRUE(alive) << httplib::to_string(alive.error());
  EXPECT_EQ(alive->status, 200);
  // Answered within 1 s while all sixteen slow connections are still open and sending.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  start = std::chrono::steady_clock::now();
  const auto quit = Post(R"({"action":"quit"})");  // its own answer may be cut off
  EXPECT_TRUE(run_->WaitReturned(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  stop.store(true);
  trickler.join();
  for (auto& connection : slow) EXPECT_TRUE(connection->WaitClosed(1s));
  // Only alive and quit reached the handler; none of the sixteen partial requests did.
  EXPECT_EQ(fn_->CountOf("CallHttpHandler"), 2u);
}

// A body may take 8 MiB (a login with thousands of applications); a larger one gets 413 on
// either route, before it has been read, whether its length is declared or it comes in chunks.
TEST_F(ControlServerTest, ABodyAboveEightMebibytesGets413) {
  // 8 << 20 is 8388608 bytes, the number quoted in the logged refusal below.
  constexpr std::size_t kMax = std::size_t{8} << 20;
  constexpr const char* kTooLarge = R"({"code":413,"message":"request body too large"})";
  maro::testing::LogCapture capture;
  Start();
  auto client = Client();
  // Above the limit by a quarter mebibyte: the refused body is drained for at most 2 s, which a
  // slow host (Wine under load) needs for little more than 8 MiB.
  const std::string huge(kMax + (std::size_t{256} << 10), ' ');
  struct Route {
    const char* method;
    const char* path;
  } const routes[] = {{"POST", "/"}, {"PUT", "/log"}};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    // Sent whole by a client that doesn't wait for the answer.
    const auto sent = std::string(route.method) == "POST"
                          ? client.Post(route.path, huge, "application/json")
                          : client.Put(route.path, huge, "application/json");
    ASSERT_TRUE(sent) << httplib::to_string(sent.error());
    EXPECT_EQ(sent->status, 413);
    EXPECT_EQ(sent->body, kTooLarge);
    EXPECT_EQ(sent->get_header_value("Content-Type"), kJson);

    // Only the head sent: the answer doesn't wait for the body.
    auto raw = RawConnection::Connect(port_);
    ASSERT_TRUE(raw);
    // A Content-Length above the limit is refused on the head alone, before any body byte is sent.
    ASSERT_TRUE(raw->Send(std::string(route.method) + " " + route.path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(huge.size()) + "\r\n\r\n"));
    const auto early = raw->ReadResponse(2s);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->rfind("HTTP/1.1 413 ", 0), 0u) << *early;
    EXPECT_TRUE(raw->WaitClosed(3s));

    // Chunked, with no length declared: refused once the limit is passed.
    std::size_t offered = 0;
    const auto chunked = client.Post(
        route.path,
        [&](std::size_t, httplib::DataSink& sink) {
          // Each call offers 1 MiB; the check passes only once offered exceeds kMax + 1 MiB (9
          // MiB), so ten chunks (10 MiB) go out with no length declared before the stream ends.
          if (offered > kMax + (std::size_t{1} << 20)) {
            sink.done();
            return true;
          }
          offered += std::size_t{1} << 20;
          return sink.write(huge.data(), std::size_t{1} << 20);
        },
        "application/json");
    if (std::string(route.method) == "POST") {
      ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
      EXPECT_EQ(chunked->status, 413);
      EXPECT_EQ(chunked->body, kTooLarge);
    }
  }
  // At least four refusals logged, from the declared-length and head-only requests on both routes;
  // the chunked ones may add more.
  EXPECT_GE(capture.Count("request body larger than 8388608 bytes"), 4u);

  // Exactly at the limit: read and handed on. Reading and decoding 8 MiB takes seconds under the
  // sanitizers on a busy machine; the answer may take as long as the server's own deadline.
  client.set_read_timeout(std::chrono::seconds(15));
  std::string padded = R"({"pad":")";
  // The pad fills kMax minus the 8 bytes of {"pad":" and the 2 bytes of "}, so the body is exactly
  // kMax bytes.
  padded.append(kMax - padded.size() - 2, 'x');
  padded += R"("})";
  ASSERT_EQ(padded.size(), kMax);
  const auto at_limit = client.Post("/", padded, "application/json");
  ASSERT_TRUE(at_limit) << httplib::to_string(at_limit.error());
  EXPECT_EQ(at_limit->status, 200);
  // Only this at-limit request reached the handler; every oversized one was refused before it.
  EXPECT_EQ(fn_->CountOf("CallHttpHandler"), 1u);
}

// A malformed body can carry a token or a password: the log says what kind of error it was and
// at which byte, never the text that was read.
TEST_F(ControlServerTest, AMalformedBodyIsLoggedByKindAndByteWithoutItsText) {
  const std::string secret = "pw6d4b72a6fc6baa61";
  maro::testing::LogCapture capture;
  Start();
  struct Case {
    const char* path;
    std::string body;
    std::string logged;
  };
  // The body ends inside a string, so the error is placed one past its end: byte cut.size() + 1,
  // counting from 1.
  const std::string cut = R"({"action":"login","data":{"user":{"user_token":")" + secret;
  // The secret stands unquoted as a value, so the invalid literal starts at its first character,
  // at 1-based byte find + 1.
  const std::string bare = R"({"token":)" + secret + "}";
  // A raw \x01 inside the output string; the error points at its 1-based position.
  const std::string control = R"({"level":"debug","output":")" + secret + "\x01\"}";
  const Case cases[] = {
      {"/", cut,
       "bad request body: json parse error: unterminated string at byte " +
           std::to_string(cut.size() + 1)},
      {"/", bare,
       "bad request body: json parse error: invalid literal at byte " +
           std::to_string(bare.find(secret) + 1)},
      {"/log", control,
       "json parse error: unescaped control character in string at byte " +
           std::to_string(control.find('\x01') + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Cleared for each case, so the single line that follows is the refusal itself.
    capture.sink().Clear();
    const auto res = std::string(c.path) == "/" ? Post(c.body) : PutLog(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body.find(secret), std::string::npos) << res->body;
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u) << capture.sink().Text();
    EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(c.logged + "\n") || lines[0].ends_with(c.logged)) << lines[0];
    EXPECT_EQ(lines[0].find("last read"), std::string::npos) << lines[0];
    // Not even the secret's first two characters may appear, so no part of the text read is
    // echoed.
    EXPECT_EQ(lines[0].find(secret.substr(0, 2)), std::string::npos) << lines[0];
  }

  // A handler that fails on JSON of its own: the recovery report leaves the text out too.
  fn_->SetHttpHandler([](const nlohmann::json& req, std::string& resp) {
    // The handler parses JSON taken from the request, here cut off inside a password value; the
    // exception this throws becomes a 500.
    resp = nlohmann::json::parse(req.at("raw").get<std::string>()).dump();
    return true;
  });
  ::testing::internal::CaptureStderr();
  const auto failed = Post(R"({"raw":"{\"password\":\")" + secret + R"("})");
  const std::string report = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_NE(report.find("json parse error: unterminated string"), std::string::npos) << report;
  EXPECT_EQ(report.find(secret), std::string::npos) << report;
}

// Every connection and the listener are closed once RunHttp has returned, however it ended.
TEST_F(ControlServerTest, NoDescriptorIsLeftBehind) {
  const auto count = [] { return maro::testing::OpenHandleCount(); };
  const auto before = count();
  // OpenHandleCount gives nothing on systems that cannot count a process's descriptors, and the
  // test is skipped there.
  if (!before) GTEST_SKIP() << "this system does not count a process's open descriptors";
  // Each of three rounds leaves an idle keep-alive connection and a finished client request before
  // Close, so a leak in any round changes the count.
  for (int round = 0; round < 3; ++round) {
    Bridge bridge;
    bridge.SetBridge(fn_);
    port_ = maro::testing::FreeLoopbackPort();
    ControlServerRun run(bridge, port_, options_);
    ASSERT_TRUE(run.WaitReady());
    auto idle = RawConnection::Connect(port_);
    ASSERT_TRUE(idle);
    ASSERT_TRUE(idle->Send(maro::testing::HttpRequestText("POST", "/", "{}")));
    ASSERT_TRUE(idle->ReadResponse(2s));
    ASSERT_TRUE(Post("{}"));
    bridge.Close();
    ASSERT_TRUE(run.WaitReturned(2s));
    EXPECT_TRUE(idle->WaitClosed(1s));
  }
  // Once all three rounds have ended, the descriptor count is back where it started.
  EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace maro::bridge
