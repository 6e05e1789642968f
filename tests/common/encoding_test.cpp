/*
 * Checks the text encodings against standard vectors and exact error texts: Base64 (standard
 * alphabet, '=' padding, line breaks skipped), hex both ways, the one-byte hex form used in
 * messages, and CRC-32, including its continued form.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace maro {
namespace {

// The cases cover every tail length: inputs of length 0, 1 and 2 mod 3 end with no '=', "==" and
// "=" respectively.
TEST(EncodingTest, Base64RoundTripsEveryTailLength) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // RFC 4648, section 10.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.encoded);
    const auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded << ": " << back.error().message();
    EXPECT_EQ(AsText(*back), c.plain);
  }
  // All 256 byte values force the two alphabet-specific characters to appear, so a URL-safe
  // encoder would fail here.
  const Bytes all = [] {
    Bytes b;
    for (int k = 0; k < 256; ++k) b.push_back(static_cast<std::uint8_t>(k));
    return b;
  }();
  const std::string text = Base64Encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(*Base64Decode(text), all);
  // Line breaks are skipped, as peers may wrap long values.
  EXPECT_EQ(AsText(*Base64Decode("Zm9v\r\nYmFy\n")), "foobar");
}

TEST(EncodingTest, Base64RejectsBadInput) {
  struct Case {
    std::string in;
    std::string error;
  };
  // The number is the index of the first byte that can't be accepted. That is the '-' at 2 in
  // "Zm-v", or 3, the end of the input, when "Zm9" stops short of a full group.
  const std::vector<Case> cases = {
      {"Zm9", "illegal base64 data at input byte 3"},  // padding missing
      {"Z", "illegal base64 data at input byte 1"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},  // URL alphabet
      {"Zm9 v", "illegal base64 data at input byte 3"},
      {"Zg=", "illegal base64 data at input byte 2"},
      {"Zg=a", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},  // padding before the end
  };
  for (const auto& c : cases) {
    const auto got = Base64Decode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.error) << c.in;
  }
}

TEST(EncodingTest, HexRoundTripsAndRejects) {
  const Bytes bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(HexEncode(bytes), "0001abcdefff");
  EXPECT_EQ(*HexDecode("0001abcdefff"), bytes);
  // Decoding accepts upper case, while encoding always writes lower case.
  EXPECT_EQ(*HexDecode("0001ABCDEFFF"), bytes);
  EXPECT_TRUE(HexDecode("")->empty());
  EXPECT_EQ(HexDecode("abc").error().message(), "odd length hex string");
  EXPECT_EQ(HexDecode("0g").error().message(), "invalid hex digit at offset 1");
  // Whitespace is not trimmed; the leading space is itself the bad digit.
  EXPECT_EQ(HexDecode(" 00").error().message(), "invalid hex digit at offset 0");
  // A single byte named in a message: both digits, upper case.
  EXPECT_EQ(HexByteText(0x00), "0x00");
  EXPECT_EQ(HexByteText(0xA6), "0xA6");
  EXPECT_EQ(HexByteText(0x0f), "0x0F");
}

TEST(EncodingTest, Crc32IsTheCommonCrcAndContinues) {
  EXPECT_EQ(Crc32(AsBytes("abc")), 0x352441C2u);
  EXPECT_EQ(Crc32(AsBytes("")), 0u);
  EXPECT_EQ(Crc32(AsBytes("123456789")), 0xCBF43926u);  // the standard check value
  // Over a token followed by data, in two pieces or one.
  EXPECT_EQ(Crc32(AsBytes("abc"), Crc32(AsBytes("token"))), 0x12BB634Bu);
  EXPECT_EQ(Crc32(AsBytes("tokenabc")), 0x12BB634Bu);
}

}  // namespace
}  // namespace maro
