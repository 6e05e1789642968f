// A Registry for tests that passes every call to another one, counts the changes made through
// it, and can refuse chosen keys: opening them for writing ("Access is denied.", as a key with a
// restrictive access list does), or writing their values while opening still works.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace maro::testing {

class WatchedRegistry final : public platform::Registry {
 public:
  explicit WatchedRegistry(platform::Registry& inner) : inner_(inner) {}

  // Paths compare without case, as registry paths do.
  void DenyWriteOpen(const std::string& path);
  void DenyValueWrites(const std::string& path);
  // Opens and creates made so far, and value changes (set or delete) made through keys from
  // here.
  int opens() const { return opens_.load(); }
  int changes() const { return changes_->load(); }

  Result<std::unique_ptr<platform::RegistryKey>> OpenKey(const std::string& path,
                                                         platform::KeyAccess access) const override;
  Result<std::unique_ptr<platform::RegistryKey>> CreateKey(const std::string& path, bool restricted,
                                                           bool* created = nullptr) override;

 private:
  bool Listed(const std::set<std::string>& paths, const std::string& path) const;

  platform::Registry& inner_;
  std::set<std::string> deny_write_open_;
  std::set<std::string> deny_value_writes_;
  mutable std::atomic<int> opens_{0};
  std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace maro::testing
