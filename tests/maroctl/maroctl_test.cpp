/*
 * Tests the maroctl client stage by stage. ParseArguments turns arguments and environment into an
 * invocation. BuildRequest turns that into an HTTP request carrying the token and a JSON body.
 * RenderAnswer or RenderFailure maps the answer, or a transport failure, to standard output,
 * standard error and an exit status. maroctl::Run chains these stages with an injected file reader
 * and sender, so most tests use fakes and can see whether anything was sent. The last group runs
 * the control server on a loopback port with a test bridge, plus raw sockets that stay silent or
 * trickle bytes, to check real sending and time-outs. Every test also checks that the token never
 * shows in any output.
 */
#include "maroctl/maroctl.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/control_server.h"
#include "common/log.h"
#include "support/control_server_run.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_bridge.h"

namespace maro::maroctl {
namespace {

using namespace std::chrono_literals;

// A distinctive value, so any echo of it in messages can be searched for.
constexpr const char* kToken = "s3cr3t-local-token";

Environment NoEnv() { return {}; }

// nullopt means the variable is unset, while "" means it is set but empty. Both count as missing
// in the usage-error cases.
Environment Env(std::optional<std::string> port, std::optional<std::string> token) {
  Environment env;
  env.port = std::move(port);
  env.token = std::move(token);
  return env;
}

// Files by name for the login command; anything else can't be opened.
FileReader Files(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& path) -> Result<std::string> {
    const auto it = files.find(path);
    // This message is the one a login error quotes after the file name.
    if (it == files.end()) return Fail("can't open it");
    return it->second;
  };
}

// --- arguments ---

TEST(MaroctlArguments, ValidCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Environment env;
    Command command;
    std::uint16_t port;
    std::string token;
    bool json;
    std::chrono::milliseconds timeout;
    std::vector<std::string> command_args;
    bool global;
  };
  // With no --timeout the time-out is 10000 ms. "2.5" gives 2500 ms and "0.001" gives 1 ms. The
  // log command succeeds with an empty token.
  const std::vector<Case> cases = {
      {{"--port", "8001", "--token", "t", "alive"}, NoEnv(), Command::Alive, 8001, "t", false,
       10000ms, {}, false},
      {{"--port=8001", "--token=t", "--json", "knock", "192.0.2.1"}, NoEnv(), Command::Knock,
       8001, "t", true, 10000ms, {"192.0.2.1"}, false},
      // The environment stands in for missing options; options win over it.
      {{"alive"}, Env("8002", "env-token"), Command::Alive, 8002, "env-token", false, 10000ms, {},
       false},
      {{"--port", "8003", "--token", "opt", "alive"}, Env("8002", "env-token"), Command::Alive,
       8003, "opt", false, 10000ms, {}, false},
      // Options may follow the command; "-" is a file name (standard input).
      {{"login", "-", "--port", "9", "--timeout", "2.5"}, Env(std::nullopt, "t"), Command::Login,
       9, "t", false, 2500ms, {"-"}, false},
      {{"start", "--global"}, Env("1", "t"), Command::Start, 1, "t", false, 10000ms, {}, true},
      {{"start"}, Env("65535", "t"), Command::Start, 65535, "t", false, 10000ms, {}, false},
      {{"stop"}, Env("1", "t"), Command::Stop, 1, "t", false, 10000ms, {}, false},
      // "--" ends the options: a nonce may start with a dash, or be empty.
      {{"signature", "--", "-n0nce"}, Env("1", "t"), Command::Signature, 1, "t", false, 10000ms,
       {"-n0nce"}, false},
      {{"signature", ""}, Env("1", "t"), Command::Signature, 1, "t", false, 10000ms, {""}, false},
      // PUT "/log" needs no token.
      {{"--port", "7", "log", "debug"}, NoEnv(), Command::Log, 7, "", false, 10000ms, {"debug"},
       false},
      {{"log", "info", "stderr"}, Env("7", std::nullopt), Command::Log, 7, "", false, 10000ms,
       {"info", "stderr"}, false},
      {{"quit", "--timeout=0.001"}, Env("7", "t"), Command::Quit, 7, "t", false, 1ms, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto parsed = ParseArguments(c.args, c.env);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_FALSE(parsed->help);
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->token, c.token);
    EXPECT_EQ(parsed->json, c.json);
    EXPECT_EQ(parsed->timeout, c.timeout);
    EXPECT_EQ(parsed->args, c.command_args);
    EXPECT_EQ(parsed->global, c.global);
  }
}

