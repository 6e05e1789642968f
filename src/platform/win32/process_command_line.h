// Another process's command line, as the system keeps it in the process's parameters. Two ways:
// the system's own query (NtQueryInformationProcess, ProcessCommandLineInformation, Windows 8.1
// and later), and the read of the process's PEB for older systems. The PEB read only works
// between processes of the same width: a 32-bit program on 64-bit Windows reads no 64-bit
// process's PEB with these calls.
#pragma once

#include <optional>
#include <string>

#include "platform/win32/win_util.h"

namespace maro::platform::win32_impl {

// The outcome of one way of reading the command line.
struct CommandLineRead {
  std::optional<std::string> line;  // empty: not read
  bool unsupported = false;         // the system has no such query: try the other way
};

// Needs PROCESS_QUERY_LIMITED_INFORMATION.
CommandLineRead CommandLineFromSystem(HANDLE process);
// Needs PROCESS_QUERY_LIMITED_INFORMATION and PROCESS_VM_READ.
std::optional<std::string> CommandLineFromPeb(HANDLE process);

}  // namespace maro::platform::win32_impl
