// The registry on Linux: a file-backed store under a root directory.
//
// Layout: every key is a directory, named after the key (see registry_names.h), inside its
// parent's directory; the root directory is HKEY_LOCAL_MACHINE itself. A key's values live in
// the file ".values" in its directory (format in registry_values.h).
//
// Permissions: a key created restricted gets a 0700 directory and a 0600 values file: only the
// owner (the engine runs as root) can list or read it. Other keys get 0755 and 0644, readable by
// everyone, as most of HKEY_LOCAL_MACHINE is on Windows. The values file takes its mode from its
// directory, so a key keeps its kind across rewrites. Asking for a restricted key that exists
// already narrows it, so the identity key is owner-only however it came to be.
//
// Durability: a values file is never written in place. A change goes to a temporary file in
// the same directory (".values.tmp.XXXXXX"), which is flushed to disk and renamed over
// ".values"; then the directory is flushed. Readers see the old file or the new one, never a
// mixture, and a crash at any point leaves the old or the new content. Temporary files left by
// a crash are ignored.
//
// Concurrency: changes to values are read-modify-write under the store's lock, and under an
// advisory lock (flock) on the key's directory, so that other stores on the same root (another
// process, a lab script that also takes the lock) do not lose updates either. Reads take no lock.
//
// Names: key and value names compare without regard to case (ASCII letters) and keep the case
// they were created with. Two keys that differ only in case can appear only if another program
// made them concurrently; lookups then take the first in listing order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/linux/registry_names.h"
#include "platform/linux/registry_values.h"
#include "platform/linux/unique_fd.h"
#include "platform/registry.h"

