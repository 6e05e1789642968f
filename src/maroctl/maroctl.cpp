/*
 * Turns a maroctl command line into one HTTP request to the engine and turns the reply into text
 * and an exit status. ParseArguments checks the arguments against the kCommands table and settles
 * port, token and time-out, with flags taking precedence over the environment. BuildRequest then
 * makes either a PUT "/log" body or a POST "/" UI request, reading the login file at that point.
 * RenderAnswer decodes the reply: a 200 to POST is a JSON string holding the response object, and
 * anything else is a {"code","message"} body. RenderFailure maps transport failures to statuses,
 * and every text that came from outside passes through Printable before it reaches the terminal.
 */
#include "maroctl/maroctl.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/json_read.h"

namespace maro::maroctl {
namespace {

// Used here only to name the endpoint in messages, through Endpoint.
constexpr const char* kHost = "127.0.0.1";
// Longer waits are almost certainly a typo; nothing the engine does takes minutes.
constexpr double kMaxTimeoutSeconds = 3600;

// One row of the command table: min_args and max_args bound the number of positional arguments
// after the command name, and arg_names is shown in the usage error.
struct CommandEntry {
  const char* name;
  Command command;
  // The action the UI request carries; "log" goes to PUT "/log" instead.
  const char* action;
  std::size_t min_args;
  std::size_t max_args;
  const char* arg_names;
};

// Each of the eight Command values has exactly one row, so both lookups below find a single match;
// "knock" sends the action "knockc", and "start" sends "startproxy".
constexpr CommandEntry kCommands[] = {
    {"alive", Command::Alive, "alive", 0, 0, ""},
    {"knock", Command::Knock, "knockc", 1, 1, "ADDRESS"},
    {"login", Command::Login, "login", 1, 1, "FILE"},
    {"start", Command::Start, "startproxy", 0, 0, "[--global]"},
    {"stop", Command::Stop, "stopproxy", 0, 0, ""},
    {"signature", Command::Signature, "signature", 1, 1, "NONCE"},
    {"log", Command::Log, "log", 1, 2, "LEVEL [OUTPUT]"},
    {"quit", Command::Quit, "quit", 0, 0, ""},
};

// An exact, case-sensitive match on the typed name; nullptr means an unknown command, which
// ParseArguments reports.
const CommandEntry* FindCommand(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// The fallback to the first row ("alive") is never reached for the rows shown, because every
// Command value has a row.
const CommandEntry& EntryOf(Command command) {
  for (const auto& entry : kCommands) {
    if (entry.command == command) return entry;
  }
  return kCommands[0];
}

std::string Endpoint(std::uint16_t port) {
  return std::string(kHost) + ":" + std::to_string(port);
}

// Texts from the other side go to a terminal: control characters are shown as '?'.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Only C0 control bytes and DEL are replaced, so "a\nb" becomes "a?b"; bytes of 0x80 and above
    // pass unchanged, which keeps UTF-8 text intact.
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

// from_chars into an unsigned rejects a sign, spaces and trailing text: "8080x" stops early (ptr
// != end), "0" and "70000" fall outside the range, and "+80" does not parse at all. `source` says
// where the text came from (--port or MAROCTL_PORT).
Result<std::uint16_t> ParsePort(std::string_view text, std::string_view source) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > 65535) {
    return Fail("bad port \"" + Printable(text) + "\" (" + std::string(source) +
                "): give a number from 1 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

// Fixed format rejects exponents such as "1e3", and isfinite rejects "inf" and "nan", which
// from_chars accepts. The result is rounded up to whole milliseconds: "1.2345" gives 1234.5, so
// 1235 ms, and "0.0004" gives 0.4, so 1 ms, never 0.
Result<std::chrono::milliseconds> ParseTimeout(std::string_view text) {
  double seconds = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > kMaxTimeoutSeconds) {
    return Fail("bad time-out \"" + Printable(text) +
                "\": give a number of seconds above 0 and at most 3600");
  }
  const auto millis = static_cast<std::int64_t>(std::ceil(seconds * 1000));
  return std::chrono::milliseconds(std::max<std::int64_t>(millis, 1));
}

// An option's name for an error message: never the value glued to it with '=', which may be a
// token typed under a misspelt name.
std::string OptionName(std::string_view arg) {
  return Printable(arg.substr(0, arg.find('=')));
}

// Default stream formatting: 10000 ms prints as "10" and 1235 ms as "1.235".
std::string SecondsText(std::chrono::milliseconds timeout) {
  std::ostringstream text;
  text << static_cast<double>(timeout.count()) / 1000.0;
  return text.str();
}

// The text as a quoted, escaped JSON string literal.
std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// {"token":..,"action":..,"data":..,"type":N}
std::string UiRequest(const std::string& token, std::string_view action, std::string_view data,
                      int type) {
  // Token and action are escaped, but `data` is inserted as it stands, so callers must pass
  // complete JSON text ("{}" at the least).
  std::string body = "{\"token\":";
  AppendJsonString(body, token);
  body += ",\"action\":";
  AppendJsonString(body, action);
  body += ",\"data\":";
  body += data;
  body += ",\"type\":";
  body += std::to_string(type);
  body += '}';
  return body;
}

// The size is checked before parsing, and 1024 bytes are kept back for the wrapper UiRequest adds
// (token, action, type). dump() re-serializes the object compactly, so the file's whitespace never
// reaches the engine. The article logic gives "an array", "a string" and just "null".
Result<std::string> LoginData(const std::string& path, const FileReader& read_file) {
  const std::string shown = path == "-" ? "standard input" : "\"" + Printable(path) + "\"";
  auto text = read_file(path);
  if (!text) return Fail(text.error(), "login file " + shown);
  if (text->size() > kMaxRequestBody - 1024) {
    return Fail("login file " + shown + " is larger than the engine accepts (8 MiB)");
  }
  // ParseJson's errors give the kind and the position only, never the contents.
  auto document = ParseJson(*text);
  if (!document) return Fail(document.error(), "login file " + shown + " is not JSON");
  if (!document->is_object()) {
    const std::string kind = document->type_name();
    const std::string article =
        document->is_null() ? "" : (kind.front() == 'a' || kind.front() == 'o' ? "an " : "a ");
    return Fail("login file " + shown + " does not hold a JSON object (it holds " + article +
                kind + ")");
  }
  return document->dump();
}

// The parsed answer of POST "/": the dispatcher's response object.
struct UiResponse {
  // Members missing from the response, or of the wrong type, stay empty or 0 (see TextMember and
  // NumberMember).
  std::string text;
  std::string action;
  std::int64_t error = 0;
  std::string description;
  std::int64_t expire = 0;
  std::int64_t dest_port = 0;
  std::string signature;
  std::string device_id;
  std::int64_t special = 0;
};

std::string TextMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absent or non-numeric member reads as 0; a float is truncated toward zero, so 59.9 becomes
// 59.
std::int64_t NumberMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return 0;
}

// The body of a 200 answer to POST "/" is the response text encoded once more as a JSON string.
Result<UiResponse> DecodeUiAnswer(const std::string& body) {
  // Two parses: the body must be a JSON string, and that string must hold an object with an
  // "error" member, or the answer counts as not the engine's. The "data" members are read only
  // when "data" is an object; "special" is read from the top level.
  auto outer = ParseJson(body);
  if (!outer) return Fail(outer.error(), "the answer is not JSON");
  if (!outer->is_string()) return Fail("the answer is not a JSON string");
  UiResponse response;
  response.text = outer->get<std::string>();
  auto inner = ParseJson(response.text);
  if (!inner) return Fail(inner.error(), "the response text is not JSON");
  if (!inner->is_object() || !inner->contains("error")) {
    return Fail("the response text is not the engine's response object");
  }
  response.action = TextMember(*inner, "action");
  response.error = NumberMember(*inner, "error");
  response.description = TextMember(*inner, "error_description");
  if (const auto data = inner->find("data"); data != inner->end() && data->is_object()) {
    response.expire = NumberMember(*data, "expire");
    response.dest_port = NumberMember(*data, "dest_port");
    response.signature = TextMember(*data, "signature");
    response.device_id = TextMember(*data, "device_id");
  }
  response.special = NumberMember(*inner, "special");
  return response;
}

// The {"code":..,"message":..} bodies of PUT "/log" and of the server's own refusals.
struct CodeBody {
  std::int64_t code = 0;
  std::string message;
};

std::optional<CodeBody> DecodeCodeBody(const std::string& body) {
  auto document = ParseJson(body);
  // nullopt, meaning an answer that is not the engine's, unless the body is an object with a
  // "code" member; "message" defaults to empty.
  if (!document || !document->is_object() || !document->contains("code")) return std::nullopt;
  return CodeBody{NumberMember(*document, "code"), TextMember(*document, "message")};
}

// Used both for undecodable bodies and for answers that are too large, pointing the user at a
// wrong port.
std::string NotTheEngine(std::uint16_t port, const std::string& why) {
  return "maroctl: the answer from " + Endpoint(port) + " is not the engine's (" + why +
         "); is the engine on this port?\n";
}

Outcome RenderUiResponse(const Invocation& invocation, const Request& request,
                         const UiResponse& response) {
  // In JSON mode the raw response text is printed even when the engine reports an error, so
  // scripts see it along with the message on standard error and status 1.
  Outcome outcome;
  if (invocation.json) outcome.out = response.text + "\n";
  const std::string description = Printable(response.description);
  if (response.error != 0) {
    outcome.status = kExitEngineError;
    // Error 800 "Invalid Token" gets its own hint about --token and MAROCTL_TOKEN; every other
    // error is shown with its number and description.
    if (response.error == 800 && response.description == "Invalid Token") {
      outcome.err =
          "maroctl: the engine refused the token (error 800 \"Invalid Token\"); check --token or "
          "MAROCTL_TOKEN\n";
    } else {
      outcome.err = "maroctl: " + request.action + " failed: error " +
                    std::to_string(response.error) + " \"" + description + "\"\n";
    }
    return outcome;
  }
  // Quit is settled before the empty-action check, so a successful quit is reported whatever its
  // action member holds.
  if (invocation.command == Command::Quit) {
    if (!invocation.json) outcome.out = "quit: the engine is quitting\n";
    return outcome;
  }
  if (response.action.empty()) {
    // The dispatcher's answer to an action it does not know: nothing was done.
    outcome.status = kExitEngineError;
    outcome.err = "maroctl: the engine does not know the action \"" + request.action +
                  "\" (it answered with an empty response)\n";
    return outcome;
  }
  // JSON mode prints nothing more than the raw text already set above.
  if (invocation.json) return outcome;
  const std::string action = Printable(response.action);
  std::string line = action + ": ";
  switch (invocation.command) {
    case Command::Knock:
      line += description + " (expire " + std::to_string(response.expire) +
              " s, controller port " + std::to_string(response.dest_port) + ")";
      break;
    case Command::Signature:
      line += Printable(response.signature) + " (device " + Printable(response.device_id) + ")";
      break;
    case Command::Start:
      line += description;
      if (response.special == 1) line += " (traffic blocking on)";
      break;
    default:
      line += description;
      break;
  }
  outcome.out = line + "\n";
  return outcome;
}

}  // namespace

Environment ProcessEnvironment() {
  // An unset variable stays nullopt. A set but empty MAROCTL_PORT is later treated as absent,
  // while an empty MAROCTL_TOKEN becomes an empty token, which fails the token check for any
  // command but log.
  Environment env;
  if (const char* port = std::getenv("MAROCTL_PORT"); port != nullptr) env.port = port;
  if (const char* token = std::getenv("MAROCTL_TOKEN"); token != nullptr) env.token = token;
  return env;
}

std::string UsageText() {
  return "Usage: maroctl [--port N] [--token T] [--json] [--timeout SECONDS] COMMAND [ARGS]\n"
         "\n"
         "Sends one command to the engine's local control server on 127.0.0.1 and prints its\n"
         "answer.\n"
         "\n"
         "Commands:\n"
         "  alive                 is the engine up and does it accept the token\n"
         "  knock ADDRESS         knock the controller at ADDRESS (an address or a host name)\n"
         "  login FILE            log in with the JSON object in FILE (\"-\": standard input)\n"
         "  start [--global]      start the proxy (--global: in global mode)\n"
         "  stop                  stop the proxy\n"
         "  signature NONCE       sign NONCE with the device's secret\n"
         "  log LEVEL [OUTPUT]    set the engine's log level and output (default \"stdout\")\n"
         "  quit                  stop the proxy and end the engine\n"
         "\n"
         "Options:\n"
         "  --port N              the engine's port (else $MAROCTL_PORT)\n"
         "  --token T             the engine's local token (else $MAROCTL_TOKEN; prefer the\n"
         "                        variable: other users can see a command line)\n"
         "  --json                print the engine's answer as the engine sent it\n"
         "  --timeout SECONDS     give up after this long (default 10)\n"
         "  --help                print this text\n"
         "\n"
         "Exit status: 0 done; 1 the engine answered with an error; 2 bad usage or input file\n"
         "(nothing was sent); 3 the engine is not reachable.\n";
}

// Options may appear before, between or after positionals; "--" ends them, and "-" stays
// positional (standard input for login). --help returns at once, before any command, port or token
// check. A repeated option keeps its last value, and a value taken from the next argument may
// itself begin with '-'.
Result<Invocation> ParseArguments(std::span<const std::string> args, const Environment& env) {
  Invocation invocation;
  std::optional<std::string> port_text;
  std::optional<std::string> token;
  std::optional<std::string> timeout_text;
  std::vector<std::string> positional;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Checking arg.empty() first keeps arg[0] from being read on an empty argument, which becomes
    // a positional instead.
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      invocation.help = true;
      return invocation;
    }
    if (arg == "--json") {
      invocation.json = true;
      continue;
    }
    if (arg == "--global") {
      invocation.global = true;
      continue;
    }
    std::optional<std::string>* slot = nullptr;
    std::string name = arg.substr(0, arg.find('='));
    if (name == "--port") slot = &port_text;
    if (name == "--token") slot = &token;
    if (name == "--timeout") slot = &timeout_text;
    // Any other dash argument, "-x" included, is unknown; OptionName keeps a value written with
    // '=' out of the message.
    if (slot == nullptr) return Fail("unknown option " + OptionName(arg));
    if (name.size() < arg.size()) {
      *slot = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      *slot = args[++i];
    } else {
      return Fail("option " + name + " needs a value");
    }
  }

  if (positional.empty()) return Fail("no command given");
  const CommandEntry* entry = FindCommand(positional.front());
  if (entry == nullptr) return Fail("unknown command \"" + Printable(positional.front()) + "\"");
  invocation.command = entry->command;
  invocation.name = entry->name;
  invocation.args.assign(positional.begin() + 1, positional.end());
  // For example "log LEVEL [OUTPUT]", or just "alive" with no trailing space when the command
  // takes no arguments.
  const std::string synopsis =
      std::string(entry->name) + (*entry->arg_names != '\0' ? " " : "") + entry->arg_names;
  if (invocation.args.size() < entry->min_args || invocation.args.size() > entry->max_args) {
    return Fail("usage: maroctl [OPTIONS] " + synopsis);
  }
  // --global is accepted anywhere on the line but is an error with any command but start.
  if (invocation.global && entry->command != Command::Start) {
    return Fail("--global goes only with start");
  }
  switch (entry->command) {
    case Command::Knock:
      if (invocation.args[0].empty()) return Fail("knock: the ADDRESS is empty");
      break;
    case Command::Login:
      if (invocation.args[0].empty()) return Fail("login: the FILE name is empty");
      break;
    case Command::Log:
      if (invocation.args[0].empty()) return Fail("log: the LEVEL is empty");
      if (invocation.args.size() > 1 && invocation.args[1].empty()) {
        return Fail("log: the OUTPUT is empty");
      }
      break;
    default:
      break;
  }

  if (port_text) {
    auto port = ParsePort(*port_text, "--port");
    if (!port) return std::unexpected(port.error());
    invocation.port = *port;
  } else if (env.port && !env.port->empty()) {
    auto port = ParsePort(*env.port, "MAROCTL_PORT");
    if (!port) return std::unexpected(port.error());
    invocation.port = *port;
  } else {
    return Fail("no port: give --port N or set MAROCTL_PORT");
  }

  if (token) {
    invocation.token = *token;
  } else if (env.token) {
    invocation.token = *env.token;
  }
  // PUT "/log" carries no token; every other command needs one.
  if (invocation.token.empty() && entry->command != Command::Log) {
    return Fail("no token: give --token T or set MAROCTL_TOKEN");
  }

  // Without --timeout, the Invocation keeps kDefaultTimeout (10 s).
  if (timeout_text) {
    auto timeout = ParseTimeout(*timeout_text);
    if (!timeout) return std::unexpected(timeout.error());
    invocation.timeout = *timeout;
  }
  return invocation;
}

