// The converter: a user-space NAT between the adapter and the host's own TCP/IP stack. Each TCP
// segment from the adapter is rewritten so that, written back, it reaches the local listener as
// if the remote host had called; the listener's answers are rewritten the other way. UDP packets
// go to the UDP path; everything else is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/result.h"
#include "netstack/ip_packet.h"
#include "netstack/port_map.h"
#include "tun/device.h"

namespace maro::netstack {

// Receives each UDP packet on the converter's task; must return at once.
using UdpCallback = std::function<void(std::unique_ptr<OwnedPacket>)>;
// Asked on the converter's task for each UDP datagram before it is copied or handed over: true
// when the UDP path can take it. It may wait a short, bounded time for room (the converter reads
// nothing meanwhile, TCP included), which it should do only while no TCP is moving:
// tcp_segments is the count of TCP segments the converter has read so far. False drops the
// datagram, and the UDP path has said so in its log. Empty: every datagram is handed over.
using UdpRoom = std::function<bool(std::uint64_t tcp_segments)>;

// Runs until reading the adapter fails. Cancelling ctx closes the adapter; the result is then
// no error, else the driver error ("driver error", ErrorKind::TunDriver). When the adapter fails
// without a cancellation, Convert closes it before returning (the data plane stops either way);
// once Convert has returned it no longer touches tun, so a later cancel is safe even after tun
// is gone. The adapter is closed at most once by Convert.
//
// Handed-over datagrams lie in buffers of a pool that the converter keeps (packet_pool.h): a
// datagram's buffer is reused only once its packet is deleted, wherever that happens.
Status Convert(const std::shared_ptr<Context>& ctx, tun::ReadWriterTun& tun,
               const UdpCallback& onNewUdp, ConverterShared& shared, const UdpRoom& room = {});

// One TCP segment through the rewriting table, with P = the listener's port (exposed for the
// benchmark and tests). Returns false when a return segment had no PortMap entry.
bool RewriteTcp(IPPacket& packet, std::uint16_t P, PortMap& port_map);

}  // namespace maro::netstack
