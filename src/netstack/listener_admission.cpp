/*
 * Decides whether a local listener serves a peer, using fixed adapter addresses, loopback tests
 * and a cache of the host's own addresses. Both ListenerAdmission methods try loopback first, then
 * the adapter path, then the host cache, the only step that may query the system. HostAddressCache
 * keeps the last successful reading and the time of the last attempt; Holds and HeldOn search it
 * first and refresh only on a miss, at most once per kRefreshInterval.
 */
#include "netstack/listener_admission.h"

#include <array>
#include <utility>

#include "common/log.h"

namespace maro::netstack {

namespace {

// ::a.b.c.d, the IPv6 form the adapters' addresses are given in (::13.0.0.1 prints as ::d00:1).
IpAddress V4Compatible(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The array is zero-filled, so only the last four bytes carry the IPv4 address.
  std::array<std::uint8_t, 16> bytes{};
  bytes[12] = a;
  bytes[13] = b;
  bytes[14] = c;
  bytes[15] = d;
  return IpAddress::V6(bytes);
}

// Matches fe80::/10: first byte 0xfe and the top two bits of the second byte 10, so fe80 through
// febf.
bool IsLinkLocal(const IpAddress& address) {
  const auto& bytes = address.bytes16();
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

}  // namespace

bool IsAdapterAddress(const IpAddress& address) {
  static const std::array<IpAddress, 4> kAdapterAddresses = {
      IpAddress::V4({13, 0, 0, 1}), V4Compatible(13, 0, 0, 1),  // Wintun
      IpAddress::V4({12, 0, 0, 1}), V4Compatible(12, 0, 0, 1),  // TAP
  };
  for (const auto& adapter : kAdapterAddresses) {
    if (address == adapter) return true;
  }
  return false;
}

bool IsLoopback(const IpAddress& address) {
  if (const auto v4 = address.To4()) return (*v4)[0] == 127;
  static const IpAddress kV6Loopback =
      IpAddress::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return address == kV6Loopback;
}

HostAddressCache::HostAddressCache(Reader reader, Clock clock)
    : reader_(std::move(reader)), clock_(std::move(clock)) {}

const platform::HostAddress* HostAddressCache::Find(const IpAddress& address,
                                                    std::uint32_t scope_id) const {
  // Only link-local addresses are compared with the zone; any other address matches whatever
  // scope_id is given.
  const bool zoned = IsLinkLocal(address);
  for (const auto& held : addresses_) {
    if (held.address == address && (!zoned || held.interface_index == scope_id)) return &held;
  }
  return nullptr;
}

bool HostAddressCache::RefreshIfDue() {
  const auto now = clock_();
  // Empty read_at_ means the first call always reads. The time is stored before the read, so a
  // failing reader is also retried at most once per interval.
  if (read_at_ && now - *read_at_ < kRefreshInterval) return false;
  read_at_ = now;
  auto addresses = reader_();
  if (!addresses) {
    // The last reading stays; the next miss after the interval tries again.
    logging::Error("host addresses: ", addresses.error());
    return false;
  }
  addresses_ = std::move(*addresses);
  return true;
}

bool HostAddressCache::Holds(const IpAddress& address, std::uint32_t scope_id) {
  if (Find(address, scope_id) != nullptr) return true;
  // A false refresh leaves addresses_ as it was, so searching again would only repeat the miss.
  return RefreshIfDue() && Find(address, scope_id) != nullptr;
}

bool HostAddressCache::HeldOn(const IpAddress& address, std::uint32_t interface_index) {
  // Unlike Find, the interface is compared for every address, link-local or not.
  const auto held_on = [&] {
    for (const auto& held : addresses_) {
      if (held.address == address && held.interface_index == interface_index) return true;
    }
    return false;
  };
  if (held_on()) return true;
  return RefreshIfDue() && held_on();
}

Admission ListenerAdmission::Connection(const IpAddress& local, const IpAddress& peer,
                                        std::uint32_t peer_scope_id, bool redirected) {
  if (IsLoopback(peer)) return Admission::FromThisMachine;
  // The adapter path needs both a PortMap redirect and an adapter address as the local end.
  if (redirected && IsAdapterAddress(local)) return Admission::ThroughAdapter;
  if (hosts_.Holds(peer, peer_scope_id)) return Admission::FromThisMachine;
  return Admission::Refused;
}

Admission ListenerAdmission::Datagram(const IpAddress& sender, std::uint32_t sender_scope_id,
                                      const std::optional<IpAddress>& destination,
                                      std::uint32_t interface_index) {
  if (IsLoopback(sender)) return Admission::FromThisMachine;
  // An interface_index of 0 closes the adapter path, leaving only the host-address check.
  if (destination && IsAdapterAddress(*destination) && interface_index != 0 &&
      hosts_.HeldOn(*destination, interface_index)) {
    return Admission::ThroughAdapter;
  }
  if (hosts_.Holds(sender, sender_scope_id)) return Admission::FromThisMachine;
  return Admission::Refused;
}

}  // namespace maro::netstack
