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
      "BB==\r\n"
      "After=1\r\n"
      "[Padding]\r\n"
      "Plain=AAAA\r\n"
      "BB==\r\n"
      "Inner=dpapi:AAAA\r\n"
      "B=B=\r\n"
      "Long=dpapi:AAAA\r\n"
      "BB===\r\n"
      "Key=dpapi:AAAA\r\n"
      "Port=3050\r\n"
      "Twice=dpapi:AAAA\r\n"
      "BB==\r\n"
      "CCCC\r\n";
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
      // Inside a protected value a padded Base64 line continues it, and ends it.
      Case{"FirebirdBackup", "Wrapped", "dpapi:AAAABB=="},
      Case{"FirebirdBackup", "After", "1"},
      Case{"Padding", "Plain", "AAAA"},        // a plain value: a line with "=" ends it
      Case{"Padding", "Inner", "dpapi:AAAA"},  // "=" inside the line: no padding
      Case{"Padding", "Long", "dpapi:AAAA"},   // three "=" are no padding
      Case{"Padding", "Key", "dpapi:AAAA"},    // a key line with a value is no padding
      Case{"Padding", "Port", "3050"},
      Case{"Padding", "Twice", "dpapi:AAAABB=="},  // nothing continues after the padding
      Case{"Missing", "Key", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FindIniValue(content, c.section, c.key), c.value) << c.section << "/" << c.key;
  }
}

TEST(Ini, AnEmptyKeyLineIsPaddingOnlyWhenItCompletesTheBase64) {
  const std::string content =
      "[A]\r\nPassword=dpapi:AAAA\r\nBBBB\r\nBackupOutputDir=\r\n"
      "Server=dpapi:AAAABBBB\r\nClientID=\r\n"
      "Odd=dpapi:AAAABB\r\nCC==\r\n";
  // 16 characters: indistinguishable from padding; the reading without padding is the other one.
  EXPECT_EQ(FindIniValue(content, "A", "Password"), "dpapi:AAAABBBBBackupOutputDir=");
  EXPECT_EQ(FindIniValue(content, "A", "Password", TIniContinuation::WithoutBase64Padding),
            "dpapi:AAAABBBB");
  EXPECT_EQ(FindIniValue(content, "A", "Server"), "dpapi:AAAABBBB") << "9 characters: a key line";
  EXPECT_EQ(FindIniValue(content, "A", "Odd"), "dpapi:AAAABB") << "10 characters: no padding";
  EXPECT_EQ(FindIniValue(content, "A", "ClientID"), "");
}

TEST(Ini, ReplacingChangesOneLineAndKeepsTheRest) {
  std::string text =
      "; comment\r\n[Google]\r\nClientID=old\r\nOther=keep\r\n\r\n[MSSQLBackup]\r\n"
      "Password=dpapi:AAAA\r\nBBBB\r\nCC==\r\nServer=s\r\n";
  text = ReplaceIniValue(text, "google", "clientid", "new");
  text = ReplaceIniValue(text, "MSSQLBackup", "Password", "p2");
  text = ReplaceIniValue(text, "Google", "AuthPort", "8080");
  text = ReplaceIniValue(text, "FirebirdBackup", "Port", "3050");
  EXPECT_EQ(text,
            "; comment\r\n[Google]\r\nclientid=new\r\nOther=keep\r\nAuthPort=8080\r\n\r\n"
            "[MSSQLBackup]\r\nPassword=p2\r\nServer=s\r\n\r\n[FirebirdBackup]\r\nPort=3050\r\n");
  EXPECT_EQ(FindIniValue(text, "MSSQLBackup", "Password"), "p2");
  EXPECT_EQ(FindIniValue(text, "MSSQLBackup", "Server"), "s");
}

TEST(Ini, ReplacingInEmptyTextCreatesTheSectionAndKeepsByteOrderMark) {
  EXPECT_EQ(ReplaceIniValue("", "A", "K", ""), "[A]\r\nK=\r\n");
  EXPECT_EQ(ReplaceIniValue("\xEF\xBB\xBF[A]\r\nK=1\r\n", "A", "K", "2"),
            "\xEF\xBB\xBF[A]\r\nK=2\r\n");
}

// Found by ConfigIniFuzz (fuzz/corpus/ConfigIniFuzz/double-bom.ini): the file reader dropped
// two marks, the in-memory scanner and the writer one, so a write never reached the reader.
}  // namespace
}  // namespace brevanto
