// The cancel flag of a transfer: an upload stops between chunks, a download between files, the
// run ends as failed with its own text, and nothing half-done is left on Drive or on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Strings.h"
#include "drive/DriveTestSupport.h"
#include "engine/EngineTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::TScriptAnswer;
using testing::TScriptCall;
namespace fs = std::filesystem;

class TransferCancel : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
  }
  // Replaces FEngine with one whose options point at FCancel, so progress callbacks must be set on
  // the engine this returns.
  TCloudBackupService& CancellableEngine() {
    TCloudBackupOptions options = Options(&FRunner);
    options.FCancelRequested = &FCancel;
    FEngine = std::make_unique<TCloudBackupService>(SqlConfig(), std::move(options));
    return *FEngine;
  }
  // Every backup the script makes is two chunks long, so the session is still open after one.
  void LargeBackups() {
    // Wraps the server's answers. Only backup calls get a Before hook, which writes the backup
    // file at the path from the payload.
    FRunner.Answer = [this](const TScriptCall& call) {
      TScriptAnswer answer = FServer.Answer(call);
      if (call.Mode == "backup") {
        const fs::path file = Utf8ToPath(JsonText(call.Payload.value("backupDirectory", TJson()))) /
                              Utf8ToPath(JsonText(call.Payload.value("backupFileName", TJson())));
        answer.Before = [file](const TScriptCall&) {
          // One full chunk plus 1024 bytes, so the upload needs exactly two chunk requests.
          testing::WriteTextFile(file, std::string(kUploadChunkSize + 1024, 'y'));
        };
      }
      return answer;
    };
  }
  [[nodiscard]] size_t ChunkRequests() const {
    size_t count = 0;
    // PUTs to upload paths are the chunk requests of a resumable session.
    for (const auto& entry : FCloud.Journal())
      if (entry.FPath.rfind("/google/upload/", 0) == 0 && entry.FMethod == "PUT") ++count;
    return count;
  }

  // Starts false for each test and is read through the pointer in the engine options, while a
  // progress callback sets it.
  std::atomic<bool> FCancel{false};
};

TEST_F(TransferCancel, AnUploadStopsAfterTheChunkItWasCancelledInAndStoresNothing) {
  FServer.Databases["Sales"] = {};
  FServer.Databases["Stock"] = {};
  LargeBackups();
  TBackupPlan plan = SqlPlan("Sales;Stock");
  // Retries are allowed here to show that cancelling does not start them.
  plan.UploadRetryCount = 3;
  std::vector<std::int64_t> reported;
  CancellableEngine().SetOnUploadProgress([&](std::int64_t done, std::int64_t) {
    reported.push_back(done);
    // Cancels once the first chunk is confirmed, when done equals kUploadChunkSize.
    if (done > 0) FCancel = true;
  });
  const TRun run = Run(plan);

  EXPECT_FALSE(run.Ok);
  EXPECT_NE(run.Message.find(std::string(kTransferCancelledText)), std::string::npos)
      << run.Message;
  EXPECT_NE(run.Message.find("Kalan veritabani gorevleri iptal edildi."), std::string::npos)
      << run.Message;
  // One chunk went out, never the second, no retry and no wait for one.
  EXPECT_EQ(ChunkRequests(), 1u);
  EXPECT_EQ(reported, (std::vector<std::int64_t>{kUploadChunkSize}));
  EXPECT_TRUE(FUploadSleeper.Waits().empty());
  // The second database is not backed up at all.
  EXPECT_EQ(Payloads("backup").size(), 1u);
  // The session never finished, so no file exists on Drive.
  EXPECT_TRUE(FCloud.DriveFileNamesBelow(FDriveRoot).empty());
  EXPECT_TRUE(LogHas("WARN ", "Drive upload iptal edildi"));
}

