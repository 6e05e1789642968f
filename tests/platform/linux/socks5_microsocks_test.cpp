// SOCKS5 dialer against microsocks, a real SOCKS5 server started as a child process; Linux only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "proxy/protocol/socks5.h"
#include "support/coroutine_helpers.h"
#include "support/dial_ping.h"
#include "support/loopback.h"

namespace maro::proxy::protocol {
namespace {

using maro::testing::ReadN;
using maro::testing::RunAll;
using maro::testing::Write;

using namespace std::chrono_literals;

using maro::testing::DialAndPing;
using maro::testing::DialOutcome;

// microsocks, a real SOCKS5 server, relays to an echo server on loopback.
TEST(SOCKS5DialerMicrosocks, ConnectsThroughARealServer) {
  const char* binary = "/usr/bin/microsocks";
  if (!std::filesystem::exists(binary)) {
    // With REQUIRE_E2E set to 1 a missing microsocks fails the test instead of skipping it, so a
    // run that must cover this path cannot pass without it.
    if (const char* require = std::getenv("REQUIRE_E2E"); require && std::string(require) == "1") {
      FAIL() << "microsocks is required (REQUIRE_E2E=1) but not installed";
    }
    GTEST_SKIP() << "microsocks is not installed (Debian package microsocks); skipping";
  }
  // A loopback port that is free now, passed to microsocks as its listening port.
  const int port = testing::FreeLoopbackPort();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(binary, "microsocks", "-i", "127.0.0.1", "-p", std::to_string(port).c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl failed; _exit ends the forked copy without running the parent's exit
    // handlers or flushing its duplicated buffers.
    _exit(127);
  }
  // The result is kept and not asserted yet, so a failure still reaches the kill and waitpid below
  // and no microsocks is left running.
  const bool up = testing::WaitUntilAccepting(port, 5s);

  asio::io_context io;
  // Port 0 lets the kernel pick the echo server's port, which is then read back to build the
  // target the proxy is asked to reach.
  tcp::acceptor echo(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());
  auto dialer = NewSOCKS5Dialer("tcp", "127.0.0.1:" + std::to_string(port));
  DialOutcome outcome;
  if (up && dialer) {
    // Both coroutines run on one io_context: the echo side accepts a single connection, reads
    // exactly four bytes and writes them back, while DialAndPing goes through microsocks and
    // records what came back in outcome.
    RunAll(io, {[&]() -> asio::awaitable<void> {
                  std::error_code ec;
                  tcp::socket s =
                      co_await echo.async_accept(asio::redirect_error(asio::use_awaitable, ec));
                  if (ec) co_return;
                  const Bytes got = co_await ReadN(s, 4);
                  co_await Write(s, got);
                },
                [&]() { return DialAndPing(**dialer, target, outcome); }});
  }
  // The child is stopped and reaped before any assertion can return from the test.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(up) << "microsocks did not start";
  ASSERT_FALSE(outcome.result.error) << outcome.result.error->message();
  EXPECT_EQ(outcome.echoed, "ping");
}

}  // namespace
}  // namespace maro::proxy::protocol
