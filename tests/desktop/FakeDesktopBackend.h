#pragma once
// A backend whose answers the test sets: plain fields for the simple answers, functions where a
// test needs to block, raise or report progress. Calls are counted; it may be called from
// workers, so the counters are atomic and the fields are set before the window asks.

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/DesktopBackend.h"

namespace brevanto::testing {

class TFakeDesktopBackend final : public IDesktopBackend {
 public:
  // --- sign-in ---
  std::function<TAccountAuthResult(const std::string&, const std::string&)> FSignIn;
  std::string FSavedLogin;
  // Default answer of VerifySavedSignIn: a valid saved sign-in, returned unchanged on every call.
  TSignInStatus FSignInStatus{TSignInCheck::Valid, "ali.veli", "Ali Veli Ltd", ""};
  // Counts VerifySavedSignIn calls, and FClearCalls counts ClearSavedSignIn calls, so tests can
  // check whether a form verified or forgot the saved login.
  std::atomic<int> FVerifyCalls{0};
  std::atomic<int> FClearCalls{0};

  // --- storage ---
  TStorageRead FStorageRead = TStorageRead::NotConnected;
  TAccountStorageInfo FStorage;
  std::string FStorageError;
  // Runs before FStorage and FStorageError are copied out, so a hook that waits keeps the read in
  // progress and a hook that throws ends it with no output written.
  std::function<void()> FOnReadStorage;  // may block or raise
  std::atomic<int> FStorageCalls{0};

  // --- service ---
  bool FServiceQueryOk = true;
  // Returned only while FServiceQueryOk is true; a failed query always reports bssUnknown,
  // whatever this field holds.
  TBackupServiceState FServiceState = TBackupServiceState::bssRunning;
  std::string FServiceText = "Çalışıyor";
  // Each ExecuteServiceOperation verb is appended here in call order.
  std::vector<std::string> FServiceVerbs;
  std::function<void()> FOnQueryService;  // may block or raise
  std::atomic<int> FServiceQueryCalls{0};

  // --- runs ---
  // Default: success with "Yedekleme tamamlandi.".
  std::function<bool(const std::string&, std::string&, const TUploadProgress&)> FRun;
  // What the window handed over through SetTransferCancelFlag.
  std::atomic<const std::atomic<bool>*> FCancelFlag{nullptr};
  // Hook for DownloadPlanBackups; without it the call succeeds with a fixed message and writes
  // nothing to the destination folder.
  std::function<bool(const TBackupPlan&, const std::string&, std::string&, const TUploadProgress&)>
      FDownload;
  std::atomic<int> FRunCalls{0};
  std::atomic<int> FDownloadCalls{0};

  // --- engine (unset: the fixed answers below) ---
  std::function<bool(const TMSSQLBackupConfig&, std::string&)> FTestSql;
  std::function<bool(const TFirebirdBackupConfig&, std::string&)> FTestFirebird;
  std::function<bool(const TMSSQLBackupConfig&, std::vector<std::string>&, std::string&, bool)>
      FListDatabases;
  // Hooks for the Drive windows; when one is unset, the matching list call succeeds with an empty
  // list and the matching download call succeeds with an empty message and no file written.
  std::function<bool(const TBackupPlan&, std::vector<TDriveFileInfo>&, std::string&)> FListFiles;
  std::function<bool(const TDriveFileInfo&, const std::string&, std::string&)> FDownloadFile;
  std::function<bool(const std::string&, std::vector<TDriveRevisionInfo>&, std::string&)>
      FListRevisions;
  std::function<bool(const std::string&, const std::string&, const std::string&, std::string&)>
      FDownloadRevision;
  // Shared by every ExecuteServiceOperation call, whatever the verb.
  bool FServiceOperationOk = true;
  std::string FServiceOperationText = "Tamam";

  // --- updates ---
  bool FShouldCheck = true;
  std::atomic<int> FMarkCalls{0};
  std::function<void()> FOnGetUpdateInfo;  // may block
  bool FUpdateInfoOk = true;
  TUpdateInfo FUpdateInfo;
  std::string FUpdateError;
  bool FUpdateAvailable = false;
  TUpdateOutcome FUpdateOutcome = TUpdateOutcome::Replaced;
  std::atomic<int> FUpdateApplyCalls{0};
  std::atomic<int> FUpdateInfoCalls{0};
  std::string FAppVersion = "1.2.3.4";
  std::atomic<int> FCleanupCalls{0};

  // --- programs ---
  std::filesystem::path FProgramDir;
  std::vector<std::string> FOpened;
  std::vector<std::filesystem::path> FStarted;

  // Without a hook, every sign-in succeeds and echoes the user name back, so any credentials pass.
  TAccountAuthResult SignInAndRemember(const std::string& user,
                                       const std::string& password) override {
    if (FSignIn) return FSignIn(user, password);
    return {true, user, "Ali Veli Ltd", "Giris basarili."};
  }
  std::string LoadSavedLoginName() override { return FSavedLogin; }
  TSignInStatus VerifySavedSignIn() override {
    ++FVerifyCalls;
    return FSignInStatus;
  }
  void ClearSavedSignIn() override { ++FClearCalls; }

  // The counter goes up before the hook runs, so a test can see the call has started while a
  // blocking hook still holds it.
  TStorageRead ReadDriveStorage(TAccountStorageInfo& info, std::string& error) override {
    ++FStorageCalls;
    if (FOnReadStorage) FOnReadStorage();
    info = FStorage;
    error = FStorageError;
    return FStorageRead;
  }

