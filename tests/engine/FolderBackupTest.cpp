// Folder plans against the emulated Drive: the mirror by MD5 and its counters, the requests a run
// costs (each Drive folder listed once, the storage figures read once), policies, files that are
// locked, gone or no files at all, and names that must never meet on Drive.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/Crypto.h"
#include "drive/DriveTestSupport.h"
#include "engine/EngineTestSupport.h"
#include "platform/FileNames.h"
#include "platform/ProcessRunner.h"
#include "platform/ReadOnlyFile.h"

namespace brevanto::testing {
namespace {

namespace fs = std::filesystem;

// The value of one query parameter, percent-escapes decoded.
std::string QueryValue(const std::string& query, const std::string& name) {
  // Takes the first '&'-separated part that begins with name followed by '='; for example
  // "q=%27A%27+in+parents" with name "q" gives "'A' in parents". A missing parameter gives an
  // empty string, the same as a parameter given with no value.
  for (const std::string& part : Split(query, '&')) {
    // rfind with position 0 can only match at the very start, so this is a prefix test: "xq=1" is
    // not taken for "q".
    if (part.rfind(name + "=", 0) != 0) continue;
    const std::string raw = part.substr(name.size() + 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      // A '%' needs two characters after it to be decoded; one standing in the last two positions
      // is copied as it is.
      if (raw[i] == '%' && i + 2 < raw.size()) {
        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        // '+' in a query stands for a space, as in form encoding; every other character passes
        // through unchanged.
        out += raw[i] == '+' ? ' ' : raw[i];
      }
    }
    return out;
  }
  return {};
}

// Whether a file with no permissions is still readable to this process (root reads anything).
bool PermissionsBlockReads(const fs::path& folder) {
  // Makes a probe file, removes all of its permissions, tries to open it through the engine's own
  // reader, and then reports whether that open failed.
  const fs::path probe = folder / "probe-unreadable";
  WriteTextFile(probe, "x");
  fs::permissions(probe, fs::perms::none);
  TReadOnlyFile file;
  std::string error;
  const bool opened = file.Open(probe, error);
  file.Close();
  // Permissions go back before the removal, so the probe is deleted and the sandbox stays as it
  // was, whatever the open returned.
  fs::permissions(probe, fs::perms::owner_all);
  fs::remove(probe);
  return !opened;
}

// The skip reason for both cases that need a file this process cannot read.
constexpr const char* kRootReadsAnything =
    "this process reads files without permissions (root with CAP_DAC_OVERRIDE); the case runs "
    "under the engine_folder_unreadable test, which drops that capability";

// Gives a path its permissions back at the end of a case, so the sandbox can be removed.
struct TRestorePerms {
  fs::path Path;
  // Uses the error_code overload, so the destructor never throws, even when the path is already
  // gone.
  ~TRestorePerms() {
    std::error_code ec;
    fs::permissions(Path, fs::perms::owner_all, ec);
  }
};

// Each case gets a sandbox whose "kaynak" folder is the local source and a signed-in account. The
// helpers below read the emulated Drive and its request journal, so a case can check both the
// result and the requests it cost.
class FolderBackupTest : public TEngineTest {
 protected:
  // The source folder exists before SignIn, so every case starts with an empty but present source.
  FolderBackupTest() {
    FSource = FDir.Path() / "kaynak";
    fs::create_directories(FSource);
    SignIn();
  }

  // The fixed ID "{PLAN-1}" is the key the cases use to read the plan's activity. The default
  // sub-folder matches Target's default, and an empty one makes the account folder the target.
  [[nodiscard]] TBackupPlan FolderPlan(const std::string& driveSubFolder = "Klasorler") const {
    TBackupPlan plan;
    plan.ID = "{PLAN-1}";
    plan.Name = "Belgeler";
    plan.BackupType = "folder";
    plan.SourceFolder = PathToUtf8(FSource);
    plan.DriveSubFolder = driveSubFolder;
    return plan;
  }

  // rel is UTF-8 with '/' separators. Parent folders are made as needed, and an existing file is
  // overwritten; that is how the cases change a file between runs.
  void Put(const std::string& rel, const std::string& content) {
    const fs::path path = FSource / Utf8ToPath(rel);
    fs::create_directories(path.parent_path());
    WriteTextFile(path, content);
  }

  // BackupFolderPlan alone, on a fresh engine (one engine per job, as the runner makes them).
  struct TFolderRun {
    // False when the engine reported failure or when it threw.
    bool Ok = false;
    // True only when BackupFolderPlan threw; Message then holds the exception text instead of the
    // engine's summary.
    bool Raised = false;
    std::string Path;
    std::string Message;
  };
  // Builds a new engine for every call, so no cache from an earlier run carries over. Exceptions
  // are caught and recorded, never passed to the test.
  TFolderRun RunFolder(const TBackupPlan& plan) {
    // The activity file is removed first, so progress lines and events read afterwards belong to
    // this run alone.
    std::filesystem::remove(FDir.Path() / "planactivity.json");
    // The old engine is destroyed before the new one is built, so two engines never exist at once.
    FEngine.reset();
    TCloudBackupOptions options = Options(&FRunner);
    // Only when FHookDrive is set do Drive requests go through FTransport, where a BeforeSend hook
    // can act on them.
    if (FHookDrive) options.FDriveOptions.FTransport = &FTransport;
    FEngine = std::make_unique<TCloudBackupService>(SqlConfig(), options);
    TCloudBackupService& engine = *FEngine;
    TFolderRun run;
    try {
      run.Ok = TCloudBackupTestAccess::BackupFolderPlan(engine, plan, run.Path, run.Message);
    } catch (const std::exception& e) {
      run.Raised = true;
      run.Message = e.what();
    }
    return run;
  }

