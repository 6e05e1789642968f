#include "netstack/port_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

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

// The converter stores and looks up by the binary key of a packet's address and port, the
// listener by text: both name one entry exactly when the text is the converter's own text for the
// key (an IPv4-mapped IPv6 address has the IPv4 address's text, so it is the same key).
TEST(PortMapTest, BinaryKeysAndTheirTextsNameOneEntry) {
  using Address = std::vector<std::uint8_t>;
  const Address mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  const Address v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const Address app = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0, 0, 1};
  const Address none(16, 0);
  const struct {
    const char* text;
    Address address;
    std::uint16_t port;
  } cases[] = {
      {"10.1.2.3:51000", {10, 1, 2, 3}, 51000},
      {"10.1.2.3:51000", mapped, 51000},
      {"10.1.2.3:51001", {10, 1, 2, 3}, 51001},
      {"[2001:db8::5]:50000", v6, 50000},
      {"[::c00:1]:0", app, 0},
      {"[::]:65535", none, 65535},
  };
  PortMap map;
  std::uint16_t value = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PortKey key = PortKey::From(c.address, c.port);
    EXPECT_EQ(PortKey::FromText(c.text), key);
    map.Store(key, value);
    EXPECT_EQ(map.Load(c.text), value);
    map.Store(c.text, ++value);
    EXPECT_EQ(map.Load(key), value);
    ++value;
  }
  EXPECT_EQ(map.Size(), 5u);
}

// Texts that no packet gives (another spelling of an address or port, or no address at all) are
// keys of their own: kept and found by text, never confused with the packet's key.
TEST(PortMapTest, OtherSpellingsAreKeysOfTheirOwn) {
  const char* const others[] = {
      "010.1.2.3:51000",
      "10.1.2.3:051000",
      "[::ffff:10.1.2.3]:51000",
      "[10.1.2.3]:51000",
      "[2001:DB8::5]:50000",
      "[2001:db8:0:0:0:0:0:5]:50000",
      "2001:db8::5:50000",
      "[2001:db8::5]:65536",
      "10.1.2.3:",
      ":51000",
      "10.1.2.3:+5",
      "",
  };
  PortMap map;
  map.Store("10.1.2.3:51000", 443);
  map.Store("[2001:db8::5]:50000", 443);
  std::uint16_t value = 1;
  for (const char* text : others) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PortKey::FromText(text).has_value());
    EXPECT_FALSE(map.Load(text).has_value());
    map.Store(text, value);
    EXPECT_EQ(map.Load(text), value);
    ++value;
  }
  EXPECT_EQ(map.Load("10.1.2.3:51000"), 443);
  EXPECT_EQ(map.Load("[2001:db8::5]:50000"), 443);
  EXPECT_EQ(map.Size(), 2u + std::size(others));
}

}  // namespace
}  // namespace maro::netstack
