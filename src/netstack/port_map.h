// State the converter shares with the local listener: which destination port each redirected
// flow really used, and the port the listener is on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace maro::netstack {

// Concurrent map from "address:port" ("[address]:port" for IPv6) to a port. Lookups and
// replacing the value of an existing key do not allocate; entries are never removed.
class PortMap {
 public:
  PortMap();
  ~PortMap();
  PortMap(const PortMap&) = delete;
  PortMap& operator=(const PortMap&) = delete;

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
