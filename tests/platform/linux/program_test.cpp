/*
 * Checks the path helpers. ExecutablePath must name this test binary absolutely and be the same
 * file as /proc/self/exe. MakeAbsolute must join relative paths to the current directory and fold
 * ".", ".." and repeated slashes by text alone, never following links.
 */
#include "platform/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace maro::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProgramTest, ExecutablePathIsThisTestProgram) {
  const auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(fs::path(*path).filename(), "unit_tests");
  EXPECT_TRUE(fs::path(*path).is_absolute());
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
  EXPECT_EQ(PathSeparator(), '/');
}

TEST(ProgramTest, MakeAbsoluteCleansLexically) {
  const std::string cwd = fs::current_path().string();
  const std::string parent = fs::current_path().parent_path().string();
  struct Case {
    std::string in;
    std::string out;
  };
  // "..b" and "c.." are ordinary names and are kept as they are. A ".." at the root stays at the
  // root, and the empty string means the current directory.
  const std::vector<Case> cases = {
      {"/a/b/../c", "/a/c"},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/..", "/"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../../..", "/"},
      {"/a/..b/c..", "/a/..b/c.."},
      {"", cwd},
      {".", cwd},
      {"x/../y", cwd + "/y"},
      {"./x/", cwd + "/x"},
      {"..", parent},
  };
  for (const auto& c : cases) {
    const auto out = MakeAbsolute(c.in);
    ASSERT_TRUE(out.has_value()) << c.in;
    EXPECT_EQ(*out, c.out) << "in: " << c.in;
  }
}

// ".." after a symbolic link goes up from the link's own place, not its target's.
TEST(ProgramTest, MakeAbsoluteResolvesNoLinks) {
  const maro::testing::TempDir tmp;
  fs::create_directories(tmp / "deep" / "real");
  fs::create_directory_symlink(tmp / "deep" / "real", tmp / "link");
  // Following the link would land in deep and give deep/file. Working on the text alone drops
  // "link" together with "..", which gives tmp/file.
  const auto out = MakeAbsolute((tmp / "link" / ".." / "file").string());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (tmp / "file").string());
}

}  // namespace
}  // namespace maro::platform