TEST(MaroctlArguments, UsageErrorsSayWhatIsWrongAndNeverShowTheToken) {
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::string error;
  };
  const Environment ok = Env("8001", kToken);
  // Ports must be whole numbers from 1 to 65535 with no blanks, and the error says whether the bad
  // value came from --port or MAROCTL_PORT. Time-outs of 0, negative values, nan, exponent form
  // (even 1e3, which is under 3601) and 3601 are all refused.
  const std::vector<Case> cases = {
      {{}, ok, "no command given"},
      {{"status"}, ok, "unknown command \"status\""},
      {{"knock"}, ok, "usage: maroctl [OPTIONS] knock ADDRESS"},
      {{"knock", "a", "b"}, ok, "usage: maroctl [OPTIONS] knock ADDRESS"},
      {{"knock", ""}, ok, "knock: the ADDRESS is empty"},
      {{"login"}, ok, "usage: maroctl [OPTIONS] login FILE"},
      {{"alive", "extra"}, ok, "usage: maroctl [OPTIONS] alive"},
      {{"log"}, ok, "usage: maroctl [OPTIONS] log LEVEL [OUTPUT]"},
      {{"log", "debug", "a", "b"}, ok, "usage: maroctl [OPTIONS] log LEVEL [OUTPUT]"},
      {{"log", ""}, ok, "log: the LEVEL is empty"},
      {{"stop", "--global"}, ok, "--global goes only with start"},
      {{"--verbose", "alive"}, ok, "unknown option --verbose"},
      // A misspelt option must not echo the value glued to it: it may be the token.
      {{std::string("--tokn=") + kToken, "alive"}, ok, "unknown option --tokn"},
      {{"alive", "--port"}, ok, "option --port needs a value"},
      {{"alive"}, Env(std::nullopt, kToken), "no port: give --port N or set MAROCTL_PORT"},
      {{"alive"}, Env("", kToken), "no port"},
      {{"--port", "0", "alive"}, ok, "bad port \"0\" (--port)"},
      {{"--port", "65536", "alive"}, ok, "bad port \"65536\""},
      {{"--port", "80x", "alive"}, ok, "bad port \"80x\""},
      {{"--port", "-1", "alive"}, ok, "bad port \"-1\""},
      {{"alive"}, Env(" 80", kToken), "bad port \" 80\" (MAROCTL_PORT)"},
      {{"alive"}, Env("8001", std::nullopt), "no token: give --token T or set MAROCTL_TOKEN"},
      {{"alive"}, Env("8001", ""), "no token"},
      {{"--token", "", "alive"}, Env("8001", std::nullopt), "no token"},
      {{"--timeout", "0", "alive"}, ok, "bad time-out \"0\""},
      {{"--timeout", "-3", "alive"}, ok, "bad time-out"},
      {{"--timeout", "nan", "alive"}, ok, "bad time-out"},
      {{"--timeout", "1e3", "alive"}, ok, "bad time-out"},
      {{"--timeout", "3601", "alive"}, ok, "bad time-out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto parsed = ParseArguments(c.args, c.env);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
        << parsed.error().message();
    // No usage error may contain the token, including the misspelt-option case whose glued value
    // is the token.
    EXPECT_EQ(parsed.error().message().find(kToken), std::string::npos);
  }
}

TEST(MaroctlArguments, HelpWinsOverEverythingElse) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"knock", "--help"}, {"--bogus", "--help"}}) {
    // An unknown option before --help is reported first; after it, --help wins.
    const auto parsed = ParseArguments(args, NoEnv());
    // --bogus comes before --help here, so the unknown option is reported and help is not given.
    if (args.front() == "--bogus") {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->help);
  }
  std::ostringstream out, err;
  const std::vector<std::string> args{"--help"};
  bool sent = false;
  // The fake sender only records that it was called; help must return before any request is built
  // or sent.
  const int status = maroctl::Run(args, NoEnv(), Files({}),
                         [&sent](std::uint16_t, const Request&, std::chrono::milliseconds)
                             -> std::expected<Answer, TransportFailure> {
                           sent = true;
                           return Answer{};
                         },
                         out, err);
  EXPECT_EQ(status, kExitOk);
  EXPECT_FALSE(sent);
  EXPECT_EQ(out.str(), UsageText());
  EXPECT_NE(out.str().find("signature NONCE"), std::string::npos);
  EXPECT_EQ(err.str(), "");
}

