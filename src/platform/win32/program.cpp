// Where the running program lives, for Windows. GetFullPathNameW makes a path absolute the way
// the system reads it: against the current directory (or the current directory of the named
// drive), "." and ".." resolved lexically, forward slashes turned into backslashes; links are
// never looked at. A trailing backslash goes, except after a drive's root.
#include "platform/program.h"

#include "platform/win32/win_util.h"

namespace maro::platform {
namespace {

using win32_impl::LastErrorText;
using win32_impl::Narrow;

// "C:\" or "\\server\share\" style roots keep their backslash; other paths lose it.
void DropTrailingSeparator(std::wstring& path) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) {
    if (path.size() >= 2 && path[path.size() - 2] == L':') break;
    path.pop_back();
  }
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Fail("executable path: " + LastErrorText());
    if (length < buffer.size()) {  // else it was cut: try again with room to spare
      buffer.resize(length);
      return Narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return Fail("executable path: path too long");
}

Result<std::string> MakeAbsolute(const std::string& dir) {
  if (win32_impl::HasNul(dir)) return Fail("make " + dir + " absolute: path contains NUL");
  const std::wstring input = win32_impl::Wide(dir.empty() ? std::string(".") : dir);
  std::wstring full(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD length =
        ::GetFullPathNameW(input.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return Fail("make " + dir + " absolute: " + LastErrorText());
    if (length < full.size()) {
      full.resize(length);
      DropTrailingSeparator(full);
      return Narrow(full);
    }
    full.resize(length);  // the size it needs, with its terminating NUL
  }
  return Fail("make " + dir + " absolute: path too long");
}

char PathSeparator() { return '\\'; }

}  // namespace maro::platform
