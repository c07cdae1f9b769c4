// Packing into RAR archives through the stand-in archiver, and the upload pipeline (retries,
// revisions, volumes, failed-file names) against the emulated Drive.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Errors.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "drive/DriveTestSupport.h"
#include "engine/EngineTestSupport.h"
#include "platform/Environment.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::TScriptAnswer;
using testing::TScriptCall;
namespace fs = std::filesystem;

// One mebibyte, the unit of RarSplitVolumeMB: a volume size of 1 means kMiB bytes, so
// Pattern(kMiB) sits exactly at the limit and Pattern(kMiB + 1) is one byte over it.
constexpr std::int64_t kMiB = 1024 * 1024;

// A piece of the stand-in's archive: its header line and the bytes after it.
struct TPiece {
  // Everything before the first newline, without the newline itself.
  std::string Header;
  // Everything after the first newline; later newlines stay inside, and it is empty when the file
  // has no newline at all.
  std::string Bytes;
};

// Splits only at the first '\n', so archive bytes that happen to contain newlines are kept whole
// in Bytes.
TPiece ReadPiece(const std::string& path) {
  const std::string all = testing::ReadTextFile(Utf8ToPath(path));
  const size_t eol = all.find('\n');
  if (eol == std::string::npos) return {all, {}};
  return {all.substr(0, eol), all.substr(eol + 1)};
}

// What the pieces hold once put back together (and the password taken off).
std::string Reassemble(const std::vector<std::string>& paths, const std::string& password) {
  std::string data;
  // Pieces are joined in the order given and each header line is dropped, so callers must list
  // volumes in part order.
  for (const std::string& path : paths) data += ReadPiece(path).Bytes;
  // The password is a repeating XOR key over the joined data, not over each piece: byte i is XORed
  // with password[i % size], so with "ab" bytes 0, 1, 2 use 'a', 'b', 'a'; an empty password skips
  // the loop and so never divides by zero.
  if (!password.empty())
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>(data[i] ^ password[i % password.size()]);
  return data;
}

// Some bytes that differ from position to position.
std::string Pattern(std::int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  // Byte i is (i*131 + i/7) & 0xFF: i=0 gives 0, i=1 gives 131, i=7 gives (917+1)&0xFF = 150; the
  // result depends only on size, so two calls of the same size compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

// Each test starts signed in, with a "Sales" database on the emulated server and the test archiver
// configured; TearDown removes FAKE_RAR_EXIT so a failure set by one test cannot carry into the
// next.
class PackUpload : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FServer.Databases["Sales"] = {};
    FRunner.Archiver = BREVANTO_TEST_ARCHIVER;
  }
  void TearDown() override {
    UnsetEnvironmentValue("FAKE_RAR_EXIT");
    TEngineTest::TearDown();
  }

  // The backup script produces `bytes` as the backup file.
  void BackupProduces(std::string bytes) {
    // Wraps the server's own answer: for a "backup" call the file path is built from the payload's
    // backupDirectory and backupFileName, and Before writes the bytes there, replacing any Before
    // the server answer carried. Calling it again replaces the whole answer, so the next Run
    // produces the new content.
    FRunner.Answer = [this, bytes](const TScriptCall& call) {
      TScriptAnswer answer = FServer.Answer(call);
      if (call.Mode == "backup") {
        const fs::path file = Utf8ToPath(JsonText(call.Payload.value("backupDirectory", TJson()))) /
                              Utf8ToPath(JsonText(call.Payload.value("backupFileName", TJson())));
        answer.Before = [file, bytes](const TScriptCall&) { testing::WriteTextFile(file, bytes); };
      }
      return answer;
    };
  }

  [[nodiscard]] std::string DriveContent(const std::string& folder, const std::string& name) {
    for (const auto& f : FCloud.DriveChildren(folder))
      if (f.FName == name && !f.FTrashed) return FCloud.DriveFileContent(f.FId).value_or("");
    return "<none>";
  }

  // Paths of the upload attempts in the order they were logged.
  [[nodiscard]] std::vector<std::string> UploadAttempts() const {
    std::vector<std::string> files;
    for (const std::string& line : LogLines()) {
      // Only first attempts ("1/") are matched, so each file appears once however many retries it
      // had, in the order its upload began.
      const size_t at = line.find("Drive upload denemesi 1/");
      if (at == std::string::npos) continue;
      // The path is the text after the ": " that follows the match, trimmed on the right and
      // reduced to its file name.
      files.push_back(
          PathToUtf8(Utf8ToPath(TrimRight(line.substr(line.find(": ", at) + 2))).filename()));
    }
    return files;
  }

  // Fails every upload request with `status` after the first `skip` pass through; a count of 1000
  // keeps the fault in place for the whole test, so skip = 1 lets exactly one upload succeed.
  void RejectUploads(int skip = 0, int status = 403) {
    devcloud::TFault fault;
    fault.FPath = "/google/upload/*";
    fault.FStatus = status;
    fault.FSkip = skip;
    fault.FCount = 1000;
    FCloud.AddFault(fault);
  }
};

