// The self-update against the emulated directory and its release files, on real program files:
// two builds of a helper program that differ only in their version marker.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/Crypto.h"
#include "common/Files.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uAppUpdater.h"
#include "foundation/uLogger.h"
#include "platform/ProcessRunner.h"
#include "support/LogSupport.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::WriteTextFile;

// These must match the versions the two helper builds carry, since expected error texts below
// embed them literally.
constexpr const char* kOldVersion = "1.4.0.2";
constexpr const char* kNewVersion = "1.5.0.7";
// The mode has no group write and no bits for others, so the tests can tell an exact carried-over
// mode from a default one.
constexpr fs::perms kProgramMode =
    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// Base members FDir, FCloud, FClock and Ctx() give each case its own folder, emulated server and
// settable clock.
class Updater : public testing::TDirectoryTest {
 protected:
  // Installs the old helper as the target with kProgramMode, then keeps both builds' bytes for
  // exact comparisons later.
  Updater() {
    // A log of its own for each case, also when all cases run in one process.
    testing::InitTestLogger(FDir.Path());
    fs::create_directories(FBin);
    fs::copy_file(UPDATE_HELPER_OLD, FTarget);
    fs::permissions(FTarget, kProgramMode);
    // Read after the copy, so FOldBytes is exactly what the target holds before any swap.
    FOldBytes = ReadFileBytes(FTarget);
    FNewBytes = ReadFileBytes(UPDATE_HELPER_NEW);
  }
  // Closing the logger lets the next case's InitTestLogger start on its own folder.
  ~Updater() override { ShutdownLogger(); }

  // The target exactly as before: bytes, mode, no backup beside it, no download left.
  void ExpectUntouched(const std::string& why) {
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure does not print two large binaries.
    EXPECT_TRUE(ReadFileBytes(FTarget) == FOldBytes) << why;
    EXPECT_EQ(fs::status(FTarget).permissions(), kProgramMode) << why;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(FBin))
      names.push_back(PathToUtf8(e.path().filename()));
    // Exactly one entry is expected, so iteration order does not matter. Any backup or staged file
    // would show up here.
    EXPECT_EQ(names, std::vector<std::string>{"BrevantoService"}) << why;
    const fs::path updates = FDir / "updates";
    // Downloads land under "updates", which may not exist when no download ever started.
    EXPECT_TRUE(!fs::exists(updates) || fs::is_empty(updates)) << why;
  }

  // Declared in this order so that FBin is built before FTarget, and both exist before the
  // constructor body runs.
  fs::path FBin = FDir / "bin";
  fs::path FTarget = FBin / "BrevantoService";
  std::string FOldBytes;
  std::string FNewBytes;
};

// A missing file and a file without a marker both read as "". For IsUpdateAvailable, such a file
// counts as 0.0.0.0. An equal version is no update, and a blank announced version is never one,
// even over a versionless file.
TEST_F(Updater, TheHelperBuildsCarryTheirVersions) {
  EXPECT_EQ(GetFileVersionText(UPDATE_HELPER_OLD), kOldVersion);
  EXPECT_EQ(GetFileVersionText(UPDATE_HELPER_NEW), kNewVersion);
  EXPECT_EQ(GetFileVersionText(FDir / "yok"), "");
  WriteTextFile(FDir / "plain", std::string(100000, 'x'));
  EXPECT_EQ(GetFileVersionText(FDir / "plain"), "");
  // A file without a version counts as 0.0.0.0: any version with a positive part is newer.
  TUpdateInfo info;
  info.Version = "0.0.0.1";
  EXPECT_TRUE(IsUpdateAvailable(FDir / "plain", info));
  info.Version = kOldVersion;
  EXPECT_FALSE(IsUpdateAvailable(FTarget, info));
  info.Version = kNewVersion;
  EXPECT_TRUE(IsUpdateAvailable(FTarget, info));
  info.Version = "  ";
  EXPECT_FALSE(IsUpdateAvailable(FDir / "plain", info));
}

