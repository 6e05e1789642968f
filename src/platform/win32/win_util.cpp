/*
 * Converts text between UTF-8 and Windows' UTF-16 through the shared utf16 routines, copying code
 * units one for one because wchar_t and char16_t have the same size. It also turns Windows error
 * codes into UTF-8 message text.
 */
#include "platform/win32/win_util.h"

#include "common/utf16.h"

namespace maro::platform::win32_impl {

std::wstring Wide(std::string_view text) {
  const std::u16string units = Utf8ToUtf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string Narrow(std::wstring_view text) {
  const std::u16string units(text.begin(), text.end());
  return Utf16ToUtf8(units);
}

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length != 0 && buffer != nullptr) text.assign(buffer, length);
  if (buffer != nullptr) ::LocalFree(buffer);
  // Trims endings such as a period followed by "\r\n", so the text can be placed in the middle of
  // a longer message.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "Windows error " + std::to_string(code);
  return Narrow(text);
}

std::string LastErrorText() { return ErrorText(::GetLastError()); }

}  // namespace maro::platform::win32_impl
