#include "netstack/listeners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/system.h"

namespace maro::netstack {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using maro::testing::DescriptorExhaustion;
using maro::testing::LogCapture;

// Listeners on an io_context of the test's own, with a dispatch that greets every connection
// it is handed and records its real destination.
class ListenersTest : public ::testing::Test {
 protected:
  ListenersTest() {
    logging::Configure("", "", "debug", true);
    capture_.Reattach();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ListenersTest() override {
    cancel_();
    for (auto& listener : tcp_listeners_) {
      if (listener.valid()) listener.wait_for(5s);
    }
    for (auto& listener : udp_listeners_) {
      if (listener.valid()) listener.wait_for(5s);
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }

  TcpDispatch Dispatch() {
    TcpDispatch dispatch;
    dispatch.conn_executor = io_.get_executor();
    dispatch.port_map = &port_map_;
    dispatch.transparent_dst =
        [](std::string, std::int32_t) -> asio::awaitable<std::pair<std::string, std::int32_t>> {
      co_return std::pair<std::string, std::int32_t>{"192.0.2.80", 80};
    };
    dispatch.onNewConn = [this](tcp::socket conn, std::string addr) -> asio::awaitable<void> {
      {
        const std::lock_guard lock(mutex_);
        handed_on_.push_back(addr);
      }
      std::error_code ignored;
      co_await asio::async_write(conn, asio::buffer(std::string("hello")),
                                 asio::redirect_error(asio::use_awaitable, ignored));
      if (close_first_) conn.close(ignored);
    };
    return dispatch;
  }

  std::future<ListenStatus>& StartTcp(std::uint16_t port) {
    auto done = std::make_shared<std::promise<ListenStatus>>();
    tcp_listeners_.push_back(done->get_future());
    asio::co_spawn(asio::make_strand(io_), ListenTCP(ctx_, port, Dispatch()),
                   [done](std::exception_ptr, ListenStatus result) { done->set_value(result); });
    return tcp_listeners_.back();
  }

  std::future<Status>& StartUdp(std::uint16_t port) {
    auto done = std::make_shared<std::promise<Status>>();
    udp_listeners_.push_back(done->get_future());
    auto handler = [this](std::shared_ptr<udp::socket> conn, udp::endpoint from,
                          std::vector<std::uint8_t> data) {
      // Answers from the listener's socket, as the DNS relay does.
      std::error_code ignored;
      conn->send_to(asio::buffer(data), from, 0, ignored);
    };
    asio::co_spawn(asio::make_strand(io_), ListenUDP(ctx_, port, handler),
                   [done](std::exception_ptr, Status result) { done->set_value(result); });
    return udp_listeners_.back();
  }

  // The next n bytes the client gets within 5 s, or what it got instead.
  static std::string Read(asio::io_context& io, tcp::socket& client, std::size_t n = 5) {
    std::string data(n, '\0');
    std::string outcome = "error: nothing within 5 s";
    asio::async_read(client, asio::buffer(data), [&](std::error_code error, std::size_t) {
      outcome = error ? "error: " + error.message() : data;
    });
    io.restart();
    io.run_for(5s);
    if (!io.stopped()) {
      client.cancel();
      io.run();
    }
    return outcome;
  }

  std::size_t HandedOn() {
    const std::lock_guard lock(mutex_);
    return handed_on_.size();
  }

  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (capture_.Count(text) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  LogCapture capture_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  CancellableContext cancellable_ = Context::WithCancel(nullptr);
  std::shared_ptr<Context> ctx_ = cancellable_.context;
  CancelFunc cancel_ = cancellable_.cancel;
  PortMap port_map_;
  bool close_first_ = false;
  std::mutex mutex_;
  std::vector<std::string> handed_on_;
  std::list<std::future<ListenStatus>> tcp_listeners_;
  std::list<std::future<Status>> udp_listeners_;
};

// Out of descriptors, the listener keeps its socket and its port: the connections that wait
// meanwhile are served once descriptors are free again, and it never ends by itself.
TEST_F(ListenersTest, RunningOutOfDescriptorsPausesAcceptingButKeepsThePort) {
  if (!DescriptorExhaustion::Possible()) {
    GTEST_SKIP() << "this system has no per-process descriptor limit to run out of";
  }
  const auto port = static_cast<std::uint16_t>(maro::testing::FreeLoopbackPort());
  auto& listener = StartTcp(port);
  ASSERT_TRUE(maro::testing::WaitUntilAccepting(port, 5s));
  ASSERT_TRUE(WaitForLog("got new connection"));  // the probe
  // The sanitizers check an object's dynamic type by reading its memory through a pipe, so a
  // type first met while no descriptor is left reads as invalid. One pause on a strand first
  // lets the listener's own pause meet only types already checked.
  asio::co_spawn(
      asio::make_strand(io_),
      []() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
        co_await pause.async_wait(asio::use_awaitable);
      },
      asio::use_future)
      .wait_for(5s);
  // The clients' sockets exist before the descriptors run out; connecting needs no new one.
  asio::io_context client_io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(client_io).open(tcp::v4());

  DescriptorExhaustion exhaustion;
  ASSERT_TRUE(exhaustion.exhausted());
  for (auto& client : clients) {
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  const std::string failure = "accept on " + std::to_string(port) + ": Too many open files";
  const bool logged = WaitForLog(failure);
  std::this_thread::sleep_for(300ms);  // several pauses and attempts
  exhaustion.Release();
  ASSERT_TRUE(logged) << capture_.sink().Text();

  for (auto& client : clients) EXPECT_EQ(Read(client_io, client), "hello");
  EXPECT_EQ(listener.wait_for(0s), std::future_status::timeout) << "the listener ended";
  EXPECT_TRUE(maro::testing::CanConnect(port));
  // The first failure of the run is an error, its repetitions are only traced.
  int errors = 0;
  for (const auto& line : capture_.Lines()) {
    if (line.find(failure) == std::string::npos) continue;
    errors += line.find("[ERROR]") != std::string::npos;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(capture_.Count("accepting on " + std::to_string(port) + " again after"), 1U);

  cancel_();
  ASSERT_EQ(listener.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(listener.get()) << "a cancelled listener ends without an error";
}

TEST_F(ListenersTest, APortThatCannotBeBoundIsReportedAsUnusable) {
  asio::io_context other;
  tcp::acceptor holder(other);
  holder.open(tcp::v6());
  holder.set_option(asio::ip::v6_only(false));
  holder.bind(tcp::endpoint(asio::ip::address_v6::any(), 0));
  holder.listen();
  auto& listener = StartTcp(holder.local_endpoint().port());
  ASSERT_EQ(listener.wait_for(5s), std::future_status::ready);
  const auto result = listener.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().port_unusable);
  // The system's own words for it: Linux says "in use"; Windows' text differs by version.
  if (!maro::testing::WindowsBuild()) {
    EXPECT_NE(result.error().error.message().find("in use"), std::string::npos)
        << result.error().error.message();
  }
}

// The port belongs to the listener alone: no other socket takes it, whatever it binds to and
// whichever options it sets.
TEST_F(ListenersTest, NoOtherSocketSharesTheListenersPort) {
  const auto tcp_port = static_cast<std::uint16_t>(maro::testing::FreeLoopbackPort());
  StartTcp(tcp_port);
  ASSERT_TRUE(maro::testing::WaitUntilAccepting(tcp_port, 5s));
  // A UDP port that is free now, for the DNS listener.
  std::uint16_t udp_port = 0;
  {
    udp::socket probe(io_, udp::endpoint(udp::v6(), 0));
    udp_port = probe.local_endpoint().port();
  }
  StartUdp(udp_port);
  ASSERT_TRUE(WaitForLog("run listener on " + std::to_string(udp_port)));
  std::this_thread::sleep_for(50ms);

  struct Contender {
    bool stream;
    std::uint16_t port;
  };
  const Contender contenders[] = {{true, tcp_port}, {false, udp_port}};
  const char* addresses[] = {"::", "0.0.0.0", "127.0.0.1", "::1"};
  const std::pair<bool, bool> options[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& contender : contenders) {
    for (const char* text : addresses) {
      for (const auto& [reuse_address, reuse_port] : options) {
        if (reuse_port && !maro::testing::SystemHasReusePort()) continue;
        const auto attempt = maro::testing::BindPlainSocket(contender.stream, text, contender.port,
                                                            reuse_address, reuse_port);
        const std::string what = std::string(contender.stream ? "tcp " : "udp ") + text +
                                 (reuse_address ? " SO_REUSEADDR" : "") +
                                 (reuse_port ? " SO_REUSEPORT" : "");
        const bool v6 = asio::ip::make_address(text).is_v6();
        using maro::testing::BindOutcome;
        if (attempt.outcome == BindOutcome::Bound) {
          ADD_FAILURE() << what << " took the listener's port";
        } else if (attempt.outcome != BindOutcome::InUse &&
                   !(v6 && attempt.outcome == BindOutcome::AddressNotAvailable)) {
          ADD_FAILURE() << what << ": " << attempt.error;
        }
      }
    }
  }
}

// A port whose last connections linger in TIME_WAIT can be listened on again at once, so a
// restarted data plane keeps its port.
TEST_F(ListenersTest, APortWithConnectionsInTimeWaitIsListenedOnAgain) {
  close_first_ = true;  // the listener's side closes first and keeps the TIME_WAIT
  const auto port = static_cast<std::uint16_t>(maro::testing::FreeLoopbackPort());
  auto& first = StartTcp(port);
  ASSERT_TRUE(maro::testing::WaitUntilAccepting(port, 5s));
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_EQ(Read(client_io, client), "hello");
  EXPECT_EQ(Read(client_io, client, 1), "error: End of file");
  client.close();

  cancel_();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  auto again = Context::WithCancel(nullptr);
  ctx_ = again.context;
  cancel_ = again.cancel;
  auto& second = StartTcp(port);
  EXPECT_TRUE(maro::testing::WaitUntilAccepting(port, 5s));
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "binding again failed";
}

TEST_F(ListenersTest, DatagramsFromThisMachineAreHandedOnWithTheirSender) {
  std::uint16_t port = 0;
  {
    udp::socket probe(io_, udp::endpoint(udp::v6(), 0));
    port = probe.local_endpoint().port();
  }
  StartUdp(port);
  ASSERT_TRUE(WaitForLog("run listener on " + std::to_string(port)));
  std::this_thread::sleep_for(50ms);
  std::vector<std::string> senders = {"127.0.0.1"};
  {
    udp::socket probe(io_);
    std::error_code error;
    probe.open(udp::v6(), error);
    if (!error) probe.bind(udp::endpoint(asio::ip::make_address("::1"), 0), error);
    if (!error) senders.push_back("::1");
  }
  for (const auto& text : senders) {
    asio::io_context client_io;
    const auto address = asio::ip::make_address(text);
    udp::socket client(client_io, udp::endpoint(address, 0));
    client.send_to(asio::buffer(std::string("query from " + text)), udp::endpoint(address, port));
    std::array<char, 64> answer{};
    std::size_t got = 0;
    client.async_receive(asio::buffer(answer), [&](std::error_code error, std::size_t n) {
      if (!error) got = n;
    });
    client_io.run_for(5s);
    EXPECT_EQ(std::string(answer.data(), got), "query from " + text);
    EXPECT_EQ(
        capture_.Count("got new udp from " + EndpointText(address, client.local_endpoint().port())),
        1U);
  }
  EXPECT_EQ(capture_.Count("drop udp"), 0U);
}

}  // namespace
}  // namespace maro::netstack
