#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "policy/app_match.h"
#include "bridge/bridge.h"
#include "support/policy_world.h"

namespace maro::policy {
namespace {

AppInfo App(std::string id, std::string cidr, std::int32_t port, std::string gateway) {
  AppInfo app;
  app.ClientID = std::move(id);
  app.Proto = "TCP";
  Server server;
  server.IpRange.Start = std::move(cidr);
  server.PortRange.push_back({port, port});
  app.Servers.push_back(std::move(server));
  app.Gateway.push_back({std::move(gateway), 443, ""});
  return app;
}

// Two logins that put 10.1.2.3:443 into different applications. Whatever moment a reader
// matches at, it sees one whole login: the address always belongs to "first" or "second", and
// the other login's private range never leaks in.
TEST(AppMatchConcurrencyTest, ReadersMatchWhileLoginsReplaceTheList) {
  const std::vector<AppInfo> first = {App("first", "10.1.0.0/16", 443, "192.0.2.1"),
                                      App("only-first", "10.9.0.0/16", 80, "192.0.2.9")};
  const std::vector<AppInfo> second = {App("second", "10.1.2.0/24", 443, "198.51.100.1")};

  testing::PolicyWorld state;
  state.StoreApps(first);
  constexpr int kReaders = 4;
  constexpr int kMatchesPerReader = 4000;
  constexpr int kLogins = 2000;

  std::atomic<int> wrong{0};
  std::atomic<int> readers_done{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int k = 0; k < kMatchesPerReader; ++k) {
        const auto [found, id] = MatchApp(state, "10.1.2.3:443", bridge::kFlowAppTcp);
        if (!found || (id != "first" && id != "second")) ++wrong;
        const auto [other_found, other_id] = MatchApp(state, "10.9.0.1:80", bridge::kFlowAppTcp);
        if (other_found && other_id != "only-first") ++wrong;
      }
      ++readers_done;
    });
  }
  // Logins go on until the readers are through, bounded by their count.
  for (int k = 0; k < kLogins && readers_done.load() < kReaders; ++k) {
    state.StoreApps((k % 2 == 0) ? second : first);
    const auto gateways = state.login.Snapshot()->gatewayList;
    if (gateways.empty()) ++wrong;
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Gateway choices under proxyMutex while logins empty the proxy state and flows mark gateways
// failed: every answer is one of the application's gateways, or nothing once its entry is gone.
TEST(AppMatchConcurrencyTest, GatewayChoicesUnderTheLockWhileLoginsResetTheState) {
  testing::PolicyWorld state;
  std::atomic<int> posts{0};
  const http::HttpPostFn http_post = [&](const std::string&, const std::string&) {
    ++posts;
    return std::string{};
  };
  constexpr int kRounds = 3000;

  const auto make_entry = [&] {
    auto info = std::make_shared<AppProxyInfo>();
    info->Gws = {{"192.0.2.1", 443, "", true}, {"198.51.100.1", 443, "", true}};
    info->GwAvailable = true;
    state.proxyAppList["app"] = info;
  };

  std::atomic<int> wrong{0};
  std::thread chooser([&] {
    for (int k = 0; k < kRounds; ++k) {
      const std::lock_guard lock(state.proxyMutex);
      if (state.proxyAppList.count("app") == 0) make_entry();
      const auto choice = MatchGateway(state, "app");
      if ((choice.ip != "192.0.2.1" && choice.ip != "198.51.100.1") || choice.port != 443) ++wrong;
      if (choice.allFailed) http_post("", "");
    }
  });
  std::thread failer([&] {
    for (int k = 0; k < kRounds; ++k) {
      const std::lock_guard lock(state.proxyMutex);
      const auto found = state.proxyAppList.find("app");
      if (found == state.proxyAppList.end()) continue;
      found->second->GwAvailable = false;
      found->second->Gws[static_cast<std::size_t>(k % 2)].flag = false;
    }
  });
  std::thread login([&] {
    for (int k = 0; k < kRounds / 10; ++k) ProxyInit(state);
  });
  chooser.join();
  failer.join();
  login.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(posts.load(), kRounds);
}

}  // namespace
}  // namespace maro::policy
