/*
 * Wraps a registry so tests can count key opens and successful value changes and make chosen paths
 * refuse writes. OpenKey and CreateKey bump opens_ and may refuse. Each key they return is wrapped
 * in a WatchedKey that shares the changes_ counter. WatchedKey forwards reads unchanged and sends
 * every write through Change. Paths are compared lowercased, so the lists match regardless of
 * case.
 */
#include "support/watched_registry.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace maro::testing {
namespace {

using platform::RegistryKey;
using platform::RegValue;

// Lets "SOFTWARE\X" and "Software\x" name the same listed path.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class WatchedKey final : public RegistryKey {
 public:
  // The counter is shared with the registry and with every other key it opened, so writes through
  // any key add to one count.
  WatchedKey(std::unique_ptr<RegistryKey> inner, std::shared_ptr<std::atomic<int>> changes,
             bool deny_writes)
      : inner_(std::move(inner)), changes_(std::move(changes)), deny_writes_(deny_writes) {}

  Result<std::string> GetString(const std::string& name) const override {
    return inner_->GetString(name);
  }
  Result<std::uint32_t> GetDword(const std::string& name) const override {
    return inner_->GetDword(name);
  }
  Result<std::vector<std::uint8_t>> GetBinary(const std::string& name) const override {
    return inner_->GetBinary(name);
  }
  Result<RegValue> GetValue(const std::string& name) const override {
    return inner_->GetValue(name);
  }
  Status SetString(const std::string& name, const std::string& value) override {
    return Change([&] { return inner_->SetString(name, value); }, name);
  }
  Status SetDword(const std::string& name, std::uint32_t value) override {
    return Change([&] { return inner_->SetDword(name, value); }, name);
  }
  Status SetBinary(const std::string& name, const std::vector<std::uint8_t>& value) override {
    return Change([&] { return inner_->SetBinary(name, value); }, name);
  }
  Status DeleteValue(const std::string& name) override {
    return Change([&] { return inner_->DeleteValue(name); }, name);
  }
  Result<std::vector<std::string>> SubkeyNames() const override { return inner_->SubkeyNames(); }
  Result<std::vector<std::string>> ValueNames() const override { return inner_->ValueNames(); }

 private:
  template <class Op>
  Status Change(Op op, const std::string& name) {
    // Refused before reaching the inner key, so the underlying value stays unchanged and nothing
    // is counted.
    if (deny_writes_) return Fail("write " + name + ": Access is denied.");
    auto done = op();
    // Only successful operations count, and a deleted value counts as a change.
    if (done) changes_->fetch_add(1);
    return done;
  }

  std::unique_ptr<RegistryKey> inner_;
  std::shared_ptr<std::atomic<int>> changes_;
  bool deny_writes_;
};

}  // namespace

void WatchedRegistry::DenyWriteOpen(const std::string& path) {
  deny_write_open_.insert(Lower(path));
}

void WatchedRegistry::DenyValueWrites(const std::string& path) {
  deny_value_writes_.insert(Lower(path));
}

bool WatchedRegistry::Listed(const std::set<std::string>& paths, const std::string& path) const {
  return paths.contains(Lower(path));
}

Result<std::unique_ptr<RegistryKey>> WatchedRegistry::OpenKey(const std::string& path,
                                                              platform::KeyAccess access) const {
  // Counted even when the open is then refused or the inner open fails.
  opens_.fetch_add(1);
  // Read-only opens of a listed path still succeed. deny_value_writes_ is read once here, so a
  // later DenyValueWrites does not affect keys that are already open.
  if (access == platform::KeyAccess::ReadWrite && Listed(deny_write_open_, path)) {
    return Fail("open " + path + ": Access is denied.");
  }
  auto key = inner_.OpenKey(path, access);
  if (!key) return key;
  return std::unique_ptr<RegistryKey>(
      new WatchedKey(std::move(*key), changes_, Listed(deny_value_writes_, path)));
}

Result<std::unique_ptr<RegistryKey>> WatchedRegistry::CreateKey(const std::string& path,
                                                                bool restricted, bool* created) {
  opens_.fetch_add(1);
  // Unlike OpenKey, deny_write_open_ is not consulted, and only the value-write list applies to
  // the new key.
  auto key = inner_.CreateKey(path, restricted, created);
  if (!key) return key;
  return std::unique_ptr<RegistryKey>(
      new WatchedKey(std::move(*key), changes_, Listed(deny_value_writes_, path)));
}

}  // namespace maro::testing
