#pragma once
// Everything the windows ask of the core that talks to the network, runs processes or controls
// the service: sign-in, the storage figures, the engine, the plan runner, service control and
// the self-update. Windows hold an IDesktopBackend&, so their tests run without SQL Server,
// systemd or a release server; TDesktopBackend is the real one over a directory context.
//
// Every call may block (network, processes): windows make them on their TWorkerPool, never on the
// window thread. The calls report failures as results and texts; an exception that still escapes
// is the worker's to catch.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/uAppUpdater.h"
#include "directory/uDirectoryContext.h"
#include "directory/uDriveQuotaManager.h"
#include "directory/uFirebaseAccountStore.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "foundation/uAppConfig.h"
#include "foundation/uBackupPlans.h"
#include "unattended/uServiceManager.h"

namespace brevanto {

// What the directory said about the saved sign-in.
enum class TSignInCheck {
  Valid,        // the account exists and the saved password is its password
  NoSignIn,     // nothing saved (or the file cannot be read)
  Rejected,     // the directory answered: no such account, or another password
  Unreachable,  // the directory could not be asked; the saved sign-in may still be good
};

struct TSignInStatus {
  TSignInCheck Check = TSignInCheck::NoSignIn;
  std::string LoginName;
  std::string DisplayName;
  std::string Message;
};

enum class TStorageRead { Ok, NotConnected, Failed };

class IDesktopBackend {
 public:
  virtual ~IDesktopBackend() = default;

  // --- sign-in ---
  [[nodiscard]] virtual TAccountAuthResult SignInAndRemember(const std::string& user,
                                                             const std::string& password) = 0;
  // The remembered login name, trimmed; empty when there is none or the file cannot be read.
  [[nodiscard]] virtual std::string LoadSavedLoginName() = 0;
  // Signs in again with the saved sign-in (refreshing it and the Google token on success).
  [[nodiscard]] virtual TSignInStatus VerifySavedSignIn() = 0;
  virtual void ClearSavedSignIn() = 0;

  // --- storage card ---
  [[nodiscard]] virtual TStorageRead ReadDriveStorage(TAccountStorageInfo& info,
                                                      std::string& error) = 0;

  // --- service control ---
  [[nodiscard]] virtual bool QueryServiceState(TBackupServiceState& state, std::string& text) = 0;
  // "install", "uninstall", "start", "stop".
  [[nodiscard]] virtual bool ExecuteServiceOperation(std::string_view verb, std::string& text) = 0;

  // --- runs and the engine ---
  [[nodiscard]] virtual bool RunPlanById(const std::string& id, std::string& message,
                                         const TUploadProgress& onUploadProgress) = 0;
  // The flag RunPlanById and DownloadPlanBackups watch (the main window's Cancel button): once
  // true, their transfer stops at the next chunk or file and fails. nullptr: none; the flag must
  // outlive every such call. The single downloads below take a flag of their own, so this one
  // never stops a download another window started.
  virtual void SetTransferCancelFlag(const std::atomic<bool>* flag) = 0;
  [[nodiscard]] virtual bool DownloadPlanBackups(const TBackupPlan& plan,
                                                 const std::string& destDir, std::string& message,
                                                 const TUploadProgress& onDownloadProgress) = 0;
  [[nodiscard]] virtual bool TestSqlConnection(const TMSSQLBackupConfig& config,
                                               std::string& error) = 0;
  // The typed Firebird settings, with the configuration's SQL Server settings; stores nothing.
  [[nodiscard]] virtual bool TestFirebirdConnection(const TFirebirdBackupConfig& config,
                                                    std::string& message) = 0;
  [[nodiscard]] virtual bool ListDatabases(const TMSSQLBackupConfig& config,
                                           std::vector<std::string>& databases, std::string& error,
                                           bool includeSystem) = 0;
  [[nodiscard]] virtual bool ListPlanDriveBackups(const TBackupPlan& plan,
                                                  std::vector<TDriveFileInfo>& files,
                                                  std::string& message) = 0;
  // cancel: once true, the download stops and fails with the engine's cancel text and leaves no
  // file; nullptr: it runs to its end.
  [[nodiscard]] virtual bool DownloadDriveBackupFile(const TDriveFileInfo& file,
                                                     const std::string& destPath,
                                                     std::string& message,
                                                     const TUploadProgress& onProgress,
                                                     const std::atomic<bool>* cancel) = 0;
  [[nodiscard]] virtual bool ListDriveFileRevisions(const std::string& fileID,
                                                    std::vector<TDriveRevisionInfo>& revisions,
                                                    std::string& message) = 0;
  // cancel: as for DownloadDriveBackupFile.
  [[nodiscard]] virtual bool DownloadDriveFileRevision(
      const std::string& fileID, const std::string& revisionID, const std::string& destPath,
      std::string& message, const TUploadProgress& onProgress, const std::atomic<bool>* cancel) = 0;

  // --- self-update of this program ---
  [[nodiscard]] virtual bool ShouldCheckForUpdate() = 0;
  virtual void MarkUpdateChecked() = 0;
  [[nodiscard]] virtual bool GetUpdateInfo(TUpdateInfo& info, std::string& error) = 0;
  // The descriptor is switched on, names this program's address and is newer than its file.
  [[nodiscard]] virtual bool IsUpdateAvailable(const TUpdateInfo& info) = 0;
  [[nodiscard]] virtual TUpdateOutcome UpdateProgramFile(const TUpdateInfo& info,
                                                         std::string& error) = 0;
  [[nodiscard]] virtual std::string GetAppVersion() = 0;
  // Removes the "*.old" files an update left in the program's folder.
  virtual void CleanupOldFiles() = 0;

