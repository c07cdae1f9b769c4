/*
 * Tests how the application configuration picks its folder and how it reads, protects and rewrites
 * config.ini. ResolveConfigDir is tested on its own. The override variable comes first, then
 * "config" beside the program, then the machine data folder, then the user data folder, and an
 * installed program always gets the machine folder. Every other test writes config.ini under the
 * fixture folder FDir and opens a TAppConfig on FDir/config. The tests show that opening rewrites
 * plain secret values in protected "dpapi:" form, and that each getter reads the file again on
 * every call.
 */
#include <gtest/gtest.h>

#include "FoundationTestSupport.h"
#include "foundation/IniFile.h"
#include "foundation/uAppConfig.h"
#include "foundation/uSecureString.h"

namespace brevanto {
namespace {

using testing::ReadTextFile;
using testing::WriteTextFile;

// Fixture whose helpers keep every test's file at FDir/config/config.ini, with FDir provided by
// TFoundationTest.
class AppConfig : public testing::TFoundationTest {
 protected:
  std::filesystem::path ConfigDir() const { return FDir / "config"; }
  std::filesystem::path IniPath() const { return ConfigDir() / "config.ini"; }
  // Creates the config folder before writing, because the file goes inside it. Tests call this
  // before Open so the configuration sees the new text.
  void WriteIni(const std::string& content) {
    std::filesystem::create_directories(ConfigDir());
    WriteTextFile(IniPath(), content);
  }
  // Passes a legacy folder that no test creates, so opening has nothing to copy in.
  // LegacyFilesAreCopiedWithoutOverwriting builds its own TAppConfig with a real one.
  TAppConfig Open() const { return TAppConfig(ConfigDir(), FDir / "no-legacy"); }
};

TEST_F(AppConfig, ConfigDirectoryResolution) {
  // Clears the override variable for this scope, because a set value wins over every case below,
  // as the end of this test shows.
  testing::TScopedEnv noOverride("BREVANTO_CONFIG_DIR", "");
  const auto program = FDir / "program";
  std::filesystem::create_directories(program);
  // A regular file where the program folder should be makes "config" impossible to create.
  WriteTextFile(FDir / "blocked", "");
  const auto blocked = FDir / "blocked";
  struct Case {
    std::filesystem::path programDir;
    std::filesystem::path programData;
    std::filesystem::path expected;
    const char* why;
  };
  // Each row moves one step down the fallback order. A usable program folder gets its own
  // "config". The blocked one falls to the machine data folder plus "Brevanto". An empty machine
  // data path falls to FDir/ad plus "Brevanto".
  const Case kCases[] = {
      {program, FDir / "pd", program / "config", "config beside the program can be created"},
      {blocked, FDir / "pd", FDir / "pd" / "Brevanto", "machine-wide data folder next"},
      {blocked, "", FDir / "ad" / "Brevanto", "user application data last"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ResolveConfigDir(c.programDir, c.programData, FDir / "ad"), c.expected) << c.why;
    // Resolution also creates the folder it returns, so the expected path must exist as a
    // directory afterward.
    EXPECT_TRUE(std::filesystem::is_directory(c.expected)) << c.why;
  }
  // From here the variable names FDir/override, and both the three-argument and the five-argument
  // calls must return it unchanged.
  testing::TScopedEnv withOverride("BREVANTO_CONFIG_DIR", (FDir / "override").string());
  EXPECT_EQ(ResolveConfigDir(program, FDir / "pd", FDir / "ad"), FDir / "override");
  // The last two arguments make the program count as installed, and the variable still wins.
  EXPECT_EQ(ResolveConfigDir(program, FDir / "pd", FDir / "ad", program, FDir / "machine"),
            FDir / "override")
      << "the variable comes first, installed or not";
}

// Installed programs (run from the installed program folder) always take the machine folder,
// whoever runs them: never "config" beside the program (which root could create and the
// desktop user could not), never a per-user folder, even while the machine folder is missing.
TEST_F(AppConfig, InstalledProgramsResolveTheMachineFolder) {
  testing::TScopedEnv noOverride("BREVANTO_CONFIG_DIR", "");
  // A program folder shaped like an installed location under FDir. The fourth argument marks it as
  // installed and the fifth gives the machine folder it must resolve to.
  const auto installed = FDir / "usr" / "lib" / "brevanto";
  std::filesystem::create_directories(installed);
  const auto machine = FDir / "var" / "lib" / "brevanto" / "config";
  struct Case {
    std::filesystem::path programDir;
    std::filesystem::path expected;
    const char* why;
  };
  // The second row writes the installed path with "." and a trailing separator, so the match is on
  // the folder itself, not on the text. The third row is not installed and follows the normal
  // order, getting its own config folder.
  const Case kCases[] = {
      {installed, machine, "installed program"},
      {installed / "." / "", machine, "same folder written otherwise"},
      {FDir / "build", FDir / "build" / "config", "a program elsewhere keeps the documented order"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ResolveConfigDir(c.programDir, FDir / "pd", FDir / "ad", installed, machine),
              c.expected)
        << c.why;
  }
  // None of the other candidates may be created along the way: no "config" beside the installed
  // program, no user data folder, no machine data folder.
  EXPECT_FALSE(std::filesystem::exists(installed / "config"));
  EXPECT_FALSE(std::filesystem::exists(FDir / "ad"));
  EXPECT_FALSE(std::filesystem::exists(FDir / "pd"));
}

TEST_F(AppConfig, MissingFileReadsDefaults) {
  // With no config.ini every group reads its built-in defaults, and the closing check shows that
  // opening writes no file.
  const TAppConfig config = Open();
  EXPECT_EQ(config.GetClientID(), BuiltInClientID());
  // Pins the length of the built-in ID and secret, so a changed constant fails here.
  EXPECT_EQ(BuiltInClientID().size(), 72u);
  EXPECT_EQ(config.GetClientSecret(), BuiltInClientSecret());
  EXPECT_EQ(BuiltInClientSecret().size(), 35u);
  EXPECT_EQ(config.GetRootFolderID(), "");
  EXPECT_EQ(config.GetAuthPort(), 8080);
  const TFirebirdBackupConfig fb = config.GetFirebirdBackupConfig();
  EXPECT_FALSE(fb.Enabled);
  EXPECT_EQ(fb.Server, "localhost");
  EXPECT_EQ(fb.Port, 3050);
  EXPECT_EQ(fb.UserName, "SYSDBA");
  const TMSSQLBackupConfig sql = config.GetMSSQLBackupConfig();
  EXPECT_FALSE(sql.Enabled);
  EXPECT_EQ(sql.Server, "");
  EXPECT_EQ(config.GetEndpoints().GoogleApiURL, "https://www.googleapis.com");
  EXPECT_FALSE(std::filesystem::exists(IniPath()));
}

TEST_F(AppConfig, TypedReadsOfHandWrittenValues) {
  struct Case {
    const char* line;
    bool enabled;
    int port;
  };
  // Enabled is true only for "1" or "true" in any letter case, so "yes" reads false. Port keeps
  // the default 3050 unless the value, trimmed of surrounding blanks and tabs, is a whole number.
  // "abc", empty, "30 50" and "+3051x" all fail. A blank before "=" makes a different key, so both
  // keys read as missing.
  const Case kCases[] = {{"Enabled=1\r\nPort=3051", true, 3051},
                         {"Enabled=TRUE\r\nPort=abc", true, 3050},
                         {"Enabled=True\r\nPort=", true, 3050},
                         {"Enabled=yes\r\nPort=30 50", false, 3050},
                         {"Enabled=1\r\nPort= 3051", true, 3051},
                         {"Enabled=1\r\nPort=\t3051 ", true, 3051},
                         {"Enabled=1\r\nPort=+3051x", true, 3050},
                         {"Enabled =true\r\nPort =3051", false, 3050}};  // blank before "="
  for (const Case& c : kCases) {
    // Each case rewrites the whole file with CRLF line ends and opens a new configuration, so no
    // case sees an earlier one's value.
    WriteIni(std::string("[FirebirdBackup]\r\n") + c.line + "\r\n");
    const TFirebirdBackupConfig fb = Open().GetFirebirdBackupConfig();
    EXPECT_EQ(fb.Enabled, c.enabled) << c.line;
    EXPECT_EQ(fb.Port, c.port) << c.line;
  }
}

TEST_F(AppConfig, PlainValueIsReturnedAndProtectedAtNextStart) {
  // The output folder carries blanks on both sides, which the getter trims. The server name holds
  // a backslash, which must come back unchanged.
  WriteIni("[MSSQLBackup]\r\nServer=SQL01\\INST\r\nBackupOutputDir=  D:\\Bak  \r\n");
  {
    // The block ends this configuration before the file is read directly. The protection was
    // already written when it opened.
    const TAppConfig config = Open();
    EXPECT_EQ(config.GetMSSQLBackupConfig().Server, "SQL01\\INST");
    EXPECT_EQ(config.GetMSSQLBackupConfig().BackupOutputDir, "D:\\Bak");
  }
  const std::string stored = ReadIniValue(IniPath(), "MSSQLBackup", "Server");
  EXPECT_TRUE(IsProtectedString(stored)) << stored;
  EXPECT_EQ(UnprotectString(stored), "SQL01\\INST");
  // No plain copy of the server name may remain anywhere in the file.
  EXPECT_EQ(ReadTextFile(IniPath()).find("SQL01"), std::string::npos);
}

// A protected value wrapped by hand over several lines is joined before it is unprotected: one
// without padding, and one whose last line ends in Base64 "=" padding (a line that holds "=" but
// is made only of Base64 characters continues a "dpapi:" value).
TEST_F(AppConfig, WrappedProtectedValueIsJoined) {
  // One value of each padding: none, "=", "==" (the blob's size differs between systems, so
  // the plain texts are found by trying).
  std::string plains[3];
  std::string stored[3];
  // The protected text's length depends on the blob size. Plain texts of growing length are tried
  // until each padding kind (no "=", one, two) has a sample, and the first match of each kind is
  // kept.
  for (int extra = 0; extra < 96; ++extra) {
    const std::string plain = "sa-passw-" + std::string(static_cast<size_t>(extra), 'x');
    const std::string text = ProtectString(plain);
    const auto padding = static_cast<size_t>(text.ends_with("==")  ? 2
                                             : text.ends_with("=") ? 1
                                                                   : 0);
    if (stored[padding].empty()) plains[padding] = plain, stored[padding] = text;
  }
  // Stops the test if 96 lengths did not yield all three padding kinds.
  ASSERT_FALSE(stored[0].empty() || stored[1].empty() || stored[2].empty());
  const std::string& unpadded = stored[0];
  const std::string& padded = stored[1];
  const std::string& padded2 = stored[2];
  // Breaks a value into three lines at offsets 20 and 44 and indents the middle line by two
  // blanks. A 60-character value gives lines of 20, 24 and 16 characters.
  auto wrap = [](const std::string& value) {
    return value.substr(0, 20) + "\r\n  " + value.substr(20, 24) + "\r\n" + value.substr(44);
  };
  // Each of three keys carries one padding kind, and a plain key follows, so joining must stop
  // before the BackupOutputDir line.
  WriteIni("[MSSQLBackup]\r\nPassword=" + wrap(unpadded) + "\r\nServer=" + wrap(padded) +
           "\r\nUserName=" + wrap(padded2) + "\r\nBackupOutputDir=D:\\Bak\r\n");
  const TMSSQLBackupConfig sql = Open().GetMSSQLBackupConfig();
  EXPECT_EQ(sql.Password, plains[0]);
  EXPECT_EQ(sql.Server, plains[1]);
  EXPECT_EQ(sql.UserName, plains[2]);
  EXPECT_EQ(sql.BackupOutputDir, "D:\\Bak");
}

// An empty key line after a wrapped value looks like Base64 padding ("BackupOutputDir=" is
// letters and one "="); the value still reads, and so does the key.
TEST_F(AppConfig, EmptyKeyLineAfterAWrappedValueIsNoPadding) {
  // A value whose protected text needs no padding (the blob's size differs between systems).
  std::string password = "sa-password12";
  std::string stored = ProtectString(password);
  // Lengthens the password one "x" at a time, at most 48 times, until its protected text holds no
  // "=" at all.
  for (int extra = 0; extra < 48 && stored.find('=') != std::string::npos; ++extra) {
    password += "x";
    stored = ProtectString(password);
  }
  ASSERT_EQ(stored.find('='), std::string::npos);
  // The empty BackupOutputDir line after the wrapped value is letters and one "=", so it could
  // pass for a continuation. The reader must still end the password there and read that key as
  // empty.
  WriteIni("[MSSQLBackup]\r\nPassword=" + stored.substr(0, 20) + "\r\n" + stored.substr(20) +
           "\r\nBackupOutputDir=\r\nEnabled=true\r\n");
  TAppConfig config = Open();
  EXPECT_EQ(config.GetMSSQLBackupConfig().Password, password);
  EXPECT_EQ(config.GetMSSQLBackupConfig().BackupOutputDir, "");
  EXPECT_TRUE(config.GetMSSQLBackupConfig().Enabled);
  // Rewriting the value leaves one line for it and the rest readable.
  config.SetAuthPort(1);
  TMSSQLBackupConfig sql = config.GetMSSQLBackupConfig();
  sql.Password = "yeni";
  sql.BackupOutputDir = "E:\\Yedek";
  // Setting the group rewrites the two-line password as one line. Enabled is not changed here, so
  // it must still read true afterward.
  config.SetMSSQLBackupConfig(sql);
  const TMSSQLBackupConfig back = config.GetMSSQLBackupConfig();
  EXPECT_EQ(back.Password, "yeni");
  EXPECT_EQ(back.BackupOutputDir, "E:\\Yedek");
  EXPECT_TRUE(back.Enabled);
}

TEST_F(AppConfig, ValueFromAnotherMachineReadsDefaultAndStaysInTheFile) {
  // Protected before the machine switch, so after BREVANTO_SWITCH_MACHINE this text can no longer
  // be unprotected.
  const std::string foreign = ProtectString("7000");
  BREVANTO_SWITCH_MACHINE();
  // An empty ClientID value counts as unset and reads the built-in value, as the unreadable port
  // reads 8080.
  WriteIni("[Google]\r\nAuthPort=" + foreign + "\r\nClientID=\r\n");
  const TAppConfig config = Open();
  EXPECT_EQ(config.GetAuthPort(), 8080);
  EXPECT_EQ(config.GetClientID(), BuiltInClientID());
  // The value that could not be unprotected stays in the file as it was; it is not replaced by the
  // default.
  EXPECT_EQ(ReadIniValue(IniPath(), "Google", "AuthPort"), foreign);
}

TEST_F(AppConfig, SettersStoreProtectedValuesInOrder) {
  TAppConfig config = Open();
  TMSSQLBackupConfig sql;
  sql.Enabled = true;
  sql.Server = "srv";
  sql.UserName = "sa";
  sql.Password = "p@ss";
  // Every MSSQL field is written protected, Enabled included, in the order Enabled, Server,
  // UserName, Password, as the checks below show.
  config.SetMSSQLBackupConfig(sql);
  config.SetAuthPort(9090);
  config.SetRootFolderID("");
  const std::string text = ReadTextFile(IniPath());
  EXPECT_LT(text.find("Enabled=dpapi:"), text.find("Server=dpapi:"));
  EXPECT_LT(text.find("Server=dpapi:"), text.find("UserName=dpapi:"));
  EXPECT_LT(text.find("UserName=dpapi:"), text.find("Password=dpapi:"));
  // Empty values are stored as empty text rather than protected; the same holds for the empty
  // RootFolderID from its setter.
  EXPECT_NE(text.find("BackupOutputDir=\r\n"), std::string::npos);
  EXPECT_NE(text.find("RootFolderID=\r\n"), std::string::npos);
  EXPECT_EQ(text.find("p@ss"), std::string::npos);
  const TMSSQLBackupConfig back = config.GetMSSQLBackupConfig();
  EXPECT_TRUE(back.Enabled);
  EXPECT_EQ(back.Password, "p@ss");
  // The getters unprotect what the setters stored, so the values read back as set.
  EXPECT_EQ(config.GetAuthPort(), 9090);
}

TEST_F(AppConfig, LegacyFilesAreCopiedWithoutOverwriting) {
  const auto legacy = FDir / "legacy";
  std::filesystem::create_directories(legacy);
  WriteTextFile(legacy / "backupplans.json", "legacy plans");
  WriteTextFile(legacy / "log.txt", "legacy log");
  WriteTextFile(legacy / "unrelated.txt", "x");
  std::filesystem::create_directories(ConfigDir());
  WriteTextFile(ConfigDir() / "log.txt", "current log");
  // Opening with a real legacy folder copies its known files in. backupplans.json is missing and
  // arrives. log.txt already exists and keeps its current text. unrelated.txt is not copied.
  const TAppConfig config(ConfigDir(), legacy);
  EXPECT_EQ(ReadTextFile(ConfigDir() / "backupplans.json"), "legacy plans");
  EXPECT_EQ(ReadTextFile(ConfigDir() / "log.txt"), "current log");
  EXPECT_FALSE(std::filesystem::exists(ConfigDir() / "unrelated.txt"));
  // Copying leaves the legacy file where it was.
  EXPECT_TRUE(std::filesystem::exists(legacy / "backupplans.json"));
}

TEST_F(AppConfig, OldTokenCacheNameIsRenamed) {
  std::filesystem::create_directories(ConfigDir());
  WriteTextFile(ConfigDir() / "google_tokens.dat", "tokens");
  const TAppConfig config = Open();
  // Opening renames google_tokens.dat to syc.dat with its content, and the token cache path then
  // names syc.dat.
  EXPECT_EQ(config.GetGoogleTokenCachePath(), ConfigDir() / "syc.dat");
  EXPECT_EQ(ReadTextFile(ConfigDir() / "syc.dat"), "tokens");
  EXPECT_FALSE(std::filesystem::exists(ConfigDir() / "google_tokens.dat"));
}

TEST_F(AppConfig, EndpointsAreReadAndTheirSecretsProtected) {
  // Opening protects only the password in the endpoints group; the URL stays plain in the file.
  WriteIni("[Endpoints]\r\nGoogleApiURL=http://127.0.0.1:9/google\r\nDirectoryPassword=pw\r\n");
  const TAppConfig config = Open();
  EXPECT_EQ(config.GetEndpoints().GoogleApiURL, "http://127.0.0.1:9/google");
  EXPECT_EQ(config.GetEndpoints().DirectoryPassword, "pw");
  EXPECT_TRUE(IsProtectedString(ReadIniValue(IniPath(), "Endpoints", "DirectoryPassword")));
  EXPECT_EQ(ReadIniValue(IniPath(), "Endpoints", "GoogleApiURL"), "http://127.0.0.1:9/google");
}

// Every getter reads the file anew: a value the other program writes between two calls of the
// same (long-lived) configuration is seen by the second call.
TEST_F(AppConfig, AValueWrittenBetweenTwoReadsIsSeen) {
  // The first reads fill nothing that later reads reuse, which the second half of the test relies
  // on.
  WriteIni(
      "[Endpoints]\r\nDirectoryURL=http://first\r\nDirectoryPassword=one\r\n"
      "[MSSQLBackup]\r\nServer=SQL01\r\n[FirebirdBackup]\r\nPort=3051\r\n");
  const TAppConfig config = Open();
  EXPECT_EQ(config.GetEndpoints().DirectoryURL, "http://first");
  EXPECT_EQ(config.GetEndpoints().DirectoryPassword, "one");
  EXPECT_EQ(config.GetMSSQLBackupConfig().Server, "SQL01");
  EXPECT_EQ(config.GetFirebirdBackupConfig().Port, 3051);

  // The other program's writes (protected, as its setters store them).
  WriteIniValue(IniPath(), "Endpoints", "DirectoryURL", "http://second");
  // Written as the other program's setters store values: protected, except the URL.
  WriteIniValue(IniPath(), "Endpoints", "DirectoryPassword", ProtectString("two"));
  WriteIniValue(IniPath(), "MSSQLBackup", "Server", ProtectString("SQL02"));
  WriteIniValue(IniPath(), "FirebirdBackup", "Port", ProtectString("3052"));
  // Same configuration object as before, read again after the file changed under it.
  const TEndpoints endpoints = config.GetEndpoints();
  EXPECT_EQ(endpoints.DirectoryURL, "http://second");
  EXPECT_EQ(endpoints.DirectoryPassword, "two");
  EXPECT_EQ(config.GetMSSQLBackupConfig().Server, "SQL02");
  EXPECT_EQ(config.GetFirebirdBackupConfig().Port, 3052);
  // ReadSetting unprotects the same way the typed getters do.
  EXPECT_EQ(config.ReadSetting("MSSQLBackup", "Server", ""), "SQL02");
}

// Only the plain values are rewritten at start; values already protected keep their text.
TEST_F(AppConfig, StartProtectsOnlyThePlainValues) {
  const std::string sealed = ProtectString("SQL01");
  // Mixes an already protected server, a plain user name, a plain mail password and a plain URL.
  WriteIni("[MSSQLBackup]\r\nServer=" + sealed +
           "\r\nUserName=sa\r\n"
           "[Endpoints]\r\nMailPassword=mail-pw\r\nDirectoryURL=http://dir\r\n");
  const TAppConfig config = Open();
  // Text that is already protected is kept byte for byte, not protected a second time.
  EXPECT_EQ(ReadIniValue(IniPath(), "MSSQLBackup", "Server"), sealed);
  const std::string user = ReadIniValue(IniPath(), "MSSQLBackup", "UserName");
  const std::string mail = ReadIniValue(IniPath(), "Endpoints", "MailPassword");
  EXPECT_TRUE(IsProtectedString(user)) << user;
  EXPECT_TRUE(IsProtectedString(mail)) << mail;
  // The URL is left plain; only the secrets above were protected.
  EXPECT_EQ(ReadIniValue(IniPath(), "Endpoints", "DirectoryURL"), "http://dir");
  EXPECT_EQ(config.GetMSSQLBackupConfig().UserName, "sa");
  EXPECT_EQ(config.GetEndpoints().MailPassword, "mail-pw");
}

}  // namespace
}  // namespace brevanto
