// Files the engine appends to (its log). One Write is one system call, so whole lines from
// several threads never interleave.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace maro::platform {

class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes all of data with one call where the system allows; short writes are continued.
  virtual Status Write(std::string_view data) = 0;
};

// Opens path for writing only, appending, creating it with the given permission bits.
Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path, unsigned mode);

// The process's standard output and standard error as AppendFiles (not owned by the caller's
// lifetime: closing them does not close the descriptors).
std::unique_ptr<AppendFile> StandardOutput();
std::unique_ptr<AppendFile> StandardError();

}  // namespace maro::platform