FileReader SystemFileReader(std::istream& standard_input) {
  // The lambda holds standard_input by reference, so that stream must outlive the returned reader.
  return [&standard_input](const std::string& path) -> Result<std::string> {
    std::string text;
    // One byte past the limit is enough to know the file is too large.
    const std::size_t cap = kMaxRequestBody + 1;
    auto read_from = [&](std::istream& in) {
      char buffer[65536];
      // Reads in 64 KiB chunks and stops once past the cap, so a huge file is never read whole.
      // The last read can overshoot the cap by up to one chunk, which LoginData's size check still
      // catches. A short final read sets failbit but its gcount is still appended.
      while (text.size() < cap && in.read(buffer, sizeof buffer).gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
      }
      // End of file and failbit are the normal end of reading; only badbit counts as a read error.
      return !in.bad();
    };
    if (path == "-") {
      if (!read_from(standard_input)) return Fail("can't read standard input");
      return text;
    }
    std::error_code ec;
    // Checked first so a directory gets its own message rather than an open or read error. `ec`
    // absorbs errors, so a missing path reads as not a directory and then fails to open.
    if (std::filesystem::is_directory(path, ec)) return Fail("is a directory");
    std::ifstream file(path, std::ios::binary);
    if (!file) return Fail("can't open it");
    if (!read_from(file)) return Fail("can't read it");
    return text;
  };
}