  // The mirror target: the plan's sub-folder below the account folder.
  [[nodiscard]] std::string Target(const std::string& sub = "Klasorler") const {
    // Gives an empty string when either folder does not exist on Drive; the cases rely on that to
    // prove that a folder was never made.
    return DriveFolder(AccountFolder(), sub);
  }
  // Content of the Drive file of this name in the folder ("<none>" when missing).
  [[nodiscard]] std::string DriveContent(const std::string& folder, const std::string& name) const {
    // Folders and trashed entries are passed over, and the first live file with the name wins.
    // "<unreadable>" separates a file whose content cannot be read from a file that is missing.
    for (const auto& f : FCloud.DriveChildren(folder))
      if (f.FName == name && f.FMimeType != kDriveFolderMimeType && !f.FTrashed)
        return FCloud.DriveFileContent(f.FId).value_or("<unreadable>");
    return "<none>";
  }
  [[nodiscard]] std::vector<devcloud::TDriveFileView> DriveFiles(const std::string& folder,
                                                                 const std::string& name) const {
    // Unlike DriveContent, this keeps folders and returns every live match, so a case can count
    // duplicates of one name.
    std::vector<devcloud::TDriveFileView> found;
    for (const auto& f : FCloud.DriveChildren(folder))
      if (f.FName == name && !f.FTrashed) found.push_back(f);
    return found;
  }

  // Drive folders whose content listing (not a name search) was requested, with the count.
  [[nodiscard]] std::map<std::string, int> ListedFolders() const {
    // A content listing is told apart from a name search by "md5Checksum" in its query. The folder
    // IDs come from the decoded q: "'A' in parents or 'B' in parents" counts A once and B once.
    // Refused requests are counted as well, since the journal is not filtered by status.
    std::map<std::string, int> listed;
    for (const auto& e : FCloud.Journal()) {
      if (e.FMethod != "GET" || e.FPath != "/google/drive/v3/files") continue;
      if (e.FQuery.find("md5Checksum") == std::string::npos) continue;
      // One folder ('A' in parents ...) or several ('A' in parents or 'B' in parents ...).
      const std::string q = QueryValue(e.FQuery, "q");
      // Captures the ID between the quotes; it is static, so it is compiled once.
      static const std::regex kParent("'([^']+)' in parents");
      for (auto it = std::sregex_iterator(q.begin(), q.end(), kParent);
           it != std::sregex_iterator(); ++it)
        listed[(*it)[1].str()] += 1;
    }
    return listed;
  }
  // Content listings (one request may cover several folders).
  [[nodiscard]] int ListingRequests() const {
    // Counts requests, not folders: a combined query for twenty folders adds one here but twenty
    // to ListedFolders.
    int count = 0;
    for (const auto& e : FCloud.Journal())
      if (e.FMethod == "GET" && e.FPath == "/google/drive/v3/files" &&
          e.FQuery.find("md5Checksum") != std::string::npos)
        ++count;
    return count;
  }
  // Matches a substring of the path, so "/drive/v3/about" also finds "/google/drive/v3/about".
  [[nodiscard]] int CountRequests(const std::string& method, const std::string& pathPart) const {
    int count = 0;
    for (const auto& e : FCloud.Journal())
      if (e.FMethod == method && e.FPath.find(pathPart) != std::string::npos) ++count;
    return count;
  }
  // Requests that change Drive: uploads, updates, new folders.
  [[nodiscard]] int DriveWrites() const {
    // Any request other than GET under "/google/" changes Drive; this covers uploads, metadata
    // updates and new folders.
    int count = 0;
    for (const auto& e : FCloud.Journal())
      if (e.FPath.rfind("/google/", 0) == 0 && e.FMethod != "GET") ++count;
    return count;
  }

  // Replaces the whole account node. extraFields is pasted after the last field, so it must start
  // with a comma, as in ", \"KotaMB\": 1".
  void ReplaceAccount(const std::string& extraFields) {
    FCloud.WriteNode("Lisanslar", R"({"musteri": {"Email": "musteri@x", "Sifre": "1",
                                      "Musteri": "Musteri A")" +
                                      extraFields + "}}");
  }

