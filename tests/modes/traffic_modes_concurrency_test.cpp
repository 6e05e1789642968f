#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modes/traffic_modes.h"
#include "modes/traffic_modes_world.h"
#include "support/log_capture.h"

namespace maro::modes {
namespace {

using namespace std::chrono_literals;

// The position of the last event that starts with prefix (-1: none).
long LastIndexOf(const std::vector<std::string>& events, const std::string& prefix) {
  for (long k = static_cast<long>(events.size()) - 1; k >= 0; --k) {
    if (events[static_cast<std::size_t>(k)].rfind(prefix, 0) == 0) return k;
  }
  return -1;
}

// A start and a stop that arrive together run one after the other, and the routes end as the
// one that ran last left them: present after a start, gone after a stop. A start is the only one
// to run netsh and a stop's deletes end before it lets go, so the later of the last netsh and
// the last delete tells which ran last.
TEST(TrafficModesConcurrencyTest, StartAndStopTogetherLeaveTheRoutesAsTheLastOneSays) {
  testing::LogCapture log;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    testing::ModesWorld world;
    world.Login({{"a", {"10.1.0.0/16", "10.2.0.0/16"}}});
    world.runner.SetDelay("route delete", 15ms);
    world.runner.SetDelay("route add", 5ms);
    world.library.ban_switch.store(round % 2 == 0);
    world.library.dns_switch.store(round % 3 == 0);
    auto modes = world.Make(10ms);
    modes->StartProxy();

    std::thread stopper([&] { modes->StopProxy(); });
    std::thread starter([&] {
      if (round % 4 == 1) std::this_thread::sleep_for(10ms);
      modes->StartProxy();
    });
    stopper.join();
    starter.join();
    ASSERT_TRUE(modes->WaitForRouteCommands(5000ms));

    const auto events = world.events.Events();
    const bool start_last = LastIndexOf(events, "netsh ") > LastIndexOf(events, "route delete 10.");
    const std::set<std::string> all = {"10.1.0.0/16", "10.2.0.0/16"};
    EXPECT_EQ(world.runner.Routes(), start_last ? all : std::set<std::string>{});
    EXPECT_EQ(world.policy.isBanProxy.load(), start_last && round % 2 == 0);
    EXPECT_EQ(world.policy.isDnsProxy.load(), start_last && round % 3 == 0);
    modes.reset();
    EXPECT_EQ(world.events.Count("Ban never stopped") + world.events.Count("Dns never stopped"),
              0u);
  }
}

// Many starts and stops from several requests at once, with every mode on and the DNS loop
// knocking, then the object goes: every thread it started has ended and nothing runs after.
TEST(TrafficModesConcurrencyTest, ManyRequestsAtOnceThenDestructionEndsEverything) {
  testing::LogCapture log;
  testing::ModesWorld world;
  world.Login({{"a", {"10.1.0.0/16"}}, {"b", {"2001:db8:2::/48"}}});
  world.library.ban_switch.store(true);
  world.library.dns_switch.store(true);
  auto modes = world.Make(5ms);

  std::vector<std::thread> requests;
  for (int t = 0; t < 4; ++t) {
    requests.emplace_back([&, t] {
      for (int k = 0; k < 8; ++k) {
        if ((k + t) % 2 == 0) {
          modes->StartProxy();
        } else {
          modes->StopProxy();
        }
      }
    });
  }
  // The login changes while they run.
  for (int k = 0; k < 5; ++k) {
    world.Login({{"c", {"10." + std::to_string(k + 3) + ".0.0/16"}}});
    std::this_thread::sleep_for(2ms);
  }
  for (auto& request : requests) request.join();
  modes->StopProxy();
  EXPECT_TRUE(world.runner.Routes().empty());

  const auto before = std::chrono::steady_clock::now();
  modes.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  const auto events = world.events.Events();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(world.events.Events().size(), events.size());  // nothing left running
  EXPECT_EQ(world.events.Count("Ban never stopped") + world.events.Count("Global never stopped") +
                world.events.Count("Dns never stopped"),
            0u);
  EXPECT_EQ(world.modes.proxyId.load(), (16 % 10));
}

}  // namespace
}  // namespace maro::modes