namespace maro::platform {
namespace {

using linux_impl::DecodeKeyName;
using linux_impl::EncodeKeyName;
using linux_impl::EqualFold;
using linux_impl::LastErrorText;
using linux_impl::LessFold;
using linux_impl::ParseValues;
using linux_impl::SerializeValues;
using linux_impl::SplitKeyPath;
using linux_impl::UniqueFd;

constexpr const char* kDefaultRoot = "/var/lib/marovendi/registry";
constexpr const char* kValuesFile = ".values";
constexpr const char* kTempTemplate = ".values.tmp.XXXXXX";
constexpr mode_t kOpenDirMode = 0755;
constexpr mode_t kRestrictedDirMode = 0700;

struct Store {
  std::string root;
  std::mutex mutex;  // every change made through this store
};

std::string Join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string OsError(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + LastErrorText();
}

// ---- directories -------------------------------------------------------------------------

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct SubkeyEntry {
  std::string name;   // the key's name
  std::string entry;  // its directory's name
};

// The keys directly under dir: real directories only (a symlink is never followed, so nothing
// planted in the store can lead outside it), in case-blind order.
Result<std::vector<SubkeyEntry>> ListSubkeys(const std::string& dir) {
  UniqueDir handle(::opendir(dir.c_str()));
  if (!handle) return Fail(OsError("list", dir));
  std::vector<SubkeyEntry> keys;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(OsError("list", dir));
      break;
    }
    const std::string_view entry_name(entry->d_name);
    auto name = DecodeKeyName(entry_name);
    if (!name) continue;
    struct stat info {};
    if (::fstatat(::dirfd(handle.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) continue;
    keys.push_back({std::move(*name), std::string(entry_name)});
  }
  std::sort(keys.begin(), keys.end(),
            [](const SubkeyEntry& a, const SubkeyEntry& b) { return LessFold(a.name, b.name); });
  return keys;
}

// The directory of the subkey called name, if there is one.
Result<std::optional<std::string>> FindSubkey(const std::string& dir, std::string_view name) {
  auto keys = ListSubkeys(dir);
  if (!keys) return std::unexpected(keys.error());
  for (const SubkeyEntry& key : *keys) {
    if (EqualFold(key.name, name)) return Join(dir, key.entry);
  }
  return std::nullopt;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Status FlushDirectory(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(OsError("open", dir));
  if (::fsync(fd.get()) != 0) return Fail(OsError("flush", dir));
  return {};
}

// Makes dir with exactly mode (the umask must not decide whether a key is private). true when
// it was made here, false when it already existed.
Result<bool> MakeDirectory(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno == EEXIST && IsDirectory(dir)) return false;
    return Fail(OsError("create", dir));
  }
  if (::chmod(dir.c_str(), mode) != 0) return Fail(OsError("set permissions of", dir));
  return true;
}

// The root and the directories above it, as "mkdir -p" would.
Status MakeRoot(const std::string& root) {
  if (IsDirectory(root)) return {};
  for (std::size_t pos = 1; pos <= root.size(); ++pos) {
    if (pos != root.size() && root[pos] != '/') continue;
    const std::string prefix = root.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/' || IsDirectory(prefix)) continue;
    const auto made = MakeDirectory(prefix, kOpenDirMode);
    if (!made) return std::unexpected(made.error());
  }
  return {};
}

// ---- values files ------------------------------------------------------------------------

Result<std::string> ReadWholeFile(const std::string& path, bool* missing) {
  *missing = false;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      *missing = true;
      return std::string();
    }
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

Result<std::vector<RegValue>> LoadValues(const std::string& dir) {
  const std::string path = Join(dir, kValuesFile);
  bool missing = false;
  const auto content = ReadWholeFile(path, &missing);
  if (!content) return std::unexpected(content.error());
  if (missing) return std::vector<RegValue>{};
  auto values = ParseValues(*content);
  if (!values) return Fail(values.error(), path);
  return values;
}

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

// The values file's mode follows its directory: 0600 in a private key, 0644 otherwise.
mode_t ValuesFileMode(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return 0600;  // unknown: err on the private side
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
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

Status SaveValues(const std::string& dir, const std::vector<RegValue>& values) {
  const auto text = SerializeValues(values);
  if (!text) return std::unexpected(text.error());
  std::string temp_path = Join(dir, kTempTemplate);
  UniqueFd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(OsError("create", temp_path));
  TempFile temp(temp_path);

  if (::fchmod(fd.get(), ValuesFileMode(dir)) != 0)
    return Fail(OsError("set permissions of", temp_path));
  if (auto written = WriteAll(fd.get(), *text, temp_path); !written) return written;
  if (::fsync(fd.get()) != 0) return Fail(OsError("flush", temp_path));
  if (fd.Close() != 0) return Fail(OsError("close", temp_path));

  const std::string path = Join(dir, kValuesFile);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return Fail(OsError("replace", path));
  temp.Keep();
  return FlushDirectory(dir);
}

// Holds an exclusive advisory lock on a key's directory.
class DirectoryLock {
 public:
  static Result<DirectoryLock> Take(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return Fail(OsError("open", dir));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(OsError("lock", dir));
    }
    return DirectoryLock(std::move(fd));
  }

 private:
  explicit DirectoryLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

// Narrows an existing key to owner-only use.
Status Restrict(const std::string& dir) {
  if (::chmod(dir.c_str(), kRestrictedDirMode) != 0)
    return Fail(OsError("set permissions of", dir));
  const std::string values = Join(dir, kValuesFile);
  if (::chmod(values.c_str(), 0600) != 0 && errno != ENOENT) {
    return Fail(OsError("set permissions of", values));
  }
  return {};
}

// ---- keys --------------------------------------------------------------------------------

std::vector<RegValue>::iterator FindValue(std::vector<RegValue>& values, std::string_view name) {
  return std::find_if(values.begin(), values.end(),
                      [&](const RegValue& v) { return EqualFold(v.name, name); });
}

class FileKey final : public RegistryKey {
 public:
  FileKey(std::shared_ptr<Store> store, std::string dir, std::string path, KeyAccess access)
      : store_(std::move(store)), dir_(std::move(dir)), path_(std::move(path)), access_(access) {}

  Result<std::string> GetString(const std::string& name) const override {
    const auto value = GetTyped(name, RegType::String);
    if (!value) return std::unexpected(value.error());
    return value->text;
  }

  Result<std::uint32_t> GetDword(const std::string& name) const override {
    const auto value = GetTyped(name, RegType::Dword);
    if (!value) return std::unexpected(value.error());
    return value->dword;
  }

  Result<std::vector<std::uint8_t>> GetBinary(const std::string& name) const override {
    auto value = GetTyped(name, RegType::Binary);
    if (!value) return std::unexpected(value.error());
    return std::move(value->bytes);
  }

  Result<RegValue> GetValue(const std::string& name) const override {
    auto values = LoadValues(dir_);
    if (!values) return Fail(values.error(), Context());
    const auto found = FindValue(*values, name);
    if (found == values->end()) return Fail(Context() + ": " + name + ": value not found");
    return std::move(*found);
  }

  Status SetString(const std::string& name, const std::string& value) override {
    RegValue v;
    v.name = name;
    v.type = RegType::String;
    v.text = value;
    return Set(std::move(v));
  }

  Status SetDword(const std::string& name, std::uint32_t value) override {
    RegValue v;
    v.name = name;
    v.type = RegType::Dword;
    v.dword = value;
    return Set(std::move(v));
  }

  Status SetBinary(const std::string& name, const std::vector<std::uint8_t>& value) override {
    RegValue v;
    v.name = name;
    v.type = RegType::Binary;
    v.bytes = value;
    return Set(std::move(v));
  }

  Status DeleteValue(const std::string& name) override {
    return Change([&](std::vector<RegValue>& values) -> Status {
      const auto found = FindValue(values, name);
      if (found == values.end()) return Fail(Context() + ": " + name + ": value not found");
      values.erase(found);
      return {};
    });
  }

  Result<std::vector<std::string>> SubkeyNames() const override {
    auto keys = ListSubkeys(dir_);
    if (!keys) return Fail(keys.error(), Context());
    std::vector<std::string> names;
    names.reserve(keys->size());
    for (auto& key : *keys) names.push_back(std::move(key.name));
    return names;
  }

  Result<std::vector<std::string>> ValueNames() const override {
    auto values = LoadValues(dir_);
    if (!values) return Fail(values.error(), Context());
    std::vector<std::string> names;
    names.reserve(values->size());
    for (auto& value : *values) names.push_back(std::move(value.name));
    return names;
  }

 private:
  std::string Context() const { return "registry key " + path_; }

  Result<RegValue> GetTyped(const std::string& name, RegType type) const {
    auto value = GetValue(name);
    if (!value) return value;
    if (value->type != type) {
      return Fail(Context() + ": " + name + " is " + std::string(TypeName(value->type)) + ", not " +
                  std::string(TypeName(type)) + ": wrong type");
    }
    return value;
  }

  Status Set(RegValue value) {
    return Change([&](std::vector<RegValue>& values) -> Status {
      const auto found = FindValue(values, value.name);
      if (found == values.end()) {
        values.push_back(std::move(value));
        return {};
      }
      value.name = found->name;  // an existing value keeps the case it was created with
      *found = std::move(value);
      return {};
    });
  }

  // Read, modify and write the values file under both locks.
  template <class Modify>
  Status Change(Modify modify) {
    if (access_ != KeyAccess::ReadWrite)
      return Fail(Context() + ": access denied (opened for reading)");
    const std::lock_guard lock(store_->mutex);
    const auto directory_lock = DirectoryLock::Take(dir_);
    if (!directory_lock) return Fail(directory_lock.error(), Context());
    auto values = LoadValues(dir_);
    if (!values) return Fail(values.error(), Context());
    if (auto changed = modify(*values); !changed) return changed;
    if (auto saved = SaveValues(dir_, *values); !saved) return Fail(saved.error(), Context());
    return {};
  }

  std::shared_ptr<Store> store_;
  std::string dir_;
  std::string path_;
  KeyAccess access_;
};

// ---- the store ---------------------------------------------------------------------------

class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::string root) : store_(std::make_shared<Store>()) {
    store_->root = std::move(root);
  }

