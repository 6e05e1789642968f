// The file-backed registry's file operations on Windows (tests and the lab; the system
// registry itself is the real one, registry.cpp).
//
// Key directories and values files keep the access their parent directory gives them: the
// store's root decides who may read it. A change is written to a new temporary file in the
// key's directory, flushed, and moved over the values file with MoveFileExW (replacing,
// write-through). Files are opened with every sharing mode, so a reader never stops a change
// from replacing the file. The directory lock is LockFileEx on a ".lock" file in the key's
// directory (a name no key can have). Reparse points (links, junctions) are never keys.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/registry_store.h"
#include "platform/win32/win_util.h"

namespace maro::platform::file_registry {
namespace {

using win32_impl::HasNul;
using win32_impl::LastErrorText;
using win32_impl::Narrow;
using win32_impl::UniqueHandle;
using win32_impl::Wide;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A replacement refused for a moment (a reader or a scanner holding the file without
// FILE_SHARE_DELETE) is tried again, a bounded number of times.
constexpr int kReplaceAttempts = 20;
constexpr DWORD kReplacePauseMs = 25;
constexpr int kTempNameAttempts = 16;

std::string OsError(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + LastErrorText();
}

// A path for the system; a NUL would cut it short there, so such a path names nothing.
Result<std::wstring> SystemPath(const std::string& path) {
  if (HasNul(path)) return Fail("invalid path (NUL character): " + path);
  return Wide(path);
}

bool IsDeviceName(std::string_view base) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  std::string name;
  for (char c : base) name += upper(c);
  // Windows also takes a device name followed by spaces.
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" ||
      name == "CONOUT$") {
    return true;
  }
  return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) &&
         name[3] >= '1' && name[3] <= '9';
}

class LockedFile final : public DirectoryLock {
 public:
  explicit LockedFile(UniqueHandle file) : file_(std::move(file)) {}
  ~LockedFile() override {
    OVERLAPPED whole{};
    ::UnlockFileEx(file_.get(), 0, MAXDWORD, MAXDWORD, &whole);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

 private:
  UniqueHandle file_;
};

// Removes the temporary file unless it was moved into place.
class TempFile {
 public:
  explicit TempFile(std::wstring path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::wstring path_;
};

Status WriteAll(HANDLE file, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), count, &written, nullptr)) {
      return Fail(OsError("write", path));
    }
    if (written == 0) return Fail("write " + path + ": nothing written");
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || !IsPathSeparator(path.back())) path += '\\';
  path += name;
  return path;
}

bool IsPathSeparator(char c) {
  return c == '/' || c == '\\';
}

bool SystemMustEscape(std::string_view name, std::size_t position) {
  static constexpr std::string_view kReserved = "\\:*?\"<>|";
  const char c = name[position];
  if (kReserved.find(c) != std::string_view::npos) return true;
  if (position + 1 == name.size() && (c == '.' || c == ' ')) return true;
  return position == 0 && IsDeviceName(name.substr(0, name.find('.')));
}

Result<std::vector<std::string>> ListDirectories(const std::string& dir) {
  auto wide = SystemPath(JoinPath(dir, "*"));
  if (!wide) return std::unexpected(wide.error());
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return Fail(OsError("list", dir));
  std::vector<std::string> names;
  for (;;) {
    const std::wstring_view name(found.cFileName);
    const bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (directory && !link && name != L"." && name != L"..") names.push_back(Narrow(name));
    if (!::FindNextFileW(search, &found)) {
      const DWORD error = ::GetLastError();
      ::FindClose(search);
      if (error == ERROR_NO_MORE_FILES) break;
      ::SetLastError(error);
      return Fail(OsError("list", dir));
    }
  }
  return names;
}

bool IsDirectory(const std::string& path) {
  const auto wide = SystemPath(path);
  if (!wide) return false;
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

Result<bool> MakeDirectory(const std::string& dir, bool /*restricted*/) {
  const auto wide = SystemPath(dir);
  if (!wide) return std::unexpected(wide.error());
  if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
    if (::GetLastError() == ERROR_ALREADY_EXISTS && IsDirectory(dir)) return false;
    return Fail(OsError("create", dir));
  }
  return true;
}

Status Restrict(const std::string&, std::string_view) {
  return {};
}

// NTFS makes a new entry durable with the change that made it (and MoveFileExW below writes
// through); there is no directory handle to flush.
Status FlushDirectory(const std::string&) {
  return {};
}

Result<std::optional<std::string>> ReadWholeFile(const std::string& path) {
  const auto wide = SystemPath(path);
  if (!wide) return std::unexpected(wide.error());
  const UniqueHandle file(::CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return Fail(OsError("open", path));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      return Fail(OsError("read", path));
    }
    if (n == 0) return content;
    content.append(buffer, n);
  }
}

Status ReplaceWholeFile(const std::string& dir, std::string_view name, std::string_view content) {
  static std::atomic<unsigned> sequence{0};
  std::string temp_path;
  UniqueHandle file;
  for (int attempt = 0; attempt < kTempNameAttempts && !file.valid(); ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp.%lx.%llx.%x", ::GetCurrentProcessId(),
                  static_cast<unsigned long long>(::GetTickCount64()), sequence++);
    temp_path = JoinPath(dir, std::string(name) + suffix);
    const auto wide = SystemPath(temp_path);
    if (!wide) return std::unexpected(wide.error());
    file = UniqueHandle(::CreateFileW(wide->c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS) {
      return Fail(OsError("create", temp_path));
    }
  }
  if (!file.valid()) return Fail(OsError("create", temp_path));
  const std::wstring wide_temp = Wide(temp_path);
  TempFile cleanup(wide_temp);

  if (auto written = WriteAll(file.get(), content, temp_path); !written) return written;
  if (!::FlushFileBuffers(file.get())) return Fail(OsError("flush", temp_path));
  file.Close();

  const std::string path = JoinPath(dir, name);
  const auto wide_path = SystemPath(path);
  if (!wide_path) return std::unexpected(wide_path.error());
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(wide_temp.c_str(), wide_path->c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      break;
    }
    const DWORD error = ::GetLastError();
    const bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!busy || attempt == kReplaceAttempts) return Fail(OsError("replace", path));
    ::Sleep(kReplacePauseMs);
  }
  cleanup.Keep();
  return {};
}

Result<std::unique_ptr<DirectoryLock>> LockDirectory(const std::string& dir) {
  const std::string path = JoinPath(dir, ".lock");
  const auto wide = SystemPath(path);
  if (!wide) return std::unexpected(wide.error());
  UniqueHandle file(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (!file.valid()) return Fail(OsError("open", path));
  OVERLAPPED whole{};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    return Fail(OsError("lock", dir));
  }
  return std::make_unique<LockedFile>(std::move(file));
}

}  // namespace maro::platform::file_registry