  fs::path FSource;
  // Drive requests of the engine pass through FTransport (and its hook) when set.
  bool FHookDrive = false;
  // Set up through BeforeSend in the cases that need it; it has no effect unless FHookDrive is
  // true.
  TRecordingTransport FTransport;
};

TEST_F(FolderBackupTest, FirstRunUploadsEveryFileAndAnUnchangedSecondRunListsEachFolderOnce) {
  // Four files at three depths; the 70000-byte file checks that larger content arrives intact.
  Put("kok.txt", "kok dosyasi");
  Put("alt/bir.txt", "birinci");
  Put("alt/derin/iki.txt", "ikinci dosya");
  Put("alt/derin/uc.bin", std::string(70000, 'z'));
  // An empty folder: it is neither counted nor mirrored.
  fs::create_directories(FSource / "bos");

  const TFolderRun first = RunFolder(FolderPlan());
  ASSERT_TRUE(first.Ok) << first.Message;
  // The counts are files only, so the empty "bos" adds nothing.
  EXPECT_EQ(first.Message, "4 dosya kontrol edildi: 4 yeni, 0 guncellendi, 0 degismemis.");
  EXPECT_EQ(first.Path, PathToUtf8(FSource));
  const std::string target = Target();
  ASSERT_FALSE(target.empty());
  const std::string alt = DriveFolder(target, "alt");
  const std::string derin = DriveFolder(alt, "derin");
  ASSERT_FALSE(derin.empty());
  EXPECT_EQ(DriveContent(target, "kok.txt"), "kok dosyasi");
  EXPECT_EQ(DriveContent(alt, "bir.txt"), "birinci");
  EXPECT_EQ(DriveContent(derin, "iki.txt"), "ikinci dosya");
  EXPECT_EQ(DriveContent(derin, "uc.bin"), std::string(70000, 'z'));
  // An empty local folder has nothing to mirror; nothing was sent to the Drive root.
  EXPECT_TRUE(DriveFolder(target, "bos").empty());
  EXPECT_TRUE(DriveFileNames(FDriveRoot).empty());
  // One upload per file; folders made in this run are known empty and never listed.
  EXPECT_EQ(UploadRequests(), 4U);
  // On a first run only folders that already existed may be listed, and each at most once; alt and
  // derin were made in this run.
  for (const auto& [folder, count] : ListedFolders()) {
    EXPECT_NE(folder, alt);
    EXPECT_NE(folder, derin);
    EXPECT_EQ(count, 1) << folder;
  }

  // The journal is cleared so that every count below belongs to the second run alone.
  FCloud.ClearJournal();
  const TFolderRun second = RunFolder(FolderPlan());
  ASSERT_TRUE(second.Ok) << second.Message;
  EXPECT_EQ(second.Message, "4 dosya kontrol edildi: 0 yeni, 0 guncellendi, 4 degismemis.");
  // Every MD5 matches, so nothing is written to Drive.
  EXPECT_EQ(DriveWrites(), 0);
  const std::map<std::string, int> listed = ListedFolders();
  // Exactly the three folders that hold files, each listed once, with no name search per file.
  EXPECT_EQ(listed, (std::map<std::string, int>{{target, 1}, {alt, 1}, {derin, 1}}));
  // Nothing else per file: no name searches, no storage figures for a run that sends nothing.
  EXPECT_EQ(CountRequests("GET", "/drive/v3/about"), 0);
  // Counts requests to the files endpoint without "md5Checksum", which are name searches rather
  // than content listings.
  int searches = 0;
  for (const auto& e : FCloud.Journal())
    if (e.FPath == "/google/drive/v3/files" && e.FQuery.find("md5Checksum") == std::string::npos)
      ++searches;
  EXPECT_LE(searches, 3);  // the account folder and the plan's sub-folder, resolved as before
  // The folder run records its upload stage even when nothing is sent.
  const auto stages = Stages();
  EXPECT_NE(std::find(stages.begin(), stages.end(), "Klasor Upload"), stages.end());
}

TEST_F(FolderBackupTest, PerFileProgressReachesTheActivityStoreAtMostOncePerSecond) {
  for (int i = 0; i < 5; ++i) Put("f" + std::to_string(i) + ".txt", "veri " + std::to_string(i));
  // Counts progress events of the form "i/5 dosya esleniyor: ..." in the stored activity, using a
  // separate store on the same folder and clock.
  const auto progressLines = [&] {
    TPlanActivitySnapshot snapshot;
    int count = 0;
    if (TPlanActivityStore(FDir.Path(), FClock).TryGetPlanActivity("{PLAN-1}", snapshot))
      for (const auto& event : snapshot.RecentEvents)
        if (event.Details.find("/5 dosya esleniyor: ") != std::string::npos) ++count;
    return count;
  };
  // The clock stands still: one line for the whole run.
  ASSERT_TRUE(RunFolder(FolderPlan()).Ok);
  // RunFolder removed the activity file first, so the count below covers only the second run.
  EXPECT_EQ(progressLines(), 1);

  // A second passes before every file goes up: every file shows.
  for (int i = 0; i < 5; ++i) Put("f" + std::to_string(i) + ".txt", "yeni " + std::to_string(i));
  FHookDrive = true;
  // Moving the clock forward one second before each upload request opens the one-per-second gate
  // for every file: five lines.
  FTransport.BeforeSend([&](const THttpRequest& request) {
    if (request.Url.find("/upload/") != std::string::npos) FClock.Advance(std::chrono::seconds(1));
  });
  ASSERT_TRUE(RunFolder(FolderPlan()).Ok);
  EXPECT_EQ(progressLines(), 5);
}

TEST_F(FolderBackupTest, ContentChangedAtTheSameSizeBecomesARevisionOfTheSameDriveFile) {
  // The unchanged sabit.txt keeps the second run's counts at one updated and one unchanged.
  Put("alt/rapor.txt", "AAAA-1");
  Put("sabit.txt", "ayni");
  ASSERT_TRUE(RunFolder(FolderPlan()).Ok);
  const std::string alt = DriveFolder(Target(), "alt");
  const auto before = DriveFiles(alt, "rapor.txt");
  ASSERT_EQ(before.size(), 1U);

  Put("alt/rapor.txt", "BBBB-2");  // same size, other bytes
  const TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message, "2 dosya kontrol edildi: 0 yeni, 1 guncellendi, 1 degismemis.");
  const auto after = DriveFiles(alt, "rapor.txt");
  ASSERT_EQ(after.size(), 1U);
  // The same Drive file ID with a second revision: an update, not a new file next to the old one.
  EXPECT_EQ(after[0].FId, before[0].FId);
  EXPECT_EQ(after[0].FRevisionIds.size(), 2U);
  EXPECT_EQ(DriveContent(alt, "rapor.txt"), "BBBB-2");

  // A changed size is sent as well (no digest needed to know).
  Put("alt/rapor.txt", "CCCC-33");
  const TFolderRun third = RunFolder(FolderPlan());
  EXPECT_EQ(third.Message, "2 dosya kontrol edildi: 0 yeni, 1 guncellendi, 1 degismemis.");
  EXPECT_EQ(DriveContent(alt, "rapor.txt"), "CCCC-33");
}

TEST_F(FolderBackupTest, TheWholeRunGoesThroughBackupPlanAndWritesRestoreInformation) {
  Put("a.txt", "a");
  // Run goes through the whole plan path. The empty sub-folder makes the account folder the
  // target.
  const TRun run = Run(FolderPlan(""));
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message, "1 dosya kontrol edildi: 1 yeni, 0 guncellendi, 0 degismemis.");
  EXPECT_EQ(run.Path, PathToUtf8(FSource));
  // Without a sub-folder the account folder is the target.
  EXPECT_EQ(DriveContent(AccountFolder(), "a.txt"), "a");
  // Preparation is recorded before completion.
  EXPECT_TRUE(StageBefore("Klasor Hazirlik", "Upload Tamamlandi"));
  // Restore information goes into a "restoremeta" folder under the account folder, next to the
  // mirrored files.
  const std::string meta = DriveFolder(AccountFolder(), "restoremeta");
  ASSERT_FALSE(meta.empty());
  EXPECT_FALSE(DriveFileNames(meta).empty());
}

