/*
 * Runs the engine's start-up in a fixed order. Options and logging come first, then the program
 * directory, the service start and a reset of the knock and proxy state. Next the filter library
 * is loaded and the bridge installed, then the ports and token are read from the arguments and the
 * device identity is loaded. Finally the stop-event watch is set up, two detached background tasks
 * start, and the data plane runs on the calling thread until it returns. An operation left empty
 * in EngineOperations is logged through NotAvailable and skipped. Only usage errors, an unreadable
 * directory and a failed library load end start-up with a non-zero status.
 */
#include "engine/entry.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <source_location>
#include <string_view>
#include <thread>

#include "common/log.h"
#include "engine/filter_dll.h"
#include "engine/options.h"
#include "engine/state.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/stop_events.h"

namespace maro::engine {

namespace {

constexpr const char* kServiceName = "MarovendiService";
constexpr const char* kLogFileName = "proxy.log";

// The flush makes the message appear even if the process then ends through _Exit, which does not
// flush.
void PrintToStderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Logged with the location of the start-up step that found the subsystem missing.
void NotAvailable(const char* operation, const char* what,
                  std::source_location where = std::source_location::current()) {
  // The location defaults to the caller's, so the log names the start-up step that found the
  // operation missing.
  logging::DefaultLogger().Write(
      logging::Level::Error,
      std::string(operation) + ": not available in this build (" + what + "); going on without it",
      where);
}

void StartTask(const std::function<void(EngineState&)>& task, EngineState& state) {
  // The task is copied into the thread, and state is taken by reference, so state must live as
  // long as the process. Nobody joins the thread: ExitEngine ends it along with the process.
  std::thread([task, &state] { task(state); }).detach();
}

}  // namespace

Result<std::string> GetCurrentDirectory(const std::string& argv0) {
  std::string path = argv0;
  // An argv0 with no separator means the program was found through the search path, so its
  // directory can't be read from argv0.
  const auto separator = path.find_last_of("/\\");
  if (separator == std::string::npos) {
    // Started through the search path: the program's file is wherever the system found it.
    auto executable = platform::ExecutablePath();
    if (!executable) return std::unexpected(executable.error());
    path = *executable;
  }
  const auto last = path.find_last_of("/\\");
  // A path with no separator at all gives the current directory ".".
  std::string directory = last == std::string::npos ? "." : path.substr(0, last);
  // For example "/engine" has its last separator at 0, so the substring is empty and the root "/"
  // is kept instead.
  if (directory.empty()) directory = path.substr(0, 1);  // the root itself
  return platform::MakeAbsolute(directory);
}

void CreatEtc(platform::ProcessRunner& runner) {
  (void)runner.Run("sc", {"start", kServiceName});
}

// Examples: "+80" gives 80 and "-5" gives -5. "", "-", " 80" and "8a" all give 0. "99999999999"
// gives INT32_MAX, and "-2147483648" gives INT32_MIN exactly.
std::int32_t ReadPortArgument(const std::string& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  bool negative = false;
  if (begin != end && (*begin == '+' || *begin == '-')) {
    negative = *begin == '-';
    ++begin;
  }
  // A digit must follow the optional sign directly, so inputs such as "+-1" or a leading space
  // read as 0.
  if (begin == end || *begin < '0' || *begin > '9') return 0;
  std::uint64_t magnitude = 0;
  const auto [stop, error] = std::from_chars(begin, end, magnitude);
  if (stop != end) return 0;
  // A decimal integer too large for the port variables reads as the nearest limit, as the
  // standard conversion the UI relies on does.
  constexpr std::uint64_t kMax = INT32_MAX;
  // After result_out_of_range, from_chars leaves magnitude unchanged, so the error has to be
  // tested separately. Negatives may reach kMax + 1 because INT32_MIN's magnitude is one more than
  // INT32_MAX.
  if (error == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return negative ? INT32_MIN : INT32_MAX;
  }
  // The negation is done in 64 bits, so a magnitude of 2147483648 negates without overflow before
  // narrowing.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<std::int32_t>(magnitude);
}

void ExitEngine(int status) {
  // Both the logger and every C stream are flushed first, because _Exit skips the flushing normal
  // exit would do.
  logging::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

int RunEngine(std::span<const std::string> argv, EngineState& state, const EntryEnvironment& env) {
  const std::string program = argv.empty() ? "engine" : argv[0];

  // Options.
  const auto parsed = ParseOptions(argv.empty() ? argv : argv.subspan(1));
  if (parsed.outcome == ParseOutcome::Help) {
    PrintToStderr(UsageText(program));
    return 0;
  }
  if (parsed.outcome == ParseOutcome::Error) {
    PrintToStderr(parsed.message + "\n" + UsageText(program));
    return 2;
  }
  // The three positional arguments are read by position in the whole argument vector.
  if (argv.size() < 4) {
    PrintToStderr("engine: three arguments are needed: ViewPort EnginePort LocalToken\n" +
                  UsageText(program));
    return 2;
  }
  state.PROXY_SERVER.Set(parsed.values.proxy_server);
  state.PROXY_TYPE.Set(parsed.values.proxy_type);
  state.TUN_NAME.Set(parsed.values.tun_name);
  state.LOG_LEVEL.Set(parsed.values.loglevel);
  state.LOG_PATH.Set(parsed.values.logpath);
  // Logging is set up from the option values first, so that errors in the start-up steps below are
  // logged.
  logging::Configure(state.LOG_PATH.Get(), "", state.LOG_LEVEL.Get(), true);

  // The engine module.
  auto directory = GetCurrentDirectory(program);
  if (!directory) {
    PrintToStderr(directory.error().message() + "\n");
    return 2;
  }
  state.CommonPath.Set(*directory);
  // The log moves to proxy.log in the program directory, which replaces any path given by the
  // logpath option.
  state.LOG_PATH.Set(*directory + platform::PathSeparator() + kLogFileName);
  logging::Configure(state.LOG_PATH.Get(), "", state.LOG_LEVEL.Get(), true);
  logging::Info("engine starting in ", *directory);

  // env.runner is dereferenced, so the caller must always supply one.
  CreatEtc(*env.runner);
  state.timeSAGC = 0;
  state.timeSAGA = 0;
  state.timeGlobal = 0;
  state.timeDNS = 0;
  for (SharedText* text : {&state.preSAGCIp, &state.preSAGAIp, &state.preSAGAPort,
                           &state.preGlobalIp, &state.preGlobalPort}) {
    text->Set("");
  }
  policy::ProxyInit(state);
  state.proxyType = 0;
  state.isBanProxy = false;
  state.isDnsProxy = false;
  state.adapter.Set({});

  // The only start-up failure that returns 1. The error is both logged and printed.
  if (auto loaded = LoadDll(state, *directory); !loaded) {
    logging::Error(loaded.error());
    PrintToStderr(loaded.error().message() + "\n");
    return 1;
  }
  logging::Info("proxy.dll loaded, firewall rules on: ", state.IsFireWallOn.load());

  if (env.operations.SetBridge) {
    env.operations.SetBridge(state);
  } else {
    NotAvailable("SetBridge", "engine bridge");
  }

  // The entry proper.
  state.ViewPort = ReadPortArgument(argv[1]);
  state.EnginePort = ReadPortArgument(argv[2]);
  state.LocalToken.Set(argv[3]);
  logging::Info("UI port ", state.ViewPort.load(), ", engine port ", state.EnginePort.load());

  // These fixed values replace the parsed options for the rest of the run, and logging drops to
  // the error level from here on.
  state.TUN_NAME.Set("QVTUN");
  state.PROXY_TYPE.Set("PROXY");
  state.LOG_LEVEL.Set("error");
  logging::Configure(state.LOG_PATH.Get(), "", "error", true);

  if (env.operations.GetDeviceID) {
    // A missing identity ends the engine with status 0, before any background task or the data
    // plane starts.
    if (auto identity = env.operations.GetDeviceID(state); !identity) {
      logging::Error("GetDeviceID: ", identity.error());
      return 0;
    }
  } else {
    NotAvailable("GetDeviceID", "device identity");
  }

  // From here on a request of the system's to end runs the same orderly end as "quit". One
  // that came earlier in start-up has waited (see main) and is taken now. The watch ends when
  // the engine returns, once a stop in progress is done.
  std::unique_ptr<platform::StopEventWatch> stop_events;
  if (env.operations.Quit) {
    auto watch =
        platform::WatchStopEvents([&state, quit = env.operations.Quit](std::string_view event) {
          logging::Error("the system asks the engine to end (", event, "): ending as on quit");
          quit(state);
        });
    // If the watch can't be set up, the failure is logged and start-up goes on without it.
    if (watch) {
      stop_events = std::move(*watch);
    } else {
      logging::Error(watch.error());
    }
  }

  // The background tasks start only after the bridge and the identity are in place, since their
  // calls rely on both.
  if (env.operations.UpLoad) {
    StartTask(env.operations.UpLoad, state);
  } else {
    NotAvailable("UpLoad", "posture upload");
  }
  if (env.operations.UIRun) {
    StartTask(env.operations.UIRun, state);
  } else {
    NotAvailable("UIRun", "local control server");
  }

  if (env.operations.MainTun) {
    // This blocks this thread until the data plane ends. Then stop_events is destroyed on return,
    // which ends the watch.
    env.operations.MainTun(state);
  } else {
    NotAvailable("MainTun", "virtual adapter and data plane");
  }
  return 0;
}

}  // namespace maro::engine
