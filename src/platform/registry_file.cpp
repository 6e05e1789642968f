// The file-backed registry: a store under a root directory. The Linux build's system registry
// is one; tests and the lab use it on every system. What differs per system (permissions,
// links, atomic replacement, locks) is in registry_store.h.
//
// Layout: every key is a directory, named after the key (see registry_names.h), inside its
// parent's directory; the root directory is HKEY_LOCAL_MACHINE itself. A key's values live in
// the file ".values" in its directory (format in registry_values.h).
//
// Permissions: a key created restricted is owner-only: on Linux a 0700 directory and a 0600
// values file, so only the owner (the engine runs as root) can list or read it. Other keys are
// readable by everyone (0755 and 0644), as most of HKEY_LOCAL_MACHINE is on Windows. The values
// file takes its mode from its directory, so a key keeps its kind across rewrites. Asking for a
// restricted key that exists already narrows it, so the identity key is owner-only however it
// came to be. On Windows the store's files keep the access their directory gives them.
//
// Durability: a values file is never written in place. A change goes to a temporary file in
// the same directory (".values.tmp.*"), which is flushed to disk and renamed over ".values";
// then the directory is flushed. Readers see the old file or the new one, never a mixture, and
// a crash at any point leaves the old or the new content. Temporary files left by a crash are
// ignored.
//
// Concurrency: changes to values are read-modify-write under the store's lock, and under a
// lock on the key's directory between processes, so that other stores on the same root
// (another process, a lab script that also takes the lock) do not lose updates either. Reads
// take no lock.
//
// Names: key and value names compare without regard to case (ASCII letters) and keep the case
// they were created with. Two keys that differ only in case can appear only if another program
// made them concurrently; lookups then take the first in listing order.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/registry.h"
#include "platform/registry_names.h"
#include "platform/registry_store.h"
#include "platform/registry_values.h"

namespace maro::platform {
namespace {

using file_registry::DecodeKeyName;
using file_registry::EncodeKeyName;
using file_registry::EqualFold;
using file_registry::IsDirectory;
using file_registry::JoinPath;
using file_registry::LessFold;
using file_registry::ParseValues;
using file_registry::SerializeValues;
using file_registry::SplitKeyPath;

constexpr const char* kValuesFile = ".values";

struct Store {
  std::string root;
  std::mutex mutex;  // every change made through this store
};

// ---- directories -------------------------------------------------------------------------

struct SubkeyEntry {
  std::string name;   // the key's name
  std::string entry;  // its directory's name
};

// The keys directly under dir (real directories only), in case-blind order.
Result<std::vector<SubkeyEntry>> ListSubkeys(const std::string& dir) {
  auto entries = file_registry::ListDirectories(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<SubkeyEntry> keys;
  for (std::string& entry : *entries) {
    auto name = DecodeKeyName(entry);
    if (!name) continue;
    keys.push_back({std::move(*name), std::move(entry)});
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
    if (EqualFold(key.name, name)) return JoinPath(dir, key.entry);
  }
  return std::nullopt;
}

// The root and the directories above it, as "mkdir -p" would.
Status MakeRoot(const std::string& root) {
  if (IsDirectory(root)) return {};
  for (std::size_t pos = 1; pos <= root.size(); ++pos) {
    if (pos != root.size() && !file_registry::IsPathSeparator(root[pos])) continue;
    const std::string prefix = root.substr(0, pos);
    if (prefix.empty() || file_registry::IsPathSeparator(prefix.back()) || IsDirectory(prefix))
      continue;
    const auto made = file_registry::MakeDirectory(prefix, false);
    if (!made) return std::unexpected(made.error());
  }
  return {};
}

// ---- values files ------------------------------------------------------------------------

Result<std::vector<RegValue>> LoadValues(const std::string& dir) {
  const std::string path = JoinPath(dir, kValuesFile);
  const auto content = file_registry::ReadWholeFile(path);
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::vector<RegValue>{};
  auto values = ParseValues(**content);
  if (!values) return Fail(values.error(), path);
  return values;
}

Status SaveValues(const std::string& dir, const std::vector<RegValue>& values) {
  const auto text = SerializeValues(values);
  if (!text) return std::unexpected(text.error());
  return file_registry::ReplaceWholeFile(dir, kValuesFile, *text);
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
    const auto directory_lock = file_registry::LockDirectory(dir_);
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
      auto step = Descend(dir, (*names)[i], last && restricted);
      if (!step) return Fail(step.error(), context);
      dir = std::move(step->first);
      made_last = step->second;
    }
    if (restricted && !made_last && !names->empty()) {
      if (auto narrowed = file_registry::Restrict(dir, kValuesFile); !narrowed) {
        return Fail(narrowed.error(), context);
      }
    }
    if (created) *created = made_last;
    return std::make_unique<FileKey>(store_, dir, path, KeyAccess::ReadWrite);
  }

 private:
  static std::string KeyContext(const std::string& path) {
    return "registry key " + (path.empty() ? std::string("HKEY_LOCAL_MACHINE") : path);
  }

  // The subkey called name of dir, made (restricted or not) if missing: its directory and
  // whether it was made here.
  static Result<std::pair<std::string, bool>> Descend(const std::string& dir,
                                                      const std::string& name, bool restricted) {
    const auto existing = FindSubkey(dir, name);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return std::pair{**existing, false};
    const std::string made = JoinPath(dir, EncodeKeyName(name));
    const auto fresh = file_registry::MakeDirectory(made, restricted);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto flushed = file_registry::FlushDirectory(dir); !flushed) {
      return std::unexpected(flushed.error());
    }
    return std::pair{made, *fresh};
  }

  std::shared_ptr<Store> store_;
};

}  // namespace

std::unique_ptr<Registry> OpenFileRegistry(const std::string& root_dir) {
  return std::make_unique<FileRegistry>(root_dir);
}

}  // namespace maro::platform
