// The converter's cost per TCP segment, beside the floor of merely copying the same bytes (what
// the adapter's read does anyway): decoding, the rewriting table with its port-map access, and
// the checksums updated in place. "allocs/pkt" counts heap allocations per packet. The offload
// loop reads one large segment (TSO, partial checksum) per packet, as a TUN device with offloads
// hands them over.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/log.h"
#include "netstack/converter.h"
#include "netstack/offload.h"
#include "support/allocation_count.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using maro::netstack::IPPacket;
using maro::netstack::kPacketBufferSize;
using maro::netstack::PortMap;

constexpr std::uint16_t kListenerPort = 18080;

void Put16(Bytes& out, std::size_t at, std::size_t value) {
  out[at] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// A TCP segment with 20 bytes of options (MSS, SACK permitted, timestamps, window scale) and
// enough payload to make `size` bytes in all.
Bytes TcpSegment(int version, std::uint16_t src_port, std::uint16_t dst_port, std::size_t size) {
  const std::size_t ip = version == 4 ? 20 : 40;
  Bytes p(size, 0x5A);
  std::memset(p.data(), 0, ip + 40);
  if (version == 4) {
    p[0] = 0x45;
    Put16(p, 2, size);
    Put16(p, 6, 0x4000);
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[] = {12, 0, 0, 1, 10, 1, 2, 3};
    std::memcpy(&p[12], addresses, sizeof addresses);
  } else {
    p[0] = 0x60;
    Put16(p, 4, size - ip);
    p[6] = 6;
    p[7] = 64;
    p[19] = 0x0c;  // ::c00:1
    p[21] = 0x01;
    const std::uint8_t remote[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
    std::memcpy(&p[24], remote, sizeof remote);
  }
  Put16(p, ip, src_port);
  Put16(p, ip + 2, dst_port);
  p[ip + 12] = 0xA0;  // 40-byte header
  p[ip + 13] = 0x10;  // ACK
  Put16(p, ip + 14, 502);
  const std::uint8_t options[] = {2,    4,    5, 0xb4, 4, 2, 8, 10, 0, 1,
                                  0xe2, 0x40, 0, 0,    0, 0, 1, 3,  3, 7};
  std::memcpy(&p[ip + 20], options, sizeof options);
  return p;
}

// A port map as a busy machine would have it: thousands of flows, this one among them.
void FillPortMap(PortMap& map) {
  for (int i = 0; i < 10000; ++i) {
    map.Store("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":" +
                  std::to_string(30000 + i),
              443);
  }
  map.Store("10.1.2.3:51000", 443);
  map.Store("[2001:db8::5]:50000", 443);
}

void Report(benchmark::State& state, std::uint64_t allocations, std::size_t size) {
  state.counters["allocs/pkt"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["size"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

// The floor: copying the packet into the read buffer.
void Memcpy(benchmark::State& state, std::size_t size) {
  const Bytes packet = TcpSegment(4, 51000, 443, size);
  alignas(64) static std::uint8_t buffer[maro::netstack::kOffloadPacketSize];
  const std::uint64_t before = maro::test::AllocationsCounted();
  for (auto _ : state) {
    std::memcpy(buffer, packet.data(), packet.size());
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  Report(state, maro::test::AllocationsCounted() - before, size);
}

// Copy in, decode, rewrite, check: the converter's work on one segment, without the adapter.
void TcpRewrite(benchmark::State& state, int version, bool outbound, std::size_t size) {
  const std::uint16_t app_port = version == 4 ? 51000 : 50000;
  const Bytes packet = outbound ? TcpSegment(version, app_port, 443, size)
                                : TcpSegment(version, kListenerPort, app_port, size);
  PortMap map;
  FillPortMap(map);
  alignas(64) static std::uint8_t buffer[kPacketBufferSize];
  const std::uint64_t before = maro::test::AllocationsCounted();
  for (auto _ : state) {
    std::memcpy(buffer, packet.data(), packet.size());
    auto parsed = IPPacket::Parse(std::span<std::uint8_t>(buffer, packet.size()));
    if (!parsed || !parsed->HasTcp()) {
      state.SkipWithError("packet did not decode as TCP");
      break;
    }
    if (!maro::netstack::RewriteTcp(*parsed, kListenerPort, map)) {
      state.SkipWithError("no port map entry");
      break;
    }
    auto built = parsed->Rewritten();
    benchmark::DoNotOptimize(built);
    benchmark::ClobberMemory();
  }
  Report(state, maro::test::AllocationsCounted() - before, size);
}

// The whole loop over an adapter that serves the same segment again and again and takes every
// write: reading, the per-packet log checks at the engine's level "error", rewriting, writing.
// With a header other than all zero, it stands for a TUN device with offloads (reads of up to
// 64 KiB, each with that header).
class RepeatingTun final : public maro::tun::ReadWriterTun {
 public:
  RepeatingTun(benchmark::State& state, Bytes packet, maro::tun::OffloadHeader header = {})
      : state_(state), packets_{std::move(packet)}, header_(header) {}
  // Serves the packets in turn, round and round.
  RepeatingTun(benchmark::State& state, std::vector<Bytes> packets)
      : state_(state), packets_(std::move(packets)) {}
  maro::Status Close() override { return {}; }
  maro::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (!state_.KeepRunning()) return std::unexpected(maro::ClosedError());
    const Bytes& packet = packets_[next_];
    if (++next_ == packets_.size()) next_ = 0;
    std::memcpy(buffer.data(), packet.data(), packet.size());
    return packet.size();
  }
  maro::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    benchmark::DoNotOptimize(packet.data());
    return packet.size();
  }
  std::size_t MaxPacketSize() const override {
    return Offloads() ? maro::netstack::kOffloadPacketSize : kPacketBufferSize;
  }
  maro::Result<std::size_t> ReadOffload(std::span<std::uint8_t> buffer,
                                        maro::tun::OffloadHeader& header) override {
    header = header_;
    return Read(buffer);
  }
  maro::Result<std::size_t> WriteOffload(const maro::tun::OffloadHeader& header,
                                         std::span<const std::uint8_t> packet) override {
    benchmark::DoNotOptimize(&header);
    return Write(packet);
  }

 private:
  bool Offloads() const { return header_.flags != 0 || header_.IsGso(); }

  benchmark::State& state_;
  std::vector<Bytes> packets_;
  std::size_t next_ = 0;
  maro::tun::OffloadHeader header_;
};

// Runs the converter's loop over `tun` until the benchmark's iterations are done (the context is
// cancelled up front, so the loop ends as a stop would once the adapter reports its end), and
// reports the time and allocations per packet of `bytes`.
void RunConvertLoop(benchmark::State& state, RepeatingTun& tun,
                    maro::netstack::ConverterShared& shared, std::size_t bytes) {
  auto [ctx, cancel] = maro::WithCancel(nullptr);
  cancel();
  const std::uint64_t before = maro::test::AllocationsCounted();
  const auto status = maro::netstack::Convert(ctx, tun, nullptr, shared);
  const std::uint64_t allocations = maro::test::AllocationsCounted() - before;
  if (!status) state.SkipWithError(status.error().message().c_str());
  Report(state, allocations, bytes);
}

void ConvertLoop(benchmark::State& state, int version, std::size_t size) {
  const std::uint16_t app_port = version == 4 ? 51000 : 50000;
  maro::netstack::ConverterShared shared;
  FillPortMap(shared.PortMap);
  RepeatingTun tun(state, TcpSegment(version, app_port, 443, size));
  RunConvertLoop(state, tun, shared, size);
}

// Many flows interleaved, as a busy machine's traffic is: each segment's port-map entry is
// another one than the last segment's, in a map of 10,000 flows. Outbound and return segments
// alternate.
void ConvertLoopFlows(benchmark::State& state, std::size_t flows) {
  maro::netstack::ConverterShared shared;
  FillPortMap(shared.PortMap);
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < flows; ++i) {
    const auto port = static_cast<std::uint16_t>(30000 + (i * 7) % 10000);
    Bytes packet =
        i % 2 == 0 ? TcpSegment(4, port, 443, 60) : TcpSegment(4, kListenerPort, port, 60);
    const std::size_t remote = (port - 30000);
    packet[16 + 2] = static_cast<std::uint8_t>(remote / 250);  // 10.1.x.y, as FillPortMap made it
    packet[16 + 3] = static_cast<std::uint8_t>(remote % 250);
    packets.push_back(std::move(packet));
  }
  RepeatingTun tun(state, std::move(packets));
  RunConvertLoop(state, tun, shared, 60);
}

// One large segment per read (TSO, partial checksum): what the converter costs per read on a TUN
// device with offloads, the same whatever the segment's size.
void ConvertLoopOffload(benchmark::State& state, int version, std::size_t size) {
  const std::uint16_t app_port = version == 4 ? 51000 : 50000;
  maro::netstack::ConverterShared shared;
  FillPortMap(shared.PortMap);
  maro::tun::OffloadHeader header;
  header.flags = maro::tun::OffloadHeader::kNeedsCsum;
  header.gso_type =
      version == 4 ? maro::tun::OffloadHeader::kGsoTcpV4 : maro::tun::OffloadHeader::kGsoTcpV6;
  header.gso_size = 1448;
  header.csum_start = version == 4 ? 20 : 40;
  header.csum_offset = 16;
  RepeatingTun tun(state, TcpSegment(version, app_port, 443, size), header);
  RunConvertLoop(state, tun, shared, size);
}

}  // namespace

BENCHMARK_CAPTURE(Memcpy, 60, std::size_t{60});
BENCHMARK_CAPTURE(Memcpy, 80, std::size_t{80});
BENCHMARK_CAPTURE(Memcpy, 1500, std::size_t{1500});
BENCHMARK_CAPTURE(TcpRewrite, v4_outbound_60, 4, true, std::size_t{60});
BENCHMARK_CAPTURE(TcpRewrite, v4_return_60, 4, false, std::size_t{60});
BENCHMARK_CAPTURE(TcpRewrite, v4_outbound_1500, 4, true, std::size_t{1500});
BENCHMARK_CAPTURE(TcpRewrite, v6_outbound_80, 6, true, std::size_t{80});
BENCHMARK_CAPTURE(TcpRewrite, v6_return_80, 6, false, std::size_t{80});
BENCHMARK_CAPTURE(TcpRewrite, v6_outbound_1500, 6, true, std::size_t{1500});
BENCHMARK_CAPTURE(ConvertLoop, v4_60, 4, std::size_t{60});
BENCHMARK_CAPTURE(ConvertLoop, v4_1500, 4, std::size_t{1500});
BENCHMARK_CAPTURE(ConvertLoop, v6_1500, 6, std::size_t{1500});
BENCHMARK_CAPTURE(ConvertLoopFlows, v4_60_1000_flows, std::size_t{1000});
BENCHMARK_CAPTURE(Memcpy, 65000, std::size_t{65000});
BENCHMARK_CAPTURE(ConvertLoopOffload, v4_65000, 4, std::size_t{65000});
BENCHMARK_CAPTURE(ConvertLoopOffload, v6_65000, 6, std::size_t{65000});

int main(int argc, char** argv) {
  // The engine's level after start-up: the per-packet traces are off. The one line each loop
  // run ends with ("read tun error:") is discarded so the figures stay readable.
  if (!maro::logging::TryConfigure("/dev/null", "", "error", false)) return 1;
  // The benchmarks run on this thread: its allocations are the ones counted.
  const maro::test::CountingAllocations counting;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