Result<Request> BuildRequest(const Invocation& invocation, const FileReader& read_file) {
  const CommandEntry& entry = EntryOf(invocation.command);
  Request request;
  request.action = entry.action;
  // Log goes to PUT "/log" with no token in the body, and OUTPUT defaults to "stdout"; e.g. "log
  // debug" sends {"level":"debug","output":"stdout"}.
  if (invocation.command == Command::Log) {
    request.method = "PUT";
    request.path = "/log";
    const std::string output = invocation.args.size() > 1 ? invocation.args[1] : "stdout";
    request.body = "{\"level\":" + JsonString(invocation.args[0]) +
                   ",\"output\":" + JsonString(output) + "}";
    return request;
  }
  request.method = "POST";
  request.path = "/";
  std::string data = "{}";
  int type = 0;
  switch (invocation.command) {
    case Command::Knock:
      data = "{\"controller\":" + JsonString(invocation.args[0]) + "}";
      break;
    case Command::Signature:
      data = "{\"nonce\":" + JsonString(invocation.args[0]) + "}";
      break;
    // The login file is read and checked here, so a bad file ends the run before anything is sent.
    case Command::Login: {
      auto login = LoginData(invocation.args[0], read_file);
      if (!login) return std::unexpected(login.error());
      data = std::move(*login);
      break;
    }
    case Command::Start:
      // Type 1 marks global mode; every other command, including start without --global, sends
      // type 0. Alive, stop and quit send data {}.
      type = invocation.global ? 1 : 0;
      break;
    default:
      break;
  }
  request.body = UiRequest(invocation.token, entry.action, data, type);
  return request;
}

