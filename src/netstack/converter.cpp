#include "netstack/converter.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/address.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/signal.h"
#include "netstack/offload.h"
#include "netstack/packet_pool.h"

namespace maro::netstack {

namespace {

// Closes the adapter exactly once, whether the cancellation watcher or the converter itself
// (when it stops on a failed adapter) gets there first. True for the call that closed it.
class AdapterCloser {
 public:
  explicit AdapterCloser(tun::ReadWriterTun& tun) : tun_(tun) {}

  bool Close() {
    bool closed_here = false;
    std::call_once(once_, [&] {
      closed_here = true;
      const Status closed = tun_.Close();
      if (!closed) logging::Error(closed.error());
    });
    return closed_here;
  }

 private:
  tun::ReadWriterTun& tun_;
  std::once_flag once_;
};

// Writes the rewritten segment back into the adapter; a failure is logged and the segment
// dropped. The checksums were kept up to date while rewriting (never recomputed: a segment that
// arrived corrupted stays so). `buffer` is the whole read buffer and `count` what the read
// delivered into it. A large segment the adapter refuses is cut into the segments the kernel
// would have made and written one by one (some kernels refuse a short last segment).
void WriteBack(tun::ReadWriterTun& tun, IPPacket& packet, const tun::OffloadHeader& header,
               std::span<std::uint8_t> buffer, std::size_t count,
               std::unique_ptr<std::uint8_t[]>& scratch, bool trace) {
  const auto built = packet.Rewritten();
  if (!built) {
    // Per packet: under a flood of bad packets, the first is written with its dump, the rest
    // counted (common/log_limit.h).
    static thread_local logging::LimitedLine build_failed("packet not built (error, data dump): ");
    build_failed(logging::DefaultLogger(), built.error().message(), [&] {
      logging::Error(built.error());
      // The buffer is reused between packets: clear what an earlier packet left behind the bytes
      // read, so the dump shows this packet only.
      if (count < buffer.size()) std::memset(buffer.data() + count, 0, buffer.size() - count);
      logging::Errorf("data: %x \n", std::span<const std::uint8_t>(buffer.first(std::min(
                                         buffer.size(), std::max(count, kPacketBufferSize)))));
    });
    return;
  }
  const auto written = tun.WriteOffload(header, *built);
  if (written && *written > 0) {
    if (trace) logging::Debugf("%d written", *written);
    return;
  }
  // The converter's own thread, so one converter's lines are limited apart from another's.
  static thread_local logging::LimitedLine write_failed("write to tun error:");
  const auto report = [](const Error& failure, std::span<const std::uint8_t> data) {
    write_failed(logging::DefaultLogger(), failure.message(), [&] {
      logging::Error("write to tun error:", failure);
      logging::Errorf("data: %x \n", data);
    });
  };
  if (!written && header.IsGso()) {
    logging::Debug("large segment refused (", written.error(), "); writing it in pieces");
    if (!scratch) scratch = std::make_unique<std::uint8_t[]>(kOffloadPacketSize);
    std::size_t pieces = 0;
    const auto cut = CutSegments(
        packet, header.gso_size, std::span<std::uint8_t>(scratch.get(), kOffloadPacketSize),
        [&tun, &pieces, &report](const tun::OffloadHeader& piece_header,
                                 std::span<std::uint8_t> piece) {
          const auto piece_written = tun.WriteOffload(piece_header, piece);
          if (piece_written && *piece_written > 0) {
            ++pieces;
            return true;
          }
          report(piece_written ? Error("0 bytes written") : piece_written.error(), piece);
          return false;
        });
    if (!cut) logging::Error("write to tun error:", cut.error());
    logging::Debugf("%d written in %d pieces", built->size(), pieces);
    return;
  }
  report(written ? Error("0 bytes written") : written.error(), *built);
}

// Prepares a TCP segment's checksum state from its offload header. False (logged) when the
// header does not fit the segment and it can't be handed on.
bool TakeChecksumState(IPPacket& packet, const tun::OffloadHeader& header) {
  if (!header.NeedsCsum()) {
    if (header.IsGso()) {
      logging::Error("large segment without a partial checksum; dropped");
      return false;
    }
    return true;  // a full checksum (DATA_VALID or none)
  }
  if (header.csum_start == packet.TransportOffset() &&
      header.csum_offset == ChecksumOffset(packet)) {
    packet.SetPartialChecksum(true);
    return true;
  }
  // The seed sits elsewhere than the transport header says: finish the sum where the header
  // points, which leaves a full checksum. A large segment can't be finished whole.
  if (!header.IsGso() &&
      FinishChecksum(packet.data(), header.csum_start, header.csum_offset, packet.HasUdp())) {
    return true;
  }
  logging::Errorf("offload header does not fit the packet (checksum at %d+%d); dropped",
                  header.csum_start, header.csum_offset);
  return false;
}

// Buffers kept for reuse by the UDP path's pool: room for a full queue and a batch in the
// relay's hands, with some to spare. More may be out at once (they are then made and freed).
constexpr std::size_t kUdpBuffersKept = 256;

// A UDP packet leaves the converter as one or more complete datagrams with full checksums, each
// in a buffer of its own (a pool's slot when it fits): a large one (USO) is cut into the
// datagrams the application sent. Each datagram asks for room first, so that one the UDP path
// can't take costs no copy.
void HandOverUdp(IPPacket& packet, const tun::OffloadHeader& header, const UdpCallback& onNewUdp,
                 const UdpRoom& room, std::uint64_t tcp_segments, PacketPool& pool,
                 std::unique_ptr<std::uint8_t[]>& scratch) {
  const auto hand_over = [&onNewUdp, &room, tcp_segments, &pool](
                             std::span<const std::uint8_t> bytes, bool finish,
                             std::size_t csum_start, std::size_t csum_offset) {
    if (room && !room(tcp_segments)) return;
    PacketPool::Slot slot;
    PacketBuffer copy;
    std::span<std::uint8_t> own;
    if (bytes.size() <= pool.buffer_size()) {
      slot = pool.Take();
      own = slot.bytes().first(bytes.size());
    } else {
      copy = PacketBuffer(new std::uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
      own = std::span<std::uint8_t>(copy.get(), bytes.size());
    }
    if (!bytes.empty()) std::memcpy(own.data(), bytes.data(), bytes.size());
    if (finish && !FinishChecksum(own, csum_start, csum_offset, true)) {
      logging::Errorf("offload header does not fit the packet (checksum at %d+%d); dropped",
                      csum_start, csum_offset);
      return;
    }
    auto parsed = IPPacket::Parse(own);
    if (!parsed || !parsed->HasUdp()) return;
    if (slot) {
      onNewUdp(pool.Wrap(std::move(slot), *parsed));
    } else {
      onNewUdp(std::unique_ptr<OwnedPacket>(new OwnedPacket{std::move(copy), *parsed}));
    }
  };
  if (header.IsGso()) {
    packet.SetPartialChecksum(header.NeedsCsum());
    if (!scratch) scratch = std::make_unique<std::uint8_t[]>(kOffloadPacketSize);
    const auto cut = CutSegments(
        packet, header.gso_size, std::span<std::uint8_t>(scratch.get(), kOffloadPacketSize),
        [&hand_over](const tun::OffloadHeader& piece_header, std::span<std::uint8_t> piece) {
          hand_over(piece, true, piece_header.csum_start, piece_header.csum_offset);
          return true;
        });
    if (!cut) logging::Error("large datagram dropped: ", cut.error());
    return;
  }
  const auto bytes = packet.Bytes();
  hand_over(bytes, header.NeedsCsum(), header.csum_start, header.csum_offset);
}

// Reads, rewrites and writes back until a read fails; returns that read's error.
//
// One buffer serves every packet that stays in the loop (TCP segments are rewritten in place and
// written back before the next read; other packets are dropped). On a plain adapter the buffer is
// a slot of the UDP pool: a UDP packet leaves with it, and the next read takes another slot. With
// offloads the buffer holds up to 64 KiB and stays; UDP datagrams leave in copies (pool slots).
// Each packet is decoded from the bytes its read delivered, so nothing an earlier packet left in
// the buffer can become part of it.
Error ConvertLoop(tun::ReadWriterTun& tun, const UdpCallback& onNewUdp, const UdpRoom& room,
                  ConverterShared& shared) {
  const std::size_t size = std::max(tun.MaxPacketSize(), kPacketBufferSize);
  const bool plain = size == kPacketBufferSize;
  const auto pool = PacketPool::Make(kPacketBufferSize, kUdpBuffersKept);
  PacketPool::Slot slot;                     // the plain adapter's read buffer
  std::unique_ptr<std::uint8_t[]> large;     // the read buffer with offloads
  std::unique_ptr<std::uint8_t[]> scratch;  // for cutting large segments, made when first needed
  if (!plain) large = std::make_unique<std::uint8_t[]>(size);
  std::uint64_t tcp_segments = 0;  // read so far: tells the UDP path whether TCP is moving
  while (true) {
    if (plain && !slot) slot = pool->Take();
    const std::span<std::uint8_t> whole = plain ? slot.bytes() : std::span<std::uint8_t>(large.get(), size);
    tun::OffloadHeader header;
    const auto read = tun.ReadOffload(whole, header);
    if (!read) return read.error();
    const std::size_t count = *read;
    // The level can change at any time; one look per packet serves both of its traces, and
    // nothing of a trace is prepared while they are off.
    const bool trace = logging::DefaultLogger().Enabled(logging::Level::Debug);
    if (trace) logging::Debugf("read %d", count);
    if (count > size) {
      logging::Errorf("got %d but mtu %d", count, size);
    }

    auto packet = IPPacket::Parse(whole.first(std::min(count, size)));
    if (!packet) {
      logging::Debug(packet.error());
      continue;
    }
    if (packet->HasTcp()) {
      ++tcp_segments;
      // A plain segment (no offloads, or a small one with a full checksum) goes back with the
      // all-zero header.
      const bool offloaded = header.NeedsCsum() || header.IsGso();
      if (offloaded && !TakeChecksumState(*packet, header)) continue;
      RewriteTcp(*packet, shared.TUN_TCP_PORT.load(std::memory_order_relaxed), shared.PortMap);
      WriteBack(tun, *packet, offloaded ? WriteHeaderFor(*packet, header) : tun::OffloadHeader{},
                whole, count, scratch, trace);
      continue;
    }
    if (packet->HasUdp() && onNewUdp) {
      if (plain && header.flags == 0 && !header.IsGso()) {
        // A datagram the UDP path can't take leaves the buffer here for the next read.
        if (!room || room(tcp_segments)) onNewUdp(pool->Wrap(std::move(slot), *packet));
      } else {
        HandOverUdp(*packet, header, onNewUdp, room, tcp_segments, *pool, scratch);
      }
    }
    // Anything else (ICMP, fragments, transport headers that did not decode) is dropped.
  }
}

}  // namespace

bool RewriteTcp(IPPacket& packet, std::uint16_t P, PortMap& port_map) {
  bool found = true;
  if (packet.SrcPort() != P) {
    // Outbound: remember where the application was going, send it to the listener.
    port_map.Store(PortKey::From(packet.DstIp(), packet.SrcPort()), packet.DstPort());
    packet.SetDstPort(P);
  } else {
    // Return: the listener answers; give the segment the remote host's real port again.
    const auto port = port_map.Load(PortKey::From(packet.DstIp(), packet.DstPort()));
    if (port) {
      packet.SetSrcPort(*port);
    } else {
      // The key's text, as the listener would look it up.
      char key[kMaxAddrPortText];
      const std::size_t length = FormatIpPort(packet.DstIp(), packet.DstPort(), key);
      logging::Errorf("not found key map in %s", std::string_view(key, length));
      found = false;
    }
  }
  packet.SwapAddresses();
  return found;
}

Status Convert(const std::shared_ptr<Context>& ctx, tun::ReadWriterTun& tun,
               const UdpCallback& onNewUdp, ConverterShared& shared, const UdpRoom& room) {
  AdapterCloser closer(tun);
  // Closing the adapter is what makes the pending read return.
  CallbackRegistration watcher;
  if (ctx) {
    watcher = ctx->OnCancel([&closer] {
      if (closer.Close()) logging::Debug("close tun for cancel");
    });
  }

  const Error failure = ConvertLoop(tun, onNewUdp, room, shared);
  logging::Error("read tun error:", failure);
  if (ctx && ctx->Done()) {
    logging::Info("user cancel");
    return {};
  }
  logging::Error("no user cancels but error occurs:", failure);
  logging::Error(failure);
  // The adapter has failed and the data plane is stopping: close it now, as a cancellation
  // would, since the watcher goes away with this call.
  watcher.Reset();
  closer.Close();
  return std::unexpected(NewTunDriverError("driver error"));
}

}  // namespace maro::netstack
