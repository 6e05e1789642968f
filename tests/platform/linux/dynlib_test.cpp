/*
 * Checks the Linux loader wrapper. LoadLibraryAt opens a shared object by path and returns a
 * handle whose Symbol method looks up exports. Each failure comes back as an error whose message
 * starts with a fixed prefix naming the path or symbol, followed by the system loader's own text.
 * The fixture library is reached through the MARO_FIXTURE_LIBRARY macro, and a bare name is tried
 * only against the current directory.
 */
#include "platform/dynlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace maro::platform {
namespace {

namespace fs = std::filesystem;

using AnswerFn = std::int32_t (*)(std::int32_t);

// One handle serves both kinds of export: a function, called through AnswerFn, and a data object,
// read as a 32-bit integer at the address Symbol returns.
TEST(DynamicLibraryTest, LoadsByPathAndBindsExports) {
  const auto library = LoadLibraryAt(MARO_FIXTURE_LIBRARY);
  ASSERT_TRUE(library.has_value()) << library.error().message();
  const auto answer = (*library)->Symbol("maro_fixture_answer");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(reinterpret_cast<AnswerFn>(*answer)(1), 43);
  const auto value = (*library)->Symbol("maro_fixture_value");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*static_cast<const std::int32_t*>(*value), 7);

  // A missing export is an error, not a null address. Its message names the symbol and then
  // carries the loader's text.
  const auto missing = (*library)->Symbol("maro_no_such_export");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("library symbol maro_no_such_export: "));
  EXPECT_NE(missing.error().message().find("undefined symbol"), std::string::npos);
}

TEST(DynamicLibraryTest, LoadFailuresCarryTheLoadersText) {
  const maro::testing::TempDir tmp;
  // Two hundred bytes of 'x' make a file that exists but is not a shared object, so loading fails
  // at the header check rather than at opening.
  maro::testing::WriteFile(tmp / "text.so", std::string(200, 'x'));
  const std::string text_path = (tmp / "text.so").string();
  struct Case {
    std::string path;
    std::string prefix;
    std::string loader_says;
  };
  // The empty path has no path in its prefix, only "load library: ", and its reason is the
  // library's own "empty path" text.
  const std::vector<Case> cases = {
      {"/nonexistent/proxy.dll",
       "load library /nonexistent/proxy.dll: ", "cannot open shared object file"},
      {text_path, "load library " + text_path + ": ", "invalid ELF header"},
      {"", "load library: ", "empty path"},
  };
  for (const auto& c : cases) {
    const auto library = LoadLibraryAt(c.path);
    ASSERT_FALSE(library.has_value()) << c.path;
    const std::string& text = library.error().message();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_NE(text.find(c.loader_says), std::string::npos) << text;
  }
}

// A bare name means the file in the current directory: the loader's search (system
// directories, LD_LIBRARY_PATH) is never used, so no other library can stand in.
TEST(DynamicLibraryTest, BareNamesAreNotSearchedFor) {
  // The loader's search would find libc.so.6, so an error naming ./libc.so.6 shows the bare name
  // was tried only as a file in the current directory.
  const auto system_library = LoadLibraryAt("libc.so.6");
  ASSERT_FALSE(system_library.has_value());
  EXPECT_NE(system_library.error().message().find("./libc.so.6"), std::string::npos)
      << system_library.error().message();

  const maro::testing::TempDir tmp;
  fs::copy_file(MARO_FIXTURE_LIBRARY, tmp / "fixture.so");
  const fs::path saved = fs::current_path();
  // The working directory is changed only around the load and restored before any ASSERT can
  // return early, so a failure here cannot leave later tests running inside the temporary
  // directory.
  fs::current_path(tmp.path());
  const auto local = LoadLibraryAt("fixture.so");
  fs::current_path(saved);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_TRUE((*local)->Symbol("maro_fixture_answer").has_value());
}

}  // namespace
}  // namespace maro::platform
