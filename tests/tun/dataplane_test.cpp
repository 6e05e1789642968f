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
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "proxy/dns_relay.h"
#include "proxy/global_relay.h"
#include "proxy/tcp_relay.h"
#include "proxy/udp_relay.h"
#include "support/fake_tun.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/packet_builder.h"
#include "support/test_bridge.h"
#include "support/udp_gateway.h"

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

asio::awaitable<void> NoAnswer() {
  co_return;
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

// A full queue drops a datagram with its line (once; the repeats are counted), and what comes
// after it is intact: the TCP segment behind it is written back at once, and once the queue has
// room again, datagrams reach the relay whole and in order. While the consumer is stuck, the
// converter waits for room only once, briefly: the next datagrams are dropped without a wait, so
// that a flood of them holds nothing up for long.
TEST_F(DataPlaneTest, AFullQueueDropsWithItsLineAndWhatComesAfterIsIntact) {
  std::vector<Bytes> relayed;
  relays_.ProxyUDP = [this, &relayed](std::shared_ptr<Context>,
                                      std::unique_ptr<netstack::OwnedPacket> pkt, std::string,
                                      tun::ReadWriterTun&) {
    std::unique_lock lock(log_.mutex);
    const auto bytes = pkt->packet.Bytes();
    relayed.emplace_back(bytes.begin(), bytes.end());
    ++log_.udp;
    log_.changed.notify_all();
    log_.changed.wait_for(lock, 10s, [this] { return log_.release_udp; });
  };
  Start();
  const auto udp = [](int n) {
    Bytes payload(100 + n % 50);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(n + i);
    return PacketBuilder::V4("13.0.0.1", "10.1.2.3")
        .Udp(static_cast<std::uint16_t>(40000 + n), 53)
        .Payload(payload)
        .Build();
  };
  tun_.PushRead(udp(0));
  ASSERT_TRUE(log_.WaitFor([this] { return log_.udp == 1; })) << "the consumer holds packet 0";
  for (int n = 1; n <= 100; ++n) tun_.PushRead(udp(n));
  ASSERT_TRUE(tun_.WaitUntilIdle(5s));

  constexpr int kDropped = 500;
  const auto flood_start = std::chrono::steady_clock::now();
  for (int n = 0; n < kDropped; ++n) tun_.PushRead(udp(1000 + n));
  const Bytes tcp = PacketBuilder::V4("13.0.0.1", "10.1.2.3").Tcp(51000, 443).Build();
  tun_.PushRead(tcp);
  ASSERT_TRUE(tun_.WaitUntilIdle(5s));
  const auto flood_time = std::chrono::steady_clock::now() - flood_start;
  // A wait for room lasts up to 5 ms: half of that per datagram means they waited, while a slow
  // host (Wine) takes a few hundred milliseconds for the 500 reads alone.
  EXPECT_LT(flood_time, kDropped * 5ms / 2) << "each dropped datagram waited for room";
  EXPECT_EQ(tun_.Writes().size(), 1u) << "the TCP segment behind the drops";
  EXPECT_EQ(CountLines("ignore udp pkt for channel is full"), 1);

  ReleaseUdp();
  ASSERT_TRUE(log_.WaitFor([this] { return log_.udp == 101; })) << log_.udp;
  for (int n = 101; n <= 103; ++n) tun_.PushRead(udp(n));
  ASSERT_TRUE(log_.WaitFor([this] { return log_.udp == 104; })) << log_.udp;
  const std::lock_guard lock(log_.mutex);
  ASSERT_EQ(relayed.size(), 104u);
  for (int n = 0; n <= 103; ++n) EXPECT_EQ(relayed[n], udp(n)) << "datagram " << n;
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

// An exception inside a running data plane ends the data plane (for the adapter's exception
// guard to turn into the driver error), never the process: everything it started is stopped
// before the exception leaves.
TEST_F(DataPlaneTest, ConverterExceptionAfterStartLeavesConvertWithEverythingStopped) {
  const int port = shared_.TUN_TCP_PORT;
  Start();
  ASSERT_TRUE(maro::testing::WaitUntilAccepting(port, 5s));
  tun_.PushRead(PacketBuilder::V4("13.0.0.1", "10.1.2.3").Udp(40000, 53).Build());
  ASSERT_TRUE(log_.WaitFor([this] { return log_.udp == 1; })) << "the consumer holds a packet";
  tun_.PushReadException(std::make_exception_ptr(std::bad_alloc()));
  ReleaseUdp();
  ASSERT_EQ(running_.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(running_.get(), std::bad_alloc);
  EXPECT_FALSE(maro::testing::CanConnect(port)) << "the listener was left open";
}

// A packet whose relay throws is dropped with a line in the log; the next one is relayed.
TEST_F(DataPlaneTest, UdpRelayExceptionCostsOnlyThatPacket) {
  relays_.ProxyUDP = [this](std::shared_ptr<Context>, std::unique_ptr<netstack::OwnedPacket>,
                            std::string, tun::ReadWriterTun&) {
    const std::lock_guard lock(log_.mutex);
    ++log_.udp;
    log_.changed.notify_all();
    if (log_.udp == 1) throw std::runtime_error("relay failed");
  };
  Start();
  const auto udp = [](std::uint16_t port) {
    return PacketBuilder::V4("13.0.0.1", "10.1.2.3").Udp(port, 53).Build();
  };
  tun_.PushRead(udp(40000));
  tun_.PushRead(udp(40001));
  EXPECT_TRUE(log_.WaitFor([this] { return log_.udp == 2; })) << "the consumer died";
  EXPECT_EQ(CountLines("udp relay: relay failed; packet dropped"), 1);
}

// A listener that ends by an exception says so in the log and is started again.
TEST_F(DataPlaneTest, ListenerEndedByAnExceptionIsLoggedAndStartedAgain) {
  std::atomic<int> queries{0};
  // Throws when called, inside the listener, not later in the relay's own coroutine.
  relays_.ProxyDNS = [&queries](std::shared_ptr<Context>, std::shared_ptr<asio::ip::udp::socket>,
                                asio::ip::udp::endpoint, std::vector<std::uint8_t>, std::string) {
    if (++queries == 1) throw std::runtime_error("listener failed");
    return NoAnswer();
  };
  Start();
  const std::uint16_t dns_port = settings_.dns_ports[0];
  asio::io_context io;
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint8_t query[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Until the listener is up, then once more after it was started again.
  while (queries.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    client.send_to(asio::buffer(query), {asio::ip::make_address("127.0.0.1"), dns_port});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(queries.load(), 2) << "the listener was not started again";
  EXPECT_EQ(CountLines("dns listener on port " + std::to_string(dns_port) +
                       " ended: listener failed"), 1);
  EXPECT_EQ(CountLines("starting dns listener on port " + std::to_string(dns_port) + " again"), 1);
}

// Quit while a relay waits for a slow bridge call (a knock, an HTTPS request): the data plane
// ends at once without waiting for the call, and the call's late end touches nothing of the data
// plane, which is gone by then (the sanitizer build watches for that). One case per relay that
// asks the bridge, with the engine's own relays.
enum class FlowKind { Tcp, GlobalTcp, Dns, Udp };

class QuitDuringBridgeCallTest : public DataPlaneTest,
                                 public ::testing::WithParamInterface<FlowKind> {};

TEST_P(QuitDuringBridgeCallTest, DataPlaneEndsAtOnceAndTheLateAnswerIsDropped) {
  constexpr auto kCallTime = 1500ms;
  // Declared first, so it is destroyed last: its destructor waits for the slow calls to end.
  asio::thread_pool policy(2);
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0, left = 0;
  test_bridge_->SetCallHook([&](std::string_view) {
    {
      const std::lock_guard lock(mutex);
      ++entered;
    }
    changed.notify_all();
    std::this_thread::sleep_for(kCallTime);
    const std::lock_guard lock(mutex);
    ++left;
    changed.notify_all();
  });

  auto tcp = proxy::MakeProxyTCP(*test_bridge_, {policy.get_executor(), {}});
  relays_.ProxyTCP = tcp;
  // Loopback connections don't come through an adapter; route them to the application relay.
  relays_.ProxyRawTCP = [tcp](std::shared_ptr<Context> ctx, asio::ip::tcp::socket c,
                              std::string addr) {
    return tcp(std::move(ctx), std::move(c), "PROXY", "127.0.0.1:9", std::move(addr));
  };
  if (GetParam() == FlowKind::GlobalTcp) {
    proxy::GlobalRelayOptions global_options;
    global_options.policy_executor = policy.get_executor();
    relays_.ProxyRawTCP = proxy::MakeProxyRawTCP(*test_bridge_, global_options);
  }
  relays_.ProxyDNS = proxy::MakeProxyDNS(*test_bridge_, {policy.get_executor()});
  proxy::UdpRelayOptions udp_options;
  udp_options.policy_executor = policy.get_executor();
  auto udp = proxy::MakeUdpRelay(*test_bridge_, udp_options);
  relays_.ProxyUDP = udp.ProxyUDP;
  relays_.ProxyUDPBatch = udp.ProxyUDPBatch;
  relays_.Stop = udp.Stop;
  settings_.policy_executor = policy.get_executor();
  Start();
  ASSERT_TRUE(maro::testing::WaitUntilAccepting(shared_.TUN_TCP_PORT, 5s));
  test_bridge_->ClearCalls();

  asio::io_context io;
  asio::ip::tcp::socket client(io);
  asio::ip::udp::socket dns(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  switch (GetParam()) {
    case FlowKind::Tcp:
    case FlowKind::GlobalTcp: {
      client.open(asio::ip::tcp::v4());
      client.bind({asio::ip::make_address("127.0.0.1"), 0});
      // A flow the converter has mapped, so the first bridge call is the relay's own.
      shared_.PortMap.Store("127.0.0.1:" + std::to_string(client.local_endpoint().port()), 443);
      client.connect({asio::ip::make_address("127.0.0.1"), shared_.TUN_TCP_PORT.load()});
      break;
    }
    case FlowKind::Dns: {
      const std::uint8_t query[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      dns.send_to(asio::buffer(query),
                  {asio::ip::make_address("127.0.0.1"), settings_.dns_ports[0]});
      break;
    }
    case FlowKind::Udp:
      tun_.PushRead(PacketBuilder::V4("13.0.0.1", "10.1.2.3").Udp(40000, 5000).Build());
      break;
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return entered > 0; })) << "no bridge call";
  }

  const auto quit = std::chrono::steady_clock::now();
  bridge_.Close();
  ASSERT_EQ(running_.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 1s) << "quit waited for the bridge call";
  EXPECT_TRUE(running_.get());
  plane_.reset();

  // The late answers arrive now, into a data plane that no longer exists.
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return left == entered; }));
  lock.unlock();
  policy.join();
  EXPECT_EQ(test_bridge_->CountOf("NotifyConnectionNew"), 0u)
      << "a relay went on after its data plane had ended";
}

INSTANTIATE_TEST_SUITE_P(Flows, QuitDuringBridgeCallTest,
                         ::testing::Values(FlowKind::Tcp, FlowKind::GlobalTcp, FlowKind::Dns,
                                           FlowKind::Udp),
                         [](const ::testing::TestParamInfo<FlowKind>& param) {
                           switch (param.param) {
                             case FlowKind::Tcp: return std::string("TcpFlow");
                             case FlowKind::GlobalTcp: return std::string("GlobalTcpFlow");
                             case FlowKind::Dns: return std::string("DnsQuery");
                             case FlowKind::Udp: return std::string("UdpPacket");
                           }
                           return std::string("Unknown");
                         });


// What piles up in the queue while the consumer is busy reaches the relay in one hand-over; through
// the engine's UDP relay to a gateway on loopback every packet arrives, each flow's in capture
// order.
TEST_F(DataPlaneTest, QueuedPacketsGoToTheRelayTogetherAndArriveInOrder) {
  constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
  maro::testing::UdpGateway gateway;
  test_bridge_->SetProxyInfo(
      {"127.0.0.1", gateway.port(), kToken, "00112233445566778899aabbccddeeff"}, true);
  proxy::UdpRelayOptions options;
  options.inactiveLimit = 2h;  // this gateway never answers; no liveness checks in between
  auto udp = proxy::MakeUdpRelay(*test_bridge_, options);
  std::vector<std::size_t> handed;
  relays_.ProxyUDP = [](std::shared_ptr<Context>, std::unique_ptr<netstack::OwnedPacket>,
                        std::string, tun::ReadWriterTun&) { ADD_FAILURE() << "one by one"; };
  relays_.ProxyUDPBatch = [this, &handed, inner = udp.ProxyUDPBatch](
                              std::shared_ptr<Context> ctx,
                              std::span<const std::unique_ptr<netstack::OwnedPacket>> pkts,
                              std::string server, tun::ReadWriterTun& writter) {
    {
      std::unique_lock lock(log_.mutex);
      handed.push_back(pkts.size());
      log_.udp += static_cast<int>(pkts.size());
      log_.changed.notify_all();
      // The first hand-over waits until the test has queued the rest.
      log_.changed.wait_for(lock, 10s, [this] { return log_.release_udp; });
    }
    inner(std::move(ctx), pkts, std::move(server), writter);
  };
  relays_.Stop = udp.Stop;
  Start();

  const auto packet = [](int i) {
    const auto payload = "datagram " + std::to_string(i);
    return PacketBuilder::V4("13.0.0.1", "10.1.2.3")
        .Udp(static_cast<std::uint16_t>(40000 + i % 2), 53)
        .Payload(Bytes(payload.begin(), payload.end()))
        .Build();
  };
  std::vector<Bytes> got;
  std::thread receiver([&] {
    while (got.size() < 51) {
      auto datagram = gateway.Receive(3s);
      if (!datagram) return;
      got.push_back(std::move(*datagram));
    }
  });
  tun_.PushRead(packet(0));
  ASSERT_TRUE(log_.WaitFor([this] { return log_.udp == 1; })) << "the consumer holds packet 0";
  for (int i = 1; i <= 50; ++i) tun_.PushRead(packet(i));
  ASSERT_TRUE(tun_.WaitUntilIdle(5s));
  ReleaseUdp();
  receiver.join();
  {
    const std::lock_guard lock(log_.mutex);
    EXPECT_EQ(handed, (std::vector<std::size_t>{1, 50}));
  }
  ASSERT_EQ(got.size(), 51u);
  int next[2] = {0, 1};
  for (const auto& datagram : got) {
    const auto opened = maro::testing::UdpGateway::Open(datagram, kToken);
    ASSERT_TRUE(opened);
    const int flow = opened->header.source->port - 40000;
    ASSERT_TRUE(flow == 0 || flow == 1);
    const auto expected = "datagram " + std::to_string(next[flow]);
    EXPECT_EQ(opened->payload, Bytes(expected.begin(), expected.end()));
    next[flow] += 2;
  }
  EXPECT_EQ(next[0], 52);
  EXPECT_EQ(next[1], 51);
}

}  // namespace
}  // namespace maro::tunmain