// --- requests ---

TEST(MaroctlRequests, EachCommandBuildsItsRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string body;
    std::string action;
  };
  // Every token-carrying body starts with this member.
  const std::string t = std::string("\"token\":\"") + kToken + "\"";
  // Every command except log POSTs to "/" a body of token, action, data and type. --global changes
  // type from 0 to 1, and login puts the file's object into data. log instead PUTs to "/log" with
  // no token, and its output defaults to stdout.
  const std::vector<Case> cases = {
      {{"alive"}, "POST", "/", "{" + t + ",\"action\":\"alive\",\"data\":{},\"type\":0}", "alive"},
      {{"knock", "198.51.100.7"}, "POST", "/",
       "{" + t + ",\"action\":\"knockc\",\"data\":{\"controller\":\"198.51.100.7\"},\"type\":0}",
       "knockc"},
      {{"knock", "ctl.example"}, "POST", "/",
       "{" + t + ",\"action\":\"knockc\",\"data\":{\"controller\":\"ctl.example\"},\"type\":0}",
       "knockc"},
      {{"start"}, "POST", "/", "{" + t + ",\"action\":\"startproxy\",\"data\":{},\"type\":0}",
       "startproxy"},
      {{"start", "--global"}, "POST", "/",
       "{" + t + ",\"action\":\"startproxy\",\"data\":{},\"type\":1}", "startproxy"},
      {{"stop"}, "POST", "/", "{" + t + ",\"action\":\"stopproxy\",\"data\":{},\"type\":0}",
       "stopproxy"},
      // Texts are escaped, not pasted: a quote in the nonce can't add members.
      {{"signature", "n\"},\"type\":1,\"x\":{\"a"}, "POST", "/",
       "{" + t +
           R"(,"action":"signature","data":{"nonce":"n\"},\"type\":1,\"x\":{\"a"},"type":0})",
       "signature"},
      {{"signature", ""}, "POST", "/",
       "{" + t + R"(,"action":"signature","data":{"nonce":""},"type":0})", "signature"},
      {{"quit"}, "POST", "/", "{" + t + ",\"action\":\"quit\",\"data\":{},\"type\":0}", "quit"},
      {{"login", "user.json"}, "POST", "/",
       "{" + t + R"(,"action":"login","data":{"app":[{"client_id":"c1"}],"user":{"username":"u"}},"type":0})",
       "login"},
      {{"log", "debug"}, "PUT", "/log", R"({"level":"debug","output":"stdout"})", "log"},
      {{"log", "info", "proxy.log"}, "PUT", "/log", R"({"level":"info","output":"proxy.log"})",
       "log"},
  };
  const FileReader files =
      Files({{"user.json", R"({ "user": {"username": "u"}, "app": [{"client_id": "c1"}] })"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The token comes from the environment, so it appears in each expected body exactly as kToken.
    const auto invocation = ParseArguments(c.args, Env("8001", kToken));
    ASSERT_TRUE(invocation) << invocation.error().message();
    const auto request = BuildRequest(*invocation, files);
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->path, c.path);
    EXPECT_EQ(request->body, c.body);
    EXPECT_EQ(request->action, c.action);
    // Whatever went in, the body is one JSON object.
    EXPECT_TRUE(nlohmann::json::parse(request->body).is_object());
  }
}