// The size a folder run records is what it sent: new and changed files, never unchanged ones.
TEST_F(FolderBackupTest, TheRunsSizeIsTheBytesItSent) {
  // First run: 3 + 70000 = 70003 bytes sent.
  Put("a.txt", "abc");
  Put("alt/b.bin", std::string(70000, 'b'));
  const TRun first = Run(FolderPlan());
  ASSERT_TRUE(first.Ok) << first.Message;
  EXPECT_EQ(first.Info.BackupSize, 70003);
  const TRun unchanged = Run(FolderPlan());
  ASSERT_TRUE(unchanged.Ok) << unchanged.Message;
  // Nothing changed, so nothing was sent and the size is 0 rather than the folder's total.
  EXPECT_EQ(unchanged.Info.BackupSize, 0);
  Put("alt/b.bin", "kisa");
  Put("c.txt", "yeni");
  const TRun changed = Run(FolderPlan());
  ASSERT_TRUE(changed.Ok) << changed.Message;
  // "kisa" (4, changed) + "yeni" (4, new) = 8; the unchanged a.txt adds nothing.
  EXPECT_EQ(changed.Info.BackupSize, 8);

  TBackupPlan missing = FolderPlan();
  missing.SourceFolder = PathToUtf8(FDir.Path() / "yok");
  const TRun failed = Run(missing);
  EXPECT_FALSE(failed.Ok);
  // A failed run records no size at all, which is not the same as 0.
  EXPECT_EQ(failed.Info.BackupSize, std::nullopt);
}

TEST_F(FolderBackupTest, EmptySourceAndMissingSourceAnswerWithTheirTexts) {
  // An empty source is a success with an explanation, not an error.
  const TFolderRun empty = RunFolder(FolderPlan());
  ASSERT_TRUE(empty.Ok) << empty.Message;
  EXPECT_EQ(empty.Message,
            "Yedeklenecek dosya yok (klasor bos veya politika filtreleri tum dosyalari disladi). "
            "Drive tarafinda degisiklik yapilmadi.");
  // No listing and no upload: Drive is not touched.
  EXPECT_TRUE(ListedFolders().empty());
  EXPECT_EQ(UploadRequests(), 0U);

  TBackupPlan missing = FolderPlan();
  missing.SourceFolder = PathToUtf8(FDir.Path() / "yok");
  const TFolderRun gone = RunFolder(missing);
  // A missing source throws, and the message names the path.
  EXPECT_TRUE(gone.Raised);
  EXPECT_EQ(gone.Message, "Kaynak klasor bulunamadi: " + missing.SourceFolder);

  TBackupPlan blank = FolderPlan();
  // A source made only of spaces counts as not given, and gets its own text.
  blank.SourceFolder = "   ";
  EXPECT_EQ(RunFolder(blank).Message, "Klasor yedegi icin kaynak klasor girilmemis.");
}

TEST_F(FolderBackupTest, SameNamedFilesInDifferentSubFoldersStayApart) {
  // Three files named oku.txt at different depths; each must land in its own Drive folder.
  Put("x/oku.txt", "x icerigi");
  Put("y/oku.txt", "y nin icerigi");
  Put("oku.txt", "kok");
  const TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message, "3 dosya kontrol edildi: 3 yeni, 0 guncellendi, 0 degismemis.");
  EXPECT_EQ(DriveContent(DriveFolder(Target(), "x"), "oku.txt"), "x icerigi");
  EXPECT_EQ(DriveContent(DriveFolder(Target(), "y"), "oku.txt"), "y nin icerigi");
  EXPECT_EQ(DriveContent(Target(), "oku.txt"), "kok");

  Put("y/oku.txt", "y degisti");
  const TFolderRun second = RunFolder(FolderPlan());
  // Only y's copy changed; the x copy and the root copy are matched to their own Drive files, not
  // to each other.
  EXPECT_EQ(second.Message, "3 dosya kontrol edildi: 0 yeni, 1 guncellendi, 2 degismemis.");
  EXPECT_EQ(DriveContent(DriveFolder(Target(), "x"), "oku.txt"), "x icerigi");
  EXPECT_EQ(DriveContent(DriveFolder(Target(), "y"), "oku.txt"), "y degisti");
}

TEST_F(FolderBackupTest, NamesDifferingOnlyInCaseAreTwoDriveFilesWhereTheFileSystemKeepsThemApart) {
  // Two names that differ only in case cannot both exist on such a file system.
  if (LocalFileNamesIgnoreCase()) GTEST_SKIP() << "this file system folds letter case";
  Put("a.txt", "kucuk");
  Put("A.txt", "BUYUK");
  Put("docs/n.txt", "kucuk klasor");
  Put("Docs/n.txt", "buyuk klasor");
  const TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message, "4 dosya kontrol edildi: 4 yeni, 0 guncellendi, 0 degismemis.");
  EXPECT_EQ(DriveContent(Target(), "a.txt"), "kucuk");
  EXPECT_EQ(DriveContent(Target(), "A.txt"), "BUYUK");
  EXPECT_EQ(DriveContent(DriveFolder(Target(), "docs"), "n.txt"), "kucuk klasor");
  EXPECT_EQ(DriveContent(DriveFolder(Target(), "Docs"), "n.txt"), "buyuk klasor");

  const TFolderRun second = RunFolder(FolderPlan());
  // Matching is case-sensitive: on the second run each of the four finds its own copy.
  EXPECT_EQ(second.Message, "4 dosya kontrol edildi: 0 yeni, 0 guncellendi, 4 degismemis.");
  EXPECT_EQ(DriveContent(Target(), "a.txt"), "kucuk");
  EXPECT_EQ(DriveContent(Target(), "A.txt"), "BUYUK");
}

