#include <gtest/gtest.h>

#include <array>

#include "common/Ini.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

TEST(Ini, ScannerRules) {
  const std::string content =
      "\xEF\xBB\xBF[Google]\r\n"
      "ClientID=abc\r\n"
      "RootFolderID =spaced\r\n"
      "[mssqlbackup]\r\n"
      "server= SQL01 \r\n"
      "Password=dpapi:AAAA\r\n"
      "  BBBB\r\n"
      "CCCC\r\n"
      "Database=x\r\n"
      "[FirebirdBackup]\r\n"
      "Port=3051\r\n"
      "Wrapped=dpapi:AAAA\r\n"
      "BB==\r\n";
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  constexpr std::array kCases{
      Case{"Google", "ClientID", "abc"},
      Case{"GOOGLE", "clientid", "abc"},                      // no case on sections and keys
      Case{"Google", "RootFolderID", ""},                     // blank before "=": not found
      Case{"MSSQLBackup", "Server", " SQL01 "},               // value untrimmed
      Case{"MSSQLBackup", "Password", "dpapi:AAAABBBBCCCC"},  // continuation lines joined
      Case{"MSSQLBackup", "Database", "x"},
      Case{"Google", "Port", ""},  // other section only
      Case{"FirebirdBackup", "Port", "3051"},
      Case{"FirebirdBackup", "Wrapped", "dpapi:AAAA"},  // a line with "=" never continues
      Case{"Missing", "Key", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FindIniValue(content, c.section, c.key), c.value) << c.section << "/" << c.key;
  }
}

TEST(Ini, MissingFileReadsEmpty) {
  testing::TTempDir dir;
  EXPECT_EQ(ReadIniValue(dir / "none.ini", "A", "B"), "");
}

TEST(Ini, WriterChangesOneLineAndKeepsTheRest) {
  testing::TTempDir dir;
  const auto file = dir / "config.ini";
  testing::WriteTextFile(
      file,
      "; comment\r\n[Google]\r\nClientID=old\r\nOther=keep\r\n\r\n[MSSQLBackup]\r\n"
      "Password=dpapi:AAAA\r\nBBBB\r\nServer=s\r\n");
  WriteIniValue(file, "google", "clientid", "new");
  WriteIniValue(file, "MSSQLBackup", "Password", "p2");
  WriteIniValue(file, "Google", "AuthPort", "8080");
  WriteIniValue(file, "FirebirdBackup", "Port", "3050");
  EXPECT_EQ(testing::ReadTextFile(file),
            "; comment\r\n[Google]\r\nclientid=new\r\nOther=keep\r\nAuthPort=8080\r\n\r\n"
            "[MSSQLBackup]\r\nPassword=p2\r\nServer=s\r\n\r\n[FirebirdBackup]\r\nPort=3050\r\n");
  EXPECT_EQ(ReadIniValue(file, "MSSQLBackup", "Password"), "p2");
  EXPECT_EQ(ReadIniValue(file, "MSSQLBackup", "Server"), "s");
}

TEST(Ini, WriterCreatesFileAndKeepsByteOrderMark) {
  testing::TTempDir dir;
  const auto file = dir / "new.ini";
  WriteIniValue(file, "A", "K", "");
  EXPECT_EQ(testing::ReadTextFile(file), "[A]\r\nK=\r\n");
  testing::WriteTextFile(file, "\xEF\xBB\xBF[A]\r\nK=1\r\n");
  WriteIniValue(file, "A", "K", "2");
  EXPECT_EQ(testing::ReadTextFile(file), "\xEF\xBB\xBF[A]\r\nK=2\r\n");
}

// Found by ConfigIniFuzz (fuzz/corpus/ConfigIniFuzz/double-bom.ini): the file reader dropped
// two marks, the in-memory scanner and the writer one, so a write never reached the reader.
TEST(Ini, FileReaderAndWriterAgreeOnADoubledByteOrderMark) {
  testing::TTempDir dir;
  const auto file = dir / "config.ini";
  const std::string content = "\xEF\xBB\xBF\xEF\xBB\xBF[A]\r\nK=1\r\n";
  testing::WriteTextFile(file, content);
  EXPECT_EQ(ReadIniValue(file, "A", "K"), FindIniValue(content, "A", "K"));
  WriteIniValue(file, "A", "K", "2");
  EXPECT_EQ(ReadIniValue(file, "A", "K"), "2");
}

}  // namespace
}  // namespace brevanto
