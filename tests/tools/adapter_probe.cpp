// Brings up the engine's adapter on this machine, as the engine does, and checks that it
// carries packets. Run inside a network namespace made for the purpose (tests/e2e): it creates
// network devices.
//
//   adapter_probe preferred REGISTRY_DIR   the preferred adapter (a TUN device "QVTUN")
//   adapter_probe tap REGISTRY_DIR         the TAP fallback, as on a machine without Wintun: the
//                                          registry gets one unclaimed tap0901 adapter whose
//                                          connection is called "maro-tap0"
//
// Conversation on standard input and output, one line each:
//   probe prints  "bridge NotifyDriverTapUp <name>" (tap only), then "up <adapter>"
//   caller        checks the device from outside, gives it its address, answers "go <own address>
//                 <peer address>" (e.g. "go 13.0.0.1 13.0.0.2")
//   probe prints  "echo ok" when the system answered an ICMP echo request written into the
//                 adapter, "close ok" when Close woke a blocked reader, then "marker <value>" and
//                 "done"; any failure is a line "FAIL <why>" and exit status 1.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "common/address.h"
#include "common/log.h"
#include "platform/adapter.h"
#include "platform/registry.h"
#include "platform/wintun_loader.h"
#include "tun/main_tun.h"
#include "tun/tap_registry.h"

namespace {

using namespace std::chrono_literals;
using maro::Status;

constexpr const char* kTapConnection = "maro-tap0";
constexpr const char* kTapInstance = "{6D61726F-0000-4000-8000-000000000001}";
constexpr std::uint16_t kEchoId = 0x4D52;
constexpr std::uint16_t kEchoSequence = 1;
constexpr const char kEchoPayload[] = "maro adapter probe";

[[noreturn]] void Die(const std::string& why) {
  std::cout << "FAIL " << why << std::endl;
  std::_Exit(1);  // a thread may still be stuck in the adapter: don't wait for it
}

void Say(const std::string& line) {
  std::cout << line << std::endl;
}

// ---- packets -----------------------------------------------------------------------------------

std::uint16_t Checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

std::uint16_t Get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::array<std::uint8_t, 4> Ipv4(const std::string& text) {
  auto parsed = maro::ParseIp(text);
  if (!parsed || !parsed->To4()) Die("not an IPv4 address: " + text);
  return *parsed->To4();
}

// An IPv4 ICMP echo request (or reply) from source to destination.
std::vector<std::uint8_t> Echo(std::uint8_t type, const std::array<std::uint8_t, 4>& source,
                               const std::array<std::uint8_t, 4>& destination) {
  const std::size_t payload = sizeof kEchoPayload - 1;
  std::vector<std::uint8_t> packet(20 + 8 + payload);
  packet[0] = 0x45;
  Put16(&packet[2], static_cast<std::uint16_t>(packet.size()));
  packet[8] = 64;  // TTL
  packet[9] = 1;   // ICMP
  std::memcpy(&packet[12], source.data(), 4);
  std::memcpy(&packet[16], destination.data(), 4);
  Put16(&packet[10], Checksum(packet.data(), 20));
  std::uint8_t* icmp = &packet[20];
  icmp[0] = type;
  Put16(&icmp[4], kEchoId);
  Put16(&icmp[6], kEchoSequence);
  std::memcpy(&icmp[8], kEchoPayload, payload);
  Put16(&icmp[2], Checksum(icmp, 8 + payload));
  return packet;
}

// Whether packet is the echo reply to our request, with valid checksums. TTL and the IPv4
// identification are the system's own and are not compared.
bool IsOurEchoReply(const std::vector<std::uint8_t>& packet, std::size_t size,
                    const std::array<std::uint8_t, 4>& own,
                    const std::array<std::uint8_t, 4>& peer) {
  const auto expected = Echo(0, own, peer);
  if (size != expected.size() || packet[0] != 0x45 || packet[9] != 1) return false;
  if (Checksum(packet.data(), 20) != 0 || Checksum(&packet[20], size - 20) != 0) return false;
  return std::memcmp(&packet[12], own.data(), 4) == 0 &&
         std::memcmp(&packet[16], peer.data(), 4) == 0 && packet[20] == 0 &&
         Get16(&packet[24]) == kEchoId && Get16(&packet[26]) == kEchoSequence &&
         std::memcmp(&packet[28], &expected[28], size - 28) == 0;
}

// ---- the checks run as the data plane ----------------------------------------------------------

// Writes an echo request from the peer to the adapter's own address; the system answers with an
// echo reply that it routes back into the adapter. Other traffic the system sends meanwhile
// (IPv6 neighbour discovery and the like) is passed over. At most 5 s and 200 packets.
void CheckEcho(maro::tun::ReadWriterTun& adapter, const std::string& own_text,
               const std::string& peer_text) {
  const auto own = Ipv4(own_text);
  const auto peer = Ipv4(peer_text);
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // A watchdog, so a reply that never comes fails the check instead of hanging it.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, 5s, [&] { return done; })) Die("no echo reply within 5 s");
  });
  const auto request = Echo(8, peer, own);
  auto written = adapter.Write(request);
  if (!written || *written != request.size()) Die("writing the echo request failed");
  std::vector<std::uint8_t> buffer(65536);
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) {
    auto read = adapter.Read(buffer);
    if (!read) Die("read: " + read.error().message());
    answered = IsOurEchoReply(buffer, *read, own, peer);
  }
  {
    const std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  if (!answered) Die("200 packets read, none the echo reply");
  Say("echo ok");
}