TEST_F(FolderBackupTest, PolicyMasksLeaveFilesOutBeforeTheyAreHashedOrSent) {
  // Two exclusion masks, "*.tmp" and "~*", which the account is pointed at below.
  FCloud.WriteNode("YedeklemePolitikalari",
                   R"({"Ofis": {"Ad": "Ofis Politikasi", "HaricListesi": ["*.tmp", "~*"]}})");
  ReplaceAccount(R"(, "YedeklemePolitikaId": "Ofis")");
  Put("rapor.docx", "r");
  Put("alt/gecici.tmp", "t");
  Put("alt/~kilit.docx", "k");
  Put("alt/not.txt", "n");
  const TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  // Four files, two left out by the masks; only the two left are counted.
  EXPECT_EQ(run.Message, "2 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 degismemis.");
  const std::string alt = DriveFolder(Target(), "alt");
  // "~*" applies to the file name, so alt/~kilit.docx is left out as well as gecici.tmp.
  EXPECT_EQ(DriveFileNames(alt), std::vector<std::string>{"not.txt"});
  EXPECT_TRUE(HasStage("Klasor Upload"));
  TPlanActivitySnapshot snapshot;
  ASSERT_TRUE(TPlanActivityStore(FDir.Path(), FClock).TryGetPlanActivity("{PLAN-1}", snapshot));
  // The policy result is written both to the plan's activity and to the log, which also names the
  // plan.
  bool reported = false;
  for (const auto& event : snapshot.RecentEvents)
    reported |= event.Details ==
                "Yedekleme politikasi \"Ofis Politikasi\" uygulandi: 4 dosyadan 2 tanesi "
                "yedeklenecek.";
  EXPECT_TRUE(reported);
  EXPECT_TRUE(LogHas("INFO ",
                     "Yedekleme politikasi \"Ofis Politikasi\" uygulandi (plan: Belgeler): 4 "
                     "dosyadan 2 tanesi yedeklenecek."));

  // Every file left out: nothing to do, nothing sent.
  FCloud.WriteNode("YedeklemePolitikalari/Ofis",
                   R"({"Ad": "Ofis Politikasi", "DahilListesi": ["*.pdf"]})");
  FClock.Advance(std::chrono::minutes(3));  // past the policy cache
  FCloud.ClearJournal();
  const TFolderRun none = RunFolder(FolderPlan());
  EXPECT_TRUE(none.Ok);
  // rfind with position 0 checks the start of the message only.
  EXPECT_EQ(none.Message.rfind("Yedeklenecek dosya yok (klasor bos veya politika filtreleri tum "
                               "dosyalari disladi).",
                               0),
            0U);
  EXPECT_EQ(DriveWrites(), 0);
}

TEST_F(FolderBackupTest, AnAssignedPolicyThatCannotBeReadStopsTheRunBeforeAnyUpload) {
  // The account names a policy that does not exist.
  ReplaceAccount(R"(, "YedeklemePolitikaId": "Silinmis")");
  Put("a.txt", "a");
  const TFolderRun run = RunFolder(FolderPlan());
  // Raised before any upload, and the message carries the reason it could not be read.
  EXPECT_TRUE(run.Raised);
  EXPECT_EQ(run.Message,
            "Hesaba atanan yedekleme politikasi okunamadi: Yedekleme politikasi Firebase'de "
            "bulunamadi: Silinmis");
  EXPECT_EQ(UploadRequests(), 0U);
}

TEST_F(FolderBackupTest, AFailedSubFolderCreationOrListingNeverSendsAFileElsewhere) {
  // One row per fault: what fails, the fault to inject, and the start of the expected message.
  struct TCase {
    const char* Why;
    devcloud::TFault Fault;
    const char* Text;
  };
  devcloud::TFault create;
  create.FMethod = "POST";
  create.FPath = "/google/drive/v3/files";
  create.FStatus = 403;
  create.FReason = "insufficientFilePermissions";
  // FCount 100 outlasts any retry, so the request never succeeds during the run.
  create.FCount = 100;
  devcloud::TFault listing;
  listing.FMethod = "GET";
  listing.FPath = "/google/drive/v3/files";
  listing.FQueryContains = "md5Checksum";
  listing.FStatus = 403;
  listing.FReason = "insufficientFilePermissions";
  listing.FCount = 100;
  // The listing text is a prefix only, since the folder ID that follows it varies.
  const TCase cases[] = {
      {"sub-folder cannot be made", create, "Drive alt klasoru olusturulamadi: alt"},
      {"folder cannot be listed", listing, "Drive klasoru listelenemedi: "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Why);
    // The source is rebuilt for each row so that every row sends the same single file.
    fs::remove_all(FSource);
    Put("alt/icerik.txt", "alt klasordeki");
    // The plan's own sub-folder exists already, so only the mirror's folders meet the fault.
    std::string account = AccountFolder();
    if (account.empty()) account = FCloud.CreateDriveFolder(kDriveEmail, FDriveRoot, "Musteri A");
    if (Target().empty()) FCloud.CreateDriveFolder(kDriveEmail, account, "Klasorler");
    // Faults are cleared before adding this row's fault, and again after the run, so setup and the
    // next row are not affected by it.
    FCloud.ClearFaults();
    FCloud.AddFault(c.Fault);
    const TFolderRun run = RunFolder(FolderPlan());
    FCloud.ClearFaults();
    EXPECT_TRUE(run.Raised);
    // The message must start with the row's text.
    EXPECT_EQ(run.Message.rfind(c.Text, 0), 0U) << run.Message;
    EXPECT_EQ(UploadRequests(), 0U);
    // The file never falls back to the Drive root or to any other folder.
    EXPECT_TRUE(DriveFileNames(FDriveRoot).empty());
    // Clearing the journal makes the next row's upload count start from zero.
    FCloud.ClearJournal();
  }
}

TEST_F(FolderBackupTest, StorageIsReadOnceAndCountsWhatTheRunSent) {
  // 250 bytes for three 100-byte files: the first two use 200, and the third would bring it to
  // 300.
  FCloud.SetStorageLimit(kDriveEmail, 250);
  Put("a.bin", std::string(100, 'a'));
  Put("b.bin", std::string(100, 'b'));
  Put("c.bin", std::string(100, 'c'));
  const TFolderRun run = RunFolder(FolderPlan());
  // Two fit; the third would pass a stale figure (0 used), not the one moved by the first two.
  EXPECT_TRUE(run.Raised);
  EXPECT_EQ(run.Message.rfind("Kota yetersiz: ", 0), 0U) << run.Message;
  EXPECT_NE(run.Message.find("Disk alani yetersiz. Google Drive kapasitesi yetersiz."),
            std::string::npos);
  // Exactly the two files that fit were sent before the run stopped.
  EXPECT_EQ(UploadRequests(), 2U);
  // The storage figures are requested once for the whole run, not once per file.
  EXPECT_EQ(CountRequests("GET", "/drive/v3/about"), 1);
}

TEST_F(FolderBackupTest, AnAccountQuotaIsMeasuredOnceForTheWholeRun) {
  // A 1 MB account quota makes the engine measure what the account folder already holds.
  ReplaceAccount(R"(, "KotaMB": 1)");
  for (int i = 0; i < 5; ++i)
    Put("alt/f" + std::to_string(i) + ".txt", "veri " + std::to_string(i));
  const TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message, "5 dosya kontrol edildi: 5 yeni, 0 guncellendi, 0 degismemis.");
  // The account folder walk of the quota lists each of its folders once, not once per file.
  for (const auto& [folder, count] : ListedFolders()) EXPECT_LE(count, 2) << folder;
  EXPECT_EQ(UploadRequests(), 5U);
}

