#include "common/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "PlatformTestSupport.h"
#include "common/Errors.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  const auto bytes = test::ReadFileBytes(path);
  return {bytes.begin(), bytes.end()};
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  test::TTempDir dir;
  const auto file = dir.Path() / "store.json";
  WriteFileAtomic(file, "first");
  WriteUtf8FileAtomic(file, "second");
  EXPECT_EQ(ReadText(file), "\xEF\xBB\xBFsecond");
  EXPECT_EQ(ReadFileBytes(file), "\xEF\xBB\xBFsecond");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Files, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  test::TTempDir dir;
  const auto file = dir.Path() / "store.json";
  WriteFileAtomic(file, "good");
  // A folder in the way of the rename makes the replacement fail.
  fs::create_directories(dir.Path() / "blocked");
  EXPECT_THROW(WriteFileAtomic(dir.Path() / "blocked", "x"), EFileStreamError);
  EXPECT_THROW(WriteFileAtomic(dir.Path() / "missing" / "f", "x"), EFileStreamError);
  EXPECT_EQ(ReadText(file), "good");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "store.json"}));
  EXPECT_THROW((void)ReadFileBytes(dir.Path() / "nothing"), EFileStreamError);
  EXPECT_THROW((void)ReadFileBytes(dir.Path() / "blocked"), EFileStreamError) << "no file";
}

TEST(Files, LargeFileReadsWhole) {
  test::TTempDir dir;
  std::string content(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteFileAtomic(dir.Path() / "big", content);
  EXPECT_TRUE(ReadFileBytes(dir.Path() / "big") == content);
}

// The system calls of one save, as strace records them in the helper: the temporary file is
// synced before it is renamed over the name, and the folder is synced after the rename. Without
// the first a power cut can leave an empty file under the name (the store is then moved aside as
// damaged); without the second the old content can come back.
TEST(Files, AtomicWriteSyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace missing";
  test::TTempDir dir;
  const auto folder = dir.Path() / "config";
  fs::create_directories(folder);
  const auto file = folder / "backupplans.json";
  const auto trace = dir.Path() / "trace.txt";
  // LeakSanitizer cannot run under ptrace; the sanitizer build would abort the traced helper.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -qq -o " +
                              test::ShellQuote(trace.string()) +
                              " -e trace=openat,open,fsync,fdatasync,rename,renameat,renameat2 " +
                              test::ShellQuote(PLATFORM_TEST_HELPER) + " write-atomic " +
                              test::ShellQuote(file.string()) + " content";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_EQ(ReadText(file), "content");

  // openat(AT_FDCWD, "<path>", flags...) = fd ; fsync(fd) = 0 ; rename("<tmp>", "<file>") = 0
  static const std::regex open(R"re(open(?:at)?\((?:AT_FDCWD, )?"([^"]*)", [^)]*\) = (\d+))re");
  static const std::regex sync(R"re((?:fsync|fdatasync)\((\d+)\) += 0)re");
  static const std::regex rename(
      R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)")re");
  std::map<std::string, std::string> fdPath;
  std::vector<std::string> events;  // "sync <path>" and "rename <from> <to>" in order
  std::istringstream lines(ReadText(trace));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, open))
      fdPath[m[2].str()] = m[1].str();
    else if (std::regex_search(line, m, sync))
      events.push_back("sync " + fdPath[m[1].str()]);
    else if (std::regex_search(line, m, rename))
      events.push_back("rename " + m[1].str() + " " + m[2].str());
  }
  std::string temporary;
  std::size_t renameAt = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].starts_with("rename ") && events[i].ends_with(" " + file.string())) {
      renameAt = i;
      temporary = events[i].substr(7, events[i].size() - 8 - file.string().size());
    }
  }
  ASSERT_LT(renameAt, events.size()) << ReadText(trace);
  EXPECT_EQ(fs::path(temporary).parent_path(), folder) << "temporary file beside the target";
  bool fileSynced = false;
  for (std::size_t i = 0; i < renameAt; ++i) fileSynced |= events[i] == "sync " + temporary;
  bool folderSynced = false;
  for (std::size_t i = renameAt + 1; i < events.size(); ++i)
    folderSynced |= events[i] == "sync " + folder.string();
  EXPECT_TRUE(fileSynced) << "no fsync of " << temporary << " before the rename\n"
                          << ReadText(trace);
  EXPECT_TRUE(folderSynced) << "no fsync of the folder after the rename\n" << ReadText(trace);
}

TEST(Files, Utf8PathsRoundTrip) {
  const std::string name = "Yedekler/\xC3\x9Cr\xC3\xBCn";
  EXPECT_EQ(PathToUtf8(Utf8ToPath(name)), name);
  EXPECT_EQ(StripUtf8Bom("\xEF\xBB\xBFx"), "x");
  EXPECT_EQ(StripUtf8Bom("x"), "x");
}

// The helper plays a program's main: after the call, what it creates the ordinary way is open to
// the group and closed to others, whatever umask it inherited (ours: usually 022).
TEST(FileCreationMask, ProgramsCreateFilesAndFoldersForTheirGroup) {
  test::TTempDir dir;
  const std::string command = "umask 022; " + test::ShellQuote(PLATFORM_TEST_HELPER) +
                              " create-shared " + test::ShellQuote(dir.Path().string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  using fs::perms;
  EXPECT_EQ(fs::status(dir.Path() / "file").permissions(),
            perms::owner_read | perms::owner_write | perms::group_read | perms::group_write);
  EXPECT_EQ(fs::status(dir.Path() / "sub").permissions(), perms::owner_all | perms::group_all);
}

}  // namespace
}  // namespace brevanto