// A reader blocked in Read must return the closed error once Close is called.
void CheckCloseWakesReader(maro::tun::ReadWriterTun& adapter) {
  std::promise<maro::Error> ended;
  auto reader_end = ended.get_future();
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(2048);
    for (int i = 0; i < 1000; ++i) {
      auto read = adapter.Read(buffer);
      if (!read) {
        ended.set_value(read.error());
        return;
      }
    }
    ended.set_value(maro::Error("1000 packets read without Close taking effect"));
  });
  std::this_thread::sleep_for(200ms);
  static_cast<void>(adapter.Close());
  if (reader_end.wait_for(5s) != std::future_status::ready) Die("Close did not wake the reader");
  reader.join();
  const maro::Error end = reader_end.get();
  if (end != maro::ClosedError()) Die("reader ended with: " + end.message());
  Say("close ok");
}

Status Probe(maro::tun::ReadWriterTun& adapter, const std::string& which) {
  Say("up " + which);
  std::string line;
  if (!std::getline(std::cin, line)) Die("no go from the caller");
  std::istringstream words(line);
  std::string go, own, peer;
  words >> go >> own >> peer;
  if (go != "go" || own.empty() || peer.empty()) Die("expected 'go OWN PEER', got: " + line);
  CheckEcho(adapter, own, peer);
  CheckCloseWakesReader(adapter);
  return {};
}

// ---- bring-up as the engine does it ------------------------------------------------------------

class PrintingBridge final : public maro::bridge::BridgeInf {
 public:
  bool CallHttpHandler(const nlohmann::json&, std::string&) override { return false; }
  std::unique_ptr<maro::bridge::TokenInfo> GetBaseInfo() override { return nullptr; }
  std::pair<std::unique_ptr<maro::bridge::ProxyInfo>, bool> GetProxyInfo(
      std::int32_t, const std::string&) override {
    return {};
  }
  std::pair<std::string, std::int32_t> GetTransparentDstAddr(const std::string&,
                                                             std::int32_t) override {
    return {};
  }
  void NotifyConnectionError(std::int32_t, const std::string&, const std::string&,
                             const std::string&) override {}
  void NotifyConnectionNew(std::int32_t, const std::string&, const std::string&,
                           const std::string&) override {}
  void NotifyConnectionReset(std::int32_t, const std::string&, const std::string&,
                             const std::string&) override {}
  void NotifyDriverError() override { Say("bridge NotifyDriverError"); }
  void NotifyDriverTapUp(const std::string& name) override {
    Say("bridge NotifyDriverTapUp " + name);
  }
  void NotifyHttpReady() override {}
};

// The system's adapters, but as on a Windows machine without wintun.dll.
class WithoutPreferred final : public maro::platform::AdapterFactory {
 public:
  maro::Result<std::unique_ptr<maro::platform::PreferredAdapter>> CreatePreferred(
      const std::string&, std::int32_t) override {
    throw maro::platform::WintunUnavailable("Unable to load library wintun.dll");
  }
  maro::Result<std::unique_ptr<maro::tun::ReadWriterTun>> OpenTap(
      const maro::platform::TapSettings& settings) override {
    return maro::platform::SystemAdapterFactory().OpenTap(settings);
  }
};

void AddUnclaimedTapAdapter(maro::platform::Registry& registry) {
  const std::string instance_key = std::string(maro::tunmain::kAdapterClassKey) + "\\0001";
  const std::string connection_key =
      std::string(maro::tunmain::kNetworkKey) + "\\" + kTapInstance + "\\Connection";
  auto instance = registry.CreateKey(instance_key, false);
  auto connection = registry.CreateKey(connection_key, false);
  if (!instance || !connection) Die("cannot write the registry");
  if (!(*instance)->SetString("ComponentId", "tap0901") ||
      !(*instance)->SetString("NetCfgInstanceId", kTapInstance) ||
      !(*connection)->SetString("Name", kTapConnection)) {
    Die("cannot write the registry");
  }
}

std::string Marker(const maro::platform::Registry& registry) {
  auto key = registry.OpenKey(
      std::string(maro::tunmain::kNetworkKey) + "\\" + kTapInstance + "\\Connection",
      maro::platform::KeyAccess::Read);
  if (!key) return "-";
  auto value = (*key)->GetString("TunName");
  return value ? *value : "-";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "preferred" && std::string(argv[1]) != "tap")) {
    std::cerr << "usage: adapter_probe preferred|tap REGISTRY_DIR\n";
    return 2;
  }
  const std::string mode = argv[1];
  // Standard output carries the conversation; the engine's log goes to standard error.
  if (!maro::logging::TryConfigure("stderr", "", "debug", true)) Die("cannot configure the log");
  auto registry = maro::platform::OpenFileRegistry(argv[2]);
  if (mode == "tap") AddUnclaimedTapAdapter(*registry);

  WithoutPreferred without_preferred;
  maro::platform::AdapterFactory& adapters =
      mode == "tap" ? static_cast<maro::platform::AdapterFactory&>(without_preferred)
                    : maro::platform::SystemAdapterFactory();
  maro::SharedValue<std::string> tun_name{"QVTUN"};
  PrintingBridge bridge;
  bool probed = false;
  maro::tunmain::MainTun(
      maro::tunmain::MainTunDeps{.TUN_NAME = tun_name,
                                 .bridgefn = &bridge,
                                 .registry = *registry,
                                 .adapters = adapters,
                                 .convert = [&](maro::tun::ReadWriterTun& adapter) -> Status {
                                   probed = true;
                                   return Probe(adapter, mode);
                                 }});
  if (!probed) Die("no adapter came up");
  Say("marker " + Marker(*registry));
  Say("done");
  return 0;
}