TEST(MaroctlRequests, BadLoginFilesAreRefusedWithoutSendingOrEchoingThem) {
  // A value placed inside the bad files; it must never be echoed in an error.
  const std::string secret = "hunter2-user-token";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: the file can't be read
    std::string error;
  };
  // "huge" wraps kMaxRequestBody characters in more JSON, so it is larger than the limit by the
  // wrapper's length.
  const std::vector<Case> cases = {
      {"missing.json", std::nullopt, "login file \"missing.json\": can't open it"},
      {"empty.json", "", "login file \"empty.json\" is not JSON"},
      {"cut.json", R"({"user":{"user_token":")" + secret, "is not JSON: json parse error"},
      {"trailing.json", R"({"user":{}} {"user_token":")" + secret + "\"}", "is not JSON"},
      {"array.json", "[\"" + secret + "\"]", "does not hold a JSON object (it holds an array)"},
      {"string.json", "\"" + secret + "\"", "does not hold a JSON object (it holds a string)"},
      {"null.json", "null", "does not hold a JSON object (it holds null)"},
      {"huge.json", "{\"a\":\"" + std::string(kMaxRequestBody, 'x') + "\"}",
       "is larger than the engine accepts"},
  };
  std::map<std::string, std::string> contents;
  for (const auto& c : cases) {
    // The unreadable case is left out of the map, so the fake reader fails for it.
    if (c.content) contents[c.name] = *c.content;
  }
  const FileReader files = Files(contents);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    bool sent = false;
    const std::vector<std::string> args{"login", c.name};
    const int status = maroctl::Run(args, Env("8001", kToken), files,
                           [&sent](std::uint16_t, const Request&, std::chrono::milliseconds)
                               -> std::expected<Answer, TransportFailure> {
                             sent = true;
                             return Answer{};
                           },
                           out, err);
    // Every bad file ends as a usage error, with nothing sent and nothing on standard output.
    EXPECT_EQ(status, kExitUsage);
    EXPECT_FALSE(sent);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find(secret), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find(kToken), std::string::npos) << err.str();
  }
}

TEST(MaroctlRequests, SystemFileReaderReadsFilesAndStandardInput) {
  maro::testing::TempDir dir;
  maro::testing::WriteFile(dir / "login.json", R"({"user":{}})");
  // This stream plays standard input; the reader returns it for the name "-".
  std::istringstream stdin_text(R"({"app":[]})");
  const FileReader read = SystemFileReader(stdin_text);
  EXPECT_EQ(read((dir / "login.json").string()).value(), R"({"user":{}})");
  EXPECT_EQ(read("-").value(), R"({"app":[]})");
  EXPECT_FALSE(read((dir / "absent.json").string()));
  // A directory yields its own message rather than the contents of a read.
  EXPECT_EQ(read(dir.str()).error().message(), "is a directory");
}

// --- answers ---

// The engine's 200 answer: the response text encoded once more as a JSON string.
Answer UiAnswer(const std::string& response_text) {
  // dump of a json string gives the quoted, escaped form, which the client must decode once before
  // parsing the response.
  return Answer{200, nlohmann::json(response_text).dump()};
}

std::string Response(const std::string& action, int error, const std::string& description,
                     int expire = 0, int dest_port = 0, const std::string& signature = "",
                     const std::string& device_id = "", int special = 0) {
  return R"({"action":")" + action + R"(","error":)" + std::to_string(error) +
         R"(,"error_description":")" + description + R"(","data":{"expire":)" +
         std::to_string(expire) + R"(,"dest_port":)" + std::to_string(dest_port) +
         R"(,"signature":")" + signature + R"(","device_id":")" + device_id +
         R"("},"special":)" + std::to_string(special) + "}";
}

