// The engine's local control server on 127.0.0.1: POST "/" takes the UI's commands through the
// bridge, PUT "/log" changes the log settings. It stops when quit fires.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/bridge.h"

namespace maro::bridge {

struct ControlServerOptions {
  // Where the engine lives and its own log file: the only files PUT "/log" may send the log to,
  // besides standard output and standard error.
  std::string engine_directory;
  std::string log_file;
};

// Serves on 127.0.0.1:port until quit fires or binding fails. Quit closes the listening socket
// and every open connection at once, requests in progress included (their answers are lost);
// RunHttp returns when the handlers still running have returned. Calls
// bridgefn->NotifyHttpReady() before binding, as the UI expects.
void RunHttp(Bridge& bridge, std::int32_t port, const ControlServerOptions& options);

}  // namespace maro::bridge
