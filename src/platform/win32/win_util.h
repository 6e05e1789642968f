// Small helpers shared by the Win32 seams: texts between UTF-8 and the system's UTF-16, the
// system's error texts, and a handle that closes itself.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace maro::platform::win32_impl {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");

// UTF-8 to UTF-16 and back; a malformed sequence or a lone surrogate becomes U+FFFD.
std::wstring Wide(std::string_view text);
std::string Narrow(std::wstring_view text);

// The system's text for an error code ("The system cannot find the file specified"), without
// the trailing period and line break; "Windows error N" when the system has none.
std::string ErrorText(DWORD code);
// ErrorText(GetLastError()).
std::string LastErrorText();

// Whether text holds a NUL character, which the system's interfaces would take as its end.
inline bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Owns a kernel handle; neither null nor INVALID_HANDLE_VALUE is closed.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace maro::platform::win32_impl
