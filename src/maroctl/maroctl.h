// maroctl: a command-line client for the engine's local control server on 127.0.0.1. It sends
// one command (as the UI does) and prints the engine's answer, readably or as JSON.
//
//   maroctl [--port N] [--token T] [--json] [--timeout SECONDS] COMMAND [ARGS]
//
// The pieces are separate so that each can be checked on its own: the arguments become an
// Invocation, the Invocation a Request, the Request goes over HTTP (Send) and its Answer is
// rendered into the text to print and the exit status.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace maro::maroctl {

// The exit statuses.
inline constexpr int kExitOk = 0;
// The engine answered with an error (or with something that is not the engine's answer).
inline constexpr int kExitEngineError = 1;
// Bad usage or a bad input file: nothing was sent.
inline constexpr int kExitUsage = 2;
// Nothing answered on 127.0.0.1:PORT in time.
inline constexpr int kExitUnreachable = 3;

inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};
// The engine refuses request bodies above 8 MiB; a login file above that is refused here.
inline constexpr std::size_t kMaxRequestBody = std::size_t{8} << 20;
// The engine's answers are small; anything larger is not one of them.
inline constexpr std::size_t kMaxAnswerBody = std::size_t{1} << 20;

// What the environment may supply: MAROCTL_PORT and MAROCTL_TOKEN.
struct Environment {
  std::optional<std::string> port;
  std::optional<std::string> token;
};
Environment ProcessEnvironment();

enum class Command { Alive, Knock, Login, Start, Stop, Signature, Log, Quit };

struct Invocation {
  bool help = false;
  std::uint16_t port = 0;
  std::string token;
  bool json = false;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  Command command = Command::Alive;
  // The command's name as typed ("knock", "start", ...).
  std::string name;
  // The command's own arguments: ADDRESS, FILE, NONCE, or LEVEL and OUTPUT.
  std::vector<std::string> args;
  // start --global
  bool global = false;
};

// The usage text that --help prints.
std::string UsageText();

// The command line without the program's name. An error is a usage error; its text says what
// is wrong, never the token.
Result<Invocation> ParseArguments(std::span<const std::string> args, const Environment& env);

// One HTTP request to the engine.
struct Request {
  std::string method;  // "POST" or "PUT"
  std::string path;    // "/" or "/log"
  std::string body;
  // The action the request carries ("alive", "knockc", ...), or "log" for PUT "/log".
  std::string action;
};

// Reads a whole input file ("-": standard input). Its contents are never part of an error.
using FileReader = std::function<Result<std::string>(const std::string& path)>;
FileReader SystemFileReader(std::istream& standard_input);

// The request for the invocation. Errors (an unreadable login file, one that is not a JSON
// object) are input errors: nothing is to be sent.
Result<Request> BuildRequest(const Invocation& invocation, const FileReader& read_file);

// The engine's HTTP answer.
struct Answer {
  int status = 0;
  std::string body;
};

// Why no answer came.
struct TransportFailure {
  enum class Kind {
    // Nothing listens on the port.
    Refused,
    // The time-out passed first.
    TimedOut,
    // The connection ended without a whole answer.
    Closed,
    // The answer was larger than kMaxAnswerBody.
    TooLarge,
    Other,
  };
  Kind kind = Kind::Other;
  std::string detail;
};

// Sends the request over plain HTTP/1.1 to 127.0.0.1:port and waits for the answer, all of it
// within `timeout`.
std::expected<Answer, TransportFailure> Send(std::uint16_t port, const Request& request,
                                             std::chrono::milliseconds timeout);

// True once nothing accepts connections on 127.0.0.1:port any more, checked until `within` has
// passed. The engine closes every connection when it quits, its answer to "quit" included.
bool StopsListening(std::uint16_t port, std::chrono::milliseconds within);

// What to print and the exit status.
struct Outcome {
  int status = kExitOk;
  std::string out;  // standard output
  std::string err;  // standard error
};

Outcome RenderAnswer(const Invocation& invocation, const Request& request, const Answer& answer);
Outcome RenderFailure(const Invocation& invocation, const Request& request,
                      const TransportFailure& failure);

// The whole program: parses, builds, sends (through `send`), renders and prints.
using Sender = std::function<std::expected<Answer, TransportFailure>(
    std::uint16_t port, const Request& request, std::chrono::milliseconds timeout)>;
int Run(std::span<const std::string> args, const Environment& env, const FileReader& read_file,
        const Sender& send, std::ostream& out, std::ostream& err);

}  // namespace maro::maroctl