TEST(ArchiveNames, ArchivePathPartNumberAndFailedName) {
  // The archive path swaps only the file's extension for .rar; a dot in a folder name (db.v2) is
  // left alone.
  EXPECT_EQ(GetRarArchivePath("/b/Sales__FULL.bak"), "/b/Sales__FULL.rar");
  EXPECT_EQ(GetRarArchivePath("/b/db.v2/Sales.fbk"), "/b/db.v2/Sales.rar");
  // Part numbers are read without regard to case or leading zeros; a name without digits after
  // ".part", a word like "party", or ".partN" in a folder rather than the file name gives 0.
  const std::vector<std::pair<std::string, int>> parts{{"Sales__FULL.part1.rar", 1},
                                                       {"SALES.PART12.RAR", 12},
                                                       {"x.part01.rar", 1},
                                                       {"x.part007.rar", 7},
                                                       {"x.rar", 0},
                                                       {"x.part.rar", 0},
                                                       {"db.party.part3.rar", 3},
                                                       {"/a.part9/x.rar", 0}};
  for (const auto& [name, number] : parts) EXPECT_EQ(GetRarPartNumber(name), number) << name;
  // ".failed" goes in before the extension and the extension is lowercased; an extension other
  // than .bak, .fbk or .rar (here .zip) becomes .bak.
  const std::vector<std::pair<std::string, std::string>> failed{
      {"/w/Sales__FULL.bak", "/w/Sales__FULL.failed.bak"},
      {"/w/Sales__FULL.part2.rar", "/w/Sales__FULL.part2.failed.rar"},
      {"/w/Sales_.FBK", "/w/Sales_.failed.fbk"},
      {"/w/Sales_.RAR", "/w/Sales_.failed.rar"},
      {"/w/Sales_.zip", "/w/Sales_.failed.bak"}};
  for (const auto& [path, name] : failed) EXPECT_EQ(GetFailedFileName(path), name) << path;
}

TEST(UploadErrors, LockAndCapacityTextsAreRecognised) {
  // An EFileStreamError counts as a lock error whatever its text; other errors are matched by
  // text, in any case and in Turkish as well, while a plain std::runtime_error never is.
  EXPECT_TRUE(TCloudBackupService::IsFileLockError(EFileStreamError("okunamadi")));
  for (const char* text :
       {"The process cannot access the file because it is being used by another process.",
        "Sharing violation", "Stream read error", "ACCESS IS DENIED",
        "Dosya baska bir islem tarafindan kullaniliyor",
        "islem dosyanin bir bolumunu kilitlediginden erisemiyor"})
    EXPECT_TRUE(TCloudBackupService::IsFileLockError(EBrevantoError(text))) << text;
  EXPECT_FALSE(TCloudBackupService::IsFileLockError(EBrevantoError("Drive yukleme basarisiz.")));
  EXPECT_FALSE(TCloudBackupService::IsFileLockError(std::runtime_error("baglanti koptu")));
  // Disk-space texts are recognised with surrounding spaces and in any letter case.
  for (const char* text : {"  Google Drive kapasitesi yetersiz. ", "Hesap kotasi asiliyor",
                           "KOTA YETERSIZ", "Disk alani yetersiz"})
    EXPECT_TRUE(TCloudBackupService::IsDiskSpaceError(text)) << text;
  EXPECT_FALSE(TCloudBackupService::IsDiskSpaceError("Drive yukleme basarisiz."));
}