TEST_F(FolderBackupTest, PipesAndFolderLinksAreNotFollowedAndTheRunEnds) {
  // The links and the pipe below cannot be made under Wine, so the case has nothing to test there.
  if (testing::UnderWine())
    GTEST_SKIP() << "Wine makes neither symbolic links nor named pipes in a folder "
                    "(mkfifo is POSIX's)";
  Put("a.txt", "a");
  Put("alt/b.txt", "b");
  // A link back up the tree would never end; a link to a file is read as the file.
  fs::create_directory_symlink(FSource, FSource / "alt" / "dongu");
  fs::create_symlink(FSource / "a.txt", FSource / "a-bag.txt");
  // The named pipe is made by running mkfifo; opening it for reading would block, so the walk must
  // pass it by.
  TProcessRequest mkfifo;
  mkfifo.Program = "mkfifo";
  mkfifo.Arguments = {PathToUtf8(FSource / "alt" / "boru")};
  const TProcessResult made = TProcessRunner().Run(mkfifo);
  ASSERT_TRUE(made.Started && made.ExitCode == 0) << made.Error;

  const TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  // Three files: a.txt, a-bag.txt (the link read as a file) and alt/b.txt. The pipe and the folder
  // link are not counted.
  EXPECT_EQ(run.Message, "3 dosya kontrol edildi: 3 yeni, 0 guncellendi, 0 degismemis.");
  EXPECT_EQ(DriveContent(Target(), "a-bag.txt"), "a");
  const std::string alt = DriveFolder(Target(), "alt");
  // Nothing from the pipe and nothing below the looping link reaches alt.
  EXPECT_EQ(DriveFileNames(alt), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(DriveFolder(alt, "dongu").empty());
  EXPECT_TRUE(
      LogHas("WARN ", "Normal dosya olmayan oge atlandi (boru, soket veya aygit): alt/boru"));
  EXPECT_TRUE(LogHas("INFO ", "Klasor baglantisi izlenmedi: alt/dongu"));
}

TEST_F(FolderBackupTest, AFileDeletedBetweenListingAndItsTurnIsSkippedAndReported) {
  Put("a/bir.txt", "bir");
  Put("b/iki.txt", "iki");
  // When the first file goes up, the other one (whichever the listing gave second) goes away.
  std::atomic<bool> done{false};
  FHookDrive = true;
  FTransport.BeforeSend([&](const THttpRequest& request) {
    // Only upload requests trigger it; listings and folder creation pass untouched.
    if (request.Url.find("/upload/") == std::string::npos || done.exchange(true)) return;
    TPlanActivitySnapshot snapshot;
    // The activity's ActiveFile names the file being sent; whichever of the two it is not gets
    // deleted.
    if (!TPlanActivityStore(FDir.Path(), FClock).TryGetPlanActivity("{PLAN-1}", snapshot)) return;
    for (const char* rel : {"a/bir.txt", "b/iki.txt"})
      if (Utf8ToPath(snapshot.ActiveFile) != FSource / rel) fs::remove(FSource / rel);
  });
  const TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_TRUE(done);
  // The deleted file is neither counted as checked nor as failed; the summary reports it
  // separately.
  EXPECT_EQ(run.Message,
            "1 dosya kontrol edildi: 1 yeni, 0 guncellendi, 0 degismemis. 1 dosya tarama "
            "sirasinda silindigi icin atlandi.");
  EXPECT_TRUE(LogHas("WARN ", "Dosya listelendikten sonra silinmis, atlandi: "));
  // Only the surviving file was sent.
  EXPECT_EQ(UploadRequests(), 1U);
}

// --- files and folders this process may not read (POSIX: no permissions) ---

TEST_F(FolderBackupTest, UnreadableSubFolderIsReportedInTheSummary) {
  // Under root, a folder without permissions is still readable, so there would be nothing to test.
  if (!PermissionsBlockReads(FDir.Path())) GTEST_SKIP() << kRootReadsAnything;
  Put("a.txt", "a");
  Put("kapali/gizli.txt", "g");
  // Declared before the permission change, so an early return from a failed assertion still
  // restores it and the sandbox can be removed.
  const TRestorePerms restore{FSource / "kapali"};
  fs::permissions(FSource / "kapali", fs::perms::none);
  const TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  // The readable file is backed up, and the closed folder is named in the summary rather than
  // failing the run.
  EXPECT_EQ(run.Message,
            "1 dosya kontrol edildi: 1 yeni, 0 guncellendi, 0 degismemis. 1 alt klasor "
            "okunamadigi icin yedeklenemedi: kapali.");
  EXPECT_TRUE(LogHas("WARN ", "Alt klasor okunamadi, icindekiler yedeklenmedi: kapali"));
}

// One row per way the copy script can answer for a locked file.
struct TLockedCase {
  const char* Why;
  bool CopyWorks;
  const char* Message;
  const char* Warning;
  // Lets gtest print a row by its Why text instead of raw bytes.
  friend void PrintTo(const TLockedCase& c, std::ostream* out) { *out << c.Why; }
};

class LockedFileTest : public FolderBackupTest,
                       public ::testing::WithParamInterface<TLockedCase> {};

// Only the mode "copy" is answered with success, and only when CopyWorks is set; every other call
// gets a failure.
TEST_P(LockedFileTest, ALockedFileGoesThroughTheCopyScriptOrIsSkippedWithTheWarning) {
  if (!PermissionsBlockReads(FDir.Path())) GTEST_SKIP() << kRootReadsAnything;
  const TLockedCase& c = GetParam();
  Put("acik.txt", "okunabilir");
  Put("alt/kilitli.db", "kilitli icerik");
  const fs::path locked = FSource / "alt" / "kilitli.db";
  const TRestorePerms restore{locked};
  // With no permissions the engine cannot read the file and falls back to the copy script.
  fs::permissions(locked, fs::perms::none);
  FRunner.Answer = [&](const TScriptCall& call) {
    TScriptAnswer answer;
    TJson result = TJson::object();
    if (call.Mode == "copy" && c.CopyWorks) {
      // The engine names where the copy should go; the fake writes the copy there.
      const fs::path dest = Utf8ToPath(JsonText(call.Payload.value("destinationPath", TJson())));
      // The copy is written before the answer is read. Its content differs from the original, so
      // Drive's content proves which one was sent.
      answer.Before = [dest](const TScriptCall&) {
        fs::create_directories(dest.parent_path());
        WriteTextFile(dest, "kopyadan okunan");
      };
      // "consistent": false makes the engine warn that the copy may be inconsistent, while still
      // using it.
      result = {{"success", true},
                {"message", "Dosya kopyalandi"},
                {"backupFilePath", PathToUtf8(dest)},
                {"consistent", false}};
    } else {
      // The failure message is expected to appear in the engine's warning after "|".
      result = {{"success", false}, {"message", "Kopya alinamadi: izin yok"}};
    }
    answer.ResultText = WriteStoredJson(result);
    return answer;
  };

  const TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message, c.Message);
  // The script is called exactly once, in copy mode, in both rows.
  EXPECT_EQ(FRunner.Modes(), std::vector<std::string>{"copy"});
  EXPECT_TRUE(LogHas("WARN ", c.Warning)) << c.Warning;
  // The script said the source changed while it copied: worth a warning, not a refusal.
  EXPECT_EQ(
      LogHas("WARN ", "Snapshot kopyasi tutarli olmayabilir (kaynak kopyalanirken degisti): " +
                          PathToUtf8(locked)),
      c.CopyWorks);
  const std::string alt = DriveFolder(Target(), "alt");
  // When the copy fails, the file is left out and nothing named kilitli.db appears on Drive.
  EXPECT_EQ(DriveContent(alt, "kilitli.db"), c.CopyWorks ? "kopyadan okunan" : "<none>");
  // No copy is left behind either way.
  std::error_code ec;
  // Only regular files count as a leftover copy; error_code keeps a missing FTemp from throwing.
  for (const auto& entry : fs::recursive_directory_iterator(FTemp, ec))
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockedFileTest,
    ::testing::Values(
        TLockedCase{"copy works", true,
                    "2 dosya kontrol edildi: 2 yeni, 0 guncellendi, 0 degismemis.",
                    "Snapshot kopyasi kullaniliyor: alt/kilitli.db"},
        TLockedCase{"copy fails", false,
                    "2 dosya kontrol edildi: 1 yeni, 0 guncellendi, 0 degismemis. 1 dosya baska "
                    "uygulama tarafindan acik oldugu icin atildi.",
                    "Dosya okunamadi, snapshot da basarisiz: alt/kilitli.db | Kopya alinamadi: "
                    "izin yok"}),
    [](const ::testing::TestParamInfo<TLockedCase>& row) {
      // Row names must be valid test name parts, so the flag is mapped to fixed words.
      return row.param.CopyWorks ? std::string("CopyWorks") : std::string("CopyFails");
    });