TEST_F(Updater, AGoodReleaseReplacesTheProgramKeepingModeAndTheOldFile) {
  const std::string url = FCloud.PublishRelease("BrevantoService", FNewBytes);
  // A second name of the old file: after the swap it must be the ".old" file, not a copy.
  fs::create_hard_link(FTarget, FDir / "probe");
  std::string error;
  // The braced pair is the TUpdateFileCheck: the announced version and the expected SHA-256.
  ASSERT_TRUE(DownloadAndReplace(FTarget, url, {kNewVersion, Sha256Hex(FNewBytes)}, error, Ctx()))
      << error;
  EXPECT_EQ(error, "");
  EXPECT_TRUE(ReadFileBytes(FTarget) == FNewBytes);
  EXPECT_EQ(GetFileVersionText(FTarget), kNewVersion);
  EXPECT_EQ(fs::status(FTarget).permissions(), kProgramMode);
  const fs::path old = FBin / "BrevantoService.old";
  EXPECT_TRUE(ReadFileBytes(old) == FOldBytes);
  EXPECT_TRUE(fs::equivalent(FDir / "probe", old));
  EXPECT_FALSE(fs::equivalent(FDir / "probe", FTarget));
  // Nothing else left: no staged copy beside the target, no download.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(FBin))
    names.push_back(PathToUtf8(e.path().filename()));
  // Directory iteration order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"BrevantoService", "BrevantoService.old"}));
  EXPECT_TRUE(fs::is_empty(FDir / "updates"));

  // The next start removes the ".old" file.
  CleanupOldFiles(FBin);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(FTarget));
}

// The helper keeps running from its open image while its file is moved aside. It then prints the
// version it was built with.
TEST_F(Updater, ARunningProgramIsReplacedAndKeepsRunning) {
  // The old program runs from the target file while the update replaces it.
  const fs::path ready = FDir / "ready";
  const fs::path go = FDir / "go";
  TProcessResult oldRun;
  // The process runs synchronously on a thread so that this thread can swap the file meanwhile.
  // The 120 s timeout outlasts the helper's own 60 s wait.
  std::thread running([&] {
    TProcessRequest request;
    request.Program = FTarget;
    request.Arguments = {"--ready", ready.string(), "--wait", go.string()};
    request.StdOutFile = FDir / "old-out.txt";
    request.Timeout = std::chrono::seconds(120);
    oldRun = TProcessRunner().Run(request);
  });
  // Waiting for the program we started, not for time; the deadline only ends a broken start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool started = fs::exists(ready);

  const std::string url = FCloud.PublishRelease("BrevantoService", FNewBytes);
  std::string error;
  // Short-circuits so nothing is swapped if the helper never started. "go" is still written and
  // the thread joined before any ASSERT can return, so no joinable std::thread is destroyed.
  const bool replaced =
      started &&
      DownloadAndReplace(FTarget, url, {kNewVersion, Sha256Hex(FNewBytes)}, error, Ctx());
  // Creating "go" ends the helper's wait loop, so it prints its version and exits 0.
  WriteTextFile(go, "");
  running.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(replaced) << error;

  // The old program ran to its end from the moved file.
  EXPECT_TRUE(oldRun.Started);
  EXPECT_EQ(oldRun.ExitCode, 0);
  // The running process reports the old version, even though the name now holds the new file.
  EXPECT_EQ(ReadTextFile(FDir / "old-out.txt"), std::string(kOldVersion) + "\n");
  // The name now starts the new program, with the old mode.
  EXPECT_EQ(fs::status(FTarget).permissions(), kProgramMode);
  TProcessRequest request;
  request.Program = FTarget;
  request.Arguments = {"--version"};
  request.StdOutFile = FDir / "new-out.txt";
  request.Timeout = std::chrono::seconds(60);
  const TProcessResult newRun = TProcessRunner().Run(request);
  EXPECT_EQ(newRun.ExitCode, 0);
  EXPECT_EQ(ReadTextFile(FDir / "new-out.txt"), std::string(kNewVersion) + "\n");
  // The moved-aside old file keeps the exact old bytes.
  EXPECT_TRUE(ReadFileBytes(FBin / "BrevantoService.old") == FOldBytes);
}