TEST(ArchiveNames, TheArchiverIsFoundBesideTheProgramThenOnThePath) {
  if (testing::UnderWine())
    GTEST_SKIP()
        << "the case names the POSIX archiver (rar, PATH with ':'); Windows looks for rar.exe "
           "and WinRAR's Rar.exe";
  testing::TTempDir dir;
  const fs::path program = dir.Path() / "program";
  const fs::path onPath = dir.Path() / "bin";
  fs::create_directories(program);
  fs::create_directories(onPath);
  // PATH holds a missing folder, an empty entry ("::") and then onPath; the lookup has to pass
  // over the first two to reach onPath.
  const testing::TScopedEnv path("PATH",
                                 PathToUtf8(dir.Path() / "empty") + "::" + PathToUtf8(onPath));
  // With no rar anywhere, the bare name "rar" comes back; once files exist, the program's own
  // folder wins over PATH.
  EXPECT_EQ(FindRarExecutable(program), fs::path("rar"));
  testing::WriteTextFile(onPath / "rar", "#!/bin/sh\n");
  EXPECT_EQ(FindRarExecutable(program), onPath / "rar");
  testing::WriteTextFile(program / "rar", "#!/bin/sh\n");
  EXPECT_EQ(FindRarExecutable(program), program / "rar");
}

TEST_F(PackUpload, TheEncryptedArchiveIsUploadedAndThePasswordStaysOffTheCommandLine) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineShellArchiverReason;
  // Spaces and double quotes in the password check how it is quoted for the archiver.
  const std::string password = "Gizli \"Rar\" Parola";
  const std::string content = Pattern(300000);
  BackupProduces(content);
  TBackupPlan plan = SqlPlan("Sales");
  plan.UseRarEncryption = true;
  plan.RarPassword = password;
  const TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Path, PathToUtf8(FWork / "Sales_.rar"));
  EXPECT_EQ(run.Message, "Yedek alindi ve Drive'a yuklendi: Sales_.rar (MD5 dogrulandi)");
  // The archiving stage has to end before the upload is ready, since only the archive is sent.
  EXPECT_TRUE(StageBefore("RAR Arsivleme", "Upload Hazir"));
  EXPECT_TRUE(
      LogHas("INFO ", "RAR arsivi olusturuldu (1 parca): " + PathToUtf8(FWork / "Sales_.bak")));

  const auto calls = FRunner.ArchiverCalls();
  ASSERT_EQ(calls.size(), 1u);
  // With no volume size set, the arguments carry no -v switch: add, -ep, -m5, -idq, the archive
  // and then the source.
  EXPECT_EQ(calls[0].Arguments,
            (std::vector<std::string>{"a", "-ep", "-m5", "-idq", PathToUtf8(FWork / "Sales_.rar"),
                                      PathToUtf8(FWork / "Sales_.bak")}));
  // Neither the password nor a -hp switch may appear in any argument; they reach the archiver only
  // through the RAR environment variable.
  for (const std::string& argument : calls[0].Arguments) {
    EXPECT_EQ(argument.find("Gizli"), std::string::npos) << argument;
    EXPECT_EQ(argument.find("-hp"), std::string::npos) << argument;
  }
  // The quote reaches the archiver with a backslash before it, inside double quotes.
  EXPECT_EQ(calls[0].Environment.at("RAR"), "-hp\"Gizli \\\"Rar\\\" Parola\"");
  // The archiver call is always bounded by a timeout; the timed-out case is handled in
  // ArchiverFailuresBecomeTheirTexts.
  ASSERT_TRUE(calls[0].Timeout.has_value());

  const TPiece piece = ReadPiece(PathToUtf8(FWork / "Sales_.rar"));
  // The test archiver's header gives the volume count, whether it encrypted, and the source name
  // inside.
  EXPECT_EQ(piece.Header, "BREVANTO-FAKE-RAR vol=1/1 enc=1 name=Sales_.bak");
  // The stored bytes must differ from the plain backup, yet come back exactly once the password is
  // XORed off.
  EXPECT_NE(piece.Bytes, content);
  EXPECT_EQ(Reassemble({PathToUtf8(FWork / "Sales_.rar")}, password), content);
  // Only the archive is uploaded, never the raw .bak beside it.
  EXPECT_EQ(DriveFileNames(AccountFolder()), (std::vector<std::string>{"Sales_.rar"}));
  EXPECT_EQ(DriveContent(AccountFolder(), "Sales_.rar"),
            testing::ReadTextFile(FWork / "Sales_.rar"));
}

