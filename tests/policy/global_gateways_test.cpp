// The global gateways: which one a global flow uses, their private addresses and their health,
// and the list a login puts in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/policy.h"
#include "support/policy_fixture.h"

namespace maro::policy {
namespace {

using maro::testing::LoginData;
using maro::testing::PolicyRig;

// Collects each global gateway's Healthy flag in list order, so a case can compare the whole list
// at once.
std::vector<bool> Health(const std::vector<GlabalGateway>& list) {
  std::vector<bool> health;
  for (const auto& gw : list) health.push_back(gw.Healthy);
  return health;
}

// A login with the global gateways `gws` (JSON list text).
void LoginWith(PolicyRig& rig, const std::string& gws) {
  // Each call is a full login by alice whose only other key is threat_gws, which is where the
  // global gateway list comes from.
  rig.policy.Login(LoginData(R"({"user": {"username": "alice"}, "threat_gws": )" + gws + "}"));
}

// One IPv4 and one IPv6 gateway on different ports, so the tests can tell them apart by address
// and by port.
constexpr const char* kTwo =
    R"([{"port": 443, "public_ip": "198.51.100.10", "private_ip": "172.16.0.10"},
        {"port": 8443, "public_ip": "2001:db8::11", "private_ip": "172.16.0.11"}])";

TEST(GlobalGatewayTest, FirstHealthyElseAllHealthyAgainAndTheFirst) {
  struct Case {
    std::vector<bool> health;
    std::string want_ip;
    std::int32_t want_port;
    std::vector<bool> health_after;
  };
  const std::vector<Case> cases = {
      {{true, true}, "198.51.100.10", 443, {true, true}},
      {{false, true}, "2001:db8::11", 8443, {false, true}},
      {{true, false}, "198.51.100.10", 443, {true, false}},
      {{false, false}, "198.51.100.10", 443, {true, true}},
  };
  for (const auto& c : cases) {
    // A fresh rig per case keeps health marks from one case out of the next.
    PolicyRig rig;
    LoginWith(rig, kTwo);
    {
      // Health is set directly under globalProxyMutwx, the lock that guards GlabalGatewayList.
      const std::lock_guard lock(rig.world.globalProxyMutwx);
      for (std::size_t i = 0; i < c.health.size(); ++i) {
        rig.world.GlabalGatewayList[i].Healthy = c.health[i];
      }
    }
    EXPECT_EQ(rig.policy.GetGlobalGateway(), std::make_pair(c.want_ip, c.want_port));
    EXPECT_EQ(Health(rig.GlobalGateways()), c.health_after);
  }
}

TEST(GlobalGatewayTest, FailuresWalkTheListAndStartOverSilently) {
  PolicyRig rig;
  LoginWith(rig, kTwo);
  rig.policy.SetGlobalGatewayError("198.51.100.10", 443);
  EXPECT_EQ(rig.policy.GetGlobalGateway(), std::make_pair(std::string("2001:db8::11"), 8443));
  // The IPv6 address is written differently from the login list but still marks the second entry.
  // With both failed, the next call resets them and returns the first.
  rig.policy.SetGlobalGatewayError("2001:DB8:0::11", 8443);
  EXPECT_EQ(rig.policy.GetGlobalGateway(), std::make_pair(std::string("198.51.100.10"), 443));
  EXPECT_EQ(Health(rig.GlobalGateways()), (std::vector<bool>{true, true}));
  EXPECT_TRUE(rig.fake.Calls().empty());  // unlike the applications' gateways: nobody is told
}

// An empty list is not an error: selecting gives ("", 0), the private lookup gives "", and marking
// does nothing.
TEST(GlobalGatewayTest, EmptyListGivesNoGateway) {
  PolicyRig rig;
  LoginWith(rig, "[]");
  EXPECT_EQ(rig.policy.GetGlobalGateway(), std::make_pair(std::string(), 0));
  EXPECT_EQ(rig.policy.GetGlobalPriGateway("", 0), "");
  rig.policy.SetGlobalGatewayError("", 0);
  EXPECT_EQ(rig.policy.GetGlobalGateway(), std::make_pair(std::string(), 0));
  EXPECT_TRUE(rig.GlobalGateways().empty());
}