// A copy stored damaged is found by its MD5, removed and sent once more; twice damaged ends the
// run instead of counting the file as mirrored.
TEST_F(FolderBackupTest, ADamagedCopyOnDriveIsSentAgainAndNeverCountedAsMirrored) {
  Put("rapor.txt", "rapor icerigi");
  // Damages exactly one upload, so the first send fails the MD5 check and the resend arrives
  // intact.
  devcloud::TFault corrupt;
  corrupt.FKind = devcloud::TFaultKind::CorruptContent;
  corrupt.FPath = "/google/upload/*";
  corrupt.FCount = 1;
  FCloud.AddFault(corrupt);
  const TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message, "1 dosya kontrol edildi: 1 yeni, 0 guncellendi, 0 degismemis.");
  // The damaged copy is gone; only one rapor.txt is left.
  EXPECT_EQ(DriveFiles(Target(), "rapor.txt").size(), 1u);
  EXPECT_EQ(DriveContent(Target(), "rapor.txt"), "rapor icerigi");
  EXPECT_TRUE(LogHas("WARN ", "Drive kopyasi dogrulanamadi, dosya yeniden gonderiliyor (1/2)"));

  // Same size, new bytes, so this is sent as a revision of the existing file.
  Put("rapor.txt", "rapor icerigX");  // same size: a new revision
  // Two damaged uploads use up both attempts, "(1/2)" and the retry, so the run fails.
  corrupt.FCount = 2;
  FCloud.AddFault(corrupt);
  const TFolderRun damaged = RunFolder(FolderPlan());
  EXPECT_FALSE(damaged.Ok);
  EXPECT_NE(damaged.Message.find("Drive kopyasi dogrulanamadi (MD5 uyusmuyor"), std::string::npos)
      << damaged.Message;
  // The damaged revisions were removed; the last good content is still the head.
  EXPECT_EQ(DriveContent(Target(), "rapor.txt"), "rapor icerigi");
}

TEST_F(FolderBackupTest, TheDailyUploadCapEndsTheRunAfterOneRefusal) {
  for (int i = 0; i < 5; ++i) Put("dosya" + std::to_string(i) + ".txt", "icerik");
  // Every upload is refused with uploadLimitExceeded; FCount 1000 covers every file and any retry.
  devcloud::TFault refuse;
  refuse.FPath = "/google/upload/*";
  refuse.FStatus = 403;
  refuse.FReason = "uploadLimitExceeded";
  refuse.FCount = 1000;
  FCloud.AddFault(refuse);
  const TFolderRun run = RunFolder(FolderPlan());
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, std::string(kDailyUploadCapText));
  // One refusal ends the run; the other four files are not tried.
  EXPECT_EQ(CountRequests("POST", "/google/upload/"), 1);
}

