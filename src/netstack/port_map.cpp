#include "netstack/port_map.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/address.h"

namespace maro::netstack {

std::optional<PortKey> PortKey::FromText(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, failure] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (failure != std::errc() || end != port_text.data() + port_text.size() || port > 0xFFFF) {
    return std::nullopt;
  }
  const auto address = ParseIp(host);
  if (!address) return std::nullopt;
  const PortKey key = From(address->bytes16(), static_cast<std::uint16_t>(port));
  // Only the converter's own text for this key stands for it ("010.1.2.3", "[::ffff:1.2.3.4]",
  // upper-case hexadecimal or a port with leading zeros are other texts, hence other keys).
  char canonical[kMaxAddrPortText];
  const std::size_t length = FormatIpPort(address->bytes16(), key.port, canonical);
  if (std::string_view(canonical, length) != text) return std::nullopt;
  return key;
}

namespace {

// Three independent products (no chain of multiplications), then the high half folded into the
// low one, which picks the slot: the low bits of a product see only the low bits of its factor,
// and an IPv4 key's low address bits are the constant IPv4-mapped prefix.
std::size_t Hash(const PortKey& key) {
  const std::uint64_t h = key.address[0] * 0x9E3779B97F4A7C15ull ^
                          key.address[1] * 0xC2B2AE3D27D4EB4Full ^
                          std::uint64_t{key.port} * 0x165667B19E3779F9ull;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

// Where a key's port lives: one place for the key's whole life, whichever table finds it, so a
// store is one atomic write that no growth of the index can lose.
using Cell = std::atomic<std::uint16_t>;

// The key is written before the slot's cell pointer makes it visible, and neither changes after,
// so a reader that sees the pointer may read the key without a lock.
struct Slot {
  PortKey key;
  std::atomic<Cell*> cell{nullptr};
};

// An index from keys to cells: open addressing with linear probing, at most half full, so every
// probe ends at a free slot. A full index is not grown in place: one twice the size, with the
// same cells, replaces it, and the old one stays for readers that may still be walking it, until
// the map goes.
struct Table {
  explicit Table(std::size_t capacity) : mask(capacity - 1), slots(new Slot[capacity]) {}

  Cell* Find(const PortKey& key) const {
    for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots[i];
      Cell* const cell = slot.cell.load(std::memory_order_acquire);
      if (cell == nullptr) return nullptr;
      if (slot.key == key) return cell;
    }
  }

  // Only with the map's writer lock held, for a key that is not in the index.
  void Insert(const PortKey& key, Cell* cell) {
    for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots[i];
      if (slot.cell.load(std::memory_order_relaxed) != nullptr) continue;
      slot.key = key;
      slot.cell.store(cell, std::memory_order_release);
      ++count;
      return;
    }
  }

  std::size_t Capacity() const { return mask + 1; }

  const std::size_t mask;
  const std::unique_ptr<Slot[]> slots;
  std::size_t count = 0;  // changed and read with the writer lock held
};

constexpr std::size_t kFirstCapacity = 1024;
constexpr std::size_t kCellsPerBlock = 512;

}  // namespace

struct PortMap::Impl {
  Impl() : current(new Table(kFirstCapacity)) { tables.emplace_back(current.load()); }

  // Under the writer lock: a new cell for a new key.
  Cell* NewCell(std::uint16_t port) {
    if (cells.empty() || used_in_block == kCellsPerBlock) {
      cells.emplace_back(new Cell[kCellsPerBlock]);
      used_in_block = 0;
    }
    Cell* const cell = &cells.back()[used_in_block++];
    cell->store(port, std::memory_order_relaxed);  // published with the slot that points here
    return cell;
  }

  // Under the writer lock: the current index, replaced by one twice the size when one more key
  // would make it more than half full.
  Table* Room() {
    Table* const table = current.load(std::memory_order_relaxed);
    if ((table->count + 1) * 2 <= table->Capacity()) return table;
    auto bigger = std::make_unique<Table>(table->Capacity() * 2);
    for (std::size_t i = 0; i < table->Capacity(); ++i) {
      const Slot& slot = table->slots[i];
      if (Cell* const cell = slot.cell.load(std::memory_order_relaxed)) {
        bigger->Insert(slot.key, cell);
      }
    }
    Table* const next = bigger.get();
    tables.push_back(std::move(bigger));
    current.store(next, std::memory_order_release);
    return next;
  }

  std::atomic<Table*> current;
  mutable std::mutex writer;  // inserting, growing, and the texts kept apart
  std::vector<std::unique_ptr<Table>> tables;
  std::vector<std::unique_ptr<Cell[]>> cells;
  std::size_t used_in_block = 0;
  std::unordered_map<std::string, std::uint16_t> other_texts;
};

PortMap::PortMap() : impl_(new Impl) {}

PortMap::~PortMap() {
  delete impl_;
}

void PortMap::Store(const PortKey& key, std::uint16_t port) {
  // Nearly always the key is there already, and mostly with this very port: no lock then, and no
  // write when nothing changes.
  if (Cell* const cell = impl_->current.load(std::memory_order_acquire)->Find(key)) {
    if (cell->load(std::memory_order_relaxed) != port) cell->store(port, std::memory_order_release);
    return;
  }
  std::lock_guard lock(impl_->writer);
  if (Cell* const cell = impl_->current.load(std::memory_order_relaxed)->Find(key)) {
    cell->store(port, std::memory_order_release);  // another writer was first
    return;
  }
  Cell* const cell = impl_->NewCell(port);
  impl_->Room()->Insert(key, cell);
}

std::optional<std::uint16_t> PortMap::Load(const PortKey& key) const {
  const Cell* const cell = impl_->current.load(std::memory_order_acquire)->Find(key);
  if (cell == nullptr) return std::nullopt;
  return cell->load(std::memory_order_acquire);
}

void PortMap::Store(std::string_view text, std::uint16_t port) {
  if (const auto key = PortKey::FromText(text)) {
    Store(*key, port);
    return;
  }
  std::lock_guard lock(impl_->writer);
  impl_->other_texts.insert_or_assign(std::string(text), port);
}

std::optional<std::uint16_t> PortMap::Load(std::string_view text) const {
  if (const auto key = PortKey::FromText(text)) return Load(*key);
  std::lock_guard lock(impl_->writer);
  const auto found = impl_->other_texts.find(std::string(text));
  if (found == impl_->other_texts.end()) return std::nullopt;
  return found->second;
}

std::size_t PortMap::Size() const {
  std::lock_guard lock(impl_->writer);
  return impl_->current.load(std::memory_order_relaxed)->count + impl_->other_texts.size();
}

}  // namespace maro::netstack
