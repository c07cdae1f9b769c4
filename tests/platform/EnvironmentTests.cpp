/*
 * Tests for the environment helpers: setting, reading and removing variables, and the user folders
 * chosen by the XDG rules. They also cover the fixed machine folders, the program's own path, the
 * host name, and the private temporary folder made under TMPDIR. PrivateTempDirTest points TMPDIR
 * at an empty folder so that each test controls what already exists at that folder's name.
 */
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "PlatformTestSupport.h"
#include "common/Errors.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

TEST(EnvironmentTest, ValuesAreSetReadAndRemoved) {
  const std::string name = "BREVANTO_PLATFORM_TEST_VALUE";
  // Removing the variable first means a leftover value cannot hide a failure. A missing variable
  // reads as an empty string.
  UnsetEnvironmentValue(name);
  EXPECT_EQ(GetEnvironmentValue(name), "");
  const std::string turkish =
      "de\xC4\x9F"
      "er \xC5\x9F=1";
  // The value contains non-ASCII bytes and an '=', and both must survive unchanged.
  SetEnvironmentValue(name, turkish);
  EXPECT_EQ(GetEnvironmentValue(name), turkish);
  // Children see what we set.
  EXPECT_EQ(std::system(("test \"$" + name + "\" = " + test::ShellQuote(turkish)).c_str()), 0);
  UnsetEnvironmentValue(name);
  EXPECT_EQ(GetEnvironmentValue(name), "");
}

struct TXdgCase {
  std::string_view FWhy;
  std::optional<std::string_view> FVariable;  // nullopt: unset
  std::string_view FExpectedUnderHome;        // empty: the variable's value itself
};

// Only an absolute value is taken as it is. Unset, empty or relative values all fall back to a
// folder under HOME.
constexpr std::array kXdgCases{
    TXdgCase{"absolute value wins", "/srv/xdg", ""},
    TXdgCase{"unset falls back to home", std::nullopt, "home"},
    TXdgCase{"empty falls back to home", "", "home"},
    TXdgCase{"relative value is ignored", "relative/dir", "home"},
};

struct TXdgFolder {
  const char* FVariable;
  fs::path (*FGet)();
  const char* FUnderHome;
};

TEST(EnvironmentTest, UserFoldersFollowTheXdgRules) {
  const std::array folders{
      TXdgFolder{"XDG_CONFIG_HOME", &GetAppDataDir, ".config"},
      TXdgFolder{"XDG_STATE_HOME", &GetUserStateDir, ".local/state"},
  };
  // HOME is fixed for the whole test, so every fallback is known in advance.
  test::TScopedEnvironment home("HOME", "/home/tester");
  for (const auto& folder : folders) {
    for (const auto& row : kXdgCases) {
      SCOPED_TRACE(std::string(folder.FVariable) + ": " + std::string(row.FWhy));
      // The guard lives for one row only, so each case starts with the variable restored.
      test::TScopedEnvironment variable(
          folder.FVariable,
          row.FVariable ? std::optional<std::string>(std::string(*row.FVariable)) : std::nullopt);
      // For example, for XDG_CONFIG_HOME with an empty value, the expected folder is
      // /home/tester/.config.
      const fs::path expected = row.FExpectedUnderHome.empty()
                                    ? fs::path(std::string(*row.FVariable))
                                    : fs::path("/home/tester") / folder.FUnderHome;
      EXPECT_EQ(folder.FGet(), expected);
    }
  }
}

TEST(EnvironmentTest, MachineFolders) {
  EXPECT_EQ(GetProgramDataDir(), fs::path("/var/lib"));
  EXPECT_EQ(GetMachineStateDir(), fs::path("/var/lib/brevanto"));
}

TEST(EnvironmentTest, ProgramFileIsThisTestProgram) {
  const auto path = GetProgramFilePath();
  EXPECT_TRUE(path.is_absolute()) << path;
  // The name must match this test program's own binary name.
  EXPECT_EQ(path.filename(), "platform_tests");
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
}

TEST(EnvironmentTest, ComputerNameIsTheHostName) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string expected;
  // The expected name comes from the kernel itself, and the test is skipped when that file cannot
  // be read.
  if (!std::getline(in, expected)) GTEST_SKIP() << "kernel host name not readable";
  EXPECT_FALSE(GetComputerName().empty());
  EXPECT_EQ(GetComputerName(), expected);
}

class PrivateTempDirTest : public ::testing::Test {
 protected:
  // The folder's name, learned once in a clean TMPDIR so the tests can plant things there.
  fs::path ExpectedPath() {
    // This first call creates the folder; removing it frees the name so a test can plant its own
    // object there. This relies on later calls choosing the same name, as the first test checks.
    const auto path = GetPrivateTempDir();
    fs::remove(path);
    return path;
  }

  test::TTempDir FDir;
  // FDir is declared first, so the folder exists before TMPDIR points at it and is removed only
  // after TMPDIR is restored.
  test::TScopedEnvironment FTmpDir{"TMPDIR", FDir.Path().string()};
};

TEST_F(PrivateTempDirTest, IsCreatedOwnerOnlyInsideTmpDir) {
  const auto path = GetPrivateTempDir();
  EXPECT_EQ(path.parent_path(), FDir.Path());
  EXPECT_TRUE(path.filename().string().starts_with("brevanto-")) << path;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
  // A newly made folder is 0700.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
  EXPECT_EQ(GetPrivateTempDir(), path);
}

TEST_F(PrivateTempDirTest, OpenExistingFolderIsClosedToOthers) {
  const auto path = ExpectedPath();
  fs::create_directory(path);
  // The existing folder is left at 0755 with a file inside. The call must narrow it to 0700 and
  // keep what it holds.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  test::WriteFileBytes(path / "kept", test::Bytes("x"));
  EXPECT_EQ(GetPrivateTempDir(), path);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(path / "kept"));
}

TEST_F(PrivateTempDirTest, PlantedSymlinkIsRefused) {
  const auto path = ExpectedPath();
  const auto target = FDir.Path() / "elsewhere";
  fs::create_directory(target);
  // The target stays 0777 after the refusal, which shows the call did not change permissions
  // through the link.
  fs::permissions(target, fs::perms::all);
  fs::create_directory_symlink(target, path);
  EXPECT_THROW((void)GetPrivateTempDir(), EBrevantoError);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::all);
}

TEST_F(PrivateTempDirTest, PlantedFileIsRefused) {
  const auto path = ExpectedPath();
  test::WriteFileBytes(path, test::Bytes("not a folder"));
  EXPECT_THROW((void)GetPrivateTempDir(), EBrevantoError);
}

TEST_F(PrivateTempDirTest, FolderOfAnotherUserIsRefused) {
  const auto path = ExpectedPath();
  fs::create_directory(path);
  fs::permissions(path, fs::perms::owner_all);
  // Only an administrator can give a folder away; others skip.
  if (std::system(("chown 65534 " + test::ShellQuote(path.string()) + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot change the owner here";
  // A folder that is owner-only but owned by another account is still refused.
  EXPECT_THROW((void)GetPrivateTempDir(), EBrevantoError);
}

}  // namespace
}  // namespace brevanto