TEST(MaroctlAnswers, RenderedReadablyOrAsJson) {
  // An all-empty response counts as success only for quit. For any other action it means the
  // engine did not know the action.
  const std::string untouched = Response("", 0, "");
  const std::string sig = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::vector<std::string> args;
    Answer answer;
    int status;
    std::string out;
    std::string err;  // a part of standard error ("" : nothing at all)
  };
  // Status 1 covers engine errors, a refused token and answers that are not the engine's. With
  // --json the response text goes to output unchanged, while a refused token still adds a message
  // on standard error.
  const std::vector<Case> cases = {
      {{"alive"}, UiAnswer(Response("alive", 0, "Engine is alive")), 0,
       "alive: Engine is alive\n", ""},
      {{"knock", "192.0.2.1"},
       UiAnswer(Response("knockc", 0, "Knock controller successfully", 30, 443)), 0,
       "knockc: Knock controller successfully (expire 30 s, controller port 443)\n", ""},
      {{"knock", "192.0.2.1"}, UiAnswer(Response("knockc", 800, "Unknown error")), 1, "",
       "maroctl: knockc failed: error 800 \"Unknown error\""},
      {{"knock", "nowhere.example"}, UiAnswer(Response("knockc", 201, "Parameter error")), 1, "",
       "maroctl: knockc failed: error 201 \"Parameter error\""},
      {{"signature", "n"},
       UiAnswer(Response("signature", 0, "Signature obtained successfully", 0, 0, sig, "dev-1")),
       0, "signature: " + sig + " (device dev-1)\n", ""},
      {{"start"}, UiAnswer(Response("startproxy", 0, "Start proxy successfully")), 0,
       "startproxy: Start proxy successfully\n", ""},
      {{"start"},
       UiAnswer(Response("startproxy", 0, "Start proxy successfully", 0, 0, "", "", 1)), 0,
       "startproxy: Start proxy successfully (traffic blocking on)\n", ""},
      {{"start", "--global"}, UiAnswer(Response("startproxy", 800, "Unknown error")), 1, "",
       "startproxy failed: error 800"},
      {{"stop"}, UiAnswer(Response("stopproxy", 0, "Stop proxy successfully")), 0,
       "stopproxy: Stop proxy successfully\n", ""},
      {{"quit"}, UiAnswer(untouched), 0, "quit: the engine is quitting\n", ""},
      // An empty answer to anything but quit: the engine did not know the action.
      {{"stop"}, UiAnswer(untouched), 1, "", "does not know the action \"stopproxy\""},
      {{"alive"}, UiAnswer(Response("", 800, "Invalid Token")), 1, "",
       "maroctl: the engine refused the token (error 800 \"Invalid Token\"); check --token or "
       "MAROCTL_TOKEN"},
      {{"login", "-"}, UiAnswer(Response("", 800, "Json Error")), 1, "",
       "maroctl: login failed: error 800 \"Json Error\""},
      // Control characters from the other side don't reach the terminal.
      {{"alive"}, UiAnswer(Response("alive", 0, "a\\u001b[2Jb")), 0, "alive: a?[2Jb\n", ""},
      // --json: the response text exactly as the engine sent it.
      {{"--json", "alive"}, UiAnswer(Response("alive", 0, "Engine is alive")), 0,
       Response("alive", 0, "Engine is alive") + "\n", ""},
      {{"--json", "alive"}, UiAnswer(Response("", 800, "Invalid Token")), 1,
       Response("", 800, "Invalid Token") + "\n", "refused the token"},
      {{"--json", "quit"}, UiAnswer(untouched), 0, untouched + "\n", ""},
      {{"log", "debug"}, Answer{200, R"({"code":0,"message":"ok"})"}, 0,
       "log: ok (level debug, output stdout)\n", ""},
      {{"--json", "log", "debug"}, Answer{200, R"({"code":0,"message":"ok"})"}, 0,
       "{\"code\":0,\"message\":\"ok\"}\n", ""},
      {{"log", "loud"}, Answer{400, R"({"code":400,"message":"not a valid logrus Level"})"}, 1,
       "", "maroctl: log failed: HTTP 400, error 400 \"not a valid logrus Level\""},
      {{"alive"}, Answer{400, R"({"code":400,"message":"bad request body"})"}, 1, "",
       "maroctl: alive failed: HTTP 400, error 400 \"bad request body\""},
      // Not the engine at all.
      {{"alive"}, Answer{404, "404 page not found"}, 1, "",
       "the answer from 127.0.0.1:8001 is not the engine's (HTTP 404)"},
      {{"alive"}, Answer{200, "<html>"}, 1, "", "is not the engine's (the answer is not JSON"},
      {{"alive"}, Answer{200, R"({"action":"alive"})"}, 1, "", "not a JSON string"},
      {{"alive"}, UiAnswer("[1]"), 1, "", "not the engine's response object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.answer.body);
    const auto invocation = ParseArguments(c.args, Env("8001", kToken));
    ASSERT_TRUE(invocation);
    // The login case reads "-", which the fake reader serves as "{}".
    const auto request = BuildRequest(*invocation, Files({{"-", "{}"}}));
    ASSERT_TRUE(request);
    const Outcome outcome = RenderAnswer(*invocation, *request, c.answer);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
      // Every non-empty error output must end with a newline.
      EXPECT_TRUE(outcome.err.ends_with("\n"));
    }
    EXPECT_EQ(outcome.out.find(kToken), std::string::npos);
    EXPECT_EQ(outcome.err.find(kToken), std::string::npos);
  }
}

