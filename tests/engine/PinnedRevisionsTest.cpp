// Backup revisions retention still wants are pinned (kept forever) so Drive's own purge of old
// revisions cannot take them first; revisions retention lets go are unpinned; the pin limit per
// file holds the newest.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Strings.h"
#include "engine/EngineTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TScriptAnswer;
using testing::TScriptCall;

class PinnedRevisions : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FServer.Databases["Sales"] = {};
    FRunner.Answer = [this](const TScriptCall& call) {
      TScriptAnswer answer = FServer.Answer(call);
      if (call.Mode == "backup") {
        const fs::path file = Utf8ToPath(JsonText(call.Payload.value("backupDirectory", TJson()))) /
                              Utf8ToPath(JsonText(call.Payload.value("backupFileName", TJson())));
        const std::string bytes = "yedek " + std::to_string(++FRuns);
        answer.Before = [file, bytes](const TScriptCall&) { testing::WriteTextFile(file, bytes); };
      }
      return answer;
    };
  }

  void EngineWithPinLimit(int limit) {
    TCloudBackupOptions options = Options(&FRunner);
    options.FPinnedRevisionLimit = limit;
    FEngine = std::make_unique<TCloudBackupService>(SqlConfig(), std::move(options));
  }

  // Both clocks, the engine's and Drive's, then the Google tokens of that day (a refresh token
  // of the emulator does not outlive weeks) and a new engine, as the next day's run has.
  void PassDays(int days) {
    FClock.Advance(std::chrono::hours(24) * days);
    FCloud.AdvanceClock(std::chrono::hours(24) * days);
    const auto tokens = FCloud.IssueDriveTokens(testing::kDriveEmail, FCloud.DefaultClientId());
    TGoogleAuth auth(FCloud.DefaultClientId(), FCloud.DefaultClientSecret(), 8080, false);
    auth.SetTokenData({tokens.FAccessToken, tokens.FRefreshToken, IncSeconds(FClock.Now(), 3500)});
    auth.SaveTokens(FConfig->GetGoogleTokenCachePath());
    EngineWithPinLimit(FPinLimit);
  }

  [[nodiscard]] std::vector<bool> Pins() const {
    for (const auto& f : FCloud.DriveChildren(AccountFolder()))
      if (f.FName == "Sales_.bak") return f.FKeepForever;
    return {};
  }

  [[nodiscard]] std::vector<std::string> RevisionContents() const {
    std::vector<std::string> contents;
    for (const auto& f : FCloud.DriveChildren(AccountFolder())) {
      if (f.FName != "Sales_.bak") continue;
      for (const std::string& id : f.FRevisionIds)
        contents.push_back(FCloud.DriveFileContent(f.FId, id).value_or("<yok>"));
    }
    return contents;
  }

  int FRuns = 0;
  int FPinLimit = kDriveKeepForeverLimit;
};

TEST_F(PinnedRevisions, RevisionsInsideTheRetentionDaysArePinnedAndOlderOnesLetGo) {
  TBackupPlan plan = SqlPlan("Sales");
  plan.LocalBackupRetentionDays = 7;
  ASSERT_TRUE(Run(plan).Ok);
  EXPECT_EQ(Pins(), (std::vector<bool>{true}));
  PassDays(5);
  const TRun second = Run(plan);
  ASSERT_TRUE(second.Ok) << second.Message;
  EXPECT_EQ(Pins(), (std::vector<bool>{true, true}));
  PassDays(5);  // the first revision is 10 days old now, the second 5
  const TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(Pins(), (std::vector<bool>{false, true, true}));
  EXPECT_TRUE(LogHas("INFO ", "Drive surumunun kalici isareti kaldirildi: Sales_.bak ("));
}

TEST_F(PinnedRevisions, WithoutRetentionEveryRevisionIsPinnedUpToTheLimitNewestFirst) {
  FPinLimit = 2;
  EngineWithPinLimit(FPinLimit);
  const TBackupPlan plan = SqlPlan("Sales");  // no retention days: every copy is wanted
  for (int i = 0; i < 3; ++i) {
    if (i > 0) PassDays(40);  // past the age at which Drive drops unpinned revisions
    const TRun run = Run(plan);
    ASSERT_TRUE(run.Ok) << run.Message;
    // The first revision outlived Drive's purge because it was pinned.
    if (i == 1) {
      EXPECT_EQ(Pins(), (std::vector<bool>{true, true}));
    }
  }
  // The oldest, let go for the newer two, was old enough for Drive to drop it at once.
  EXPECT_EQ(Pins(), (std::vector<bool>{true, true}));
  EXPECT_EQ(RevisionContents(), (std::vector<std::string>{"yedek 2", "yedek 3"}));
  EXPECT_TRUE(LogHas("WARN ",
                     "Drive dosyasinin 1 surumu kalici isaretlenemedi; dosya basina 2 kalici "
                     "surum siniri dolu: Sales_.bak"));
}

TEST_F(PinnedRevisions, ARefusedPinIsLoggedAndTheBackupStillSucceeds) {
  devcloud::TFault fault;
  fault.FMethod = "PATCH";
  fault.FPath = "/google/drive/v3/files/*/revisions/*";
  fault.FStatus = 403;
  fault.FReason = "insufficientFilePermissions";
  fault.FCount = 100;
  FCloud.AddFault(fault);
  const TRun run = Run(SqlPlan("Sales"));
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(Pins(), (std::vector<bool>{false}));
  EXPECT_TRUE(LogHas("WARN ", "Drive surumu kalici isaretlenemedi: Sales_.bak ("));
}

}  // namespace
}  // namespace brevanto