TEST_F(PackUpload, ABlankPasswordGivesAnArchiveWithoutEncryption) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineShellArchiverReason;
  TBackupPlan plan = SqlPlan("Sales");
  plan.UseRarEncryption = true;
  // A password made only of spaces counts as blank, so encryption is dropped even though
  // UseRarEncryption is set.
  plan.RarPassword = "   ";
  std::string error;
  std::vector<std::string> pieces;
  // Starts true so the test proves CreateRarArchive writes false rather than leaving the value as
  // it was.
  bool encrypted = true;
  // No backup run happens here, so the engine and the work folder with its source file are made by
  // hand.
  Engine();
  fs::create_directories(FWork);
  testing::WriteTextFile(FWork / "Sales_.bak", "klein");
  ASSERT_TRUE(TCloudBackupTestAccess::CreateRarArchive(
      *FEngine, plan, PathToUtf8(FWork / "Sales_.bak"), error, pieces, encrypted))
      << error;
  EXPECT_FALSE(encrypted);
  ASSERT_EQ(pieces, (std::vector<std::string>{PathToUtf8(FWork / "Sales_.rar")}));
  EXPECT_EQ(ReadPiece(pieces[0]).Header, "BREVANTO-FAKE-RAR vol=1/1 enc=0 name=Sales_.bak");
  // With no password the RAR variable is present but empty, so no -hp switch reaches the archiver.
  EXPECT_EQ(FRunner.ArchiverCalls().at(0).Environment.at("RAR"), "");
}

TEST_F(PackUpload, AutomaticSplittingStartsOneByteAboveTheVolumeSize) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineShellArchiverReason;
  TBackupPlan plan = SqlPlan("Sales");
  plan.RarSplitVolumeMB = 1;
  BackupProduces(Pattern(kMiB));
  TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  // A backup of exactly 1 MiB is not split: the archiver is never called and the raw .bak is
  // uploaded.
  EXPECT_TRUE(FRunner.ArchiverCalls().empty());
  EXPECT_EQ(DriveFileNames(AccountFolder()), (std::vector<std::string>{"Sales_.bak"}));

  const std::string content = Pattern(kMiB + 1);
  BackupProduces(content);
  run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  const auto calls = FRunner.ArchiverCalls();
  ASSERT_EQ(calls.size(), 1u);
  // RarSplitVolumeMB = 1 becomes the switch -v1m, placed before the archive and source paths.
  EXPECT_EQ(calls[0].Arguments, (std::vector<std::string>{"a", "-ep", "-m5", "-idq", "-v1m",
                                                          PathToUtf8(FWork / "Sales_.rar"),
                                                          PathToUtf8(FWork / "Sales_.bak")}));
  // The run's path names the first volume, and the message joins each part's result with " | ".
  EXPECT_EQ(run.Path, PathToUtf8(FWork / "Sales_.part1.rar"));
  EXPECT_EQ(run.Message,
            "Yedek alindi ve Drive'a yuklendi: Sales_.part1.rar (MD5 dogrulandi) | Yedek alindi "
            "ve Drive'a yuklendi: Sales_.part2.rar (MD5 dogrulandi)");
  EXPECT_EQ(Stages().back(), "Upload Tamamlandi");
  // The empty password means no XOR; the two volumes simply joined in order give back the backup.
  EXPECT_EQ(
      Reassemble({PathToUtf8(FWork / "Sales_.part1.rar"), PathToUtf8(FWork / "Sales_.part2.rar")},
                 ""),
      content);
}

