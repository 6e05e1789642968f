#include "netstack/port_map.h"

#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace maro::netstack {

namespace {

// A key being looked up, with its hash computed once for both the shard and the shard's map.
struct Lookup {
  std::string_view text;
  std::size_t hash;
};

Lookup MakeLookup(std::string_view text) {
  return {text, std::hash<std::string_view>{}(text)};
}

// Lets the maps be searched with a Lookup, so a lookup never builds a std::string nor hashes the
// key twice.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const std::string& key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
  std::size_t operator()(const Lookup& key) const noexcept { return key.hash; }
};

struct KeyEqual {
  using is_transparent = void;
  bool operator()(const std::string& a, const std::string& b) const noexcept { return a == b; }
  bool operator()(const Lookup& a, const std::string& b) const noexcept { return a.text == b; }
  bool operator()(const std::string& a, const Lookup& b) const noexcept { return a == b.text; }
};

// One writer (the converter, once per TCP segment, nearly always for a key it already has) and
// a few readers (the listener, once per accepted connection). Shards keep a lookup from waiting
// behind the rare insertion elsewhere; values are atomic so that refreshing an existing key
// needs only the shared lock.
struct alignas(64) Shard {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::atomic<std::uint16_t>, KeyHash, KeyEqual> entries;
};

constexpr std::size_t kShards = 32;

}  // namespace

struct PortMap::Impl {
  std::array<Shard, kShards> shards;

  Shard& For(const Lookup& key) { return shards[key.hash % kShards]; }
  const Shard& For(const Lookup& key) const { return shards[key.hash % kShards]; }
};

PortMap::PortMap() : impl_(new Impl) {}

PortMap::~PortMap() {
  delete impl_;
}

void PortMap::Store(std::string_view text, std::uint16_t port) {
  const Lookup key = MakeLookup(text);
  Shard& shard = impl_->For(key);
  {
    std::shared_lock lock(shard.mutex);
    const auto found = shard.entries.find(key);
    if (found != shard.entries.end()) {
      found->second.store(port, std::memory_order_release);
      return;
    }
  }
  std::unique_lock lock(shard.mutex);
  const auto [entry, inserted] = shard.entries.try_emplace(std::string(text), port);
  if (!inserted) entry->second.store(port, std::memory_order_release);
}

std::optional<std::uint16_t> PortMap::Load(std::string_view text) const {
  const Lookup key = MakeLookup(text);
  const Shard& shard = impl_->For(key);
  std::shared_lock lock(shard.mutex);
  const auto found = shard.entries.find(key);
  if (found == shard.entries.end()) return std::nullopt;
  return found->second.load(std::memory_order_acquire);
}

std::size_t PortMap::Size() const {
  std::size_t size = 0;
  for (const Shard& shard : impl_->shards) {
    std::shared_lock lock(shard.mutex);
    size += shard.entries.size();
  }
  return size;
}

}  // namespace maro::netstack
