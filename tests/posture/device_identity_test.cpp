/*
 * Checks how the device identity is kept in a file-backed registry whose keys live as directories
 * under a temporary folder. GetDeviceID reads the identity key's two string values into a
 * DeviceIdentity, or makes and stores a fresh pair when the key or either value is missing.
 * GenDeviceID always makes a new pair, and SetThreatInfo writes controller address fields only
 * into a key that already exists. The wmic helpers are driven through a fake process runner that
 * records each command line. RequestSignature is checked against one fixed digest.
 */
#include "posture/device_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/fake_process_runner.h"
#include "support/log_capture.h"
#include "support/system.h"
#include "support/temp_dir.h"

namespace maro::posture {
namespace {

namespace fs = std::filesystem;

// Upper-case digits fail, so the tests also require lower-case output.
bool IsLowerHex32(const std::string& text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Masking with fs::perms::mask leaves only the permission bits, so the comparisons ignore
// file-type bits.
fs::perms PermsOf(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Configure("stdout", "", "debug", false);
    capture_.Reattach();
  }

  // The identity key's values as the next start would read them.
  std::optional<std::string> Stored(const std::string& name) const {
    // A missing key and a value that can't be read as a string both give nullopt, so a DWORD under
    // a string's name compares as absent.
    auto key = registry_->OpenKey(kDeviceIdentityKey, platform::KeyAccess::Read);
    if (!key) return std::nullopt;
    auto value = (*key)->GetString(name);
    if (!value) return std::nullopt;
    return *value;
  }
  // With restricted true the key is created private, as GetDeviceID would make it; false gives one
  // readable by all.
  std::unique_ptr<platform::RegistryKey> OpenKeyAs(bool restricted) {
    auto key = registry_->CreateKey(kDeviceIdentityKey, restricted);
    EXPECT_TRUE(key) << key.error().message();
    return key ? std::move(*key) : nullptr;
  }
  // The file registry maps the identity key to this directory, whose mode and ".values" file the
  // permission checks inspect.
  fs::path KeyDir() const { return dir_.path() / "SOFTWARE" / "sdp"; }

  testing::TempDir dir_;
  std::unique_ptr<platform::Registry> registry_ = platform::OpenFileRegistry(dir_.str());
  testing::LogCapture capture_;
  DeviceIdentity state_;
};

TEST_F(DeviceIdentityTest, FirstStartCreatesAPrivateKeyWithBothValues) {
  // The fixture's store is empty here, so this call must take the path that creates a new
  // identity.
  ASSERT_TRUE(GetDeviceID(state_, *registry_));
  const std::string device_id = state_.DeviceID.Get();
  const std::string secret = state_.ClientSecret.Get();
  // 32 lower-case hex digits, the version digit at the 13th character.
  EXPECT_TRUE(IsLowerHex32(device_id)) << device_id;
  EXPECT_TRUE(IsLowerHex32(secret)) << secret;
  EXPECT_EQ(device_id[12], '1') << device_id;
  EXPECT_EQ(secret[12], '4') << secret;
  EXPECT_EQ(Stored("device_id"), device_id);
  EXPECT_EQ(Stored("client_secret"), secret);
  // The missing key was reported before a new identity was made.
  EXPECT_NE(capture_.sink().Text().find("[ERROR]"), std::string::npos);

  // Only the owner (SYSTEM and Administrators on Windows) can get at the secret.
  // (On Windows this file store keeps its directory's access; the system registry's DACL is
  // tested with the Win32 seams.)
  if (!testing::WindowsBuild()) {
    EXPECT_EQ(PermsOf(KeyDir()), fs::perms::owner_all);
    EXPECT_EQ(PermsOf(KeyDir() / ".values"), fs::perms::owner_read | fs::perms::owner_write);
  }

  // The next start reads the same identity back and logs nothing.
  capture_.sink().Clear();
  // A second DeviceIdentity over the same store stands for a restart of the agent.
  DeviceIdentity next;
  ASSERT_TRUE(GetDeviceID(next, *registry_));
  EXPECT_EQ(next.DeviceID.Get(), device_id);
  EXPECT_EQ(next.ClientSecret.Get(), secret);
  EXPECT_EQ(capture_.sink().Text(), "");
}

TEST_F(DeviceIdentityTest, ExistingKeyIsReadOrBothValuesAreReplaced) {
  struct Case {
    const char* name;
    std::optional<std::string> device_id;
    std::optional<std::string> client_secret;
    bool secret_as_number;
    bool kept;
  };
  // Both values present are kept whatever their text; if either is missing, both are regenerated
  // rather than only the missing one.
  const Case cases[] = {
      {"both present, any form", "Device-ID not hex", "s", false, true},
      {"device_id only", "d0", std::nullopt, false, false},
      {"client_secret only", std::nullopt, "s0", false, false},
      {"client_secret of the wrong type", "d0", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole tree gives each case a store with no identity key before the key is
    // written below.
    fs::remove_all(dir_.path() / "SOFTWARE");
    capture_.sink().Clear();
    {
      // Made by someone else, readable by all: a new identity narrows it.
      auto key = OpenKeyAs(false);
      ASSERT_TRUE(key);
      if (c.device_id) {
        ASSERT_TRUE(key->SetString("device_id", *c.device_id));
      }
      if (c.client_secret) {
        ASSERT_TRUE(key->SetString("client_secret", *c.client_secret));
      }
      // Overwriting client_secret with a DWORD leaves a value of that name that is not a string,
      // which GetDeviceID treats like a missing one.
      if (c.secret_as_number) {
        ASSERT_TRUE(key->SetDword("client_secret", 7));
      }
    }
    DeviceIdentity state;
    ASSERT_TRUE(GetDeviceID(state, *registry_));
    if (c.kept) {
      EXPECT_EQ(state.DeviceID.Get(), *c.device_id);
      EXPECT_EQ(state.ClientSecret.Get(), *c.client_secret);
      EXPECT_EQ(capture_.sink().Text(), "");
      continue;
    }
    EXPECT_TRUE(IsLowerHex32(state.DeviceID.Get()));
    EXPECT_TRUE(IsLowerHex32(state.ClientSecret.Get()));
    // The fresh values must differ from what was stored, so a leftover device_id such as "d0" is
    // not reused.
    EXPECT_NE(state.DeviceID.Get(), c.device_id.value_or(""));
    EXPECT_NE(state.ClientSecret.Get(), c.client_secret.value_or(""));
    EXPECT_EQ(Stored("device_id"), state.DeviceID.Get());
    EXPECT_EQ(Stored("client_secret"), state.ClientSecret.Get());
    if (!testing::WindowsBuild()) {
      EXPECT_EQ(PermsOf(KeyDir()), fs::perms::owner_all);
    }
    EXPECT_NE(capture_.sink().Text().find("[ERROR]"), std::string::npos);
  }
}

TEST_F(DeviceIdentityTest, EveryNewIdentityIsDifferent) {
  std::vector<std::string> seen;
  // Four rounds give eight values, each of which must differ from all the others, including the
  // device id against its own secret.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(GenDeviceID(state_, *registry_));
    for (const std::string& value : {state_.DeviceID.Get(), state_.ClientSecret.Get()}) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), value), 0) << value;
      seen.push_back(value);
    }
  }
}