TEST_F(PackUpload, TwelveVolumesGoUpInPartOrder) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineShellArchiverReason;
  // A little over 11 MiB with 1 MiB volumes is expected to give 12 volumes, enough for two-digit
  // part numbers.
  const std::string content = Pattern(11 * kMiB + 5);
  BackupProduces(content);
  TBackupPlan plan = SqlPlan("Sales");
  plan.RarSplitVolumeMB = 1;
  plan.DeleteLocalAfterUpload = true;
  // Left-overs of an earlier run are not taken for pieces of this one.
  fs::create_directories(FWork);
  // Files named like earlier pieces must neither be uploaded nor survive: the final emptiness
  // check covers them too.
  testing::WriteTextFile(FWork / "Sales_.part13.rar", "alt");
  testing::WriteTextFile(FWork / "Sales_.rar", "alt");
  const TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  std::vector<std::string> expected;
  // With 12 volumes the numbers are zero-padded (part01 to part12), and UploadAttempts proves they
  // went up in numeric order.
  for (int i = 1; i <= 12; ++i) expected.push_back(Format("Sales_.part%02d.rar", i));
  EXPECT_EQ(UploadAttempts(), expected);
  EXPECT_EQ(run.Path, PathToUtf8(FWork / "Sales_.part01.rar"));
  EXPECT_TRUE(HasStage("Son Temizlik"));
  EXPECT_TRUE(StageBefore("Upload Tamamlandi", "Son Temizlik"));
  std::string reassembled;
  std::int64_t pieces = 0;
  for (const std::string& name : expected) {
    const std::string piece = DriveContent(AccountFolder(), name);
    pieces += static_cast<std::int64_t>(piece.size());
    // Drive holds each piece with its header line, so everything up to the first newline is cut
    // before rejoining.
    reassembled += piece.substr(piece.find('\n') + 1);
  }
  EXPECT_EQ(reassembled, content);
  // The run's size is the archive's: all its pieces, not the raw backup.
  EXPECT_EQ(run.Info.BackupSize, pieces);
  // Deleted after the upload: the pieces and the raw backup.
  EXPECT_TRUE(fs::is_empty(FWork));
  EXPECT_TRUE(LogHas("INFO ", "RAR arsivi olusturuldu (12 parca)"));
}

TEST_F(PackUpload, AFailedSecondVolumeStopsTheUploadAndGetsTheFailedName) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineShellArchiverReason;
  // 2 MiB + 10 bytes makes three volumes; RejectUploads(1) lets part1 through and refuses every
  // later request.
  BackupProduces(Pattern(2 * kMiB + 10));
  TBackupPlan plan = SqlPlan("Sales");
  plan.RarSplitVolumeMB = 1;
  // A retry count of 1 gives part2 two attempts, hence the single 5000 ms wait.
  plan.UploadRetryCount = 1;
  RejectUploads(1);
  const TRun run = Run(plan);
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Path, PathToUtf8(FWork / "Sales_.part1.rar"));
  EXPECT_EQ(run.Message,
            "Yedek alindi ve Drive'a yuklendi: Sales_.part1.rar (MD5 dogrulandi) | Drive yukleme "
            "basarisiz.");
  EXPECT_EQ(DriveFileNames(AccountFolder()), (std::vector<std::string>{"Sales_.part1.rar"}));
  // Only the volume that failed is renamed; part3 keeps its name and is never tried, because the
  // upload stops at part2.
  EXPECT_TRUE(fs::exists(FWork / "Sales_.part2.failed.rar"));
  EXPECT_FALSE(fs::exists(FWork / "Sales_.part2.rar"));
  EXPECT_TRUE(fs::exists(FWork / "Sales_.part3.rar"));
  // Retries of part2 are not listed, since UploadAttempts only collects first attempts.
  EXPECT_EQ(UploadAttempts(), (std::vector<std::string>{"Sales_.part1.rar", "Sales_.part2.rar"}));
  EXPECT_EQ(FUploadSleeper.Waits(), (std::vector<std::chrono::milliseconds>{5000ms}));
  EXPECT_EQ(Stages().back(), "Hata");
}

TEST_F(PackUpload, EveryAttemptRejectedWaitsFiveThenTenSecondsAndKeepsTheFileAsFailed) {
  TBackupPlan plan = SqlPlan("Sales");
  // A retry count of 2 gives three attempts ("3/3") with waits of 5 s and then 10 s between them.
  plan.UploadRetryCount = 2;
  RejectUploads();
  const TRun run = Run(plan);
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, "Drive yukleme basarisiz.");
  // The run's path points at the renamed file, and the original name no longer exists.
  EXPECT_EQ(run.Path, PathToUtf8(FWork / "Sales_.failed.bak"));
  EXPECT_TRUE(fs::exists(FWork / "Sales_.failed.bak"));
  EXPECT_FALSE(fs::exists(FWork / "Sales_.bak"));
  EXPECT_EQ(FUploadSleeper.Waits(), (std::vector<std::chrono::milliseconds>{5000ms, 10000ms}));
  EXPECT_TRUE(LogHas("WARN ", "Drive upload denemesi basarisiz (3/3): Drive yukleme basarisiz."));
  EXPECT_TRUE(DriveFileNames(AccountFolder()).empty());

  // No attempts at all: an immediate failure with an empty text.
  FCloud.ClearFaults();
  // A negative retry count means no attempt at all: no request, no wait, and an empty message.
  plan.UploadRetryCount = -1;
  const size_t before = UploadRequests();
  const TRun none = Run(plan);
  EXPECT_FALSE(none.Ok);
  EXPECT_EQ(none.Message, "");
  EXPECT_EQ(UploadRequests(), before);
}

