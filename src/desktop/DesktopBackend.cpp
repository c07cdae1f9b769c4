/*
 * Implements IDesktopBackend by forwarding each call to the core's free functions, the service
 * manager or a fresh engine. Context() resolves to the given directory context, or to
 * TDirectoryContext::Default() when none was given. Each engine call builds a new
 * TCloudBackupService from the configuration's SQL Server settings and from EngineOptions, which
 * pins the directory and the cancel flag. Plan runs and plan downloads read FCancelFlag once at
 * their start, while single-file downloads use the flag passed to them. VerifySavedSignIn chains
 * four steps: load the saved sign-in, locate the account, refresh it, then reload it.
 */
#include "desktop/DesktopBackend.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <memory>

#include "common/Files.h"
#include "common/Strings.h"
#include "drive/uGoogleAuth.h"
#include "engine/uCloudBackup.h"
#include "foundation/uLogger.h"
#include "platform/Environment.h"
#include "platform/ShellOpen.h"
#include "unattended/uBackupPlanRunner.h"

namespace brevanto {

// Verbs reach the backend through the lambda. A command line that is not a service operation gives
// nullopt. An empty show function skips the box but still returns the exit code.
std::optional<int> RunServiceCommandLine(const std::vector<std::string>& parameters,
                                         IDesktopBackend& backend, const TServiceOutcomeBox& show) {
  const TServiceCommandResult result =
      HandleServiceCommandLine(parameters, [&backend](std::string_view verb, std::string& text) {
        return backend.ExecuteServiceOperation(verb, text);
      });
  if (!result.Handled) return std::nullopt;
  if (show) show(result.Success, std::string(kServiceMessageCaption), result.Message);
  return result.ExitCode;
}

// Worked case: the first call (0, 1000) fixes the total at 1000. A later per-file (300, 300) is
// dropped. After (600, 1000), a call of (500, 1000) keeps 600, and (1200, 1000) is clamped to
// 1000. Whatever total the first report carries is kept for the whole download.
void TCombinedProgress::operator()(std::int64_t done, std::int64_t total) {
  if (!FStarted) {
    FStarted = true;
    FTotal = total;
  } else if (total != FTotal) {
    return;
  }
  FDone = std::max(FDone, std::min(done, FTotal));
  if (FReport) FReport(FDone, FTotal);
}

TDesktopBackend::TDesktopBackend(TDirectoryContext& context, TCloudBackupOptions engineOptions)
    : FContext(&context), FEngineOptions(std::move(engineOptions)) {}

TDirectoryContext& TDesktopBackend::Context() const {
  // The default-constructed backend holds no context, so Default() is looked up on every call.
  return FContext != nullptr ? *FContext : TDirectoryContext::Default();
}

TCloudBackupOptions TDesktopBackend::EngineOptions(const std::atomic<bool>* cancel) const {
  TCloudBackupOptions options = FEngineOptions;
  // The directory and the cancel flag always override whatever the seams held.
  options.FDirectory = &Context();
  options.FCancelRequested = cancel;
  return options;
}

TCloudBackupService TDesktopBackend::Engine(const std::atomic<bool>* cancel) const {
  // The SQL Server settings are read from the configuration on every call, so edits saved in
  // between reach the next engine.
  return TCloudBackupService(Context().Config().GetMSSQLBackupConfig(), EngineOptions(cancel));
}

TAccountAuthResult TDesktopBackend::SignInAndRemember(const std::string& user,
                                                      const std::string& password) {
  return brevanto::SignInAndRemember(user, password, Context());
}

std::string TDesktopBackend::LoadSavedLoginName() {
  TSavedSignIn saved;
  std::string error;
  if (!TryLoadSavedSignIn(saved, error, Context())) {
    // A file of another machine or a damaged one: the user signs in again instead.
    if (error != kNoSavedSignInText) LogWarnFmt("Kayitli oturum okunamadi: %s", error);
    return {};
  }
  return Trim(saved.LoginName);
}

TSignInStatus TDesktopBackend::VerifySavedSignIn() {
  TSignInStatus status;
  TSavedSignIn saved;
  // Check stays NoSignIn, and Message carries the loader's text.
  if (!TryLoadSavedSignIn(saved, status.Message, Context())) return status;
  status.LoginName = saved.LoginName;
  status.DisplayName = saved.DisplayName;

  TAccountLocation location;
  std::string error;
  switch (LocateSignedInAccount(location, error, Context())) {
    case TAccountLookup::NotFound:
      status.Check = TSignInCheck::Rejected;
      // The directory may answer NotFound without a text, so a fallback is used.
      status.Message = error.empty() ? "Hesap bulunamadi." : error;
      return status;
    case TAccountLookup::Failed:
      status.Check = TSignInCheck::Unreachable;
      status.Message = error;
      return status;
    case TAccountLookup::Found:
      break;
  }
  // Accepted: sign in again for the refreshed record and the account's Google token. A failure
  // now is the directory going away between the two requests, not a rejection.
  std::string message;
  std::string login;
  if (!RefreshSavedSignIn(message, login, Context())) {
    status.Check = TSignInCheck::Unreachable;
    status.Message = message;
    return status;
  }
  // Re-read the saved sign-in for the refreshed names. If this read fails, the names from the
  // first read remain and the status is still Valid.
  if (TryLoadSavedSignIn(saved, error, Context())) {
    status.LoginName = saved.LoginName;
    status.DisplayName = saved.DisplayName;
  }
  status.Check = TSignInCheck::Valid;
  status.Message.clear();
  return status;
}

void TDesktopBackend::ClearSavedSignIn() {
  brevanto::ClearSavedSignIn(Context());
}

TStorageRead TDesktopBackend::ReadDriveStorage(TAccountStorageInfo& info, std::string& error) {
  const TAppConfig& config = Context().Config();
  const TEndpoints endpoints = config.GetEndpoints();
  TGoogleAuthOptions authOptions;
  authOptions.FOAuthUrl = endpoints.GoogleOAuthURL;
  TGoogleAuth auth(config.GetClientID(), config.GetClientSecret(), config.GetAuthPort(), false,
                   authOptions);
  auth.LoadTokens(config.GetGoogleTokenCachePath());
  // A cache holding only the refresh token is connected: the first Drive call renews the
  // access token from it.
  TTokenData tokens;
  // Without any token in the cache, Drive is never contacted.
  if (!auth.TryGetTokenData(tokens)) return TStorageRead::NotConnected;
  TGoogleDriveOptions driveOptions;
  driveOptions.FApiUrl = endpoints.GoogleApiURL;
  TGoogleDrive drive(auth, driveOptions);
  // The root folder ID is trimmed before use, so blanks around it in the configuration do not
  // matter.
  return ReadAccountStorage(drive, Trim(config.GetRootFolderID()), info, error, Context())
             ? TStorageRead::Ok
             : TStorageRead::Failed;
}

bool TDesktopBackend::QueryServiceState(TBackupServiceState& state, std::string& text) {
  return FServiceManager.QueryBackupServiceState(state, text);
}

bool TDesktopBackend::ExecuteServiceOperation(std::string_view verb, std::string& text) {
  return FServiceManager.ExecuteServiceOperation(verb, text);
}

bool TDesktopBackend::RunPlanById(const std::string& id, std::string& message,
                                  const TUploadProgress& onUploadProgress) {
  TPlanRunnerOptions options;
  options.FContext = &Context();
  // The flag pointer is read once, so a later SetTransferCancelFlag does not reach a run already
  // started.
  options.FEngineOptions = EngineOptions(FCancelFlag.load());
  TBackupPlanRunner runner(std::move(options));
  return runner.RunBackupPlanById(id, message, onUploadProgress);
}

bool TDesktopBackend::DownloadPlanBackups(const TBackupPlan& plan, const std::string& destDir,
                                          std::string& message,
                                          const TUploadProgress& onDownloadProgress) {
  TCloudBackupService engine = Engine(FCancelFlag.load());
  // Held by shared_ptr so that every copy of the callback updates one shared counter instead of
  // its own.
  auto combined = std::make_shared<TCombinedProgress>(onDownloadProgress);
  engine.SetOnDownloadProgress(
      [combined](std::int64_t done, std::int64_t total) { (*combined)(done, total); });
  return engine.DownloadPlanBackups(plan, destDir, message);
}

bool TDesktopBackend::TestSqlConnection(const TMSSQLBackupConfig& config, std::string& error) {
  // Uses the typed SQL Server settings rather than the configuration's.
  TCloudBackupService engine(config, EngineOptions());
  return engine.TestConnection(error);
}

bool TDesktopBackend::TestFirebirdConnection(const TFirebirdBackupConfig& config,
                                             std::string& message) {
  // The typed settings are tested as they stand; config.ini is left alone.
  TCloudBackupOptions options = EngineOptions();
  // Only this engine's options carry the typed Firebird settings.
  options.FFirebirdConfig = config;
  TCloudBackupService engine(Context().Config().GetMSSQLBackupConfig(), std::move(options));
  return engine.TestFirebirdConnection(message);
}

bool TDesktopBackend::ListDatabases(const TMSSQLBackupConfig& config,
                                    std::vector<std::string>& databases, std::string& error,
                                    bool includeSystem) {
  TCloudBackupService engine(config, EngineOptions());
  return engine.ListDatabases(databases, error, includeSystem);
}

bool TDesktopBackend::ListPlanDriveBackups(const TBackupPlan& plan,
                                           std::vector<TDriveFileInfo>& files,
                                           std::string& message) {
  // No cancel flag: listing runs to its end.
  TCloudBackupService engine = Engine();
  return engine.ListPlanDriveBackups(plan, files, message);
}

bool TDesktopBackend::DownloadDriveBackupFile(const TDriveFileInfo& file,
                                              const std::string& destPath, std::string& message,
                                              const TUploadProgress& onProgress,
                                              const std::atomic<bool>* cancel) {
  TCloudBackupService engine = Engine(cancel);
  // One file has one total, so the caller's progress is passed on directly without
  // TCombinedProgress.
  engine.SetOnDownloadProgress(onProgress);
  return engine.DownloadDriveBackupFile(file, destPath, message);
}

bool TDesktopBackend::ListDriveFileRevisions(const std::string& fileID,
                                             std::vector<TDriveRevisionInfo>& revisions,
                                             std::string& message) {
  TCloudBackupService engine = Engine();
  return engine.ListDriveFileRevisions(fileID, revisions, message);
}

bool TDesktopBackend::DownloadDriveFileRevision(const std::string& fileID,
                                                const std::string& revisionID,
                                                const std::string& destPath, std::string& message,
                                                const TUploadProgress& onProgress,
                                                const std::atomic<bool>* cancel) {
  TCloudBackupService engine = Engine(cancel);
  engine.SetOnDownloadProgress(onProgress);
  return engine.DownloadDriveFileRevision(fileID, revisionID, destPath, message);
}

bool TDesktopBackend::ShouldCheckForUpdate() {
  return brevanto::ShouldCheckForUpdate(kUpdateComponentControl, Context());
}

void TDesktopBackend::MarkUpdateChecked() {
  brevanto::MarkUpdateChecked(kUpdateComponentControl, Context());
}

bool TDesktopBackend::GetUpdateInfo(TUpdateInfo& info, std::string& error) {
  return brevanto::GetUpdateInfo(info, error, Context());
}

bool TDesktopBackend::IsUpdateAvailable(const TUpdateInfo& info) {
  // The descriptor must be switched on and name a non-blank address before the program file is
  // compared at all.
  return info.Enabled && !Trim(info.ControlUrl).empty() &&
         brevanto::IsUpdateAvailable(GetProgramFilePath(), info);
}

TUpdateOutcome TDesktopBackend::UpdateProgramFile(const TUpdateInfo& info, std::string& error) {
  return brevanto::UpdateProgramFile(GetProgramFilePath(), info, kUpdateComponentControl, error,
                                     Context());
}

std::string TDesktopBackend::GetAppVersion() {
  return brevanto::GetAppVersion();
}

void TDesktopBackend::CleanupOldFiles() {
  // The clean-up runs in the folder of the running program file.
  brevanto::CleanupOldFiles(ProgramDir());
}

std::filesystem::path TDesktopBackend::ProgramDir() {
  return GetProgramFilePath().parent_path();
}

bool TDesktopBackend::ShellOpen(const std::string& target) {
  return brevanto::ShellOpen(target);
}

bool TDesktopBackend::StartDetached(const std::filesystem::path& program) {
  // No arguments are passed, and the working directory is the program's folder. Both paths go
  // through UTF-8 into QString.
  return QProcess::startDetached(QString::fromStdString(PathToUtf8(program)), QStringList(),
                                 QString::fromStdString(PathToUtf8(program.parent_path())));
}

}  // namespace brevanto
