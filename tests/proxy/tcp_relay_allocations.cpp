// The heap allocations of one application TCP flow's set-up and end through the relay: the
// bridge's questions, the dialer, the TLS handshake that resumes the gateway's session, the
// header, one byte each way, the closing. Counted here with a replaced operator new and
// OpenSSL's allocation hooks, on the relay's thread and the policy worker only (the gateway and
// the application run on threads of their own). A program of its own, because the replacements
// are for the whole program (and the sanitizers bring theirs).
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/log.h"
#include "proxy/tcp_relay.h"
#include "support/allocation_count.h"
#include "support/test_bridge.h"
#include "support/test_pki.h"

namespace {

void* CountedMalloc(std::size_t size, const char*, int) {
  maro::test::CountAllocation();
  return std::malloc(size);
}
void* CountedRealloc(void* p, std::size_t size, const char*, int) {
  if (p == nullptr) maro::test::CountAllocation();
  return std::realloc(p, size);
}
void CountedFree(void* p, const char*, int) {
  std::free(p);
}

// Before anything of OpenSSL allocates.
const bool g_cryptoCounted = CRYPTO_set_mem_functions(&CountedMalloc, &CountedRealloc,
                                                      &CountedFree) == 1;

}  // namespace

namespace maro::proxy {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Set-ups that resume the gateway's session (the usual case, once a flow has reached the
// gateway) stay under this many allocations, the flow's end included. Measured: about 900, of
// which some 680 are OpenSSL's own in a resumed TLS 1.3 handshake (its key schedule's digest and
// MAC contexts); a full handshake, with the certificate's decoding and verification, costs far
// more.
constexpr long kMostAllocationsPerSetup = 1100;

// A TLS gateway on its own thread: each connection gets its handshake, reads the header and
// one byte, answers one byte and waits for the end. Counts the handshakes that resumed.
class Gateway {
 public:
  explicit Gateway(const testing::TestPki& pki) {
    context_.use_certificate_chain_file(pki.Path("good.pem"));
    context_.use_private_key_file(pki.Path("good.key"), asio::ssl::context::pem);
    asio::co_spawn(io_, Serve(), asio::detached);
    thread_ = std::thread([this] { io_.run_for(60s); });
  }
  ~Gateway() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int handshakes() const { return handshakes_.load(); }
  int resumed() const { return resumed_.load(); }

 private:
  using Stream = asio::ssl::stream<tcp::socket>;

  asio::awaitable<void> Serve() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, One(std::make_shared<Stream>(std::move(socket), context_)),
                     asio::detached);
    }
  }

  asio::awaitable<void> One(std::shared_ptr<Stream> tls) {
    std::error_code ec;
    co_await tls->async_handshake(Stream::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++handshakes_;
    if (SSL_session_reused(tls->native_handle()) == 1) ++resumed_;
    // The header (its length is in bytes 14 and 15), then the application's byte.
    std::array<std::uint8_t, 16> fixed{};
    co_await asio::async_read(*tls, asio::buffer(fixed),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::vector<std::uint8_t> rest(static_cast<std::size_t>(fixed[14] << 8 | fixed[15]) + 1);
    co_await asio::async_read(*tls, asio::buffer(rest),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(*tls, asio::buffer(std::string_view("!")),
                               asio::redirect_error(asio::use_awaitable, ec));
    std::array<std::uint8_t, 64> drain{};
    while (!ec) {
      co_await tls->async_read_some(asio::buffer(drain),
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::io_context io_;
  asio::ssl::context context_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  std::thread thread_;
};

TEST(TcpRelayAllocations, BoundedForAFlowThatResumesTheGatewaysSession) {
  ASSERT_TRUE(g_cryptoCounted) << "OpenSSL allocated before its hooks were set";
  logging::Configure("stderr", "", "error", true);
  testing::TestPki pki;
  Gateway gateway(pki);
  auto bridge = std::make_shared<testing::TestBridge>();
  bridge->SetProxyInfo({"127.0.0.1", gateway.port(), "0123456789abcdef0123456789abcdef",
                        "00112233445566778899aabbccddeeff"},
                       true);
  bridge::TokenInfo base;
  base.UserToken = "user-token";
  base.UserName = "alice";
  base.AgentId = "device";
  bridge->SetBaseInfo(base);

  // The relay's thread and the policy worker count; both are marked before the first flow.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread relayThread([&io] {
    test::t_countAllocations = true;
    io.run_for(60s);
  });
  asio::thread_pool policy(1);
  std::promise<void> marked;
  asio::post(policy, [&marked] {
    test::t_countAllocations = true;
    marked.set_value();
  });
  marked.get_future().wait();

  TcpRelayOptions options;
  options.policy_executor = policy.get_executor();
  options.trust = proxy::protocol::TlsTrust{pki.Path("ca.pem")};
  auto relay = MakeProxyTCP(*bridge, options);
  auto cancellable = Context::WithCancel(nullptr);
  tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});

  // One flow: the application connects, sends a byte, reads the answer and closes; returns once
  // the relay has ended.
  const auto flow = [&]() -> bool {
    tcp::socket app(io);
    app.connect(listener.local_endpoint());
    tcp::socket accepted = listener.accept();
    std::promise<void> ended;
    asio::post(io, [&] {
      asio::co_spawn(io,
                     relay(cancellable.context, std::move(accepted), "", "", "203.0.113.7:443"),
                     [&ended](std::exception_ptr) { ended.set_value(); });
    });
    char byte = '?';
    asio::write(app, asio::buffer(&byte, 1));
    std::error_code ec;
    const std::size_t got = asio::read(app, asio::buffer(&byte, 1), ec);
    app.close();
    const bool done = ended.get_future().wait_for(10s) == std::future_status::ready;
    return done && got == 1 && byte == '!';
  };

  // The first flows make the TLS context, the gateway's session and the pools.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(flow()) << "warm-up flow " << i;
  const int resumedBefore = gateway.resumed();
  constexpr int kFlows = 20;
  const std::uint64_t before = test::AllocationsCounted();
  for (int i = 0; i < kFlows; ++i) ASSERT_TRUE(flow()) << "flow " << i;
  const long perSetup = static_cast<long>((test::AllocationsCounted() - before) / kFlows);

  EXPECT_EQ(gateway.resumed() - resumedBefore, kFlows) << "every measured flow resumed";
  std::printf("allocations per flow set-up and end (resumed session): %ld\n", perSetup);
  EXPECT_LE(perSetup, kMostAllocationsPerSetup);

  work.reset();
  cancellable.cancel();
  io.stop();
  relayThread.join();
  policy.join();
}

}  // namespace
}  // namespace maro::proxy