TEST_F(PackUpload, AFullDriveIsNotTriedAgain) {
  // A 1000-byte limit against a 5000-byte backup is refused before sending: no request and no
  // retry, despite a retry count of 4.
  FCloud.SetStorageLimit(testing::kDriveEmail, 1000);
  BackupProduces(Pattern(5000));
  TBackupPlan plan = SqlPlan("Sales");
  plan.UploadRetryCount = 4;
  const TRun run = Run(plan);
  EXPECT_FALSE(run.Ok);
  EXPECT_TRUE(TCloudBackupService::IsDiskSpaceError(run.Message)) << run.Message;
  EXPECT_TRUE(FUploadSleeper.Waits().empty());
  EXPECT_TRUE(LogHas("WARN ", "Drive upload tekrar denenmeyecek; disk alani yetersiz."));
  EXPECT_EQ(UploadRequests(), 0u);
}

TEST_F(PackUpload, TheSameNameBecomesANewRevisionAndTheWholeCopyIsCheckedForSpace) {
  BackupProduces(Pattern(1000));
  ASSERT_TRUE(Run(SqlPlan("Sales")).Ok);
  // 1000 bytes of backup are on Drive (and the restore record). That copy stays as a pinned
  // revision beside the new one, so the new 1500 bytes need room of their own: 600 free are not
  // enough, though the growth alone (500) would fit.
  std::int64_t record = 0;
  for (const auto& f : FCloud.DriveChildren(DriveFolder(AccountFolder(), "restoremeta")))
    record += f.FSize;
  ASSERT_GT(record, 0);
  // Used space is 1000 + record, so the limit leaves 600 bytes free, short of the 1500 the new
  // copy needs.
  FCloud.SetStorageLimit(testing::kDriveEmail, 1600 + record);
  BackupProduces(Pattern(1500));
  const size_t before = UploadRequests();
  const TRun full = Run(SqlPlan("Sales"));
  EXPECT_FALSE(full.Ok);
  EXPECT_TRUE(TCloudBackupService::IsDiskSpaceError(full.Message)) << full.Message;
  EXPECT_EQ(UploadRequests(), before);

  // Now 1500 bytes are free, exactly what the new copy needs, so the update goes through.
  FCloud.SetStorageLimit(testing::kDriveEmail, 2500 + record);
  const TRun run = Run(SqlPlan("Sales"));
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message,
            "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: Sales_.bak "
            "(MD5 dogrulandi)");
  EXPECT_EQ(DriveFileNames(AccountFolder()), (std::vector<std::string>{"Sales_.bak"}));
  const auto files = FCloud.DriveChildren(AccountFolder());
  const auto backup = std::find_if(files.begin(), files.end(),
                                   [](const auto& f) { return f.FName == "Sales_.bak"; });
  ASSERT_NE(backup, files.end());
  // Two revisions: the pinned first copy and the new one, whose content is the current file.
  EXPECT_EQ(backup->FRevisionIds.size(), 2u);
  EXPECT_EQ(FCloud.DriveFileContent(backup->FId), Pattern(1500));
}

