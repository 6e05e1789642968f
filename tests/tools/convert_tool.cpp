// Runs the packet path over packets given as hexadecimal lines on standard input, so that an
// independent decoder can check what comes out.
//
//   convert_tool convert PORT   the real converter with PORT as the listener's port; each packet
//                               written back prints as "out HEX", each UDP packet handed over as
//                               "udp HEX"; an empty line is an empty read
//   convert_tool build          each packet decoded and built again (checksums recomputed):
//                               "out HEX", or "error TEXT" when it cannot be built
//
// Log lines go to standard error.
#include <charconv>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/encoding.h"
#include "common/log.h"
#include "netstack/converter.h"

namespace {

using maro::netstack::ConverterShared;
using maro::netstack::IPPacket;
using maro::netstack::OwnedPacket;

// The adapter: one line of standard input per read, one line of standard output per write. The
// end of the input cancels the converter, as stopping the data plane would.
class LineTun final : public maro::tun::ReadWriterTun {
 public:
  explicit LineTun(maro::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  maro::Status Close() override { return {}; }

  maro::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::string line;
    if (!std::getline(std::cin, line)) {
      cancel_();
      return std::unexpected(maro::ClosedError());
    }
    const auto bytes = maro::HexDecode(line);
    if (!bytes) return std::unexpected(bytes.error().Wrap("bad input line"));
    const std::size_t copied = std::min(bytes->size(), buffer.size());
    std::copy_n(bytes->begin(), copied, buffer.begin());
    return bytes->size();
  }

  maro::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    std::cout << "out " << maro::HexEncode(packet) << "\n";
    return packet.size();
  }

 private:
  maro::CancelFunc cancel_;
};

int RunConverter(std::uint16_t port) {
  auto [ctx, cancel] = maro::WithCancel(nullptr);
  LineTun tun(cancel);
  ConverterShared shared;
  shared.TUN_TCP_PORT.store(port);
  const auto status = maro::netstack::Convert(
      ctx, tun,
      [](std::unique_ptr<OwnedPacket> packet) {
        std::cout << "udp " << maro::HexEncode(packet->packet.Bytes()) << "\n";
      },
      shared);
  if (!status) {
    std::cerr << "convert: " << status.error().message() << "\n";
    return 1;
  }
  return 0;
}

int RunBuild() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto bytes = maro::HexDecode(line);
    if (!bytes) {
      std::cout << "error " << bytes.error().message() << "\n";
      continue;
    }
    auto packet = IPPacket::Parse(*bytes);
    if (!packet) {
      std::cout << "error " << packet.error().message() << "\n";
      continue;
    }
    const auto built = packet->Build();
    if (!built) {
      std::cout << "error " << built.error().message() << "\n";
      continue;
    }
    std::cout << "out " << maro::HexEncode(*built) << "\n";
  }
  return 0;
}

int Usage() {
  std::cerr << "usage: convert_tool convert PORT | convert_tool build\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!maro::logging::TryConfigure("stderr", "", "debug", false)) return 1;
  if (args.size() == 1 && args[0] == "build") return RunBuild();
  if (args.size() == 2 && args[0] == "convert") {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), port);
    if (ec != std::errc() || end != args[1].data() + args[1].size() || port == 0 || port > 65535) {
      return Usage();
    }
    return RunConverter(static_cast<std::uint16_t>(port));
  }
  return Usage();
}