// Each row must be refused with its exact error text, and the target must stay untouched. Rows
// without a checksum pass an empty one, so the refusal comes from the check named in FWhy.
TEST_F(Updater, BadDownloadsAreRefusedAndTheTargetStaysAsItWas) {
  // Overwriting the first two bytes changes the header but keeps the size and marker, so only the
  // header check can refuse this file.
  std::string notElf = FNewBytes;
  notElf[0] = 'M';
  notElf[1] = 'Z';
  const std::string goodUrl = FCloud.PublishRelease("good", FNewBytes);
  struct TCase {
    std::string FWhy;
    std::string FUrl;
    TUpdateFileCheck FCheck;
    std::string FError;
  };
  const std::vector<TCase> cases{
      {"wrong SHA-256",
       goodUrl,
       {kNewVersion, Sha256Hex(FOldBytes)},
       "Indirilen dosyanin SHA-256 ozeti duyurulan ozetle uyusmuyor."},
      {"version other than announced",
       FCloud.PublishRelease("old", FOldBytes),
       {kNewVersion, Sha256Hex(FOldBytes)},
       "Indirilen dosyanin surumu (1.4.0.2) duyurulan surumle (1.5.0.7) ayni degil."},
      {"announced version unknown",
       goodUrl,
       {"", ""},
       "Duyurulan surum bilinmiyor; indirilen dosya dogrulanamaz."},
      {"not a Linux program",
       FCloud.PublishRelease("mz", notElf),
       {kNewVersion, ""},
       "Indirilen dosya gecerli bir Linux uygulamasi degil."},
      {"too small",
       FCloud.PublishRelease("small", FNewBytes.substr(0, 1000)),
       {kNewVersion, ""},
       "Indirilen dosya cok kucuk, gecerli bir uygulama dosyasi degil."},
      {"no version marker",
       FCloud.PublishRelease("plain",
                             "\x7F"
                             "ELF" +
                                 std::string(70000, 'x')),
       {kNewVersion, ""},
       "Indirilen dosyanin surumu (yok) duyurulan surumle (1.5.0.7) ayni degil."},
      {"plain http to another machine",
       "http://releases.brevanto.test/BrevantoService",
       {kNewVersion, ""},
       "Guncelleme adresi guvenli degil (https gerekli): "
       "http://releases.brevanto.test/BrevantoService"},
      {"missing on the server",
       FCloud.ReleaseUrl("yok"),
       {kNewVersion, ""},
       "Indirme basarisiz (HTTP 404): " + FCloud.ReleaseUrl("yok")},
  };
  // The same target serves every row, so each refusal must leave nothing behind for the next.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(DownloadAndReplace(FTarget, c.FUrl, c.FCheck, error, Ctx())) << c.FWhy;
    EXPECT_EQ(error, c.FError) << c.FWhy;
    ExpectUntouched(c.FWhy);
  }
}

TEST_F(Updater, RedirectsAreFollowedOnlyToAllowedAddresses) {
  const std::string url = FCloud.PublishRelease("BrevantoService", FNewBytes);
  // The server answers /releases/moved with a 302 to a relative path on the same allowed host.
  devcloud::TFault hop;
  hop.FPath = "/releases/moved";
  hop.FStatus = 302;
  hop.FBody = "moved";
  hop.FHeaders = {{"Location", "/releases/BrevantoService"}};
  FCloud.AddFault(hop);
  std::string error;
  ASSERT_TRUE(
      DownloadAndReplace(FTarget, FCloud.ReleaseUrl("moved"), {kNewVersion, ""}, error, Ctx()))
      << error;
  EXPECT_TRUE(ReadFileBytes(FTarget) == FNewBytes);

  // Back to the old program for the second half.
  fs::remove(FTarget);
  fs::copy_file(UPDATE_HELPER_OLD, FTarget);
  fs::permissions(FTarget, kProgramMode);
  fs::remove(FBin / "BrevantoService.old");
  hop.FHeaders = {{"Location", "http://releases.brevanto.test/BrevantoService"}};
  FCloud.AddFault(hop);
  // Clearing the journal lets the count show that only the first request was made, so the plain
  // http redirect was never followed.
  FCloud.ClearJournal();
  EXPECT_FALSE(
      DownloadAndReplace(FTarget, FCloud.ReleaseUrl("moved"), {kNewVersion, ""}, error, Ctx()));
  EXPECT_EQ(error,
            "Guncelleme adresi guvenli olmayan bir adrese yonlendirildi: "
            "http://releases.brevanto.test/BrevantoService");
  EXPECT_EQ(FCloud.Journal().size(), 1u);
  ExpectUntouched("redirect to plain http");
  (void)url;
}

