/*
 * Checks how the bridge records are written as JSON and how the Bridge object handles quit and its
 * installed function. ToJson output is compared byte for byte. A list that was never filled is
 * written as null, while one marked filled is written as an array, even when it is empty. Close
 * must fire quit exactly once, even when it is called again or from inside a quit callback.
 * bridgefn starts null and then returns the raw pointer of whatever SetBridge installed.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/json.h"
#include "support/test_bridge.h"

namespace maro::bridge {
namespace {

TEST(BridgeRecordsTest, ProxyInfoWritesItsKeysInFieldOrder) {
  const ProxyInfo info{"2001:db8::7", 443, "app<&>token", "session-1"};
  EXPECT_EQ(ToJson(info).value(),
            R"({"gw_ip":"2001:db8::7","gw_port":443,"app_token":"app\u003c\u0026\u003etoken",)"
            R"("app_session_id":"session-1"})");
}

TEST(BridgeRecordsTest, TokenInfoWritesNeverFilledListsAsNull) {
  TokenInfo info{"user-token", "agent", "alice", "198.51.100.9", 8443, "192.0.2.10", 443, {}, {}};
  EXPECT_EQ(ToJson(info).value(),
            R"({"user_token":"user-token","agent_id":"agent","user_name":"alice",)"
            R"("gw_ip":"198.51.100.9","gw_port":8443,"controller_ip":"192.0.2.10",)"
            R"("controller_port":443,"nic_v4_ips":null,"nic_v6_ips":null})");

  info.NicV4Ips.push_back("192.0.2.33");
  // mark_filled adds no element but still turns the v6 list from null into [], which the search
  // below checks.
  info.NicV6Ips.mark_filled();
  const std::string json = ToJson(info).value();
  EXPECT_NE(json.find(R"("nic_v4_ips":["192.0.2.33"],"nic_v6_ips":[]})"), std::string::npos)
      << json;
}

TEST(BridgeTest, CloseFiresQuitOnceAndSetsHasQuit) {
  Bridge bridge;
  int fired = 0;
  const auto watch = bridge.quit().OnFire([&] { ++fired; });
  EXPECT_FALSE(bridge.hasQuit());
  EXPECT_FALSE(bridge.quit().Fired());

  bridge.Close();
  EXPECT_TRUE(bridge.hasQuit());
  EXPECT_TRUE(bridge.quit().Fired());
  EXPECT_EQ(fired, 1);

  bridge.Close();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(bridge.hasQuit());
}

TEST(BridgeTest, CloseFromAQuitCallbackDoesNotDeadlock) {
  Bridge bridge;
  int fired = 0;
  const auto watch = bridge.quit().OnFire([&] {
    ++fired;
    bridge.Close();
  });
  bridge.Close();
  EXPECT_EQ(fired, 1);
}

TEST(BridgeTest, BridgefnIsEmptyUntilSetAndThenTheInstalledOne) {
  Bridge bridge;
  EXPECT_EQ(bridge.bridgefn(), nullptr);
  auto fn = std::make_shared<testing::TestBridge>();
  bridge.SetBridge(fn);
  EXPECT_EQ(bridge.bridgefn(), fn.get());
}

}  // namespace
}  // namespace maro::bridge
