// Shared libraries for Windows through LoadLibraryExW. The loader is never asked to search for
// the library: an absolute path is required, and the libraries it depends on are looked for
// only in its own directory and in System32 (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
// LOAD_LIBRARY_SEARCH_SYSTEM32), never in the current directory or along PATH, where another
// user could have put a file of the same name.
#include "platform/dynlib.h"

#include <cstring>

#include "platform/win32/win_util.h"

namespace maro::platform {
namespace {

using win32_impl::ErrorText;
using win32_impl::Wide;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "C:/...", or a UNC or device path.
bool IsAbsolute(std::wstring_view path) {
  if (path.size() >= 3 && path[1] == L':' && IsSeparator(path[2])) return true;
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

class Win32Library final : public DynamicLibrary {
 public:
  explicit Win32Library(HMODULE module) : module_(module) {}
  ~Win32Library() override { ::FreeLibrary(module_); }
  Win32Library(const Win32Library&) = delete;
  Win32Library& operator=(const Win32Library&) = delete;

  Result<void*> Symbol(const std::string& name) const override {
    if (win32_impl::HasNul(name)) return Fail("library symbol: name contains NUL");
    const FARPROC address = ::GetProcAddress(module_, name.c_str());
    if (address == nullptr) return Fail("library symbol " + name + ": " + win32_impl::LastErrorText());
    void* pointer = nullptr;
    static_assert(sizeof pointer == sizeof address);
    std::memcpy(&pointer, &address, sizeof pointer);
    return pointer;
  }

 private:
  HMODULE module_;
};

}  // namespace

Result<std::unique_ptr<DynamicLibrary>> LoadLibraryAt(const std::string& path) {
  if (path.empty()) return Fail("load library: empty path");
  if (win32_impl::HasNul(path)) return Fail("load library: path contains NUL");
  std::wstring wide = Wide(path);
  if (!IsAbsolute(wide)) return Fail("load library " + path + ": not an absolute path");
  // The loader wants backslashes; a path written with forward slashes means the same file.
  for (auto& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // A library that can't be loaded must give an error, never a message box.
  DWORD previous_mode = 0;
  const bool mode_set = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX,
                                             &previous_mode) != 0;
  const HMODULE module = ::LoadLibraryExW(
      wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  const DWORD error = ::GetLastError();
  if (mode_set) ::SetThreadErrorMode(previous_mode, nullptr);
  if (module == nullptr) return Fail("load library " + path + ": " + ErrorText(error));
  return std::make_unique<Win32Library>(module);
}

}  // namespace maro::platform
