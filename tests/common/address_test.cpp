/*
 * Checks the address helpers against fixed tables. ParseIp must accept or refuse each text and,
 * when it accepts, print the expected canonical form. An IPv4 address must compare equal to its
 * IPv4-mapped IPv6 form while keeping its own family and byte length. FormatIp and FormatIpPort
 * write raw 4- or 16-byte addresses into caller buffers sized by kMaxIpText and kMaxAddrPortText.
 * SplitHostPort and JoinHostPort must round-trip. Every table case runs on its own and reports its
 * input when it fails.
 */
#include "common/address.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace maro {
namespace {

// An empty want marks input that ParseIp must refuse, since no accepted address ever prints as
// empty text.
struct TextCase {
  std::string in;
  std::string want;  // "" = refused
};

// Expected texts are what Go's net.ParseIP(...).String() gives for the same input.
TEST(AddressTest, ParsesAndPrintsLikeGo) {
  // Zero-run cases traced: "2001:0:0:1:0:0:0:1" has runs of 2 and 3 zero groups, so the 3-run
  // collapses to "2001:0:0:1::1". "2001:db8:0:0:1:0:0:1" has two 2-runs, so the first one
  // collapses.
  const std::vector<TextCase> cases = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::0001", "::1"},
      // At most four digits a group (older Go releases let leading zeros run longer).
      {"::00001", ""},
      // A single zero group stays; the longest run wins; the first run wins a tie.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:2::3", "1:0:0:2::3"},
      {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7:8::", ""},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // IPv4-mapped addresses print as IPv4, other embedded forms as hexadecimal groups.
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::ffff:a00:1", "10.0.0.1"},
      {"::ffff:0:0", "0.0.0.0"},
      {"::ffff:1:2", "0.1.0.2"},
      {"0:0:0:0:0:ffff:1.2.3.4", "1.2.3.4"},
      {"::13.0.0.1", "::d00:1"},
      {"::1.2.3.4", "::102:304"},
      {"1::1.2.3.4", "1::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      // Refused, as Go refuses them.
      {"", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"256.0.0.1", ""},
      {"01.2.3.4", ""},
      {"1.2.3.04", ""},
      {"1.2.3.4 ", ""},
      {" 1.2.3.4", ""},
      {"1..2.3", ""},
      {"1.2.3.", ""},
      {".1.2.3", ""},
      {"0x1.2.3.4", ""},
      {"1.2.3.-4", ""},
      {":::", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7::8", ""},
      {"12345::", ""},
      {"fe80::1%eth0", ""},
      {"::ffff:1.2.3", ""},
      {"::ffff:01.2.3.4", ""},
      {"::ffff:1.2.3.4.5", ""},
      {"1:2:3:4:5:1.2.3.4", ""},
      {":1::", ""},
      {"1:", ""},
      {"g::", ""},
      {"1::2::3", ""},
      {"1.2.3.4:80", ""},
      {"localhost", ""},
  };
  for (const auto& c : cases) {
    const auto ip = ParseIp(c.in);
    if (c.want.empty()) {
      // gtest builds the streamed text only when the assertion fails, which is exactly when ip
      // holds a value, so ip->ToString() is never reached on an error.
      ASSERT_FALSE(ip.has_value()) << c.in << " -> " << ip->ToString();
      // The refusal message echoes the raw input, so empty input ends the message right after
      // "address: ".
      EXPECT_EQ(ip.error().message(), "invalid IP address: " + c.in);
      continue;
    }
    // ASSERT stops this test on failure, so ToString below only runs on a parsed address.
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->ToString(), c.want) << c.in;
  }
}

TEST(AddressTest, Ipv4AndItsMappedFormAreTheSameAddress) {
  const auto v4 = ParseIp("10.0.0.1");
  const auto mapped = ParseIp("::ffff:10.0.0.1");
  ASSERT_TRUE(v4 && mapped);
  // Equality ignores the stored form, but family() and bytes() keep it: 4 bytes for the dotted
  // text, 16 for the mapped text.
  EXPECT_EQ(*v4, *mapped);
  EXPECT_EQ(v4->family(), IpAddress::Family::kV4);
  EXPECT_EQ(mapped->family(), IpAddress::Family::kV6);
  EXPECT_EQ(v4->bytes().size(), 4u);
  EXPECT_EQ(mapped->bytes().size(), 16u);
  EXPECT_EQ(v4->To4(), (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_EQ(mapped->To4(), v4->To4());
  // To4 gives nothing for a non-mapped IPv6 address such as 2001:db8::1.
  EXPECT_FALSE(ParseIp("2001:db8::1")->To4());
  EXPECT_NE(*v4, *ParseIp("10.0.0.2"));
  // A default-constructed IpAddress prints as the IPv4 all-zero address.
  EXPECT_EQ(IpAddress().ToString(), "0.0.0.0");
}

TEST(AddressTest, FormatsRawBytesWithPortIntoFixedBuffer) {
  struct Case {
    std::vector<std::uint8_t> addr;
    std::uint16_t port;
    std::string want;
  };
  // IPv6 is bracketed so the port colon stays unambiguous, and a mapped 16-byte address prints as
  // plain IPv4. Byte lengths other than 4 or 16 give length 0 and empty text.
  const std::vector<Case> cases = {
      {{10, 1, 2, 3}, 443, "10.1.2.3:443"},
      {{0, 0, 0, 0}, 0, "0.0.0.0:0"},
      {{255, 255, 255, 255}, 65535, "255.255.255.255:65535"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443, "[2001:db8::1]:443"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 80, "192.0.2.1:80"},
      {std::vector<std::uint8_t>(16, 0xff), 65535,
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {{1, 2, 3}, 80, ""},
      {{}, 80, ""},
  };
  for (const auto& c : cases) {
    char buf[kMaxAddrPortText];
    // Filling with 'x' makes the buf[n] check prove that FormatIpPort wrote the terminator itself,
    // including when n is 0 for a refused length.
    std::memset(buf, 'x', sizeof buf);
    const std::size_t n = FormatIpPort(c.addr, c.port, buf);
    EXPECT_EQ(std::string(buf, n), c.want);
    EXPECT_EQ(buf[n], '\0');
    // The overload without a buffer must return the same text as the buffer form.
    EXPECT_EQ(FormatIpPort(c.addr, c.port), c.want);
  }
  // The longest texts fit with their terminator.
  char ip_buf[kMaxIpText];
  // All-ff IPv6 is the longest IP text, 8 groups of 4 digits plus 7 colons, which is 39
  // characters, so kMaxIpText is exactly 40 with the terminator.
  EXPECT_EQ(FormatIp(std::vector<std::uint8_t>(16, 0xff), ip_buf), kMaxIpText - 1);
  EXPECT_EQ(FormatIp(std::vector<std::uint8_t>{192, 0, 2, 20}), "192.0.2.20");
  // FormatIpPort also takes a parsed IpAddress, with the same bracketing and mapped-to-IPv4 rules
  // as raw bytes.
  EXPECT_EQ(FormatIpPort(*ParseIp("2001:db8::7"), 53), "[2001:db8::7]:53");
  EXPECT_EQ(FormatIpPort(*ParseIp("::ffff:203.0.113.7"), 443), "203.0.113.7:443");
}

TEST(AddressTest, SplitsHostAndPortLikeGo) {
  struct Case {
    std::string in;
    std::string host;
    std::string port;
    std::string error;
  };
  // Brackets are stripped and a zone such as %eth0 is kept, because the host is not parsed as an
  // address. An empty host or port is accepted. Errors are prefixed "address <input>: ", except
  // for empty input.
  const std::vector<Case> cases = {
      {"10.0.0.1:80", "10.0.0.1", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", ""},
      {"host:", "host", "", ""},
      {":80", "", "80", ""},
      {"[]:80", "", "80", ""},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"10.0.0.1", "", "", "address 10.0.0.1: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[a]b]:80", "", "", "address [a]b]:80: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"", "", "", "missing port in address"},
  };
  for (const auto& c : cases) {
    const auto hp = SplitHostPort(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(hp.has_value()) << c.in;
      EXPECT_EQ(hp.error().message(), c.error);
      continue;
    }
    // The streamed error message is built only when the assertion fails, which is when hp holds an
    // error.
    ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

TEST(AddressTest, JoinsHostAndPortWithBracketsForIpv6) {
  EXPECT_EQ(JoinHostPort("10.1.2.3", 443), "10.1.2.3:443");
  // Only the IPv6 host gets brackets, and the port may be given as a number or as text.
  EXPECT_EQ(JoinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("gw.example", "8443"), "gw.example:8443");
  EXPECT_EQ(JoinHostPort("fd00::5", "17048"), "[fd00::5]:17048");
  // Joining and then splitting must give back the unbracketed host and the port as decimal text.
  const auto back = SplitHostPort(JoinHostPort("2001:db8::1", 65535));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "2001:db8::1");
  EXPECT_EQ(back->port, "65535");
}

}  // namespace
}  // namespace maro