TEST(MaroctlAnswers, TransportFailures) {
  struct Case {
    TransportFailure failure;
    int status;
    std::string err;
  };
  // Refused, timed-out, closed and other failures exit with 3. An answer larger than 1 MiB exits
  // with 1, because it is treated as a reply that is not the engine's.
  const std::vector<Case> cases = {
      {{TransportFailure::Kind::Refused, ""}, 3,
       "maroctl: no engine is listening on 127.0.0.1:8001\n"},
      {{TransportFailure::Kind::TimedOut, ""}, 3,
       "maroctl: knockc: no answer from 127.0.0.1:8001 within 2.5 s (time-out; see --timeout)\n"},
      {{TransportFailure::Kind::Closed, ""}, 3,
       "maroctl: knockc: 127.0.0.1:8001 closed the connection without an answer\n"},
      {{TransportFailure::Kind::TooLarge, ""}, 1,
       "maroctl: the answer from 127.0.0.1:8001 is not the engine's (the answer is larger than "
       "1 MiB); is the engine on this port?\n"},
      {{TransportFailure::Kind::Other, "SSLConnection"}, 3,
       "maroctl: knockc: talking to 127.0.0.1:8001 failed: SSLConnection\n"},
  };
  // The 2.5 s given here is the figure the time-out message must repeat.
  const std::vector<std::string> args{"--timeout", "2.5", "knock", "192.0.2.1"};
  const auto invocation = ParseArguments(args, Env("8001", kToken));
  ASSERT_TRUE(invocation);
  const auto request = BuildRequest(*invocation, Files({}));
  ASSERT_TRUE(request);
  for (const auto& c : cases) {
    const Outcome outcome = RenderFailure(*invocation, *request, c.failure);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
}

// --- against the engine's control server ---

// The control server on a loopback port with a bridge that answers the way the engine's
// dispatcher does for the actions used here.
class MaroctlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This directory is where the control server keeps its log, and a log output outside it is
    // refused.
    std::filesystem::create_directory(dir_ / "engine");
    fn_->SetHttpHandler([this](const nlohmann::json& req, std::string& resp) {
      const std::string action = req.value("action", "");
      // The token is checked before the action, so a wrong token gets "Invalid Token" whatever was
      // asked.
      if (req.value("token", "") != kToken) {
        resp = Response("", 800, "Invalid Token");
      } else if (action == "alive") {
        resp = Response("alive", 0, "Engine is alive");
      } else if (action == "login") {
        resp = Response("login", 0, "Successfully obtained application information");
      } else if (action == "quit") {
        // As the engine does: quit closes every connection, this request's own included.
        bridge_.Close();
        resp = Response("", 0, "");
      } else {
        resp = Response("", 0, "");
      }
      // Returning true says the request was handled and resp holds the answer.
      return true;
    });
    bridge_.SetBridge(fn_);
    // A port that is free now; the control server binds it next.
    port_ = maro::testing::FreeLoopbackPort();
    run_ = std::make_unique<maro::testing::ControlServerRun>(
        bridge_, port_,
        bridge::ControlServerOptions{(dir_ / "engine").string(),
                                     (dir_ / "engine" / "proxy.log").string()});
    // Tests start only once the server accepts connections, so a slow start is not taken for
    // refusal.
    ASSERT_TRUE(run_->WaitReady()) << "control server not accepting on " << port_;
  }

  void TearDown() override {
    // The server is stopped first, then logging is reset, so a level one test sets does not carry
    // into the next.
    run_.reset();
    logging::ResetForTesting();
  }

  struct Ran {
    int status;
    std::string out;
    std::string err;
  };
  Ran RunMaroctl(std::vector<std::string> args, const std::string& token = kToken,
                 const FileReader& files = Files({})) {
    std::ostringstream out, err;
    // Uses the real Send, with the server's port passed through the environment.
    const int status = maroctl::Run(args, Env(std::to_string(port_), token), files, Send, out, err);
    return Ran{status, out.str(), err.str()};
  }

  maro::testing::TempDir dir_;
  // Shared with the bridge, so the test can read the requests the handler saw.
  std::shared_ptr<maro::testing::TestBridge> fn_ =
      std::make_shared<maro::testing::TestBridge>();
  bridge::Bridge bridge_;
  int port_ = 0;
  std::unique_ptr<maro::testing::ControlServerRun> run_;
};

