// Where the running program lives.
#pragma once

#include <string>

#include "common/result.h"

namespace maro::platform {

// Absolute path of the running executable, as the system knows it.
Result<std::string> ExecutablePath();
// dir made absolute against the current working directory (no symlinks resolved).
Result<std::string> MakeAbsolute(const std::string& dir);
// The system's path separator for composing file names ('/' here, '\\' on Windows).
char PathSeparator();

}  // namespace maro::platform
