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

// Builds the packet and writes it back into the adapter; a failure is logged and the packet
// dropped. `buffer` is the whole read buffer and `count` what the read delivered into it.
void WriteBack(tun::ReadWriterTun& tun, IPPacket& packet, std::span<std::uint8_t> buffer,
               std::size_t count) {
  const auto built = packet.Build();
  if (!built) {
    // Per packet: under a flood of bad packets, the first is written with its dump, the rest
    // counted (common/log_limit.h).
    static thread_local logging::LimitedLine build_failed("packet not built (error, data dump): ");
    build_failed(logging::DefaultLogger(), built.error().message(), [&] {
      logging::Error(built.error());
      // The buffer is reused between packets: clear what an earlier packet left behind the bytes
      // read, so the dump shows this packet only.
      if (count < buffer.size()) std::memset(buffer.data() + count, 0, buffer.size() - count);
      logging::Errorf("data: %x \n", std::span<const std::uint8_t>(buffer));
    });
    return;
  }
  const auto written = tun.Write(*built);
  if (written && *written > 0) {
    logging::Debugf("%d written", *written);
    return;
  }
  // The converter's own thread, so one converter's lines are limited apart from another's.
  static thread_local logging::LimitedLine write_failed("write to tun error:");
  const Error failure = written ? Error("0 bytes written") : written.error();
  write_failed(logging::DefaultLogger(), failure.message(), [&] {
    logging::Error("write to tun error:", failure);
    logging::Errorf("data: %x \n", *built);
  });
}

// Reads, rewrites and writes back until a read fails; returns that read's error.
//
// One buffer serves every packet that stays in the loop (TCP segments are rewritten in place and
// written back before the next read; other packets are dropped). A UDP packet leaves with its
// buffer, and only then is a new one made. Each packet is decoded from the bytes its read
// delivered, so nothing an earlier packet left in the buffer can become part of it.
Error ConvertLoop(tun::ReadWriterTun& tun, const UdpCallback& onNewUdp, ConverterShared& shared) {
  std::unique_ptr<std::uint8_t[]> buffer;
  while (true) {
    if (!buffer) buffer = std::make_unique<std::uint8_t[]>(kPacketBufferSize);
    const std::span<std::uint8_t> whole(buffer.get(), kPacketBufferSize);
    const auto read = tun.Read(whole);
    if (!read) return read.error();
    const std::size_t count = *read;
    logging::Debugf("read %d", count);
    if (count > kPacketBufferSize) {
      logging::Errorf("got %d but mtu %d", count, kPacketBufferSize);
    }

    auto packet = IPPacket::Parse(whole.first(std::min(count, kPacketBufferSize)));
    if (!packet) {
      logging::Debug(packet.error());
      continue;
    }
    if (packet->HasTcp()) {
      RewriteTcp(*packet, shared.TUN_TCP_PORT.load(std::memory_order_relaxed), shared.PortMap);
      WriteBack(tun, *packet, whole, count);
      continue;
    }
    if (packet->HasUdp() && onNewUdp) {
      onNewUdp(std::unique_ptr<OwnedPacket>(new OwnedPacket{std::move(buffer), *packet}));
    }
    // Anything else (ICMP, fragments, transport headers that did not decode) is dropped.
  }
}

}  // namespace

bool RewriteTcp(IPPacket& packet, std::uint16_t P, PortMap& port_map) {
  char key[kMaxAddrPortText];
  bool found = true;
  if (packet.SrcPort() != P) {
    // Outbound: remember where the application was going, send it to the listener.
    const std::size_t length = FormatIpPort(packet.DstIp(), packet.SrcPort(), key);
    port_map.Store(std::string_view(key, length), packet.DstPort());
    packet.SetDstPort(P);
  } else {
    // Return: the listener answers; give the segment the remote host's real port again.
    const std::size_t length = FormatIpPort(packet.DstIp(), packet.DstPort(), key);
    const std::string_view text(key, length);
    const auto port = port_map.Load(text);
    if (port) {
      packet.SetSrcPort(*port);
    } else {
      logging::Errorf("not found key map in %s", text);
      found = false;
    }
  }
  packet.SwapAddresses();
  return found;
}

Status Convert(const std::shared_ptr<Context>& ctx, tun::ReadWriterTun& tun,
               const UdpCallback& onNewUdp, ConverterShared& shared) {
  AdapterCloser closer(tun);
  // Closing the adapter is what makes the pending read return.
  CallbackRegistration watcher;
  if (ctx) {
    watcher = ctx->OnCancel([&closer] {
      if (closer.Close()) logging::Debug("close tun for cancel");
    });
  }

  const Error failure = ConvertLoop(tun, onNewUdp, shared);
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
