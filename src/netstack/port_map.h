// State the converter shares with the local listener: which destination port each redirected
// flow really used, and the port the listener is on.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace maro::netstack {

// A PortMap key in binary form: the remote host's address and the application's port. An IPv4
// address is held as its IPv4-mapped IPv6 form, because the text form ("10.1.2.3:51000") does
// not tell the two apart either; two keys are equal exactly when their texts are.
struct PortKey {
  std::uint64_t address[2] = {0, 0};  // the 16 address bytes as they lie in memory
  std::uint16_t port = 0;

  // From 4 or 16 raw address bytes, as a packet holds them. Any other length gives the key of
  // the unspecified address (callers only pass an IP layer's addresses).
  static PortKey From(std::span<const std::uint8_t> addr, std::uint16_t port) {
    PortKey key;
    key.port = port;
    if (addr.size() == 4) {
      // Bytes 8-15 of the mapped address: 00 00 ff ff and the IPv4 address, composed in a
      // register (bytes stored one by one and read back as a word would stall the load).
      constexpr std::uint8_t kPrefix[4] = {0, 0, 0xff, 0xff};
      std::uint32_t prefix;
      std::uint32_t v4;
      std::memcpy(&prefix, kPrefix, sizeof prefix);
      std::memcpy(&v4, addr.data(), sizeof v4);
      key.address[1] = std::endian::native == std::endian::little
                           ? std::uint64_t{prefix} | std::uint64_t{v4} << 32
                           : std::uint64_t{prefix} << 32 | std::uint64_t{v4};
    } else if (addr.size() == 16) {
      std::memcpy(key.address, addr.data(), 16);
    }
    return key;
  }

  // The key a text stands for, when the text is exactly the one the converter writes for it
  // ("a.b.c.d:port" or "[v6]:port" in the standard text form); none for any other text.
  static std::optional<PortKey> FromText(std::string_view text);

  bool operator==(const PortKey& other) const {
    return address[0] == other.address[0] && address[1] == other.address[1] && port == other.port;
  }
};

// Concurrent map from "address:port" ("[address]:port" for IPv6) to a port. The converter writes
// and reads it once per TCP segment by binary key; the listener reads it by text once per
// accepted connection. Lookups (by key, or by a text the converter writes) and storing under a
// key that is already there take no lock and do not allocate; entries are never removed.
class PortMap {
 public:
  PortMap();
  ~PortMap();
  PortMap(const PortMap&) = delete;
  PortMap& operator=(const PortMap&) = delete;

  void Store(const PortKey& key, std::uint16_t port);
  std::optional<std::uint16_t> Load(const PortKey& key) const;

  // The same map by text; a text that no packet can produce is kept as it is, apart.
  void Store(std::string_view key, std::uint16_t port);
  std::optional<std::uint16_t> Load(std::string_view key) const;

  std::size_t Size() const;

 private:
  struct Impl;
  Impl* impl_;
};

inline constexpr std::uint16_t kDefaultTunTcpPort = 18080;

struct ConverterShared {
  ::maro::netstack::PortMap PortMap;
  // The local TCP listener's port, read for every TCP segment.
  std::atomic<std::uint16_t> TUN_TCP_PORT{kDefaultTunTcpPort};
};

}  // namespace maro::netstack