TEST_F(Updater, ADownloadCutShortIsRefused) {
  const std::string url = FCloud.PublishRelease("BrevantoService", FNewBytes);
  devcloud::TFault cut;
  // The connection drops after 70000 bytes, short of the full file.
  cut.FKind = devcloud::TFaultKind::DropConnection;
  cut.FPath = "/releases/BrevantoService";
  cut.FDropAfterBytes = 70000;
  FCloud.AddFault(cut);
  std::string error;
  EXPECT_FALSE(DownloadAndReplace(FTarget, url, {kNewVersion, ""}, error, Ctx()));
  // Only the prefix is checked, since the transport's own message follows it.
  EXPECT_EQ(error.rfind("Indirme hatasi: ", 0), 0u) << error;
  ExpectUntouched("connection dropped");
}

// A non-empty folder named ".old" cannot be removed, so the backup gets a fourteen-digit local
// timestamp from the set clock, year through second.
TEST_F(Updater, ALockedOldBackupGetsATimeStampedNameAndTheSwapStillWorks) {
  // A ".old" that cannot be deleted: a folder with something in it.
  fs::create_directories(FBin / "BrevantoService.old" / "icinde");
  FClock.Set(FromLocalDateTime(EncodeDateTime(2026, 12, 13, 1, 2, 3)));
  WriteTextFile(FDir / "new.bin", FNewBytes);
  std::string error;
  ASSERT_TRUE(ReplaceFileWithBackup(FTarget, FDir / "new.bin", error, Ctx())) << error;
  EXPECT_TRUE(ReadFileBytes(FTarget) == FNewBytes);
  EXPECT_TRUE(ReadFileBytes(FBin / "BrevantoService.20261213010203.old") == FOldBytes);
  // The new file is copied into place, not moved, so the source stays.
  EXPECT_TRUE(fs::exists(FDir / "new.bin"));

  EXPECT_FALSE(ReplaceFileWithBackup(FTarget, FDir / "yok.bin", error, Ctx()));
  // A missing source fails with its path in the message.
  EXPECT_EQ(error, "Yeni surum dosyasi bulunamadi: " + (FDir / "yok.bin").string());
}

// Without a target there is nothing to back up, and the new file is still given owner execute.
TEST_F(Updater, AMissingTargetIsCreatedExecutable) {
  fs::remove(FTarget);
  WriteTextFile(FDir / "new.bin", FNewBytes);
  std::string error;
  const bool replaced = ReplaceFileWithBackup(FTarget, FDir / "new.bin", error, Ctx());
  ASSERT_TRUE(replaced) << error;
  EXPECT_TRUE(ReadFileBytes(FTarget) == FNewBytes);
  EXPECT_NE(fs::status(FTarget).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(FBin / "BrevantoService.old"));
}

// Given a symlink, the file it points to is replaced, keeping its mode and backup beside it, while
// the link stays a link.
TEST_F(Updater, AProgramReachedThroughALinkIsReplacedWhereItLives) {
  fs::create_directories(FDir / "usr-bin");
  const fs::path link = FDir / "usr-bin" / "BrevantoService";
  fs::create_symlink(FTarget, link);
  WriteTextFile(FDir / "new.bin", FNewBytes);
  std::string error;
  const bool replaced = ReplaceFileWithBackup(link, FDir / "new.bin", error, Ctx());
  ASSERT_TRUE(replaced) << error;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(ReadFileBytes(FTarget) == FNewBytes);
  EXPECT_TRUE(ReadFileBytes(FBin / "BrevantoService.old") == FOldBytes);
  EXPECT_EQ(fs::status(FTarget).permissions(), kProgramMode);
}

// Only the folder's own entries ending in ".old", and hidden ones ending in ".update", are
// removed. The names "old", "update" and "a.old.txt" stay, as does anything in subfolders.
TEST_F(Updater, CleanupRemovesOldFilesAndSwapLeftoversOnly) {
  for (const char* name : {"a.old", "Brevanto.20260101000000.old", ".BrevantoService.x1y2.update",
                           "keep.txt", "old", "a.old.txt", "update"}) {
    WriteTextFile(FBin / name, "x");
  }
  fs::create_directories(FBin / "sub");
  WriteTextFile(FBin / "sub" / "b.old", "x");
  CleanupOldFiles(FBin);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(FBin))
    names.push_back(PathToUtf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"BrevantoService", "a.old.txt", "keep.txt", "old",
                                             "sub", "update"}));
  EXPECT_TRUE(fs::exists(FBin / "sub" / "b.old"));
  CleanupOldFiles(FDir / "yok");  // a missing folder is no error
}

