#include "common/cidr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace maro {
namespace {

// Expected answers are those of Go's net.ParseCIDR(mask) and IPNet.Contains(net.ParseIP(ip)).
TEST(CidrTest, ContainsLikeGo) {
  struct Case {
    std::string mask;
    std::string ip;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.1.0.0/16", "10.1.2.3", true},
      {"10.1.0.0/16", "10.1.255.255", true},
      {"10.1.0.0/16", "10.2.0.1", false},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/16", "10.1.9.9", true},  // host bits of the range are ignored
      {"10.128.0.0/9", "10.200.0.1", true},
      {"10.128.0.0/9", "10.127.0.1", false},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.2", false},
      {"10.0.0.0/08", "10.0.0.1", true},  // leading zeros in the length are read
      {"0.0.0.0/0", "1.2.3.4", true},
      {"2001:db8::/32", "2001:db8::7", true},
      {"2001:db8::/32", "2001:db9::7", false},
      {"2001:db8::/128", "2001:db8::", true},
      {"::/0", "2001:db8::1", true},
      // IPv4 and IPv4-mapped IPv6 are one address; other IPv6 ranges hold no IPv4 address.
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.1.2.3", false},
      {"::ffff:0.0.0.0/96", "192.0.2.1", true},
      {"::ffff:10.0.0.0/80", "10.0.0.1", false},
      {"::/0", "10.0.0.1", false},
      {"0.0.0.0/0", "2001:db8::1", false},
      // An address that doesn't parse lies in no range.
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "bad", false},
      {"10.0.0.0/8", "10.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    const auto got = MaskContains(c.mask, c.ip);
    ASSERT_TRUE(got.has_value()) << c.mask << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.mask << " " << c.ip;
    EXPECT_EQ(IsInMask(c.mask, c.ip), c.want) << c.mask << " " << c.ip;
  }
}

TEST(CidrTest, BadRangeIsAnErrorAndMatchesNothing) {
  for (const std::string mask :
       {"10.0.0.0/33", "10.1.2.3", "10.0.0.0/-1", "10.0.0.0/", "", "2001:db8::/129", "10.0.0.0/8 ",
        "/8", "10.0.0.0/8/8", "fe80::%eth0/64", "10.0.0.0/1a"}) {
    const auto got = MaskContains(mask, "10.0.0.1");
    ASSERT_FALSE(got.has_value()) << mask;
    EXPECT_EQ(got.error().message(), "invalid CIDR address: " + mask);
    EXPECT_FALSE(IsInMask(mask, "10.0.0.1")) << mask;
  }
}

TEST(CidrTest, IsEqualComparesAddressesNotTexts) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"2001:db8::1", "2001:0DB8:0:0:0:0:0:1", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"::13.0.0.1", "13.0.0.1", false},  // IPv4-compatible is not IPv4-mapped
      // Texts that aren't addresses equal only the same text.
      {"", "", true},
      {"gw.example", "gw.example", true},
      {"gw-a.example", "gw-b.example", false},
      {"", "10.0.0.1", false},
      {"10.0.0.1", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEqual(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(IsEqual(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace maro
