// The real backend's transfers against the emulated Drive with the script played in-process: a
// Cancel reaches the engine and stops a run's upload between chunks, a folder run between files
// and a revision download before its file is kept; the main window's flag stops only the calls
// it was given for.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/DesktopBackend.h"
#include "drive/DriveTestSupport.h"
#include "engine/EngineTestSupport.h"

namespace brevanto {
namespace {

using testing::TScriptAnswer;
using testing::TScriptCall;
namespace fs = std::filesystem;

class BackendTransfer : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    // The runner reads the SQL Server settings from config.ini.
    WriteConfig(testing::kDirectoryPassword,
                "[MSSQLBackup]\nEnabled=1\nServer=SQL01\nUserName=sa\nPassword=Gizli-Parola-1\n");
    NewContext();
    SignIn();
    FServer.Databases["Sales"] = {};
    FSource = FDir.Path() / "kaynak";
    fs::create_directories(FSource);
  }

  // The backend over the engine's test seams; Drive requests pass through FTransport.
  TDesktopBackend& Backend() {
    TCloudBackupOptions options = Options(&FRunner);
    options.FDriveOptions.FTransport = &FTransport;
    FBackend = std::make_unique<TDesktopBackend>(Ctx(), std::move(options));
    FBackend->SetTransferCancelFlag(&FCancel);
    return *FBackend;
  }

  // Every backup the script makes is two chunks long.
  void LargeBackups() {
    FRunner.Answer = [this](const TScriptCall& call) {
      TScriptAnswer answer = FServer.Answer(call);
      if (call.Mode == "backup") {
        const fs::path file = Utf8ToPath(JsonText(call.Payload.value("backupDirectory", TJson()))) /
                              Utf8ToPath(JsonText(call.Payload.value("backupFileName", TJson())));
        answer.Before = [file](const TScriptCall&) {
          testing::WriteTextFile(file, std::string(kUploadChunkSize + 1024, 'y'));
        };
      }
      return answer;
    };
  }

  [[nodiscard]] size_t Requests(const std::string& method, const std::string& pathStart,
                                const std::string& queryPart = {}) const {
    size_t count = 0;
    for (const auto& entry : FCloud.Journal())
      if (entry.FMethod == method && entry.FPath.rfind(pathStart, 0) == 0 &&
          entry.FQuery.find(queryPart) != std::string::npos)
        ++count;
    return count;
  }
  [[nodiscard]] TPlanActivityEvent ClosingEvent() const {
    TPlanActivitySnapshot snapshot;
    EXPECT_TRUE(TPlanActivityStore(FDir.Path(), FClock).TryGetPlanActivity("{PLAN-1}", snapshot));
    return snapshot.RecentEvents.empty() ? TPlanActivityEvent{} : snapshot.RecentEvents.back();
  }

  fs::path FSource;
  std::atomic<bool> FCancel{false};
  testing::TRecordingTransport FTransport;
  std::unique_ptr<TDesktopBackend> FBackend;
};

TEST_F(BackendTransfer, ACancelStopsARunsUploadBetweenChunks) {
  LargeBackups();
  TBackupPlan plan = SqlPlan("Sales");
  plan.UploadRetryCount = 2;
  TBackupPlanStore(FDir.Path()).SavePlans({plan});
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "not cancelled");
    FCloud.ClearJournal();
    FCancel = false;
    std::vector<std::int64_t> reported;
    std::string message;
    const bool ok =
        Backend().RunPlanById("{PLAN-1}", message, [&](std::int64_t done, std::int64_t) {
          reported.push_back(done);
          if (cancel && done > 0) FCancel = true;  // the user's click during the first chunk
        });
    const size_t chunks = Requests("PUT", "/google/upload/");
    if (cancel) {
      EXPECT_FALSE(ok);
      EXPECT_NE(message.find(std::string(kTransferCancelledText)), std::string::npos) << message;
      // One chunk went out, never the second, and no further attempt nor a wait for one.
      EXPECT_EQ(chunks, 1u);
      EXPECT_EQ(reported, (std::vector<std::int64_t>{kUploadChunkSize}));
      EXPECT_TRUE(FUploadSleeper.Waits().empty());
      EXPECT_TRUE(FCloud.DriveFileNamesBelow(FDriveRoot).empty());
      EXPECT_EQ(ClosingEvent().Title, "Hata");
      EXPECT_EQ(ClosingEvent().BackupSize, std::nullopt);
    } else {
      EXPECT_TRUE(ok) << message;
      EXPECT_EQ(chunks, 2u);
      EXPECT_EQ(DriveFileNames(AccountFolder()), (std::vector<std::string>{"Sales_.bak"}));
      EXPECT_EQ(ClosingEvent().Title, "Tamamlandi");
    }
  }
}