  Result<std::unique_ptr<RegistryKey>> OpenKey(const std::string& path,
                                               KeyAccess access) const override {
    const std::string context = KeyContext(path);
    const auto names = SplitKeyPath(path);
    if (!names) return Fail(names.error(), context);
    if (!IsDirectory(store_->root)) return Fail(context + ": not found");
    std::string dir = store_->root;
    for (const std::string& name : *names) {
      const auto next = FindSubkey(dir, name);
      if (!next) return Fail(next.error(), context);
      if (!*next) return Fail(context + ": not found");
      dir = **next;
    }
    return std::make_unique<FileKey>(store_, dir, path, access);
  }

  Result<std::unique_ptr<RegistryKey>> CreateKey(const std::string& path, bool restricted,
                                                 bool* created) override {
    if (created) *created = false;
    const std::string context = KeyContext(path);
    const auto names = SplitKeyPath(path);
    if (!names) return Fail(names.error(), context);
    const std::lock_guard lock(store_->mutex);
    if (auto root = MakeRoot(store_->root); !root) return Fail(root.error(), context);

    std::string dir = store_->root;
    bool made_last = false;
    for (std::size_t i = 0; i < names->size(); ++i) {
      const bool last = i + 1 == names->size();
      auto step = Descend(dir, (*names)[i], last && restricted ? kRestrictedDirMode : kOpenDirMode);
      if (!step) return Fail(step.error(), context);
      dir = std::move(step->first);
      made_last = step->second;
    }
    if (restricted && !made_last && !names->empty()) {
      if (auto narrowed = Restrict(dir); !narrowed) return Fail(narrowed.error(), context);
    }
    if (created) *created = made_last;
    return std::make_unique<FileKey>(store_, dir, path, KeyAccess::ReadWrite);
  }

 private:
  static std::string KeyContext(const std::string& path) {
    return "registry key " + (path.empty() ? std::string("HKEY_LOCAL_MACHINE") : path);
  }

  // The subkey called name of dir, made with mode if missing: its directory and whether it was
  // made here.
  static Result<std::pair<std::string, bool>> Descend(const std::string& dir,
                                                      const std::string& name, mode_t mode) {
    const auto existing = FindSubkey(dir, name);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return std::pair{**existing, false};
    const std::string made = Join(dir, EncodeKeyName(name));
    const auto fresh = MakeDirectory(made, mode);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto flushed = FlushDirectory(dir); !flushed) return std::unexpected(flushed.error());
    return std::pair{made, *fresh};
  }

  std::shared_ptr<Store> store_;
};

}  // namespace

std::unique_ptr<Registry> OpenFileRegistry(const std::string& root_dir) {
  return std::make_unique<FileRegistry>(root_dir);
}

Registry& SystemRegistry() {
  static FileRegistry registry([] {
    const char* root = std::getenv("MAROVENDI_REGISTRY_ROOT");
    return std::string(root != nullptr && *root != '\0' ? root : kDefaultRoot);
  }());
  return registry;
}

}  // namespace maro::platform