// Walks the failures in order: no node, a non-object, no version and a server error. Between them
// comes a success that uses the aliases Surum, ServisUrl and Aktif.
TEST_F(Updater, TheDescriptorIsReadFromTheDirectory) {
  TUpdateInfo info;
  std::string error;
  EXPECT_FALSE(GetUpdateInfo(info, error, Ctx()));
  EXPECT_EQ(error, "Firebase'de AppUpdate dugumu bulunamadi.");

  FCloud.WriteNode("AppUpdate", R"("1.5.0.7")");
  EXPECT_FALSE(GetUpdateInfo(info, error, Ctx()));
  EXPECT_EQ(error, "Guncelleme bilgisi beklenen formatta degil.");

  FCloud.WriteNode("AppUpdate", R"({"Notlar":"yok"})");
  EXPECT_FALSE(GetUpdateInfo(info, error, Ctx()));
  EXPECT_EQ(error, "Guncelleme dugumunde surum bilgisi (Version) yok.");

  FCloud.WriteNode("AppUpdate", R"({"Surum":"1.5.0.7","ServisUrl":"https://r/s",
    "ServiceSha256":"AB12","Aktif":"evet","Notlar":"Yeni surum"})");
  ASSERT_TRUE(GetUpdateInfo(info, error, Ctx())) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(info.Version, "1.5.0.7");
  EXPECT_EQ(info.ServiceUrl, "https://r/s");
  EXPECT_EQ(info.ServiceSha256, "ab12");
  EXPECT_TRUE(info.Enabled);
  EXPECT_EQ(info.Notes, "Yeni surum");

  devcloud::TFault outage;
  outage.FPath = "/rtdb/AppUpdate.json";
  outage.FStatus = 503;
  FCloud.AddFault(outage);
  EXPECT_FALSE(GetUpdateInfo(info, error, Ctx()));
  EXPECT_EQ(error.rfind("Guncelleme bilgisi okunamadi: ", 0), 0u) << error;
  // A failed read leaves info cleared, not holding the previous success.
  EXPECT_EQ(info.Version, "");
}

// Disabled is decided before the version, and Current when the announced version is not newer.
// Each component uses its own URL and checksum.
TEST_F(Updater, AComponentIsUpdatedOnlyWhenSwitchedOnAndNewer) {
  TUpdateInfo info;
  info.Version = kNewVersion;
  info.Enabled = true;
  info.ControlUrl = FCloud.PublishRelease("Brevanto", FOldBytes);  // the other program's file
  info.ServiceUrl = FCloud.PublishRelease("BrevantoService", FNewBytes);
  info.ServiceSha256 = Sha256Hex(FNewBytes);
  std::string error;

  FCloud.ClearJournal();
  info.Enabled = false;
  EXPECT_EQ(UpdateProgramFile(FTarget, info, kUpdateComponentService, error, Ctx()),
            TUpdateOutcome::Disabled);
  info.Enabled = true;
  info.Version = kOldVersion;
  EXPECT_EQ(UpdateProgramFile(FTarget, info, kUpdateComponentService, error, Ctx()),
            TUpdateOutcome::Current);
  // Neither downloaded anything.
  for (const auto& entry : FCloud.Journal()) EXPECT_NE(entry.FPath.rfind("/releases/", 0), 0u);
  ExpectUntouched("not newer");

  info.Version = kNewVersion;
  info.ServiceSha256 = Sha256Hex(FOldBytes);
  EXPECT_EQ(UpdateProgramFile(FTarget, info, kUpdateComponentService, error, Ctx()),
            TUpdateOutcome::Failed);
  EXPECT_EQ(error, "Indirilen dosyanin SHA-256 ozeti duyurulan ozetle uyusmuyor.");
  ExpectUntouched("the service's own checksum is used");

  info.ServiceSha256 = Sha256Hex(FNewBytes);
  EXPECT_EQ(UpdateProgramFile(FTarget, info, kUpdateComponentService, error, Ctx()),
            TUpdateOutcome::Replaced)
      << error;
  EXPECT_TRUE(ReadFileBytes(FTarget) == FNewBytes);
  // Now that the file carries the announced version, the same descriptor reports Current.
  EXPECT_EQ(UpdateProgramFile(FTarget, info, kUpdateComponentService, error, Ctx()),
            TUpdateOutcome::Current);

  // The desktop program's address serves the old build here: refused on its version.
  fs::copy_file(UPDATE_HELPER_OLD, FBin / "Brevanto");
  EXPECT_EQ(UpdateProgramFile(FBin / "Brevanto", info, kUpdateComponentControl, error, Ctx()),
            TUpdateOutcome::Failed);
  EXPECT_EQ(error, "Indirilen dosyanin surumu (1.4.0.2) duyurulan surumle (1.5.0.7) ayni degil.");
  // A blank address counts as missing.
  info.ControlUrl = " ";
  EXPECT_EQ(UpdateProgramFile(FBin / "Brevanto", info, kUpdateComponentControl, error, Ctx()),
            TUpdateOutcome::Failed);
  EXPECT_EQ(error, "Guncelleme dugumunde bu uygulama icin indirme adresi yok.");
}

