// The engine's entry: start-up in its fixed order, then the three activities (posture uploader,
// local control server, adapter and data plane) until the data plane ends.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "common/result.h"

namespace maro::platform {
class ProcessRunner;
}

namespace maro::engine {

struct EngineState;

// The operations start-up hands over to once the engine's own state is ready. A subsystem that
// this build does not have is left empty: start-up says so in the log and goes on.
struct EngineOperations {
  // Reads or creates the device identity; an error ends the engine (status 0).
  std::function<Status(EngineState&)> GetDeviceID;
  // Background tasks, run on threads of their own for the process's life.
  std::function<void(EngineState&)> UpLoad;
  std::function<void(EngineState&)> UIRun;
  // Installs the engine's bridge for the data plane.
  std::function<void(EngineState&)> SetBridge;
  // Brings up the adapter and runs the data plane; returns when it ends.
  std::function<void(EngineState&)> MainTun;
  // The orderly end the UI's "quit" asks for; also run when the system asks the engine to end
  // (Ctrl+C, a closed console, log-off, shut-down; SIGINT, SIGTERM, SIGHUP). Left empty, those
  // keep the system's default.
  std::function<void(EngineState&)> Quit;
};

struct EntryEnvironment {
  platform::ProcessRunner* runner = nullptr;  // for `sc`
  EngineOperations operations;
};

// Directory of the program's own file (argv[0]), made absolute.
Result<std::string> GetCurrentDirectory(const std::string& argv0);

// Starts the Windows service the engine belongs to; the outcome is ignored.
void CreatEtc(platform::ProcessRunner& runner);

// Runs the engine; returns the process's exit status.
int RunEngine(std::span<const std::string> argv, EngineState& state, const EntryEnvironment& env);

// Ends the process with status once the engine has run. Tasks may still be running (the control
// server's connections, the filter library's firewall guard, a knock or an HTTPS request in
// flight): the log is flushed and the process ends at once, without running static destructors
// or the libraries' exit handlers beneath them.
[[noreturn]] void ExitEngine(int status);

// A decimal argument as the engine reads its ports: anything that is not a 32-bit decimal
// integer reads as 0.
std::int32_t ReadPortArgument(const std::string& text);

}  // namespace maro::engine
