// The account's daily upload cap: once Drive refuses uploads for the day, the run stops sending
// instead of trying every file again and again, and says why.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/Strings.h"
#include "engine/EngineTestSupport.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

class UploadCap : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FServer.Databases["Sales"] = {};
    FServer.Databases["Stock"] = {};
  }

  // Every upload refused with this reason.
  int RefuseUploads(const std::string& reason) {
    // Every upload path answers 403 with this reason. A count of 1000 covers every attempt, and
    // the fault's id is returned.
    devcloud::TFault fault;
    fault.FPath = "/google/upload/*";
    fault.FStatus = 403;
    fault.FReason = reason;
    fault.FCount = 1000;
    return FCloud.AddFault(fault);
  }
};

TEST_F(UploadCap, TheCapStopsTheRunAfterOneRequestWithItsText) {
  RefuseUploads("uploadLimitExceeded");
  TBackupPlan plan = SqlPlan("Sales");
  // Four retries are allowed, yet only one request goes out.
  plan.UploadRetryCount = 4;
  const TRun run = Run(plan);
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, std::string(kDailyUploadCapText));
  EXPECT_EQ(UploadRequests(), 1u);
  EXPECT_TRUE(FUploadSleeper.Waits().empty());
  // Neither sleeper waited: the cap is not treated as a reason to back off.
  EXPECT_TRUE(FSleeper.Waits().empty());
  EXPECT_TRUE(LogHas("WARN ", "Drive upload tekrar denenmeyecek; gunluk yukleme siniri asildi."));
  // The local backup is kept, renamed with ".failed".
  EXPECT_TRUE(fs::exists(FWork / "Sales_.failed.bak"));
}

TEST_F(UploadCap, TheRemainingDatabasesAreNotBackedUpOnceTheCapIsReached) {
  RefuseUploads("uploadLimitExceeded");
  TBackupPlan plan = SqlPlan("Sales;Stock");
  plan.UploadRetryCount = 4;
  const TRun run = Run(plan);
  EXPECT_FALSE(run.Ok);
  EXPECT_NE(run.Message.find("Sales: hatali - " + std::string(kDailyUploadCapText)),
            std::string::npos)
      << run.Message;
  EXPECT_NE(
      run.Message.find("Kalan veritabani gorevleri Google Drive gunluk yukleme siniri nedeniyle "
                       "durduruldu."),
      std::string::npos)
      << run.Message;
  // Only one backup ran; Stock was stopped before its backup.
  EXPECT_EQ(Payloads("backup").size(), 1u);
  EXPECT_EQ(UploadRequests(), 1u);
}

TEST_F(UploadCap, ARateLimitThatOutlastsTheDriveRetriesCountsAsTheCap) {
  RefuseUploads("userRateLimitExceeded");
  TBackupPlan plan = SqlPlan("Sales");
  plan.UploadRetryCount = 4;
  const TRun run = Run(plan);
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, std::string(kDailyUploadCapText));
  // The Drive client's own backoff ran once; the engine did not start it four more times.
  EXPECT_EQ(UploadRequests(), static_cast<size_t>(TDriveRetryPolicy{}.MaxAttempts));
  EXPECT_TRUE(FUploadSleeper.Waits().empty());
}

TEST_F(UploadCap, TheNextRunTriesAgain) {
  RefuseUploads("uploadLimitExceeded");
  ASSERT_FALSE(Run(SqlPlan("Sales")).Ok);
  // The cap is not remembered between runs.
  FCloud.ClearFaults();
  const TRun run = Run(SqlPlan("Sales"));
  EXPECT_TRUE(run.Ok) << run.Message;
}

TEST_F(UploadCap, OtherRefusalsAreStillRetried) {
  RefuseUploads("insufficientFilePermissions");
  TBackupPlan plan = SqlPlan("Sales");
  plan.UploadRetryCount = 2;
  const TRun run = Run(plan);
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Message, "Drive yukleme basarisiz.");
  // A retry count of 2 gives 1 + 2 = 3 attempts for a refusal that is not the cap.
  EXPECT_EQ(UploadRequests(), 3u);
}

}  // namespace
}  // namespace brevanto
