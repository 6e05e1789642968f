/*
 * Exercises the file-backed registry opened with OpenFileRegistry under a fresh temporary
 * directory. Keys become directories under root, and a key's values are kept as JSON in a file
 * named .values. Tests reopen the store to read what reached the disk, not only what a live object
 * holds. They cover typed round trips, exact error texts, names compared without case that keep
 * their first spelling, ordering, crash leftovers and damaged files, odd names kept inside the
 * root, and malformed paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/temp_dir.h"

namespace maro::platform {
namespace {

namespace fs = std::filesystem;
using maro::testing::ReadFile;
using maro::testing::TempDir;
using maro::testing::WriteFile;

class RegistryFileTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_ / "root"; }
  // Opens a second registry over the same directory, so anything read through it comes from the
  // files.
  std::unique_ptr<Registry> Reopen() const { return OpenFileRegistry(root().string()); }

  // Records a test failure and returns nullptr when the key cannot be created.
  std::unique_ptr<RegistryKey> Create(const std::string& path, bool restricted = false) {
    auto key = registry_->CreateKey(path, restricted);
    EXPECT_TRUE(key.has_value()) << path << ": " << key.error().message();
    return key ? std::move(*key) : nullptr;
  }

  TempDir tmp_;
  // Initialised after tmp_ because members are built in declaration order, and Reopen needs tmp_
  // to name the root.
  std::unique_ptr<Registry> registry_ = Reopen();
};

TEST_F(RegistryFileTest, ValuesRoundTripThroughTheFileWithTheirTypes) {
  auto key = Create("SOFTWARE\\sdp");
  // Covers UTF-8 text with quotes and a newline, the empty string, DWORD 0 and 0xFFFFFFFF, bytes
  // ending in a zero byte, and an empty binary value under the empty name.
  std::vector<RegValue> values(6);
  values[0] = {.name = "text",
               .type = RegType::String,
               .text = "h\xC3\xA9llo \"w\"\n",
               .dword = 0,
               .bytes = {}};
  values[1] = {.name = "empty", .type = RegType::String, .text = "", .dword = 0, .bytes = {}};
  values[2] = {.name = "zero", .type = RegType::Dword, .text = "", .dword = 0, .bytes = {}};
  values[3] = {
      .name = "max", .type = RegType::Dword, .text = "", .dword = 0xFFFFFFFFu, .bytes = {}};
  values[4] = {.name = "Config",
               .type = RegType::Binary,
               .text = "",
               .dword = 0,
               .bytes = {0xDE, 0xAD, 0xC0, 0xDE, 0x00}};
  values[5] = {.name = "", .type = RegType::Binary, .text = "", .dword = 0, .bytes = {}};
  for (const auto& v : values) {
    Status set;
    switch (v.type) {
      case RegType::String:
        set = key->SetString(v.name, v.text);
        break;
      case RegType::Dword:
        set = key->SetDword(v.name, v.dword);
        break;
      case RegType::Binary:
        set = key->SetBinary(v.name, v.bytes);
        break;
    }
    ASSERT_TRUE(set.has_value()) << set.error().message();
  }

  // Read back through a fresh registry, so every type and byte must survive the JSON file.
  const auto reopened = Reopen()->OpenKey("SOFTWARE\\sdp", KeyAccess::Read);
  ASSERT_TRUE(reopened.has_value());
  for (const auto& v : values) {
    const auto got = (*reopened)->GetValue(v.name);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->type, v.type) << v.name;
    EXPECT_EQ(got->text, v.text) << v.name;
    EXPECT_EQ(got->dword, v.dword) << v.name;
    EXPECT_EQ(got->bytes, v.bytes) << v.name;
  }
  // The typed getters must agree with GetValue for the same stored values.
  EXPECT_EQ((*reopened)->GetString("text").value(), values[0].text);
  EXPECT_EQ((*reopened)->GetDword("max").value(), 0xFFFFFFFFu);
  EXPECT_EQ((*reopened)->GetBinary("Config").value(), values[4].bytes);
}

TEST_F(RegistryFileTest, ErrorsNameTheKeyTheValueAndWhatWentWrong) {
  auto key = Create("SOFTWARE\\sdp");
  ASSERT_TRUE(key->SetString("device_id", "abc").has_value());
  ASSERT_TRUE(key->SetDword("port", 443).has_value());

  // Each message has the form "registry key <path>: <value> is <stored type>, not <asked type>:
  // wrong type".
  EXPECT_EQ(key->GetDword("device_id").error().message(),
            "registry key SOFTWARE\\sdp: device_id is REG_SZ, not REG_DWORD: wrong type");
  EXPECT_EQ(key->GetString("port").error().message(),
            "registry key SOFTWARE\\sdp: port is REG_DWORD, not REG_SZ: wrong type");
  EXPECT_EQ(key->GetBinary("port").error().message(),
            "registry key SOFTWARE\\sdp: port is REG_DWORD, not REG_BINARY: wrong type");
  EXPECT_EQ(key->GetString("nope").error().message(),
            "registry key SOFTWARE\\sdp: nope: value not found");
  EXPECT_EQ(key->DeleteValue("nope").error().message(),
            "registry key SOFTWARE\\sdp: nope: value not found");
  EXPECT_EQ(registry_->OpenKey("SOFTWARE\\none", KeyAccess::Read).error().message(),
            "registry key SOFTWARE\\none: not found");
  // SOFTWARE exists only as the parent of SOFTWARE\sdp, yet it opens like any other key.
  EXPECT_EQ(Reopen()->OpenKey("SOFTWARE", KeyAccess::Read).has_value(), true);
  // A registry over a directory that does not exist still opens; the failure appears only as a key
  // that is not found.
  EXPECT_EQ(
      OpenFileRegistry((tmp_ / "absent").string())->OpenKey("X", KeyAccess::Read).error().message(),
      "registry key X: not found");

  const auto read_only = registry_->OpenKey("SOFTWARE\\sdp", KeyAccess::Read);
  ASSERT_TRUE(read_only.has_value());
  // A key opened with KeyAccess::Read refuses writes with its own message, even though the same
  // key is writable through key.
  EXPECT_EQ((*read_only)->SetString("device_id", "x").error().message(),
            "registry key SOFTWARE\\sdp: access denied (opened for reading)");

  // Text that JSON cannot hold is refused, and nothing stored is lost.
  EXPECT_FALSE(key->SetString("bad", "\xFF\xFE").has_value());
  // An overlong encoding is refused as a value name too. The checks after it show the refused
  // writes left the stored values and their order intact.
  EXPECT_FALSE(key->SetString("\xC0\x80", "overlong").has_value());
  EXPECT_EQ(key->GetString("device_id").value(), "abc");
  EXPECT_EQ(key->ValueNames().value(), (std::vector<std::string>{"device_id", "port"}));
}

TEST_F(RegistryFileTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  Create("SOFTWARE\\Sdp");
  bool created = true;
  // created comes back false because the key already exists under another spelling.
  auto again = registry_->CreateKey("software\\SDP", false, &created);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(created);

  ASSERT_TRUE((*again)->SetString("Device_ID", "one").has_value());
  // This write lands on the same value as the one before it: the text becomes "two" and the name
  // keeps its first spelling, Device_ID.
  ASSERT_TRUE((*again)->SetString("DEVICE_ID", "two").has_value());
  const auto key = registry_->OpenKey("SOFTWARE\\sDP", KeyAccess::Read);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)->GetString("device_id").value(), "two");
  EXPECT_EQ((*key)->GetValue("device_id")->name, "Device_ID");
  EXPECT_EQ((*key)->ValueNames().value(), std::vector<std::string>{"Device_ID"});

  const auto software = registry_->OpenKey("SOFTWARE", KeyAccess::Read);
  EXPECT_EQ((*software)->SubkeyNames().value(), std::vector<std::string>{"Sdp"});
  // The file holds only the first spelling, so the second spelling never reached disk.
  EXPECT_EQ(ReadFile(root() / "SOFTWARE" / "Sdp" / ".values").find("DEVICE_ID"), std::string::npos);
}

TEST_F(RegistryFileTest, SubkeysListInCaseBlindOrderAndValuesInOrderOfCreation) {
  const std::string net =
      "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
  for (const char* name : {"b", "A", "{GUID-2}", "a_x", "C", "{guid-1}"}) {
    Create(net + "\\" + name + "\\Connection");
  }
  const auto key = registry_->OpenKey(net, KeyAccess::ReadWrite);
  ASSERT_TRUE(key.has_value());
  // Sorted without case: "A" before "a_x" because it is a prefix of it, and "C" after "b". '{'
  // sorts after every letter, and "{guid-1}" comes before "{GUID-2}" whatever the case.
  EXPECT_EQ((*key)->SubkeyNames().value(),
            (std::vector<std::string>{"A", "a_x", "b", "C", "{guid-1}", "{GUID-2}"}));

  for (const char* name : {"z", "a", "m"}) ASSERT_TRUE((*key)->SetString(name, name).has_value());
  // Overwriting an existing value keeps its place, so "a" stays second.
  ASSERT_TRUE((*key)->SetString("a", "again").has_value());
  EXPECT_EQ((*key)->ValueNames().value(), (std::vector<std::string>{"z", "a", "m"}));
  // Deleting under another case removes "a".
  ASSERT_TRUE((*key)->DeleteValue("A").has_value());
  EXPECT_EQ((*key)->ValueNames().value(), (std::vector<std::string>{"z", "m"}));
  // Key paths are matched without case at every level, down to "connection".
  const auto leaf = registry_->OpenKey(net + "\\{guid-2}\\connection", KeyAccess::Read);
  ASSERT_TRUE(leaf.has_value());
  EXPECT_TRUE((*leaf)->SubkeyNames()->empty());
  EXPECT_TRUE((*leaf)->ValueNames()->empty());
}

// A crash between writing the temporary file and renaming it must leave the old values.

TEST_F(RegistryFileTest, ACrashMidWriteLeavesTheOldValues) {
  auto key = Create("SOFTWARE\\sdp", true);
  ASSERT_TRUE(key->SetString("device_id", "old").has_value());
  const auto dir = root() / "SOFTWARE" / "sdp";
  // Leaves a truncated temporary file, as a crash before the rename would.
  WriteFile(dir / ".values.tmp.Xy12Z9",
            "{\"values\": [{\"name\": \"device_id\", \"type\": \"REG_SZ\", \"da");

  // Reopening reads only .values. The leftover file neither damages the values nor shows up as a
  // subkey.
  const auto after = Reopen()->OpenKey("SOFTWARE\\sdp", KeyAccess::ReadWrite);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)->GetString("device_id").value(), "old");
  EXPECT_EQ((*after)->ValueNames().value(), std::vector<std::string>{"device_id"});
  EXPECT_TRUE((*after)->SubkeyNames()->empty());
  ASSERT_TRUE((*after)->SetString("client_secret", "s").has_value());
  EXPECT_EQ((*after)->GetString("device_id").value(), "old");

  // The writer's own temporary files never stay behind.
  int temporaries = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".values.tmp.")) ++temporaries;
  }
  // The only temporary left is the one planted above, so the set at 479 did not leave its own
  // behind.
  EXPECT_EQ(temporaries, 1);
}

// A damaged values file is reported, never read as empty and overwritten.

TEST_F(RegistryFileTest, DamagedValuesFileIsAnErrorAndIsNotOverwritten) {
  Create("SOFTWARE\\sdp");
  const auto file = root() / "SOFTWARE" / "sdp" / ".values";
  // Cases: truncated JSON, an array where an object is expected, an unknown type, a DWORD of
  // 4294967296 (one past 0xFFFFFFFF), binary data the reader refuses, and two names that differ
  // only in case.
  const std::vector<std::string> damaged = {
      "{\"values\": [",
      "[]",
      "{\"values\": [{\"name\": \"x\", \"type\": \"REG_MULTI_SZ\", \"data\": []}]}",
      "{\"values\": [{\"name\": \"x\", \"type\": \"REG_DWORD\", \"data\": 4294967296}]}",
      "{\"values\": [{\"name\": \"x\", \"type\": \"REG_BINARY\", \"data\": \"abc\"}]}",
      "{\"values\": [{\"name\": \"x\", \"type\": \"REG_SZ\", \"data\": \"1\"},"
      " {\"name\": \"X\", \"type\": \"REG_SZ\", \"data\": \"2\"}]}",
  };
  for (const auto& content : damaged) {
    WriteFile(file, content);
    const auto key = registry_->OpenKey("SOFTWARE\\sdp", KeyAccess::ReadWrite);
    ASSERT_TRUE(key.has_value());
    const auto read = (*key)->GetString("x");
    ASSERT_FALSE(read.has_value()) << content;
    // The message names the key and the file's full path, then says the values file is at fault.
    EXPECT_TRUE(read.error().message().starts_with("registry key SOFTWARE\\sdp: " + file.string() +
                                                   ": values file"))
        << read.error().message();
    // Writes are refused as well. Together with the next check this shows the damaged file was not
    // replaced by an empty list plus the new value.
    EXPECT_FALSE((*key)->SetString("y", "1").has_value()) << content;
    EXPECT_EQ(ReadFile(file), content);
  }
}

TEST_F(RegistryFileTest, KeyNamesCannotLeaveTheRoot) {
  // An empty directory beside root, so that a name escaping the root would leave something in it
  // or next to it.
  fs::create_directories(tmp_ / "outside");
  const std::vector<std::string> paths = {
      "..",
      "..\\..\\etc",
      ".",
      "../escape",
      "a/b",
      "/abs",
      ".values",
      ".hidden",
      "%2F",
      std::string("nul\0byte", 8),
      "line\nbreak",
      "%",
      // Names Windows' file names cannot hold as they are.
      "CON",
      "aux.txt",
      "Com1",
      "dot.",
      "space ",
      "a:b*c?\"<>|",
  };
  // Every name is accepted as a key. Its own text is stored inside it, so the read-back after
  // reopening shows no two names share a directory.
  for (const auto& path : paths) {
    auto key = registry_->CreateKey(path, false);
    ASSERT_TRUE(key.has_value()) << path << ": " << key.error().message();
    ASSERT_TRUE((*key)->SetString("name", path).has_value()) << path;
  }
  for (const auto& path : paths) {
    const auto key = Reopen()->OpenKey(path, KeyAccess::Read);
    ASSERT_TRUE(key.has_value()) << path;
    EXPECT_EQ((*key)->GetString("name").value(), path);
  }
  // Everything made lies inside the root: next to it only what the test made itself.
  std::vector<std::string> beside;
  // The temporary directory must hold only root and outside afterwards.
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    beside.push_back(entry.path().filename().string());
  }
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"outside", "root"}));
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));

  const auto top = Reopen()->OpenKey("", KeyAccess::ReadWrite);
  ASSERT_TRUE(top.has_value());
  // There are 18 paths, and "..\\..\\etc" nests under "..", leaving 17 keys directly under the
  // root.
  EXPECT_EQ((*top)->SubkeyNames()->size(), 17u);  // "..\\..\\etc" lies under ".."
  ASSERT_TRUE((*top)->SetString("at_root", "1").has_value());
  // A key named .values does not collide with the root's own values file, which holds at_root.
  EXPECT_EQ(Reopen()->OpenKey(".values", KeyAccess::Read).value()->GetString("name").value(),
            ".values");
}

TEST_F(RegistryFileTest, MalformedPathsAreRefused) {
  // Refused paths: a leading separator, a trailing separator, an empty component, a 256-character
  // name, and 100 slashes.
  const std::vector<std::string> paths = {"\\SOFTWARE", "SOFTWARE\\", "SOFTWARE\\\\sdp",
                                          std::string(256, 'k'), std::string(100, '/')};
  for (const auto& path : paths) {
    const auto created = registry_->CreateKey(path, false);
    ASSERT_FALSE(created.has_value()) << path;
    // Even a refusal names the path it was given.
    EXPECT_TRUE(created.error().message().starts_with("registry key " + path + ": ")) << path;
    EXPECT_FALSE(registry_->OpenKey(path, KeyAccess::Read).has_value()) << path;
  }
  // A refused path leaves no directory behind.
  EXPECT_FALSE(fs::exists(root() / "SOFTWARE"));
}

// A symbolic link planted in the store is not a key, so it leads nowhere.

}  // namespace
}  // namespace maro::platform
