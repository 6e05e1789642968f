// Loading a shared library from an explicit path and binding its exports.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace maro::platform {

class DynamicLibrary {
 public:
  virtual ~DynamicLibrary() = default;
  // The address of an export; an error with the loader's text if it is missing.
  virtual Result<void*> Symbol(const std::string& name) const = 0;
};

// Loads the library at path (never searched for). The error carries the loader's own text.
Result<std::unique_ptr<DynamicLibrary>> LoadLibraryAt(const std::string& path);

}  // namespace maro::platform