// The mirror's listing of a Drive folder spans pages; Drive refusing the token of a later page
// makes the listing start again, and the run still sees every file it sent before.
TEST_F(FolderBackupTest, ARefusedPageTokenStillGivesTheMirrorTheWholeFolder) {
  // Five files; at two entries a page they fill three pages.
  const std::vector<std::string> names{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  for (const std::string& name : names) Put(name, "ilk " + name);
  ASSERT_TRUE(RunFolder(FolderPlan()).Ok);
  const std::string target = Target();
  ASSERT_EQ(DriveFileNames(target).size(), names.size());

  // Two entries a page, and the token of the third page refused once.
  devcloud::TFault refuse;
  refuse.FMethod = "GET";
  refuse.FPath = "/google/drive/v3/files";
  refuse.FQueryContains = "pageToken=";
  refuse.FStatus = 400;
  refuse.FReason = "invalid";
  // FSkip 1 lets the first request carrying a token (page 2) through, so the one for page 3 is
  // refused.
  refuse.FSkip = 1;
  devcloud::TFault shortPages;
  shortPages.FKind = devcloud::TFaultKind::ShortPage;
  shortPages.FMethod = "GET";
  shortPages.FPath = "/google/drive/v3/files";
  shortPages.FQueryContains = "md5Checksum";
  shortPages.FPageEntries = 2;
  shortPages.FCount = 4;  // the first two pages of both passes
  FCloud.AddFault(refuse);
  FCloud.AddFault(shortPages);
  FCloud.ClearJournal();

  Put("e.txt", "yeni e.txt");
  const TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  // Only e.txt changed. The restarted listing still found the four others, so none is sent again
  // as new.
  EXPECT_EQ(run.Message, "5 dosya kontrol edildi: 0 yeni, 1 guncellendi, 4 degismemis.");
  EXPECT_EQ(UploadRequests(), 1U);
  // No duplicates: a file missed by the listing would have been uploaded a second time.
  for (const std::string& name : names) EXPECT_EQ(DriveFiles(target, name).size(), 1U) << name;
  EXPECT_EQ(DriveContent(target, "e.txt"), "yeni e.txt");
  // Six listings of the target: pages 1 and 2, the refused page 3, then pages 1 to 3 again.
  EXPECT_EQ(ListedFolders(), (std::map<std::string, int>{{target, 6}}));
  EXPECT_TRUE(LogHas("WARN ", "Drive sayfa belirtecini reddetti"));
}

// Many small folders: read a score at a time, each exactly once; a Drive that refuses the
// combined query gets one listing per folder and the same result.
TEST_F(FolderBackupTest, ManySmallFoldersAreListedTogetherAndOneByOneWhenDriveRefusesThat) {
  // 45 folders with two files each, and one nested folder under klasor100, give 91 files and 47
  // Drive folders with the target.
  constexpr int kFolders = 45;
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = "klasor" + std::to_string(100 + i);
    Put(folder + "/a.txt", "a " + folder);
    Put(folder + "/b.txt", "b " + folder);
  }
  Put("klasor100/ic/derin.txt", "derin");
  ASSERT_TRUE(RunFolder(FolderPlan()).Ok);
  const std::string target = Target();
  std::set<std::string> wanted{target};
  for (int i = 0; i < kFolders; ++i)
    wanted.insert(DriveFolder(target, "klasor" + std::to_string(100 + i)));
  wanted.insert(DriveFolder(DriveFolder(target, "klasor100"), "ic"));
  // 45 sub-folders, the target, and klasor100/ic.
  ASSERT_EQ(wanted.size(), kFolders + 2U);

  // Every content listing must name a wanted folder exactly once, and every wanted folder must be
  // listed.
  const auto expectEachListedOnce = [&](const std::string& why) {
    const std::map<std::string, int> listed = ListedFolders();
    std::set<std::string> seen;
    for (const auto& [folder, count] : listed) {
      EXPECT_EQ(count, 1) << why << ": " << folder;
      seen.insert(folder);
    }
    EXPECT_EQ(seen, wanted) << why;
  };

  FCloud.ClearJournal();
  Put("klasor120/b.txt", "b yeni icerik");
  TFolderRun run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  // 45 × 2 + 1 = 91 files; only klasor120/b.txt changed.
  EXPECT_EQ(run.Message, "91 dosya kontrol edildi: 0 yeni, 1 guncellendi, 90 degismemis.");
  expectEachListedOnce("together");
  // The plan folder and a nested one alone, the rest twenty at a time.
  EXPECT_LE(ListingRequests(), 6);
  // Only the changed file was sent.
  EXPECT_EQ(UploadRequests(), 1U);

  devcloud::TFault refuse;
  refuse.FMethod = "GET";
  refuse.FPath = "/google/drive/v3/files";
  // Matches the URL-encoded " or " that joins parents in a combined query; single-folder queries
  // do not contain it.
  refuse.FQueryContains = "%20or%20";
  refuse.FStatus = 400;
  refuse.FReason = "invalid";
  refuse.FCount = 1000;
  FCloud.AddFault(refuse);
  FCloud.ClearJournal();
  Put("klasor144/a.txt", "a yeni icerik");
  run = RunFolder(FolderPlan());
  ASSERT_TRUE(run.Ok) << run.Message;
  // The result is the same after falling back to one listing per folder.
  EXPECT_EQ(run.Message, "91 dosya kontrol edildi: 0 yeni, 1 guncellendi, 90 degismemis.");
  EXPECT_EQ(UploadRequests(), 1U);
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = "klasor" + std::to_string(100 + i);
    // No a.txt was sent twice, so every folder's existing files were still found.
    EXPECT_EQ(DriveFiles(DriveFolder(target, folder), "a.txt").size(), 1U) << folder;
  }
  EXPECT_EQ(DriveContent(DriveFolder(target, "klasor144"), "a.txt"), "a yeni icerik");
  // The combined query was tried once; each folder was then read alone, once.
  int combined = 0;
  for (const auto& e : FCloud.Journal())
    if (e.FQuery.find("%20or%20") != std::string::npos) ++combined;
  // After the first refusal the engine stopped trying combined queries for the rest of the run.
  EXPECT_EQ(combined, 1);
  std::map<std::string, int> alone;
  // Successful content listings, keyed by their decoded q; each one now names a single folder.
  for (const auto& e : FCloud.Journal())
    if (e.FStatus == 200 && e.FPath == "/google/drive/v3/files" &&
        e.FQuery.find("md5Checksum") != std::string::npos)
      alone[QueryValue(e.FQuery, "q")] += 1;
  // One successful listing for each of the 47 folders, with no folder listed twice.
  EXPECT_EQ(alone.size(), wanted.size());
  for (const auto& [query, count] : alone) EXPECT_EQ(count, 1) << query;
}

}  // namespace
}  // namespace brevanto::testing
