// Who may use the local listeners. They listen on every local address, because flows come in on
// the adapter's address and on the host's own, but they are meant for two kinds of peer only:
//   - flows and datagrams that came through the adapter: sent to the adapter's address (and,
//     for a TCP flow, from a remote address that the converter rewrote, i.e. one with a PortMap
//     entry; for a datagram, in through the interface that holds the adapter's address);
//   - flows and datagrams from this machine itself: from a loopback address, or from one of
//     the host's own addresses, as the filter library's diverted flows are.
// Anything else came from the network around the PC and is turned away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/address.h"
#include "common/result.h"
#include "platform/host_addresses.h"

namespace maro::netstack {

// The adapters' own addresses: Wintun's 13.0.0.1 and ::13.0.0.1, TAP's 12.0.0.1 and ::12.0.0.1.
bool IsAdapterAddress(const IpAddress& address);
bool IsLoopback(const IpAddress& address);

// The host's own addresses, read again from the system when an address is asked for that the
// last reading did not hold, but at most once per interval, so that traffic from outside
// cannot make every packet cost a system query.
class HostAddressCache {
 public:
  using Reader = std::function<Result<std::vector<platform::HostAddress>>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kRefreshInterval{1};

  explicit HostAddressCache(Reader reader = platform::HostAddresses,
                            Clock clock = std::chrono::steady_clock::now);

  // Whether this machine holds address. An IPv6 link-local address is ours only in its own
  // zone: scope_id must name the interface that holds it.
  bool Holds(const IpAddress& address, std::uint32_t scope_id = 0);
  // Whether interface_index is the interface that holds address.
  bool HeldOn(const IpAddress& address, std::uint32_t interface_index);

 private:
  const platform::HostAddress* Find(const IpAddress& address, std::uint32_t scope_id) const;
  // Reads the addresses again unless the last reading is younger than the interval.
  bool RefreshIfDue();

  Reader reader_;
  Clock clock_;
  std::vector<platform::HostAddress> addresses_;
  std::optional<std::chrono::steady_clock::time_point> read_at_;
};

enum class Admission { ThroughAdapter, FromThisMachine, Refused };

// One per listener, used by that listener's task only.
class ListenerAdmission {
 public:
  explicit ListenerAdmission(HostAddressCache hosts = HostAddressCache())
      : hosts_(std::move(hosts)) {}

  // An accepted connection: its local address, its peer (with the peer's zone), and whether
  // the converter redirected it (the peer has a PortMap entry).
  Admission Connection(const IpAddress& local, const IpAddress& peer, std::uint32_t peer_scope_id,
                       bool redirected);
  // A received datagram: its sender (with the sender's zone) and, when the system told, where
  // it was sent to and the interface it came in on.
  Admission Datagram(const IpAddress& sender, std::uint32_t sender_scope_id,
                     const std::optional<IpAddress>& destination, std::uint32_t interface_index);

 private:
  HostAddressCache hosts_;
};

}  // namespace maro::netstack