TEST_F(TransferCancel, AFlagSetBeforeTheRunSendsNoByte) {
  FServer.Databases["Sales"] = {};
  // The flag is set before the engine is built, so the first check already sees it.
  FCancel = true;
  CancellableEngine();
  const TRun run = Run(SqlPlan("Sales"));
  EXPECT_FALSE(run.Ok);
  EXPECT_NE(run.Message.find(std::string(kTransferCancelledText)), std::string::npos)
      << run.Message;
  EXPECT_EQ(UploadRequests(), 0u);
  EXPECT_TRUE(FCloud.DriveFileNamesBelow(FDriveRoot).empty());
}

TEST_F(TransferCancel, WithoutTheFlagTheSameUploadFinishes) {
  FServer.Databases["Sales"] = {};
  LargeBackups();
  CancellableEngine();
  const TRun run = Run(SqlPlan("Sales"));
  ASSERT_TRUE(run.Ok) << run.Message;
  // The same two-chunk backup completes when the flag stays false.
  EXPECT_EQ(ChunkRequests(), 2u);
  const auto stored = FCloud.DriveFileNamesBelow(FDriveRoot);
  EXPECT_NE(std::find(stored.begin(), stored.end(), "Sales_.bak"), stored.end());
}

TEST_F(TransferCancel, ADownloadStopsBeforeItsFileIsKeptAndFetchesNoMore) {
  const std::string account =
      FCloud.CreateDriveFolder(testing::kDriveEmail, FDriveRoot, "Musteri A");
  // Setting the time before each put gives the files different times, two hours and one hour ago;
  // the time is reset afterwards.
  FCloud.SetNow(FClock.UtcNow() - 2h);
  (void)FCloud.PutDriveFile(testing::kDriveEmail, account, "Sales_20261101.bak", "birinci yedek");
  FCloud.SetNow(FClock.UtcNow() - 1h);
  (void)FCloud.PutDriveFile(testing::kDriveEmail, account, "Sales_20261102.bak", "ikinci yedek");
  FCloud.SetNow(FClock.UtcNow());
  const fs::path dest = FDir.Path() / "indir";
  CancellableEngine().SetOnDownloadProgress([&](std::int64_t done, std::int64_t) {
    if (done > 0) FCancel = true;
  });
  std::string message;
  EXPECT_FALSE(FEngine->DownloadPlanBackups(SqlPlan("Sales"), PathToUtf8(dest), message));
  EXPECT_EQ(message, std::string(kTransferCancelledText));
  // Neither the finished name nor the unfinished ".part" file stays behind.
  std::vector<std::string> left;
  // The destination directory exists, but it must be empty.
  for (const auto& entry : fs::directory_iterator(dest))
    left.push_back(PathToUtf8(entry.path().filename()));
  EXPECT_TRUE(left.empty()) << Join(left, ", ");
  size_t mediaRequests = 0;
  for (const auto& entry : FCloud.Journal())
    if (entry.FQuery.find("alt=media") != std::string::npos) ++mediaRequests;
  // One media request means the second backup was never fetched.
  EXPECT_EQ(mediaRequests, 1u);
}

TEST_F(TransferCancel, ASingleFileDownloadIsCancelledWithoutAFileOnDisk) {
  const std::string account =
      FCloud.CreateDriveFolder(testing::kDriveEmail, FDriveRoot, "Musteri A");
  const std::string id =
      FCloud.PutDriveFile(testing::kDriveEmail, account, "Sales_.bak", "yedek icerigi");
  TDriveFileInfo file;
  file.FileID = id;
  file.Name = "Sales_.bak";
  const fs::path dest = FDir.Path() / "tek" / "Sales_.bak";
  // Any progress report cancels, even one with zero bytes done.
  CancellableEngine().SetOnDownloadProgress([&](std::int64_t, std::int64_t) { FCancel = true; });
  std::string message;
  EXPECT_FALSE(FEngine->DownloadDriveBackupFile(file, PathToUtf8(dest), message));
  EXPECT_EQ(message, std::string(kTransferCancelledText));
  EXPECT_FALSE(fs::exists(dest));
  fs::path part = dest;
  // The temporary ".part" name must not remain either.
  part += ".part";
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
}  // namespace brevanto
