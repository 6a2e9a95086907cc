/*
 * Checks the choice of folder with tables and its creation on real temporary directories. The
 * choice tests fill DataDirEnvironment by hand, so their results do not depend on the variables of
 * the machine that runs them. Each creation test has a TempDir of its own and shares no files with
 * the others.
 */
#include "desktop/startup/data_dir.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace quorbelle::desktop {
namespace {

struct ArgCase {
  std::vector<std::string> args;
  // No value and an empty string are different results: the row with "" expects a value that is
  // set and empty.
  std::optional<std::string> expected;
};

TEST(DataDirArgument, Table) {
  // In the row with "--data-dir" twice in succession the scan stops at index 1 and returns index
  // 2, so "/x" is never looked at.
  const std::vector<ArgCase> cases = {
      {{"quorbelle"}, std::nullopt},
      {{"quorbelle", "--data-dir", "/tmp/q1"}, "/tmp/q1"},
      // Used unchanged: relative, with spaces, with a trailing slash, empty.
      {{"quorbelle", "--data-dir", "rel/dir"}, "rel/dir"},
      {{"quorbelle", "--data-dir", " /a b/ "}, " /a b/ "},
      {{"quorbelle", "--data-dir", ""}, ""},
      // The first occurrence wins; whatever follows it is the value, even an option.
      {{"quorbelle", "--data-dir", "/first", "--data-dir", "/second"}, "/first"},
      {{"quorbelle", "--data-dir", "--data-dir", "/x"}, "--data-dir"},
      // Last position, joined form and other spellings give the default.
      {{"quorbelle", "--data-dir"}, std::nullopt},
      {{"quorbelle", "--data-dir=/tmp/q1"}, std::nullopt},
      {{"quorbelle", "--DATA-DIR", "/tmp/q1"}, std::nullopt},
      {{"quorbelle", "-data-dir", "/tmp/q1"}, std::nullopt},
      // Other arguments are ignored wherever they stand.
      {{"quorbelle", "--verbose", "--data-dir", "/d", "extra"}, "/d"},
      // The program path takes part in the scan.
      {{"--data-dir", "/from-argv0"}, "/from-argv0"},
      {{}, std::nullopt},
  };
  for (const ArgCase& c : cases) {
    EXPECT_EQ(data_dir_argument(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(DefaultDataDir, Table) {
  struct Case {
    DataDirEnvironment env;
    std::filesystem::path expected;
  };
  // Each environment lists XDG_DATA_HOME first and HOME second. In the last row the first is
  // relative and the second empty, so both are passed over.
  const std::vector<Case> cases = {
      {{"/xdg", "/home/u"}, "/xdg/quorbelle"},
      {{std::nullopt, "/home/u"}, "/home/u/.local/share/quorbelle"},
      // A relative or empty XDG_DATA_HOME is not used.
      {{"relative/xdg", "/home/u"}, "/home/u/.local/share/quorbelle"},
      {{"", "/home/u"}, "/home/u/.local/share/quorbelle"},
      {{"/xdg", std::nullopt}, "/xdg/quorbelle"},
      // Neither known: a folder in the current directory.
      {{std::nullopt, std::nullopt}, "./quorbelle"},
      {{"rel", ""}, "./quorbelle"},
  };
  for (const Case& c : cases) {
    // Paths compare element by element as text, so "./quorbelle" would not equal a plain
    // "quorbelle".
    EXPECT_EQ(default_data_dir(c.env), c.expected)
        << c.env.xdg_data_home.value_or("<unset>") << " " << c.env.home.value_or("<unset>");
  }
}

TEST(ResolveDataDir, ArgumentIsNotJoinedWithTheFolderName) {
  DataDirEnvironment env{"/xdg", "/home/u"};
  const std::vector<std::string> given = {"quorbelle", "--data-dir", "/tmp/q1"};
  // Joining the folder name here as well would give "/tmp/q1/quorbelle".
  EXPECT_EQ(resolve_data_dir(given, env), "/tmp/q1");
  const std::vector<std::string> joined = {"quorbelle", "--data-dir=/tmp/q1"};
  EXPECT_EQ(resolve_data_dir(joined, env), "/xdg/quorbelle");
}

TEST(CreateDataDir, MakesParentsAndAcceptsAnExistingFolder) {
  testing::TempDir dir;
  const auto nested = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_data_dir(nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  // The second call finds the folder in place and must still report success.
  EXPECT_TRUE(create_data_dir(nested));
}

TEST(CreateDataDir, ANewFolderIsTheOwnersAloneAndAnExistingOneKeepsItsMode) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  const auto fresh = dir / "parent" / "fresh";
  ASSERT_TRUE(create_data_dir(fresh));
  // Compares the whole mode: under a common umask of 022 the folder would be 0755 without the
  // permissions step.
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
  const auto shared = dir / "shared";
  fs::create_directories(shared);
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  // Set explicitly because the umask may have removed some of these bits at creation.
  fs::permissions(shared, open);
  ASSERT_TRUE(create_data_dir(shared));
  EXPECT_EQ(fs::status(shared).permissions(), open);
}

TEST(CreateDataDir, FailsUnderAFileOrOnAFile) {
  testing::TempDir dir;
  // The unnamed stream closes at the end of the statement, so the file is complete before the loop
  // uses it.
  std::ofstream(dir / "file") << "x";
  // The first path has a file for its parent. The second is the file itself, which must not pass
  // for a folder just because the path exists.
  for (const auto& p : {dir / "file" / "sub", dir / "file"}) {
    auto s = create_data_dir(p);
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error().code(), ErrorCode::kIo);
    EXPECT_FALSE(s.error().message().empty());
  }
}

}  // namespace
}  // namespace quorbelle::desktop