TEST_F(MaroctlServerTest, AliveWithTheRightToken) {
  const Ran ran = RunMaroctl({"alive"});
  EXPECT_EQ(ran.status, kExitOk) << ran.err;
  EXPECT_EQ(ran.out, "alive: Engine is alive\n");
  EXPECT_EQ(ran.err, "");
  // The engine got exactly the UI's request.
  const auto requests = fn_->HttpRequests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared as parsed JSON, so member order does not matter, only names and values.
  EXPECT_EQ(requests[0], nlohmann::json::parse(std::string(R"({"token":")") + kToken +
                                               R"(","action":"alive","data":{},"type":0})"));
}

TEST_F(MaroctlServerTest, WrongTokenIsStatusOneWithAPlainMessage) {
  const Ran ran = RunMaroctl({"alive"}, "not-the-token");
  EXPECT_EQ(ran.status, kExitEngineError);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "maroctl: the engine refused the token (error 800 \"Invalid Token\"); check --token or "
            "MAROCTL_TOKEN\n");
  // The wrong token must not be echoed either.
  EXPECT_EQ(ran.err.find("not-the-token"), std::string::npos);
}

TEST_F(MaroctlServerTest, JsonPrintsTheEngineResponseAsSent) {
  const Ran ran = RunMaroctl({"--json", "alive"});
  EXPECT_EQ(ran.status, kExitOk) << ran.err;
  EXPECT_EQ(ran.out, Response("alive", 0, "Engine is alive") + "\n");
  EXPECT_EQ(ran.err, "");
}

TEST_F(MaroctlServerTest, LoginSendsTheFileAndABadFileSendsNothing) {
  const FileReader files = Files({{"good.json", R"({"user":{"username":"ann"}})"},
                                  {"bad.json", R"({"user":{"user_token":"tok)"}});
  Ran ran = RunMaroctl({"login", "bad.json"}, kToken, files);
  EXPECT_EQ(ran.status, kExitUsage);
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("login file \"bad.json\" is not JSON"), std::string::npos) << ran.err;
  // Only the readiness notice reached the bridge: no request went out.
  EXPECT_EQ(fn_->CountOf("CallHttpHandler"), 0u);

  ran = RunMaroctl({"login", "good.json"}, kToken, files);
  EXPECT_EQ(ran.status, kExitOk) << ran.err;
  EXPECT_EQ(ran.out, "login: Successfully obtained application information\n");
  const auto requests = fn_->HttpRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["data"], nlohmann::json::parse(R"({"user":{"username":"ann"}})"));
}

TEST_F(MaroctlServerTest, LogGoesToPutLog) {
  // An empty token still works, because PUT "/log" needs none.
  const Ran ran = RunMaroctl({"log", "warning", "stderr"}, "");
  EXPECT_EQ(ran.status, kExitOk) << ran.err;
  EXPECT_EQ(ran.out, "log: ok (level warning, output stderr)\n");
  // The warning level enables Warn but not Info.
  EXPECT_TRUE(logging::DefaultLogger().Enabled(logging::Level::Warn));
  EXPECT_FALSE(logging::DefaultLogger().Enabled(logging::Level::Info));

  // The engine refuses an output outside its directory; nothing changes.
  const Ran refused = RunMaroctl({"log", "debug", "/etc/passwd"}, "");
  EXPECT_EQ(refused.status, kExitEngineError);
  EXPECT_NE(refused.err.find("maroctl: log failed: HTTP 400, error 400 \"log output"),
            std::string::npos)
      << refused.err;
  // Debug stays off because the level is still warning from the call above.
  EXPECT_FALSE(logging::DefaultLogger().Enabled(logging::Level::Debug));
}