// A gateway is marked only when both the address, compared by value, and the port match. A mapped
// or hex spelling still marks it, while the right address with the wrong port, or the reverse,
// marks none.
TEST(GlobalGatewayTest, MarkingFindsTheAddressHoweverWrittenAndOnlyWithItsPort) {
  struct Case {
    const char* ip;
    std::int32_t port;
    std::vector<bool> health_after;
  };
  const std::vector<Case> cases = {
      {"198.51.100.10", 443, {false, true}},
      {"::ffff:198.51.100.10", 443, {false, true}},
      {"::ffff:c633:640a", 443, {false, true}},
      {"2001:db8:0:0::11", 8443, {true, false}},
      // Not in the list: nothing changes.
      {"198.51.100.10", 8443, {true, true}},
      {"198.51.100.99", 443, {true, true}},
      {"2001:db8::11", 443, {true, true}},
      {"", 443, {true, true}},
      {"not an address", 443, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " port " + std::to_string(c.port));
    PolicyRig rig;
    LoginWith(rig, kTwo);
    rig.policy.SetGlobalGatewayError(c.ip, c.port);
    EXPECT_EQ(Health(rig.GlobalGateways()), c.health_after);
  }
}

TEST(GlobalGatewayTest, PrivateAddressOfTheMatchingEntry) {
  PolicyRig rig;
  LoginWith(rig, kTwo);
  // The private address comes from the entry whose address and port both match; the health flag
  // does not matter.
  EXPECT_EQ(rig.policy.GetGlobalPriGateway("198.51.100.10", 443), "172.16.0.10");
  EXPECT_EQ(rig.policy.GetGlobalPriGateway("::ffff:198.51.100.10", 443), "172.16.0.10");
  EXPECT_EQ(rig.policy.GetGlobalPriGateway("2001:db8::11", 8443), "172.16.0.11");
  EXPECT_EQ(rig.policy.GetGlobalPriGateway("198.51.100.10", 8443), "");
  EXPECT_EQ(rig.policy.GetGlobalPriGateway("198.51.100.12", 443), "");
  // A failed gateway keeps its private address.
  rig.policy.SetGlobalGatewayError("198.51.100.10", 443);
  EXPECT_EQ(rig.policy.GetGlobalPriGateway("198.51.100.10", 443), "172.16.0.10");
}

// For duplicates, only the first entry is ever matched. Marking it twice still gives
// {false,true,true}, and the healthy second entry is returned exactly as the login wrote it.
TEST(GlobalGatewayTest, DuplicatesOnlyTheFirstIsMarkedOrAsked) {
  PolicyRig rig;
  LoginWith(rig, R"([{"port": 443, "public_ip": "198.51.100.10", "private_ip": "172.16.0.1"},
                     {"port": 443, "public_ip": "::ffff:198.51.100.10", "private_ip": "172.16.0.2"},
                     {"port": 443, "public_ip": "198.51.100.10", "private_ip": "172.16.0.3"}])");
  EXPECT_EQ(rig.policy.GetGlobalPriGateway("198.51.100.10", 443), "172.16.0.1");
  rig.policy.SetGlobalGatewayError("198.51.100.10", 443);
  rig.policy.SetGlobalGatewayError("198.51.100.10", 443);
  EXPECT_EQ(Health(rig.GlobalGateways()), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(rig.policy.GetGlobalPriGateway("198.51.100.10", 443), "172.16.0.1");
  // The second entry is now the one in use, written as the login gave it.
  EXPECT_EQ(rig.policy.GetGlobalGateway(),
            std::make_pair(std::string("::ffff:198.51.100.10"), 443));
}

// A login replaces the whole list, so earlier failure marks are gone and entries that are no
// longer listed have no private address.
TEST(GlobalGatewayTest, LoginReplacesTheListWithEveryEntryHealthy) {
  PolicyRig rig;
  LoginWith(rig, kTwo);
  rig.policy.SetGlobalGatewayError("198.51.100.10", 443);
  rig.policy.SetGlobalGatewayError("2001:db8::11", 8443);
  LoginWith(rig, kTwo);
  EXPECT_EQ(Health(rig.GlobalGateways()), (std::vector<bool>{true, true}));

  LoginWith(rig, R"([{"port": 9443, "public_ip": "203.0.113.30", "private_ip": ""}])");
  const auto list = rig.GlobalGateways();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Ip, "203.0.113.30");
  EXPECT_EQ(list[0].Port, 9443);
  EXPECT_EQ(list[0].PriIP, "");
  EXPECT_TRUE(list[0].Healthy);
  EXPECT_EQ(rig.policy.GetGlobalPriGateway("198.51.100.10", 443), "");
}

// Global mode is read from world.IsGlabalProxy, and a login leaves that flag as it was.
TEST(GlobalGatewayTest, GlobalModeFollowsItsFlag) {
  PolicyRig rig;
  EXPECT_FALSE(rig.policy.IsGlabalProxy());
  rig.world.IsGlabalProxy = true;
  EXPECT_TRUE(rig.policy.IsGlabalProxy());
  // A login does not change the mode.
  LoginWith(rig, kTwo);
  EXPECT_TRUE(rig.policy.IsGlabalProxy());
}

}  // namespace
}  // namespace maro::policy
