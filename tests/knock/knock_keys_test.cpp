/*
 * Drives ReadKnockKeys against a file-backed registry built fresh in a temporary directory for
 * each case, writing the SOFTWARE\sdp key and its two string values only as the case asks. A
 * successful read must return both stored values unchanged. A failed read must return an error
 * whose message starts with the case's expected text. No error message may contain the short
 * knock_key value that one case stores.
 */
#include "knock/knock_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/temp_dir.h"

namespace maro::knock {
namespace {

// 32 characters, the length ReadKnockKeys requires; the too-short case stores 16 and expects that
// count in its message.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";
const std::string kPem =
    "-----BEGIN PUBLIC KEY-----\nMIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQ==\n"
    "-----END PUBLIC KEY-----\n";

TEST(ReadKnockKeysTest, ReadsBothOrSaysWhichIsWrongWithoutShowingIt) {
  struct Case {
    const char* name;
    bool make_key;
    std::optional<std::string> knock_key;
    std::optional<std::string> public_key;
    std::string error;  // empty: both read
  };
  const std::vector<Case> cases = {
      {"both present", true, kKey, kPem, ""},
      {"no key", false, std::nullopt, std::nullopt, "knock keys: registry key"},
      {"no knock_key", true, std::nullopt, kPem, "knock keys: "},
      {"knock_key too short", true, "secret-but-short", kPem,
       "knock keys: knock_key must be 32 characters, it has 16"},
      {"no knock_public_key", true, kKey, std::nullopt, "knock keys: "},
      {"public key not PEM", true, kKey, "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQ==",
       "knock keys: knock_public_key is not a PEM block of type PUBLIC KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto registry = platform::OpenFileRegistry(dir.str());
    if (c.make_key) {
      auto key = registry->CreateKey("SOFTWARE\\sdp", true);
      ASSERT_TRUE(key);
      if (c.knock_key) {
        ASSERT_TRUE((*key)->SetString("knock_key", *c.knock_key));
      }
      if (c.public_key) {
        ASSERT_TRUE((*key)->SetString("knock_public_key", *c.public_key));
      }
    }
    const auto keys = ReadKnockKeys(*registry);
    if (c.error.empty()) {
      ASSERT_TRUE(keys) << keys.error().message();
      EXPECT_EQ(keys->KnockKey, kKey);
      EXPECT_EQ(keys->KnockPublicKey, kPem);
      continue;
    }
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().message().starts_with(c.error)) << keys.error().message();
    // Checked for every failing case, so a rejected knock_key is never echoed into the error text.
    EXPECT_EQ(keys.error().message().find("secret-but-short"), std::string::npos);
  }
}

}  // namespace
}  // namespace maro::knock
