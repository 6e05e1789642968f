// The file-backed registry's file operations on Linux, and the system registry: a store under
// MAROVENDI_REGISTRY_ROOT, else /var/lib/marovendi/registry.
//
// Modes are set exactly (the umask must not decide whether a key is private): key directories
// 0700 when restricted, else 0755; a values file 0600 in a private key, 0644 otherwise. The
// temporary file of a change is made with mkostemp, flushed, renamed over the file, and the
// directory is flushed after. The directory lock is an advisory flock on the key's directory,
// which lab scripts can take too.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/linux/unique_fd.h"
#include "platform/registry.h"
#include "platform/registry_store.h"

namespace maro::platform {
namespace file_registry {
namespace {

using linux_impl::LastErrorText;
using linux_impl::UniqueFd;

// MakeDirectory picks one of these two and Restrict applies the second. A restricted directory
// keeps no group or other bits, which is what FileModeIn tests when it chooses 0600 for the files
// inside.
constexpr mode_t kOpenDirMode = 0755;
constexpr mode_t kRestrictedDirMode = 0700;

std::string OsError(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + LastErrorText();
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// write may take fewer bytes than offered, so the written prefix is dropped and the rest is
// written again. For example, 10000 bytes taken as 8192 and then 1808 finish after two calls. An
// interrupted call is retried with the same data.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A file's mode follows its directory: 0600 in a private key, 0644 otherwise.
mode_t FileModeIn(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return 0600;  // unknown: err on the private side
  // A 0700 directory gives 0700 & 0077 = 0, so 0600; a 0755 one gives 0055, so 0644. Any group or
  // other bit at all makes the file readable by everyone.
  return (info.st_mode & 0077) == 0 ? 0600 : 0644;
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// Holding this object is holding the lock. It has no methods of its own, and destroying it closes
// the descriptor that LockDirectory opened.
class FlockedDirectory final : public DirectoryLock {
 public:
  explicit FlockedDirectory(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace

// A slash is added only when dir lacks one at its end, so "/a" and "/a/" both give "/a/b" for "b".
std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

bool IsPathSeparator(char c) {
  return c == '/';
}

// Every character at every position passes unescaped; both arguments are ignored.
bool SystemMustEscape(std::string_view, std::size_t) {
  return false;
}

// Names come in readdir order, unsorted, and include "." and ".." since both are directories.
// errno is cleared before each readdir because a null result means either the end or an error. A
// symlink to a directory is left out, and an entry whose fstatat fails, such as one removed after
// it was listed, is skipped.
Result<std::vector<std::string>> ListDirectories(const std::string& dir) {
  UniqueDir handle(::opendir(dir.c_str()));
  if (!handle) return Fail(OsError("list", dir));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(OsError("list", dir));
      break;
    }
    struct stat info {};
    if (::fstatat(::dirfd(handle.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) continue;
    names.emplace_back(entry->d_name);
  }
  return names;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The chmod after mkdir makes the mode exact whatever the umask cleared; under umask 077, a 0755
// request would come out 0700. An existing directory returns false with its mode untouched, and an
// existing file or symlink of that name is an error.
Result<bool> MakeDirectory(const std::string& dir, bool restricted) {
  const mode_t mode = restricted ? kRestrictedDirMode : kOpenDirMode;
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST && IsDirectory(dir)) return false;
    return Fail(OsError("create", dir));
  }
  if (::chmod(dir.c_str(), mode) != 0) return Fail(OsError("set permissions of", dir));
  return true;
}

// A missing values file is no error. A file written there later gets 0600, because FileModeIn then
// sees the 0700 directory.
Status Restrict(const std::string& dir, std::string_view values_name) {
  if (::chmod(dir.c_str(), kRestrictedDirMode) != 0)
    return Fail(OsError("set permissions of", dir));
  const std::string values = JoinPath(dir, values_name);
  if (::chmod(values.c_str(), 0600) != 0 && errno != ENOENT) {
    return Fail(OsError("set permissions of", values));
  }
  return {};
}

Status FlushDirectory(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(OsError("open", dir));
  if (::fsync(fd.get()) != 0) return Fail(OsError("flush", dir));
  return {};
}

// nullopt means the file does not exist, which keeps it apart from an empty file that yields an
// empty string. O_NOFOLLOW makes a symlink at the last element fail to open rather than be read
// through.
Result<std::optional<std::string>> ReadWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(OsError("open", path));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

// mkostemp replaces the six X's with a unique suffix and creates the file at 0600, and fchmod then
// sets the mode from the directory. The temporary file sits in dir, so the rename stays on one
// file system and swaps the file in one step. close is checked because it can report a failed
// write. The temporary file is kept only once the rename succeeds.
Status ReplaceWholeFile(const std::string& dir, std::string_view name, std::string_view content) {
  std::string temp_path = JoinPath(dir, std::string(name) + ".tmp.XXXXXX");
  UniqueFd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(OsError("create", temp_path));
  TempFile temp(temp_path);

  if (::fchmod(fd.get(), FileModeIn(dir)) != 0)
    return Fail(OsError("set permissions of", temp_path));
  if (auto written = WriteAll(fd.get(), content, temp_path); !written) return written;
  if (::fsync(fd.get()) != 0) return Fail(OsError("flush", temp_path));
  if (fd.Close() != 0) return Fail(OsError("close", temp_path));

  const std::string path = JoinPath(dir, name);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return Fail(OsError("replace", path));
  temp.Keep();
  return FlushDirectory(dir);
}

// This blocks until the exclusive lock is granted and retries when a signal interrupts the wait.
// flock locks belong to the open file description, so a second LockDirectory on the same directory
// blocks even within one process.
Result<std::unique_ptr<DirectoryLock>> LockDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(OsError("open", dir));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(OsError("lock", dir));
  }
  return std::make_unique<FlockedDirectory>(std::move(fd));
}

}  // namespace file_registry

// Built once, on the first call, as a function-local static, so the variable is read only then. An
// unset or empty variable falls back to the default root.
Registry& SystemRegistry() {
  static const std::unique_ptr<Registry> registry = OpenFileRegistry([] {
    const char* root = std::getenv("MAROVENDI_REGISTRY_ROOT");
    return std::string(root != nullptr && *root != '\0' ? root : "/var/lib/marovendi/registry");
  }());
  return *registry;
}

}  // namespace maro::platform
