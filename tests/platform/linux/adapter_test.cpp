// The Linux adapters' checks of what they are asked for. These fail before any device is made;
// bringing real devices up is tested end to end in a network namespace (tests/e2e).
#include "platform/adapter.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/linux/interface_config.h"

namespace maro::platform {
namespace {

// Fifteen bytes is the longest name accepted. Names that are empty, "." or "..", or that contain a
// slash, colon, space or embedded NUL are refused.
TEST(LinuxAdapterTest, InterfaceNamesTheKernelWouldCutOrRefuseAreRefused) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"QVTUN", true},
      {"maro-tap0", true},
      {"abcdefghijklmno", true},
      {"abcdefghijklmnop", false},  // 16 bytes: would be cut to 15
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a:1", false},
      {"Ethernet 2", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_impl::CheckInterfaceName(c.name).has_value(), c.valid) << c.name;
  }
}

// Every error names the adapter and the setting at fault. A non-empty second setting is the name
// the error reports. The network needs a prefix length from 0 to 32 with nothing after it, and an
// IPv6-style text is refused.
TEST(LinuxAdapterTest, BadRequestsFailWithClearErrorsBeforeAnyDeviceIsMade) {
  AdapterFactory& adapters = SystemAdapterFactory();
  const struct {
    TapSettings settings;
    std::string error;
  } taps[] = {
      {{"tap0901", "", "12.0.0.1"}, "open TAP adapter tap0901: invalid IPv4 network: 12.0.0.1"},
      {{"tap0901", "", "12.0.0.1/33"},
       "open TAP adapter tap0901: invalid IPv4 network: 12.0.0.1/33"},
      {{"tap0901", "", "12.0.0.1/"}, "open TAP adapter tap0901: invalid IPv4 network: 12.0.0.1/"},
      {{"tap0901", "", "12.0.0.1/24x"},
       "open TAP adapter tap0901: invalid IPv4 network: 12.0.0.1/24x"},
      {{"tap0901", "", "::12.0.0.1/120"},
       "open TAP adapter tap0901: invalid IPv4 network: ::12.0.0.1/120"},
      {{"tap0901", "Ethernet 2", "12.0.0.1/24"},
       "open TAP adapter Ethernet 2: create TUN device: invalid interface name Ethernet 2"},
  };
  for (const auto& c : taps) {
    auto opened = adapters.OpenTap(c.settings);
    ASSERT_FALSE(opened.has_value()) << c.error;
    EXPECT_EQ(opened.error().message(), c.error);
  }

  // CreatePreferred gives the reason for the name's refusal: 16 bytes is over the 15-byte limit.
  auto preferred = adapters.CreatePreferred("abcdefghijklmnop", 1500);
  ASSERT_FALSE(preferred.has_value());
  EXPECT_EQ(preferred.error().message(),
            "create TUN device: invalid interface name abcdefghijklmnop: longer than 15 bytes");
}

}  // namespace
}  // namespace maro::platform
