// Files the engine appends to, for Windows. A file opened with FILE_APPEND_DATA only has every
// WriteFile land at its end in one piece, so lines written by several threads (or processes)
// never interleave. The handle is not inherited by programs the engine starts.
//
// The permission bits are read as the C runtime reads them: a file created without the owner's
// write bit is made read-only; the other bits have no meaning here.
//
// Standard output and standard error are taken when written to, so a handle the program gets
// later (a console allocated after start) is used. On a console the text goes through
// WriteConsoleW, which shows UTF-8 text correctly whatever the console's code page.
#include "platform/file.h"

#include <algorithm>

#include "platform/win32/win_util.h"

namespace maro::platform {
namespace {

using win32_impl::LastErrorText;
using win32_impl::UniqueHandle;

// WriteFile takes a DWORD count; larger data goes in pieces.
constexpr std::size_t kMaxChunk = 1u << 30;

Status WriteHandle(HANDLE handle, std::string_view data) {
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const std::wstring text = win32_impl::Wide(data);
    std::wstring_view rest(text);
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD count = static_cast<DWORD>(std::min(rest.size(), kMaxChunk));
      if (!::WriteConsoleW(handle, rest.data(), count, &written, nullptr)) {
        return Fail("write: " + LastErrorText());
      }
      if (written == 0) return Fail("write: nothing written");
      rest.remove_prefix(written);
    }
    return {};
  }
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD count = static_cast<DWORD>(std::min(data.size(), kMaxChunk));
    if (!::WriteFile(handle, data.data(), count, &written, nullptr)) {
      return Fail("write: " + LastErrorText());
    }
    if (written == 0) return Fail("write: nothing written");
    data.remove_prefix(written);
  }
  return {};
}

class HandleFile final : public AppendFile {
 public:
  explicit HandleFile(UniqueHandle handle) : handle_(std::move(handle)) {}
  Status Write(std::string_view data) override { return WriteHandle(handle_.get(), data); }

 private:
  UniqueHandle handle_;
};

class StandardFile final : public AppendFile {
 public:
  explicit StandardFile(DWORD which) : which_(which) {}
  Status Write(std::string_view data) override {
    const HANDLE handle = ::GetStdHandle(which_);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
      return Fail(which_ == STD_OUTPUT_HANDLE ? "write: no standard output"
                                              : "write: no standard error");
    }
    return WriteHandle(handle, data);
  }

 private:
  DWORD which_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path, unsigned mode) {
  if (win32_impl::HasNul(path)) return Fail("open " + path + ": path contains NUL");
  const DWORD attributes = (mode & 0200u) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  UniqueHandle handle(::CreateFileW(win32_impl::Wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, attributes, nullptr));
  if (!handle.valid()) return Fail("open " + path + ": " + LastErrorText());
  return std::make_unique<HandleFile>(std::move(handle));
}

std::unique_ptr<AppendFile> StandardOutput() {
  return std::make_unique<StandardFile>(STD_OUTPUT_HANDLE);
}

std::unique_ptr<AppendFile> StandardError() {
  return std::make_unique<StandardFile>(STD_ERROR_HANDLE);
}

}  // namespace maro::platform