Outcome RenderAnswer(const Invocation& invocation, const Request& request, const Answer& answer) {
  Outcome outcome;
  const bool is_log = request.path == "/log";
  // Only a 200 answer to POST "/" is decoded as a UI response; a log answer, or any non-200
  // status, must be a {"code","message"} body.
  if (answer.status == 200 && !is_log) {
    auto response = DecodeUiAnswer(answer.body);
    if (!response) {
      outcome.status = kExitEngineError;
      outcome.err = NotTheEngine(invocation.port, response.error().message());
      return outcome;
    }
    return RenderUiResponse(invocation, request, *response);
  }
  // PUT "/log" answers, and the server's own refusals: {"code":..,"message":..}.
  const auto body = DecodeCodeBody(answer.body);
  if (!body) {
    outcome.status = kExitEngineError;
    outcome.err = NotTheEngine(invocation.port, "HTTP " + std::to_string(answer.status));
    return outcome;
  }
  // JSON mode prints the raw body, with a newline added if it lacks one, even when the status
  // below is an error.
  if (invocation.json) outcome.out = answer.body + (answer.body.ends_with('\n') ? "" : "\n");
  // Log succeeds only on HTTP 200 with code 0; any other pair is reported with both numbers.
  if (answer.status == 200 && body->code == 0) {
    if (!invocation.json) {
      const std::string output = invocation.args.size() > 1 ? invocation.args[1] : "stdout";
      outcome.out = "log: " + Printable(body->message) + " (level " + Printable(invocation.args[0]) +
                    ", output " + Printable(output) + ")\n";
    }
    return outcome;
  }
  outcome.status = kExitEngineError;
  outcome.err = "maroctl: " + request.action + " failed: HTTP " + std::to_string(answer.status) +
                ", error " + std::to_string(body->code) + " \"" + Printable(body->message) +
                "\"\n";
  return outcome;
}