// One automatic check per component per local day, recorded as a date under [UpdateCheck] in
// update_state.ini. Two minutes past 23:59 crosses into the next day.
TEST_F(Updater, OneAutomaticCheckPerComponentAndDay) {
  FClock.Set(FromLocalDateTime(EncodeDateTime(2026, 12, 12, 23, 59, 0)));
  EXPECT_TRUE(ShouldCheckForUpdate(kUpdateComponentService, Ctx()));
  MarkUpdateChecked(kUpdateComponentService, Ctx());
  EXPECT_FALSE(ShouldCheckForUpdate(kUpdateComponentService, Ctx()));
  EXPECT_TRUE(ShouldCheckForUpdate(kUpdateComponentControl, Ctx()));
  EXPECT_NE(ReadTextFile(FDir / "update_state.ini").find("[UpdateCheck]"), std::string::npos);
  EXPECT_NE(ReadTextFile(FDir / "update_state.ini").find("Service=2026-12-12"), std::string::npos);
  // Yesterday's mark lets today's check run.
  FClock.Advance(std::chrono::minutes(2));
  EXPECT_TRUE(ShouldCheckForUpdate(kUpdateComponentService, Ctx()));
}

// Records every request and returns FAnswer without starting anything.
class TRecordingRunner final : public IProcessRunner {
 public:
  TProcessResult FAnswer{true, 0, false, false, {}};
  std::vector<TProcessRequest> FRequests;
  TProcessResult Run(const TProcessRequest& request) override {
    FRequests.push_back(request);
    return FAnswer;
  }
};

// "--no-block" lets systemctl return without waiting for the restart. A timeout is still set.
// Later calls use the default program path. A non-zero exit and a failed start each produce their
// own error text, with the runner's message passed through.
TEST_F(Updater, TheServiceRestartIsAskedOfSystemdWithoutWaiting) {
  TRecordingRunner runner;
  std::string error;
  EXPECT_TRUE(RequestServiceRestart(error, runner, "/usr/bin/systemctl"));
  ASSERT_EQ(runner.FRequests.size(), 1u);
  EXPECT_EQ(runner.FRequests[0].Program, fs::path("/usr/bin/systemctl"));
  EXPECT_EQ(runner.FRequests[0].Arguments,
            (std::vector<std::string>{"--no-block", "restart", "BrevantoBackupService"}));
  EXPECT_TRUE(runner.FRequests[0].Timeout.has_value());

  runner.FAnswer = {true, 5, false, false, {}};
  EXPECT_FALSE(RequestServiceRestart(error, runner));
  EXPECT_EQ(error, "Servis yeniden baslatma komutu basarisiz (cikis kodu 5).");
  runner.FAnswer = {false, -1, false, false, "No such file or directory"};
  EXPECT_FALSE(RequestServiceRestart(error, runner));
  EXPECT_EQ(error, "Servis yeniden baslatilamadi: No such file or directory");
}

}  // namespace
}  // namespace brevanto