TEST_F(BackendTransfer, ACancelStopsAFolderRunBetweenFiles) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    testing::WriteTextFile(FSource / name, std::string("icerik ") + name);
  TBackupPlan plan;
  plan.ID = "{PLAN-1}";
  plan.Name = "Belgeler";
  plan.BackupType = "folder";
  plan.SourceFolder = PathToUtf8(FSource);
  TBackupPlanStore(FDir.Path()).SavePlans({plan});
  // Small files go up in one request each: the user clicks while the first one is on its way.
  FTransport.BeforeSend([this](const THttpRequest& request) {
    if (request.Url.find("/upload/") != std::string::npos) FCancel = true;
  });
  std::string message;
  EXPECT_FALSE(Backend().RunPlanById("{PLAN-1}", message, {}));
  EXPECT_EQ(message, std::string(kTransferCancelledText));
  // The file in flight finishes; no other is sent.
  EXPECT_EQ(Requests("POST", "/google/upload/"), 1u);
  EXPECT_EQ(DriveFileNames(AccountFolder()).size(), 1u);
  EXPECT_EQ(ClosingEvent().Title, "Hata");

  // Without the click the same run sends all three.
  FTransport.BeforeSend({});
  FCancel = false;
  EXPECT_TRUE(Backend().RunPlanById("{PLAN-1}", message, {})) << message;
  EXPECT_EQ(DriveFileNames(AccountFolder()).size(), 3u);
}

TEST_F(BackendTransfer, ARevisionDownloadStopsOnItsOwnFlagOnly) {
  const std::string account =
      FCloud.CreateDriveFolder(testing::kDriveEmail, FDriveRoot, "Musteri A");
  const std::string id = FCloud.PutDriveFile(testing::kDriveEmail, account, "Sales_.bak", "ilk");
  FCloud.UpdateDriveFileContent(id, "ikinci icerik");
  TDesktopBackend& backend = Backend();
  std::vector<TDriveRevisionInfo> revisions;
  std::string message;
  ASSERT_TRUE(backend.ListDriveFileRevisions(id, revisions, message)) << message;
  ASSERT_EQ(revisions.size(), 2u);
  const std::string older = revisions.front().RevisionID;

  struct TCase {
    const char* Name;
    bool OwnFlag;        // the call gets a flag of its own
    bool SetBefore;      // ... set before the call
    bool SetOnProgress;  // ... set while the bytes come in
    bool MainWindowFlag;
    bool Saved;
    size_t MediaRequests;
  };
  const TCase cases[] = {
      {"cancelled before it starts", true, true, false, false, false, 0},
      {"cancelled while it runs", true, false, true, false, false, 1},
      {"not cancelled", true, false, false, false, true, 1},
      // The main window's Cancel belongs to its own transfer, not to this window's download.
      {"main window's flag set", false, false, false, true, true, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FCloud.ClearJournal();
    std::atomic<bool> own{c.SetBefore};
    FCancel = c.MainWindowFlag;
    const fs::path dest = FDir.Path() / "surum" / "Sales_rev.bak";
    fs::remove(dest);
    const bool ok = backend.DownloadDriveFileRevision(
        id, older, PathToUtf8(dest), message,
        [&](std::int64_t, std::int64_t) {
          if (c.SetOnProgress) own = true;
        },
        c.OwnFlag ? &own : nullptr);
    EXPECT_EQ(ok, c.Saved) << message;
    EXPECT_EQ(Requests("GET", "/google/drive/v3/files/", "alt=media"), c.MediaRequests);
    if (c.Saved) {
      EXPECT_EQ(testing::ReadTextFile(dest), "ilk");
    } else {
      EXPECT_EQ(message, std::string(kTransferCancelledText));
      EXPECT_FALSE(fs::exists(dest));
      fs::path part = dest;
      part += ".part";
      EXPECT_FALSE(fs::exists(part));
    }
  }
}

}  // namespace
}  // namespace brevanto