Outcome RenderFailure(const Invocation& invocation, const Request& request,
                      const TransportFailure& failure) {
  Outcome outcome;
  const std::string endpoint = Endpoint(invocation.port);
  // TooLarge maps to status 1, not 3, because something did answer, just not in the engine's
  // manner; every other failure means nothing usable answered and maps to 3.
  switch (failure.kind) {
    case TransportFailure::Kind::Refused:
      outcome.status = kExitUnreachable;
      outcome.err = "maroctl: no engine is listening on " + endpoint + "\n";
      break;
    case TransportFailure::Kind::TimedOut:
      outcome.status = kExitUnreachable;
      outcome.err = "maroctl: " + request.action + ": no answer from " + endpoint + " within " +
                    SecondsText(invocation.timeout) + " s (time-out; see --timeout)\n";
      break;
    case TransportFailure::Kind::Closed:
      outcome.status = kExitUnreachable;
      outcome.err = "maroctl: " + request.action + ": " + endpoint +
                    " closed the connection without an answer\n";
      break;
    case TransportFailure::Kind::TooLarge:
      outcome.status = kExitEngineError;
      outcome.err = NotTheEngine(invocation.port, "the answer is larger than 1 MiB");
      break;
    case TransportFailure::Kind::Other:
      outcome.status = kExitUnreachable;
      outcome.err = "maroctl: " + request.action + ": talking to " + endpoint + " failed: " +
                    Printable(failure.detail) + "\n";
      break;
  }
  return outcome;
}

}  // namespace maro::maroctl
