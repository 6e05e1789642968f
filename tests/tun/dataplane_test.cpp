#include "tun/dataplane.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "support/fake_tun.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/packet_builder.h"
#include "support/test_bridge.h"

namespace maro::tunmain {
namespace {

using namespace std::chrono_literals;
using maro::testing::FakeTun;
using maro::testing::FreeLoopbackPort;
using maro::testing::LogCapture;
using maro::testing::PacketBuilder;
using maro::testing::TestBridge;

TEST(CameThroughAdapterTest, MatchesTheAdapterAddressesAsSubstrings) {
  const std::pair<const char*, bool> cases[] = {
      {"13.0.0.1:18080", true},   {"[::d00:1]:18080", true}, {"12.0.0.1:18080", true},
      {"[::c00:1]:18079", true},  {"192.0.2.4:18080", false}, {"127.0.0.1:18080", false},
      {"[2001:db8::1]:18080", false}, {"", false}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(CameThroughAdapter(text), expected) << text;
}

// What the relays were handed, recorded by test relays.
struct RelayLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> tcp, raw;
  int udp = 0;
  bool release_udp = false;

  void AddRaw(std::string addr) {
    const std::lock_guard lock(mutex);
    raw.push_back(std::move(addr));
    changed.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, pred);
  }
};

// A data plane on a scripted adapter with loopback listener ports and recording relays.
class DataPlaneTest : public ::testing::Test {
 protected:
  DataPlaneTest() {
    bridge_.SetBridge(test_bridge_);
    shared_.TUN_TCP_PORT = static_cast<std::uint16_t>(FreeLoopbackPort());
    settings_.dns_ports = {static_cast<std::uint16_t>(FreeLoopbackPort()),
                           static_cast<std::uint16_t>(FreeLoopbackPort())};
    relays_.ProxyTCP = [this](std::shared_ptr<Context>, asio::ip::tcp::socket,
                              std::string, std::string, std::string addr) -> asio::awaitable<void> {
      const std::lock_guard lock(log_.mutex);
      log_.tcp.push_back(addr);
      log_.changed.notify_all();
      co_return;
    };
    relays_.ProxyRawTCP = [this](std::shared_ptr<Context>, asio::ip::tcp::socket,
                                 std::string addr) -> asio::awaitable<void> {
      log_.AddRaw(addr);
      co_return;
    };
    relays_.ProxyUDP = [this](std::shared_ptr<Context>, std::unique_ptr<netstack::OwnedPacket>,
                              std::string, tun::ReadWriterTun&) {
      std::unique_lock lock(log_.mutex);
      ++log_.udp;
      log_.changed.notify_all();
      log_.changed.wait_for(lock, 10s, [this] { return log_.release_udp; });
    };
    relays_.ProxyDNS = [](std::shared_ptr<Context>, std::shared_ptr<asio::ip::udp::socket>,
                          asio::ip::udp::endpoint, std::vector<std::uint8_t>,
                          std::string) -> asio::awaitable<void> { co_return; };
    logging::Configure("", "", "debug", true);
    capture_.Reattach();
  }

  ~DataPlaneTest() override {
    ReleaseUdp();
    bridge_.Close();
    if (running_.valid()) running_.wait_for(5s);
  }

  void Start() {
    plane_ = std::make_unique<DataPlane>(shared_, bridge_, relays_, settings_);
    running_ = std::async(std::launch::async, [this] { return Convert(tun_, *plane_); });
  }

  void ReleaseUdp() {
    const std::lock_guard lock(log_.mutex);
    log_.release_udp = true;
    log_.changed.notify_all();
  }

  int CountLines(const std::string& text) const {
    int count = 0;
    for (const auto& line : capture_.Lines()) count += line.find(text) != std::string::npos;
    return count;
  }