  bool QueryServiceState(TBackupServiceState& state, std::string& text) override {
    ++FServiceQueryCalls;
    if (FOnQueryService) FOnQueryService();
    state = FServiceQueryOk ? FServiceState : TBackupServiceState::bssUnknown;
    text = FServiceText;
    return FServiceQueryOk;
  }
  // Only records the verb; it never changes FServiceState, so a later QueryServiceState reports
  // the old state unless the test sets it.
  bool ExecuteServiceOperation(std::string_view verb, std::string& text) override {
    FServiceVerbs.emplace_back(verb);
    text = FServiceOperationText;
    return FServiceOperationOk;
  }

  // Stores the pointer itself, not the flag's value, so a test can read the window's live cancel
  // state through FCancelFlag.
  void SetTransferCancelFlag(const std::atomic<bool>* flag) override { FCancelFlag = flag; }
  // Without FRun, every run succeeds and the plan ID is not checked.
  bool RunPlanById(const std::string& id, std::string& message,
                   const TUploadProgress& onUploadProgress) override {
    ++FRunCalls;
    if (FRun) return FRun(id, message, onUploadProgress);
    message = "Yedekleme tamamlandi.";
    return true;
  }
  bool DownloadPlanBackups(const TBackupPlan& plan, const std::string& destDir,
                           std::string& message,
                           const TUploadProgress& onDownloadProgress) override {
    ++FDownloadCalls;
    if (FDownload) return FDownload(plan, destDir, message, onDownloadProgress);
    message = "Indirme tamamlandi.";
    return true;
  }
  // Both connection tests fail by default, so a form only sees a working connection when a test
  // sets a hook.
  bool TestSqlConnection(const TMSSQLBackupConfig& config, std::string& error) override {
    if (FTestSql) return FTestSql(config, error);
    error = "Baglanti yok";
    return false;
  }
  bool TestFirebirdConnection(const TFirebirdBackupConfig& config, std::string& message) override {
    if (FTestFirebird) return FTestFirebird(config, message);
    message = "Baglanti yok";
    return false;
  }
  // The default list ignores includeSystem and always returns the same two names.
  bool ListDatabases(const TMSSQLBackupConfig& config, std::vector<std::string>& databases,
                     std::string& error, bool includeSystem) override {
    if (FListDatabases) return FListDatabases(config, databases, error, includeSystem);
    databases = {"Muhasebe", "Stok"};
    return true;
  }
  // Clearing first means the hook adds to an empty vector; if the hook fills the vector and still
  // returns false, the entries are passed on, and the form has to discard them.
  bool ListPlanDriveBackups(const TBackupPlan& plan, std::vector<TDriveFileInfo>& files,
                            std::string& message) override {
    files.clear();
    if (FListFiles) return FListFiles(plan, files, message);
    return true;
  }
  // The progress callback and cancel flag are dropped, so a hook cannot report progress or see a
  // cancellation through them.
  bool DownloadDriveBackupFile(const TDriveFileInfo& file, const std::string& destPath,
                               std::string& message, const TUploadProgress&,
                               const std::atomic<bool>*) override {
    if (FDownloadFile) return FDownloadFile(file, destPath, message);
    return true;
  }
  // Same pattern as the file listing: the vector is emptied first, then the hook, if set, fills
  // it.
  bool ListDriveFileRevisions(const std::string& fileID, std::vector<TDriveRevisionInfo>& revisions,
                              std::string& message) override {
    revisions.clear();
    if (FListRevisions) return FListRevisions(fileID, revisions, message);
    return true;
  }
  bool DownloadDriveFileRevision(const std::string& fileID, const std::string& revisionID,
                                 const std::string& destPath, std::string& message,
                                 const TUploadProgress&, const std::atomic<bool>*) override {
    if (FDownloadRevision) return FDownloadRevision(fileID, revisionID, destPath, message);
    return true;
  }

  bool ShouldCheckForUpdate() override { return FShouldCheck; }
  void MarkUpdateChecked() override { ++FMarkCalls; }
  // The hook runs after the count goes up and before the answer is copied, so a waiting hook keeps
  // the update check in progress.
  bool GetUpdateInfo(TUpdateInfo& info, std::string& error) override {
    ++FUpdateInfoCalls;
    if (FOnGetUpdateInfo) FOnGetUpdateInfo();
    info = FUpdateInfo;
    error = FUpdateError;
    return FUpdateInfoOk;
  }
  bool IsUpdateAvailable(const TUpdateInfo&) override { return FUpdateAvailable; }
  // Applying an update only counts the call and returns FUpdateOutcome, and FUpdateError goes out
  // whatever the outcome.
  TUpdateOutcome UpdateProgramFile(const TUpdateInfo&, std::string& error) override {
    ++FUpdateApplyCalls;
    error = FUpdateError;
    return FUpdateOutcome;
  }
  std::string GetAppVersion() override { return FAppVersion; }
  void CleanupOldFiles() override { ++FCleanupCalls; }

  std::filesystem::path ProgramDir() override { return FProgramDir; }
  // Targets and programs are recorded instead of launched, and both calls always report success.
  bool ShellOpen(const std::string& target) override {
    FOpened.push_back(target);
    return true;
  }
  bool StartDetached(const std::filesystem::path& program) override {
    FStarted.push_back(program);
    return true;
  }
};

}  // namespace brevanto::testing
