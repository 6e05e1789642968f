// Shared libraries for Linux through dlopen. The loader is never asked to search: a path
// without a slash would make dlopen look through LD_LIBRARY_PATH, the cache and the system
// directories, so such a name is taken as a file in the current directory ("./name"), as a
// path with a slash always is.
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace maro::platform {
namespace {

// dlerror's text, which it hands out once; a fallback if there is none.
std::string LoaderError() {
  const char* text = ::dlerror();
  return text ? std::string(text) : std::string("unknown loader error");
}

class LinuxLibrary final : public DynamicLibrary {
 public:
  explicit LinuxLibrary(void* handle) : handle_(handle) {}
  ~LinuxLibrary() override { ::dlclose(handle_); }
  LinuxLibrary(const LinuxLibrary&) = delete;
  LinuxLibrary& operator=(const LinuxLibrary&) = delete;

  Result<void*> Symbol(const std::string& name) const override {
    ::dlerror();  // a symbol may legitimately be null: only dlerror tells a failure
    void* const address = ::dlsym(handle_, name.c_str());
    if (const char* error = ::dlerror()) return Fail("library symbol " + name + ": " + error);
    return address;
  }

 private:
  void* handle_;
};

}  // namespace

Result<std::unique_ptr<DynamicLibrary>> LoadLibraryAt(const std::string& path) {
  if (path.empty()) return Fail("load library: empty path");
  const std::string explicit_path = path.find('/') == std::string::npos ? "./" + path : path;
  void* const handle = ::dlopen(explicit_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail("load library " + path + ": " + LoaderError());
  return std::make_unique<LinuxLibrary>(handle);
}

}  // namespace maro::platform