TEST_F(DeviceIdentityTest, ThreatInfoGoesIntoTheExistingKeyWithItsTypes) {
  ThreatInfo info{.ip = "198.51.100.7", .domain = "controller.example", .port = 8443,
                  .is_domain = true, .is_ip6 = false};

  // No key yet: reported, and not created here.
  SetThreatInfo(*registry_, info);
  EXPECT_NE(capture_.sink().Text().find("[ERROR]"), std::string::npos);
  // The failed write must not have created the key as a side effect.
  EXPECT_FALSE(registry_->OpenKey(kDeviceIdentityKey, platform::KeyAccess::Read));

  // Once the key exists, SetThreatInfo writes into it rather than reporting an error.
  ASSERT_TRUE(OpenKeyAs(true));
  SetThreatInfo(*registry_, info);
  auto key = registry_->OpenKey(kDeviceIdentityKey, platform::KeyAccess::Read);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->GetString("ip"), "198.51.100.7");
  EXPECT_EQ((*key)->GetString("domain"), "controller.example");
  // The port is stored as a DWORD, and the two flags as DWORD 1 or 0.
  EXPECT_EQ((*key)->GetDword("port"), 8443u);
  EXPECT_EQ((*key)->GetDword("is_domain"), 1u);
  EXPECT_EQ((*key)->GetDword("is_ip6"), 0u);

  // A second write replaces every field, so an empty domain overwrites the earlier text.
  info = ThreatInfo{.ip = "2001:db8::7", .domain = "", .port = 8443, .is_domain = false,
                    .is_ip6 = true};
  SetThreatInfo(*registry_, info);
  key = registry_->OpenKey(kDeviceIdentityKey, platform::KeyAccess::Read);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->GetString("ip"), "2001:db8::7");
  EXPECT_EQ((*key)->GetString("domain"), "");
  EXPECT_EQ((*key)->GetDword("is_domain"), 0u);
  EXPECT_EQ((*key)->GetDword("is_ip6"), 1u);
}

