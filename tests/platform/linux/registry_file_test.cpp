// The Linux store's own: owner-only modes and symbolic links (the rest: ../registry_file_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Keeps the permission bits together with setuid, setgid and sticky, and returns 0 when stat
// fails. A missing file then fails the comparison instead of stopping the test.
unsigned ModeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class RegistryFileModesTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_ / "root"; }
  std::unique_ptr<Registry> Reopen() const { return OpenFileRegistry(root().string()); }

  std::unique_ptr<RegistryKey> Create(const std::string& path, bool restricted = false) {
    auto key = registry_->CreateKey(path, restricted);
    EXPECT_TRUE(key.has_value()) << path << ": " << key.error().message();
    return key ? std::move(*key) : nullptr;
  }

  TempDir tmp_;
  // registry_ must stay declared after tmp_: members are built in declaration order, and Reopen
  // reads tmp_.
  std::unique_ptr<Registry> registry_ = Reopen();
};

TEST_F(RegistryFileModesTest, KeysGetOwnerOnlyOrOpenPermissionsWhateverTheUmask) {
  struct Case {
    std::string path;
    std::string leaf;
    bool restricted;
    unsigned dir_mode;
    unsigned file_mode;
  };
  const std::vector<Case> cases = {
      {"SOFTWARE\\sdp", "sdp", true, 0700, 0600},
      {"SOFTWARE\\open", "open", false, 0755, 0644},
  };
  // A umask of 077 would strip group and other bits from anything created with default modes. The
  // open key's 0755 and 0644 therefore show the store sets its modes itself.
  const mode_t saved = ::umask(077);
  for (const auto& c : cases) {
    bool created = false;
    auto key = registry_->CreateKey(c.path, c.restricted, &created);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_TRUE(created) << c.path;
    ASSERT_TRUE((*key)->SetString("device_id", "abc").has_value());
    const auto dir = root() / "SOFTWARE" / c.leaf;
    EXPECT_EQ(ModeOf(dir), c.dir_mode) << c.path;
    EXPECT_EQ(ModeOf(dir / ".values"), c.file_mode) << c.path;
  }
  ::umask(saved);
  // SOFTWARE was created on the way to SOFTWARE\sdp under the 077 umask and is still 0755, so keys
  // made along the path also get open modes.
  EXPECT_EQ(ModeOf(root() / "SOFTWARE"), 0755u);

  // Asking for the open key restricted narrows it; asking again creates nothing.
  bool created = true;
  // Asking again, restricted, for an existing open key tightens both its directory and its .values
  // file, and created comes back false.
  ASSERT_TRUE(registry_->CreateKey("SOFTWARE\\open", true, &created).has_value());
  EXPECT_FALSE(created);
  EXPECT_EQ(ModeOf(root() / "SOFTWARE" / "open"), 0700u);
  EXPECT_EQ(ModeOf(root() / "SOFTWARE" / "open" / ".values"), 0600u);
}

TEST_F(RegistryFileModesTest, SymbolicLinksInTheStoreAreNotKeys) {
  Create("SOFTWARE");
  fs::create_directories(tmp_ / "elsewhere" / "secret");
  // The link points to a real directory outside the store. Its secret subdirectory is where
  // CreateKey would write if it followed the link.
  fs::create_directory_symlink(tmp_ / "elsewhere", root() / "SOFTWARE" / "link");
  EXPECT_FALSE(registry_->OpenKey("SOFTWARE\\link", KeyAccess::Read).has_value());
  EXPECT_TRUE(registry_->OpenKey("SOFTWARE", KeyAccess::Read).value()->SubkeyNames()->empty());
  // The link's name is taken by something that is not a key: no key can be made there.
  EXPECT_FALSE(registry_->CreateKey("SOFTWARE\\link\\secret", false).has_value());
  // An empty secret directory shows that the failed CreateKey wrote nothing through the link.
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere" / "secret"));
}

}  // namespace
}  // namespace maro::platform