TEST_F(PackUpload, RequestedEncryptionWithoutTheArchiverFailsTheRunAndSendsNothing) {
  // The archiver path points into a folder that does not exist, so the archiver cannot start.
  FRunner.Archiver = FDir.Path() / "nirgends" / "rar";
  TBackupPlan plan = SqlPlan("Sales");
  plan.UseRarEncryption = true;
  plan.RarPassword = "x";
  const TRun run = Run(plan);
  EXPECT_FALSE(run.Ok);
  // The message begins with this text, with the start error following it.
  EXPECT_TRUE(StartsText(
      "RAR baslatilamadi. WinRAR/RAR kurulu olmali veya rar.exe uygulama klasorunde bulunmali. ",
      run.Message))
      << run.Message;
  EXPECT_EQ(Stages().back(), "Hata");
  EXPECT_EQ(UploadRequests(), 0u);
  // Nothing was sent, so the raw backup keeps its name and no .failed copy is made.
  EXPECT_TRUE(fs::exists(FWork / "Sales_.bak"));
  EXPECT_FALSE(fs::exists(FWork / "Sales_.failed.bak"));
}

TEST_F(PackUpload, AutomaticSplittingWithoutTheArchiverUploadsTheRawFile) {
  // Unlike requested encryption, failed automatic splitting only warns, and the raw file is
  // uploaded whole.
  FRunner.Archiver = FDir.Path() / "nirgends" / "rar";
  BackupProduces(Pattern(kMiB + 1));
  TBackupPlan plan = SqlPlan("Sales");
  plan.RarSplitVolumeMB = 1;
  const TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_TRUE(LogHas("WARN ",
                     "Otomatik RAR bolme basarisiz, ham dosya bolunmemis yuklenecek: RAR "
                     "baslatilamadi."));
  EXPECT_EQ(DriveFileNames(AccountFolder()), (std::vector<std::string>{"Sales_.bak"}));
}

TEST_F(PackUpload, ArchiverFailuresBecomeTheirTexts) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineShellArchiverReason;
  TBackupPlan plan = SqlPlan("Sales");
  plan.UseRarEncryption = true;
  plan.RarPassword = "x";
  Engine();
  fs::create_directories(FWork);
  const std::string source = PathToUtf8(FWork / "Sales_.bak");
  std::string error;
  std::vector<std::string> pieces;
  bool encrypted = false;

  // A missing source fails before the archiver is ever called.
  EXPECT_FALSE(
      TCloudBackupTestAccess::CreateRarArchive(*FEngine, plan, source, error, pieces, encrypted));
  EXPECT_EQ(error, "RAR arsivi icin backup dosyasi bulunamadi: " + source);
  EXPECT_TRUE(FRunner.ArchiverCalls().empty());

  testing::WriteTextFile(FWork / "Sales_.bak", "veri");
  SetEnvironmentValue("FAKE_RAR_EXIT", "1");  // a warning counts as a failure
  EXPECT_FALSE(
      TCloudBackupTestAccess::CreateRarArchive(*FEngine, plan, source, error, pieces, encrypted));
  EXPECT_EQ(error, "RAR arsivi olusturulamadi. Cikis kodu: 1");
  // A failed call must leave encrypted false.
  EXPECT_FALSE(encrypted);
  UnsetEnvironmentValue("FAKE_RAR_EXIT");

  // Makes the archiver end well but leave no archive; the error names the archive path that was
  // expected.
  SetEnvironmentValue("FAKE_RAR_NO_OUTPUT", "1");
  EXPECT_FALSE(
      TCloudBackupTestAccess::CreateRarArchive(*FEngine, plan, source, error, pieces, encrypted));
  EXPECT_EQ(error,
            "RAR arsivi olusturulamadi (dosya bulunamadi): " + PathToUtf8(FWork / "Sales_.rar"));
  // Splitting is turned off and the source is rewritten for the timed-out case.
  plan.RarSplitVolumeMB = 0;
  testing::WriteTextFile(FWork / "Sales_.bak", Pattern(10));
  UnsetEnvironmentValue("FAKE_RAR_NO_OUTPUT");

  // Replaces the archiver process with a result that started but timed out.
  FRunner.ArchiverAnswer = [](const TProcessRequest&) -> std::optional<TProcessResult> {
    TProcessResult result;
    result.Started = true;
    result.TimedOut = true;
    return result;
  };
  EXPECT_FALSE(
      TCloudBackupTestAccess::CreateRarArchive(*FEngine, plan, source, error, pieces, encrypted));
  EXPECT_EQ(error, "RAR arsivleme 6 saat icinde bitmedi ve durduruldu.");
  // On failure no piece is handed back.
  EXPECT_TRUE(pieces.empty());
}

}  // namespace
}  // namespace brevanto