TEST(GetBaseBoardIDTest, SlicesWmicOutputExactly) {
  struct Case {
    const char* name;
    testing::FakeProcessRunner::Answer answer;
    std::string expected;
  };
  // The expected values match keeping the bytes from index 12, just past "SerialNumber", up to two
  // bytes before the end, then dropping each '\n'. For the usual answer the final "\r\n" goes and
  // only the '\r's remain. For input of 14 bytes or fewer nothing is left, a non-zero exit gives
  // "", and so does a missing wmic.
  const std::vector<Case> cases = {
      {"the usual answer",
       {0, "SerialNumber  \r\r\nPF0ABC12  \r\r\n\r\r\n", false},
       "  \r\rPF0ABC12  \r\r\r"},
      {"13 bytes", {0, "SerialNumber\n", false}, ""},
      {"14 bytes", {0, "SerialNumber\r\n", false}, ""},
      {"15 bytes", {0, "SerialNumberX\r\n", false}, "X"},
      {"empty", {0, "", false}, ""},
      {"non-zero exit", {1, "SerialNumber  \r\r\nPF0ABC12  \r\r\n\r\r\n", false}, ""},
      {"wmic missing", {0, "", true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeProcessRunner runner;
    runner.SetAnswer("wmic", c.answer);
    EXPECT_EQ(GetBaseBoardID(runner, "bios"), c.expected);
    // Exactly one call per lookup, run with combined output, so there is no retry on failure.
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].kind, testing::FakeProcessRunner::Kind::RunWithCombinedOutput);
    EXPECT_EQ(runner.calls()[0].Text(), "wmic bios get serialnumber");
  }
}

TEST(GetBaseBoardIDTest, BaseIdAsksForFirmwareThenBoard) {
  testing::FakeProcessRunner runner;
  runner.SetAnswer("wmic", {"bios", "get", "serialnumber"}, {0, "SerialNumberB1\r\n", false});
  runner.SetAnswer("wmic", {"baseboard", "get", "serialnumber"}, {0, "SerialNumberM2\r\n", false});
  // "SerialNumberB1\r\n" slices to "B1". The pair keeps the firmware serial first and the board
  // serial second, in the order the commands run.
  EXPECT_EQ(GetBaseId(runner), (std::pair<std::string, std::string>{"B1", "M2"}));
  EXPECT_EQ(runner.CallTexts(), (std::vector<std::string>{"wmic bios get serialnumber",
                                                          "wmic baseboard get serialnumber"}));
}

TEST(RequestSignatureTest, IsTheMd5OfTheJoinedFields) {
  // Worked out independently with Python's hashlib.
  EXPECT_EQ(RequestSignature("0123456789abcdef0123456789abcdef", "d1", "n<&>"),
            "9e9abcfff2248df29cfdad252e5dcc99");
}

}  // namespace
}  // namespace maro::posture