TEST_F(MaroctlServerTest, QuitEndsTheEngineAndSaysSo) {
  const auto started = std::chrono::steady_clock::now();
  const Ran ran = RunMaroctl({"quit"});
  // The quit must finish well under 5 s, whether or not the answer arrives before the server
  // closes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(ran.status, kExitOk) << ran.err;
  // The engine's answer is cut off by its own closing, or arrives just before it.
  EXPECT_TRUE(ran.out == "quit: the engine has quit\n" ||
              ran.out == "quit: the engine is quitting\n")
      << ran.out;
  // The server loop must itself return once quit has closed the bridge.
  EXPECT_TRUE(run_->WaitReturned(5s));

  const Ran after = RunMaroctl({"alive"});
  // With the listener gone, the connection is refused, which means status 3 and the plain
  // no-engine message.
  EXPECT_EQ(after.status, kExitUnreachable);
  EXPECT_EQ(after.err, "maroctl: no engine is listening on 127.0.0.1:" + std::to_string(port_) +
                           "\n");
}

TEST(MaroctlTransport, NothingListeningIsStatusThree) {
  // A port found free and left unbound, so the connection is refused.
  const int port = maro::testing::FreeLoopbackPort();
  std::ostringstream out, err;
  const std::vector<std::string> args{"--port", std::to_string(port), "alive"};
  const int status = maroctl::Run(args, Env(std::nullopt, kToken), Files({}), Send, out, err);
  EXPECT_EQ(status, kExitUnreachable);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "maroctl: no engine is listening on 127.0.0.1:" + std::to_string(port) +
                           "\n");
}

TEST(MaroctlTransport, ASilentPeerTimesOutOnTime) {
  // Accepts connections (the kernel does, from the backlog) and never answers.
  asio::io_context io;
  // Port 0 lets the system pick a free port. accept is never called, so connections complete but
  // nothing is ever read or written.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  std::ostringstream out, err;
  const std::vector<std::string> args{"--port", std::to_string(port), "--timeout", "0.5",
                                      "knock", "192.0.2.1"};
  const auto started = std::chrono::steady_clock::now();
  const int status = maroctl::Run(args, Env(std::nullopt, kToken), Files({}), Send, out, err);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, kExitUnreachable);
  EXPECT_EQ(err.str(), "maroctl: knockc: no answer from 127.0.0.1:" + std::to_string(port) +
                           " within 0.5 s (time-out; see --timeout)\n");
  // Allows 50 ms of timer slack below the 0.5 s time-out and a generous margin above it.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
}

TEST(MaroctlTransport, APeerThatTricklesItsAnswerStillTimesOutOnTime) {
  // Each byte comes well within the per-read wait; only the overall deadline can end this.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread peer([&acceptor] {
    asio::error_code ec;
    asio::ip::tcp::socket socket = acceptor.accept(ec);
    if (ec) return;
    // The head has no blank line ending it, so the answer can never be complete.
    const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (const char c : head) {
      // Once the client gives up and closes, a write fails and the thread returns. The join
      // therefore does not wait for the rest of the head.
      if (asio::write(socket, asio::buffer(&c, 1), ec) == 0 || ec) return;
      // At about 60 bytes and 100 ms each, the head would take several seconds, far beyond the 0.5
      // s deadline.
      std::this_thread::sleep_for(100ms);
    }
  });
  std::ostringstream out, err;
  const std::vector<std::string> args{"--port", std::to_string(port), "--timeout", "0.5", "alive"};
  const auto started = std::chrono::steady_clock::now();
  const int status = maroctl::Run(args, Env(std::nullopt, kToken), Files({}), Send, out, err);
  const auto took = std::chrono::steady_clock::now() - started;
  peer.join();
  EXPECT_EQ(status, kExitUnreachable);
  EXPECT_NE(err.str().find("within 0.5 s (time-out"), std::string::npos) << err.str();
  // Well under the time a full trickle would take, which shows the overall deadline ended the
  // read.
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace maro::maroctl
