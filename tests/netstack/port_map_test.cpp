#include "netstack/port_map.h"

#include <gtest/gtest.h>

#include <string>

namespace maro::netstack {
namespace {

TEST(PortMapTest, StoresReplacesAndLooksUpByText) {
  PortMap map;
  EXPECT_FALSE(map.Load("10.1.2.3:51000").has_value());
  EXPECT_EQ(map.Size(), 0u);

  map.Store("10.1.2.3:51000", 443);
  map.Store("[2001:db8::5]:50000", 8443);
  EXPECT_EQ(map.Load("10.1.2.3:51000"), 443);
  EXPECT_EQ(map.Load("[2001:db8::5]:50000"), 8443);

  // A later store under the same key wins; the key stays one entry.
  map.Store("10.1.2.3:51000", 80);
  EXPECT_EQ(map.Load("10.1.2.3:51000"), 80);
  EXPECT_EQ(map.Size(), 2u);

  // Keys are whole texts: no prefix or neighbour matches.
  EXPECT_FALSE(map.Load("10.1.2.3:5100").has_value());
  EXPECT_FALSE(map.Load("10.1.2.3:510000").has_value());
  EXPECT_FALSE(map.Load("2001:db8::5]:50000").has_value());
  EXPECT_FALSE(map.Load("").has_value());
}

TEST(PortMapTest, LooksUpFromAStackBufferAndKeepsItsOwnCopyOfTheKey) {
  PortMap map;
  char key[32] = "203.0.113.9:40000";
  map.Store(std::string_view(key), 22);
  key[0] = '1';  // the caller reuses its buffer for the next packet
  EXPECT_EQ(map.Load("203.0.113.9:40000"), 22);
  EXPECT_FALSE(map.Load(std::string_view(key)).has_value());
}

TEST(PortMapTest, ManyKeysAllStayReachable) {
  PortMap map;
  for (int i = 0; i < 5000; ++i) {
    map.Store("198.51.100." + std::to_string(i % 256) + ":" + std::to_string(1024 + i),
              static_cast<std::uint16_t>(i));
  }
  EXPECT_EQ(map.Size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    const auto port =
        map.Load("198.51.100." + std::to_string(i % 256) + ":" + std::to_string(1024 + i));
    ASSERT_TRUE(port.has_value()) << i;
    EXPECT_EQ(*port, i);
  }
}

}  // namespace
}  // namespace maro::netstack
