#include "netstack/port_map.h"

#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace maro::netstack {

namespace {

// Lets the maps be searched with a string_view, so a lookup never builds a std::string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

// One writer (the converter, once per TCP segment, nearly always for a key it already has) and
// a few readers (the listener, once per accepted connection). Shards keep a lookup from waiting
// behind the rare insertion elsewhere; values are atomic so that refreshing an existing key
// needs only the shared lock.
struct alignas(64) Shard {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::atomic<std::uint16_t>, KeyHash, std::equal_to<>> entries;
};

constexpr std::size_t kShards = 32;

}  // namespace

struct PortMap::Impl {
  std::array<Shard, kShards> shards;

  Shard& For(std::string_view key) { return shards[KeyHash{}(key) % kShards]; }
  const Shard& For(std::string_view key) const { return shards[KeyHash{}(key) % kShards]; }
};

PortMap::PortMap() : impl_(new Impl) {}

PortMap::~PortMap() {
  delete impl_;
}

void PortMap::Store(std::string_view key, std::uint16_t port) {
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
  const auto [entry, inserted] = shard.entries.try_emplace(std::string(key), port);
  if (!inserted) entry->second.store(port, std::memory_order_release);
}

std::optional<std::uint16_t> PortMap::Load(std::string_view key) const {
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
