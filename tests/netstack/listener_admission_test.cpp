/*
 * Checks ListenerAdmission, which sorts incoming connections and datagrams into from this machine,
 * through the adapter, or refused. Also checks HostAddressCache, which holds this machine's own
 * addresses for it. FakeSystem stands in for the system: its reader returns a settable address
 * list or error and counts each call, and its clock moves only when a test advances it. The cache
 * reads on the first need and again on a miss, no more than once per interval, and keeps its last
 * list when a reading fails.
 */
#include "netstack/listener_admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace maro::netstack {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A text that fails to parse marks the test failed but still returns a default address, so the
// table runs on.
IpAddress Ip(const std::string& text) {
  auto parsed = ParseIp(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : IpAddress();
}

// The interfaces of a PC in the lab: loopback (1), its LAN link (2) and the adapter (7).
std::vector<platform::HostAddress> LabHost() {
  return {{Ip("127.0.0.1"), 1}, {Ip("::1"), 1},      {Ip("192.0.2.1"), 2}, {Ip("2001:db8:1::1"), 2},
          {Ip("fe80::1"), 2},   {Ip("13.0.0.1"), 7}, {Ip("::13.0.0.1"), 7}};
}

// A reader that counts its readings and a clock the test moves.
struct FakeSystem {
  std::vector<platform::HostAddress> addresses = LabHost();
  // When set, each reading returns this error instead of the list.
  std::optional<Error> failure;
  int readings = 0;
  Clock::time_point now = Clock::time_point(100s);

  // The reader and clock capture this, so the FakeSystem must outlive every cache made from it.
  HostAddressCache Cache() {
    return HostAddressCache(
        [this]() -> Result<std::vector<platform::HostAddress>> {
          ++readings;
          if (failure) return std::unexpected(*failure);
          return addresses;
        },
        [this] { return now; });
  }
};

TEST(ListenerAdmissionTest, ConnectionsFromTheAdapterOrThisMachinePassTheRestIsRefused) {
  struct Case {
    const char* what;
    const char* local;
    const char* peer;
    std::uint32_t scope;
    bool redirected;
    Admission expected;
  };
  const Case cases[] = {
      {"loopback", "127.0.0.1", "127.0.0.1", 0, false, Admission::FromThisMachine},
      {"loopback, dual-stack form", "::ffff:127.0.0.1", "::ffff:127.0.0.9", 0, false,
       Admission::FromThisMachine},
      {"IPv6 loopback", "::1", "::1", 0, false, Admission::FromThisMachine},
      {"redirected through Wintun", "13.0.0.1", "10.1.2.3", 0, true, Admission::ThroughAdapter},
      {"redirected, dual-stack form", "::ffff:13.0.0.1", "::ffff:10.1.2.3", 0, true,
       Admission::ThroughAdapter},
      {"redirected through Wintun, IPv6", "::13.0.0.1", "2001:db8:100::5", 0, true,
       Admission::ThroughAdapter},
      {"redirected through TAP", "12.0.0.1", "10.1.2.3", 0, true, Admission::ThroughAdapter},
      {"redirected through TAP, IPv6", "::12.0.0.1", "2001:db8:100::5", 0, true,
       Admission::ThroughAdapter},
      {"diverted by the filter library", "192.0.2.1", "192.0.2.1", 0, false,
       Admission::FromThisMachine},
      {"from this machine to the adapter", "13.0.0.1", "13.0.0.1", 0, false,
       Admission::FromThisMachine},
      {"own link-local address in its zone", "fe80::1", "fe80::1", 2, false,
       Admission::FromThisMachine},
      {"a neighbour to the host's address", "192.0.2.1", "192.0.2.2", 0, false, Admission::Refused},
      {"a neighbour over IPv6", "2001:db8:1::1", "2001:db8:1::2", 0, false, Admission::Refused},
      {"a neighbour routed to the adapter's address", "13.0.0.1", "192.0.2.2", 0, false,
       Admission::Refused},
      {"an address that only contains the adapter's", "113.0.0.1", "10.1.2.3", 0, true,
       Admission::Refused},
      {"the same link-local address in another zone", "fe80::1", "fe80::1", 3, false,
       Admission::Refused},
  };
  FakeSystem system;
  ListenerAdmission admission(system.Cache());
  for (const auto& c : cases) {
    EXPECT_EQ(admission.Connection(Ip(c.local), Ip(c.peer), c.scope, c.redirected), c.expected)
        << c.what;
  }
}

TEST(ListenerAdmissionTest, DatagramsFromTheAdapterOrThisMachinePassTheRestIsRefused) {
  struct Case {
    const char* what;
    const char* sender;
    const char* destination;  // nullptr: the system did not tell
    std::uint32_t interface_index;
    Admission expected;
  };
  const Case cases[] = {
      {"loopback", "::ffff:127.0.0.1", "::ffff:127.0.0.1", 1, Admission::FromThisMachine},
      {"IPv6 loopback", "::1", "::1", 1, Admission::FromThisMachine},
      {"this machine's own address", "::ffff:192.0.2.1", "::ffff:192.0.2.1", 1,
       Admission::FromThisMachine},
      {"in through the adapter", "::ffff:10.1.2.3", "::ffff:13.0.0.1", 7,
       Admission::ThroughAdapter},
      {"in through the adapter, IPv6", "2001:db8:100::5", "::13.0.0.1", 7,
       Admission::ThroughAdapter},
      {"a neighbour to the host's address", "::ffff:192.0.2.2", "::ffff:192.0.2.1", 2,
       Admission::Refused},
      {"a neighbour to the adapter's address over the LAN", "::ffff:192.0.2.2", "::ffff:13.0.0.1",
       2, Admission::Refused},
      {"a neighbour, destination unknown", "::ffff:192.0.2.2", nullptr, 0, Admission::Refused},
      {"a remote sender, destination unknown", "::ffff:10.1.2.3", nullptr, 0, Admission::Refused},
  };
  FakeSystem system;
  ListenerAdmission admission(system.Cache());
  for (const auto& c : cases) {
    const auto destination =
        c.destination ? std::optional<IpAddress>(Ip(c.destination)) : std::nullopt;
    EXPECT_EQ(admission.Datagram(Ip(c.sender), 0, destination, c.interface_index), c.expected)
        << c.what;
  }
}

TEST(ListenerAdmissionTest, HostAddressesAreReadAgainOnAMissAtMostOncePerInterval) {
  FakeSystem system;
  HostAddressCache cache = system.Cache();
  EXPECT_EQ(system.readings, 0) << "nothing is read before it is needed";
  EXPECT_TRUE(cache.Holds(Ip("192.0.2.1")));
  EXPECT_EQ(system.readings, 1);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(cache.Holds(Ip("192.0.2.1")));
  EXPECT_EQ(system.readings, 1) << "a hit never reads";

  // An address arrives (a new Wi-Fi network). Misses within the interval don't read again,
  // however many there are.
  system.addresses.push_back({Ip("198.51.100.7"), 3});
  // A hundred misses within the interval share the single earlier reading.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(cache.Holds(Ip("203.0.113.9")));
  EXPECT_EQ(system.readings, 1);
  system.now += 500ms;
  // Half a second after the first reading is still inside the interval, while a full second is
  // not, so the next miss reads again.
  EXPECT_FALSE(cache.Holds(Ip("198.51.100.7"))) << "the last reading is half a second old";
  system.now += 500ms;
  EXPECT_TRUE(cache.Holds(Ip("198.51.100.7")));
  EXPECT_EQ(system.readings, 2);
  // HeldOn also compares the interface index, 3 as pushed.
  EXPECT_TRUE(cache.HeldOn(Ip("198.51.100.7"), 3));

  // An address that goes away stays held until the next reading, which a miss brings.
  system.addresses.pop_back();
  system.now += 2s;
  // A hit does not read, so the removed address still passes until the next miss brings the third
  // reading, which drops it.
  EXPECT_TRUE(cache.Holds(Ip("198.51.100.7")));
  EXPECT_FALSE(cache.Holds(Ip("203.0.113.9")));
  EXPECT_EQ(system.readings, 3);
  EXPECT_FALSE(cache.Holds(Ip("198.51.100.7")));
}

TEST(ListenerAdmissionTest, AFailedReadingKeepsTheLastAddresses) {
  FakeSystem system;
  HostAddressCache cache = system.Cache();
  EXPECT_TRUE(cache.Holds(Ip("192.0.2.1")));
  system.failure = Error("getifaddrs: out of memory");
  system.now += 5s;
  // Five seconds on, this miss reads again; the reading fails but still counts.
  EXPECT_FALSE(cache.Holds(Ip("203.0.113.9")));
  EXPECT_EQ(system.readings, 2);
  EXPECT_TRUE(cache.Holds(Ip("192.0.2.1")));
  EXPECT_TRUE(cache.HeldOn(Ip("13.0.0.1"), 7));
  EXPECT_FALSE(cache.HeldOn(Ip("13.0.0.1"), 2));
}

}  // namespace
}  // namespace maro::netstack
