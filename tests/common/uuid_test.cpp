/*
 * Checks Uuid's text forms and the version 1 and version 4 generators. Every generated id must
 * carry its version and the RFC 4122 variant. It must print as 32 lowercase hex digits, or as the
 * dashed 36-character form, and must not repeat. Version 1 ids must also carry a time near the
 * clock that strictly increases from call to call. Their clock sequence and random multicast node
 * must stay fixed.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace maro {
namespace {

// This is the count of 100 ns intervals from the Gregorian epoch used by version 1 time stamps to
// the Unix epoch. Adding it turns a Unix time into a UUID time.
constexpr std::uint64_t kGregorianToUnix = 0x01B21DD213814000ULL;

bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void ExpectWellFormed(const Uuid& id, int version) {
  EXPECT_EQ(id.version(), version);
  // The top two bits of byte 8 hold the variant; binary 10 marks RFC 4122.
  EXPECT_EQ(id.bytes[8] & 0xc0, 0x80) << "RFC 4122 variant";
  const std::string hex = id.ToHex();
  ASSERT_EQ(hex.size(), 32u);
  EXPECT_TRUE(IsLowerHex(hex)) << hex;
  // The version digit is the 13th character of the stored form.
  EXPECT_EQ(hex[12], static_cast<char>('0' + version));
  const std::string text = id.ToString();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[13], '-');
  EXPECT_EQ(text[18], '-');
  EXPECT_EQ(text[23], '-');
  // Removing the four dashes must give back exactly the hex form.
  std::string joined = text;
  std::erase(joined, '-');
  EXPECT_EQ(joined, hex);
}

TEST(UuidTest, TextForms) {
  Uuid id;
  // Byte k is 0x11 times k, from 00 to ff, so each byte prints as a doubled digit and the expected
  // texts are easy to read.
  for (std::size_t k = 0; k < 16; ++k) id.bytes[k] = static_cast<std::uint8_t>(0x10 * k + k);
  EXPECT_EQ(id.ToString(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(id.ToHex(), "00112233445566778899aabbccddeeff");
}

TEST(UuidTest, Version4IsRandomAndWellFormed) {
  std::set<std::string> seen;
  for (int k = 0; k < 1000; ++k) {
    const auto id = NewUuidV4();
    ASSERT_TRUE(id);
    ExpectWellFormed(*id, 4);
    EXPECT_TRUE(seen.insert(id->ToHex()).second);
  }
}

TEST(UuidTest, Version1CarriesTheTimeAndARandomMulticastNode) {
  // Gives the current time in 100 ns ticks since the Gregorian epoch, the unit and origin of a
  // version 1 time stamp.
  const auto now = [] {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto t =
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
    return kGregorianToUnix + static_cast<std::uint64_t>(t.count());
  };
  const std::uint64_t before = now();
  const auto first = NewUuidV1();
  ASSERT_TRUE(first);
  ExpectWellFormed(*first, 1);
  EXPECT_GE(first->timestamp(), before);
  EXPECT_LE(first->timestamp(), now() + 10'000'000);  // within a second of the clock
  // The low bit of byte 10, the first node byte, is set; this marks the node as random, not a
  // hardware address.
  EXPECT_EQ(first->bytes[10] & 0x01, 0x01) << "multicast bit of a random node";

  // Many in a row: strictly increasing time stamps, one node and clock sequence, no repeats.
  std::set<std::string> seen = {first->ToHex()};
  std::uint64_t last = first->timestamp();
  for (int k = 0; k < 1000; ++k) {
    const auto id = NewUuidV1();
    ASSERT_TRUE(id);
    ExpectWellFormed(*id, 1);
    EXPECT_GT(id->timestamp(), last);
    last = id->timestamp();
    // Bytes 8 to 15 hold the clock sequence and the node, and they must match those of the first
    // id.
    EXPECT_TRUE(std::equal(id->bytes.begin() + 8, id->bytes.end(), first->bytes.begin() + 8));
    EXPECT_TRUE(seen.insert(id->ToHex()).second);
  }
}

}  // namespace
}  // namespace maro
