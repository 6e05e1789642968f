#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/control_server.h"
#include "support/control_server_run.h"
#include "support/loopback.h"
#include "support/test_bridge.h"

namespace maro::bridge {
namespace {

using namespace std::chrono_literals;

TEST(ControlServerConcurrencyTest, ParallelRequestsWhileQuitFires) {
  auto fn = std::make_shared<testing::TestBridge>();
  fn->SetHttpHandler([](const nlohmann::json& req, std::string& resp) {
    // A little work, so that quit lands on requests in progress too.
    std::this_thread::sleep_for(1ms);
    resp = req.dump();
    return true;
  });
  Bridge bridge;
  bridge.SetBridge(fn);
  const int port = testing::FreeLoopbackPort();
  testing::ControlServerRun run(bridge, port, ControlServerOptions{});
  ASSERT_TRUE(run.WaitReady());
  // The library's client builds a static regex on first use; done here, before the client
  // threads exist, the thread sanitizer sees it ordered before their reads.
  ASSERT_TRUE(httplib::Client("127.0.0.1", port).Post("/", "{}", "text/plain"));

  constexpr int kClients = 12;
  constexpr int kRequestsEach = 200;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(1);
      client.set_read_timeout(2);
      client.set_keep_alive(c % 2 == 0);
      for (int i = 0; i < kRequestsEach && std::chrono::steady_clock::now() < deadline; ++i) {
        const auto res = client.Post("/", R"({"client":)" + std::to_string(c) + "}", "text/plain");
        if (res && res->status == 200) {
          answered.fetch_add(1);
        } else if (failed.fetch_add(1) > kClients * 4) {
          return;  // the server is gone; stop knocking at a closed port
        }
      }
    });
  }
  // Let traffic build up, then quit from several threads at once.
  while (answered.load() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::thread> closers;
  for (int i = 0; i < 3; ++i) closers.emplace_back([&] { bridge.Close(); });
  for (auto& t : closers) t.join();

  EXPECT_TRUE(run.WaitReturned(3s));
  for (auto& t : clients) t.join();
  EXPECT_GE(answered.load(), 50);
  EXPECT_FALSE(testing::CanConnect(port));
  EXPECT_TRUE(bridge.hasQuit());
}

TEST(ControlServerConcurrencyTest, QuitRacingTheStartNeverLeavesAServerRunning) {
  for (int round = 0; round < 20; ++round) {
    auto fn = std::make_shared<testing::TestBridge>();
    Bridge bridge;
    bridge.SetBridge(fn);
    const int port = testing::FreeLoopbackPort();
    testing::ControlServerRun run(bridge, port, ControlServerOptions{});
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
    bridge.Close();
    ASSERT_TRUE(run.WaitReturned(3s)) << "round " << round;
    EXPECT_FALSE(testing::CanConnect(port)) << "round " << round;
  }
}

}  // namespace
}  // namespace maro::bridge