  LogCapture capture_;
  std::shared_ptr<TestBridge> test_bridge_ = std::make_shared<TestBridge>();
  bridge::Bridge bridge_;
  netstack::ConverterShared shared_;
  DataPlane::Settings settings_;
  proxy::RelaySet relays_;
  RelayLog log_;
  FakeTun tun_;
  std::unique_ptr<DataPlane> plane_;
  std::future<Status> running_;
};

TEST_F(DataPlaneTest, QuitStopsEverythingAndReturnsNoError) {
  const int port = shared_.TUN_TCP_PORT;
  Start();
  ASSERT_TRUE(maro::testing::WaitUntilAccepting(port, 5s));
  const auto started = std::chrono::steady_clock::now();
  bridge_.Close();
  ASSERT_EQ(running_.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(running_.get());
  EXPECT_GE(tun_.CloseCount(), 1);
  EXPECT_FALSE(maro::testing::CanConnect(port));
  EXPECT_EQ(CountLines("closed by bridge"), 1);
  EXPECT_EQ(CountLines("user cancel"), 1);
  EXPECT_EQ(shared_.TUN_TCP_PORT, port) << "the port stays where the listener was";
}

TEST_F(DataPlaneTest, AdapterFailureEndsTheDataPlaneWithTheDriverError) {
  tun_.PushReadError(Error("device gone"));
  Start();
  ASSERT_EQ(running_.wait_for(5s), std::future_status::ready);
  const Status result = running_.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::TunDriver);
  EXPECT_EQ(result.error().message(), "driver error");
}

TEST_F(DataPlaneTest, OneHundredPacketsWaitWhileTheConsumerIsBusyTheNextIsDropped) {
  Start();
  const auto udp = [](std::uint16_t n) {
    return PacketBuilder::V4("13.0.0.1", "10.1.2.3").Udp(static_cast<std::uint16_t>(40000 + n), 53).Build();
  };
  tun_.PushRead(udp(0));
  ASSERT_TRUE(log_.WaitFor([this] { return log_.udp == 1; })) << "the consumer holds packet 0";
  for (std::uint16_t n = 1; n <= 101; ++n) tun_.PushRead(udp(n));
  ASSERT_TRUE(tun_.WaitUntilIdle(5s));
  EXPECT_EQ(CountLines("ignore udp pkt for channel is full"), 1);
  EXPECT_EQ(CountLines("got udp pkt"), 102);
  ReleaseUdp();
  EXPECT_TRUE(log_.WaitFor([this] { return log_.udp == 101; })) << log_.udp;
  EXPECT_TRUE(tun_.Writes().empty()) << "UDP packets are never written back by the converter";
}

// The relays' Stop ends what writes into the adapter: it comes once, only after the packet in the
// UDP consumer's hand is done, and before the data plane returns.
TEST_F(DataPlaneTest, RelaysStopOnceTheUdpConsumerHasEnded) {
  std::atomic<bool> in_udp{false};
  std::atomic<int> stops{0};
  std::atomic<bool> stopped_during_udp{false};
  relays_.ProxyUDP = [inner = relays_.ProxyUDP, &in_udp](
                         std::shared_ptr<Context> ctx, std::unique_ptr<netstack::OwnedPacket> pkt,
                         std::string server, tun::ReadWriterTun& writter) {
    in_udp = true;
    inner(std::move(ctx), std::move(pkt), std::move(server), writter);
    in_udp = false;
  };
  relays_.Stop = [&] {
    if (in_udp) stopped_during_udp = true;
    ++stops;
  };
  Start();
  tun_.PushRead(PacketBuilder::V4("13.0.0.1", "10.1.2.3").Udp(40000, 53).Build());
  ASSERT_TRUE(log_.WaitFor([this] { return log_.udp == 1; }));
  bridge_.Close();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stops, 0) << "the consumer still holds its packet";
  ReleaseUdp();
  ASSERT_EQ(running_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(stopped_during_udp);
}

TEST_F(DataPlaneTest, RedirectedConnectionGetsItsRealDestinationFromThePortMap) {
  Start();
  const int port = shared_.TUN_TCP_PORT;
  ASSERT_TRUE(maro::testing::WaitUntilAccepting(port, 5s));
  // The converter would have stored the real port under the client's address and port.
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  client.bind({asio::ip::make_address("127.0.0.1"), 0});
  const auto source_port = client.local_endpoint().port();
  shared_.PortMap.Store("127.0.0.1:" + std::to_string(source_port), 443);
  client.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
  // 127.0.0.1 is none of the adapter addresses, so the flow goes to the raw relay. (The probe
  // that waited for the listener was a connection too, without a PortMap entry.)
  EXPECT_TRUE(log_.WaitFor([this] {
    return std::find(log_.raw.begin(), log_.raw.end(), "127.0.0.1:443") != log_.raw.end();
  }));
  for (const auto& query : test_bridge_->TransparentQueries()) {
    EXPECT_NE(query.srcport, source_port) << "a redirected flow must not ask the bridge";
  }
}

TEST_F(DataPlaneTest, UnredirectedConnectionAsksTheBridgeAndBracketsIpv6) {
  test_bridge_->SetTransparentDstAddr("2001:db8::9", 8443);
  Start();
  const int port = shared_.TUN_TCP_PORT;
  ASSERT_TRUE(maro::testing::WaitUntilAccepting(port, 5s));  // this probe is a connection too
  ASSERT_TRUE(log_.WaitFor([this] { return !log_.raw.empty(); }));
  EXPECT_EQ(log_.raw[0], "[2001:db8::9]:8443");  // the probe itself
  const auto calls = test_bridge_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].name, "GetTransparentDstAddr");
  EXPECT_EQ(calls[0].args[0], "127.0.0.1") << "asked without brackets";
  EXPECT_EQ(CountLines("port dose not exist, 127.0.0.1:"), 1);
}

TEST_F(DataPlaneTest, ListenerMovesDownWhenItsPortIsTaken) {
  // Take a port whose neighbour below is free at the moment, so the step down has somewhere to go
  // (an ephemeral port's neighbour may belong to another process on a busy machine).
  asio::io_context io;
  auto free_now = [&io](std::uint16_t port) {
    asio::ip::tcp::acceptor probe(io);
    asio::error_code ec;
    probe.open(asio::ip::tcp::v6(), ec);
    probe.set_option(asio::ip::v6_only(false), ec);
    probe.bind({asio::ip::address_v6::any(), port}, ec);
    return !ec;
  };
  std::optional<asio::ip::tcp::acceptor> taken;
  for (int attempt = 0; attempt < 50; ++attempt) {
    taken.emplace(io);
    taken->open(asio::ip::tcp::v6());
    taken->set_option(asio::ip::v6_only(false));
    taken->bind({asio::ip::address_v6::any(), 0});
    taken->listen();
    if (free_now(static_cast<std::uint16_t>(taken->local_endpoint().port() - 1))) break;
    taken.reset();
  }
  ASSERT_TRUE(taken.has_value()) << "no port with a free neighbour";
  const std::uint16_t busy = taken->local_endpoint().port();
  shared_.TUN_TCP_PORT = busy;
  Start();
  ASSERT_TRUE(maro::testing::WaitUntilAccepting(busy - 1, 5s));
  EXPECT_EQ(shared_.TUN_TCP_PORT, busy - 1);
  EXPECT_EQ(CountLines("selecting port " + std::to_string(busy - 1)), 1);
}

}  // namespace
}  // namespace maro::tunmain