  // --- programs and files ---
  [[nodiscard]] virtual std::filesystem::path ProgramDir() = 0;
  [[nodiscard]] virtual bool ShellOpen(const std::string& target) = 0;
  // Starts a program without waiting for it, in its own folder.
  [[nodiscard]] virtual bool StartDetached(const std::filesystem::path& program) = 0;
};

// The box that shows the outcome of a service operation: success, caption, text.
using TServiceOutcomeBox =
    std::function<void(bool success, const std::string& caption, const std::string& text)>;

// The program's "--service-op" command line: the operation through the backend and its outcome
// in a box captioned kServiceMessageCaption. The process's exit code, or nullopt when the
// command line asks for no operation and the program starts as usual.
[[nodiscard]] std::optional<int> RunServiceCommandLine(const std::vector<std::string>& parameters,
                                                       IDesktopBackend& backend,
                                                       const TServiceOutcomeBox& show);

// One progress for a download of several files: the first report names the total of all files;
// later reports with another total (one file's own bytes) are dropped, and the count never goes
// back. The engine reports both kinds, and a bar that jumps to 100 % after every file and back
// is no progress.
class TCombinedProgress final {
 public:
  explicit TCombinedProgress(TUploadProgress report) : FReport(std::move(report)) {}
  void operator()(std::int64_t done, std::int64_t total);

 private:
  TUploadProgress FReport;
  bool FStarted = false;
  std::int64_t FTotal = 0;
  std::int64_t FDone = 0;
};

class TDesktopBackend final : public IDesktopBackend {
 public:
  // The program's own context, taken at the first call that needs it: a service operation on
  // the command line runs before the configuration is touched.
  TDesktopBackend() = default;
  // The context (and its configuration) must outlive the backend. engineOptions: the seams of
  // every engine the backend makes (its directory is always this context).
  explicit TDesktopBackend(TDirectoryContext& context, TCloudBackupOptions engineOptions = {});

  [[nodiscard]] TAccountAuthResult SignInAndRemember(const std::string& user,
                                                     const std::string& password) override;
  [[nodiscard]] std::string LoadSavedLoginName() override;
  [[nodiscard]] TSignInStatus VerifySavedSignIn() override;
  void ClearSavedSignIn() override;
  [[nodiscard]] TStorageRead ReadDriveStorage(TAccountStorageInfo& info,
                                              std::string& error) override;
  [[nodiscard]] bool QueryServiceState(TBackupServiceState& state, std::string& text) override;
  [[nodiscard]] bool ExecuteServiceOperation(std::string_view verb, std::string& text) override;
  [[nodiscard]] bool RunPlanById(const std::string& id, std::string& message,
                                 const TUploadProgress& onUploadProgress) override;
  void SetTransferCancelFlag(const std::atomic<bool>* flag) override { FCancelFlag = flag; }
  [[nodiscard]] bool DownloadPlanBackups(const TBackupPlan& plan, const std::string& destDir,
                                         std::string& message,
                                         const TUploadProgress& onDownloadProgress) override;
  [[nodiscard]] bool TestSqlConnection(const TMSSQLBackupConfig& config,
                                       std::string& error) override;
  [[nodiscard]] bool TestFirebirdConnection(const TFirebirdBackupConfig& config,
                                            std::string& message) override;
  [[nodiscard]] bool ListDatabases(const TMSSQLBackupConfig& config,
                                   std::vector<std::string>& databases, std::string& error,
                                   bool includeSystem) override;
  [[nodiscard]] bool ListPlanDriveBackups(const TBackupPlan& plan,
                                          std::vector<TDriveFileInfo>& files,
                                          std::string& message) override;
  [[nodiscard]] bool DownloadDriveBackupFile(const TDriveFileInfo& file,
                                             const std::string& destPath, std::string& message,
                                             const TUploadProgress& onProgress,
                                             const std::atomic<bool>* cancel) override;
  [[nodiscard]] bool ListDriveFileRevisions(const std::string& fileID,
                                            std::vector<TDriveRevisionInfo>& revisions,
                                            std::string& message) override;
  [[nodiscard]] bool DownloadDriveFileRevision(const std::string& fileID,
                                               const std::string& revisionID,
                                               const std::string& destPath, std::string& message,
                                               const TUploadProgress& onProgress,
                                               const std::atomic<bool>* cancel) override;
  [[nodiscard]] bool ShouldCheckForUpdate() override;
  void MarkUpdateChecked() override;
  [[nodiscard]] bool GetUpdateInfo(TUpdateInfo& info, std::string& error) override;
  [[nodiscard]] bool IsUpdateAvailable(const TUpdateInfo& info) override;
  [[nodiscard]] TUpdateOutcome UpdateProgramFile(const TUpdateInfo& info,
                                                 std::string& error) override;
  [[nodiscard]] std::string GetAppVersion() override;
  void CleanupOldFiles() override;
  [[nodiscard]] std::filesystem::path ProgramDir() override;
  [[nodiscard]] bool ShellOpen(const std::string& target) override;
  [[nodiscard]] bool StartDetached(const std::filesystem::path& program) override;

 private:
  [[nodiscard]] TDirectoryContext& Context() const;
  // The options of one engine: the seams, this context and the cancel flag it watches.
  [[nodiscard]] TCloudBackupOptions EngineOptions(const std::atomic<bool>* cancel = nullptr) const;
  [[nodiscard]] TCloudBackupService Engine(const std::atomic<bool>* cancel = nullptr) const;

  TDirectoryContext* FContext = nullptr;
  TCloudBackupOptions FEngineOptions;
  TServiceManager FServiceManager;
  std::atomic<const std::atomic<bool>*> FCancelFlag{nullptr};
};

}  // namespace brevanto
