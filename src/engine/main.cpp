// The engine: started by the UI with its port, the engine's port and the run's token.
#include <string>
#include <vector>

#include "engine/entry.h"
#include "engine/operations.h"
#include "engine/state.h"
#include "platform/process.h"
#include "platform/stop_events.h"

int main(int argc, char** argv) {
  // Before any thread exists: the system's requests to end wait for the engine's own handling.
  maro::platform::HoldStopEvents();
  const std::vector<std::string> args(argv, argv + argc);
  // Lives for the whole process and is never destroyed: detached tasks may still use it while
  // the process ends.
  auto& state = *new maro::engine::EngineState();
  maro::engine::EntryEnvironment env;
  env.runner = &maro::platform::SystemProcessRunner();
  env.operations = maro::engine::SystemOperations();
  maro::engine::ExitEngine(maro::engine::RunEngine(args, state, env));
}
