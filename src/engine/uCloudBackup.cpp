// Construction, configuration, tokens, Drive folders and the upload step of the engine.

#include "engine/uCloudBackup.h"

#include <exception>
#include <system_error>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "directory/uAccountDriveContext.h"
#include "directory/uDirectoryContext.h"
#include "directory/uFirebaseAccountStore.h"
#include "engine/uTdeBaselineStore.h"
#include "foundation/uLogger.h"
#include "foundation/uPlanActivityStore.h"
#include "platform/ProcessRunner.h"

namespace brevanto {
namespace {

// Section of config.ini from which the script timeout minutes are read.
constexpr std::string_view kEngineSection = "Engine";

// A positive whole number of minutes from config.ini, else the fallback.
std::chrono::milliseconds ConfiguredMinutes(const TAppConfig& config, std::string_view key,
                                            std::chrono::milliseconds fallback) {
  int value = 0;
  // Anything that is not a whole number above zero keeps the fallback. For example, "  15 " is
  // trimmed and parsed as 15 minutes (900000 ms), while "0", "-3", "abc" or a missing key return
  // the fallback.
  if (TryParseInt(Trim(config.ReadSetting(kEngineSection, key, "")), value) && value > 0)
    return std::chrono::minutes(value);
  return fallback;
}

}  // namespace

// Returns an empty view for bkNone and for any value outside the three named kinds.
std::string_view BackupKindText(TBackupKind kind) {
  switch (kind) {
    case TBackupKind::bkFull:
      return "Full";
    case TBackupKind::bkDiff:
      return "Diff";
    case TBackupKind::bkNone:
      break;
  }
  return {};
}

// Unknown modes fall to Other. "listDatabases" and "tdeStatus" share the Query bound.
std::chrono::milliseconds TScriptTimeouts::For(std::string_view mode) const {
  if (mode == "backup") return Backup;
  if (mode == "test") return Test;
  if (mode == "listDatabases" || mode == "tdeStatus") return Query;
  return Other;
}

// Each injected dependency is optional, and a null pointer selects the default. The later
// initializers read FOptions, the moved-in copy, because options has already been moved from by
// then.
TCloudBackupService::TCloudBackupService(const TMSSQLBackupConfig& config,
                                         TCloudBackupOptions options)
    : FConfig(config),
      FDirectory(options.FDirectory != nullptr ? *options.FDirectory
                                               : TDirectoryContext::Default()),
      FAppConfig(FDirectory.Config()),
      FOptions(std::move(options)),
      FClock(FOptions.FClock != nullptr ? *FOptions.FClock : SystemClock()),
      FRunner(FOptions.FProcessRunner != nullptr ? *FOptions.FProcessRunner
                                                 : DefaultProcessRunner()),
      FSleeper(FOptions.FSleeper != nullptr ? *FOptions.FSleeper : RealSleeper()) {
  FFirebirdConfig =
      FOptions.FFirebirdConfig ? *FOptions.FFirebirdConfig : FAppConfig.GetFirebirdBackupConfig();

  // Writes into the stored options, so the config.ini values override the timeouts passed in.
  // Other has no key and keeps what options gave it; for example, BackupScriptTimeoutMinutes=90
  // makes Backup 90 minutes.
  TScriptTimeouts& bounds = FOptions.FScriptTimeouts;
  bounds.Backup = ConfiguredMinutes(FAppConfig, "BackupScriptTimeoutMinutes", bounds.Backup);
  bounds.Query = ConfiguredMinutes(FAppConfig, "QueryScriptTimeoutMinutes", bounds.Query);
  bounds.Test = ConfiguredMinutes(FAppConfig, "TestScriptTimeoutMinutes", bounds.Test);

  std::string clientID = FAppConfig.GetClientID();
  std::string clientSecret = FAppConfig.GetClientSecret();
  TFirebaseManagedAccount account;
  std::string error;
  // The signed-in account's OAuth client replaces the config.ini one field by field, and only when
  // that field is non-blank after trimming. If the lookup fails, the config values stay and the
  // error is not used.
  if (GetSignedInAccount(account, error, FDirectory)) {
    if (!Trim(account.OAuthClientID).empty()) clientID = Trim(account.OAuthClientID);
    if (!Trim(account.OAuthClientSecret).empty()) clientSecret = Trim(account.OAuthClientSecret);
  }
  FGoogleAuth = std::make_unique<TGoogleAuth>(clientID, clientSecret, FAppConfig.GetAuthPort(),
                                              false, FOptions.FAuthOptions);
  // Cached tokens are loaded before the Drive object is built on top of this auth object.
  FGoogleAuth->LoadTokens(FAppConfig.GetGoogleTokenCachePath());
  FGoogleDrive = std::make_unique<TGoogleDrive>(*FGoogleAuth, FOptions.FDriveOptions);
  // An injected activity store is only borrowed. Otherwise the service creates one and keeps it
  // alive through FOwnActivity, and FActivity points at whichever is in use.
  if (FOptions.FActivity != nullptr) {
    FActivity = FOptions.FActivity;
  } else {
    FOwnActivity = std::make_unique<TPlanActivityStore>(FAppConfig.GetConfigDir(), FClock);
    FActivity = FOwnActivity.get();
  }
  FTdeBaseline = std::make_unique<TTdeBaselineStore>(FAppConfig.GetConfigDir(), FClock);
}

// Drive is released before the auth object it was built from.
TCloudBackupService::~TCloudBackupService() {
  FLastScriptData = nullptr;
  FGoogleDrive.reset();
  FGoogleAuth.reset();
}

bool TCloudBackupService::CancelRequested() const {
  return FOptions.FCancelRequested != nullptr && FOptions.FCancelRequested->load();
}

TUploadProgress TCloudBackupService::CancellableProgress(const TUploadProgress& handler) const {
  if (FOptions.FCancelRequested == nullptr) return handler;
  // Calls the caller's handler first and then throws ETransferCancelled once the flag is set, so
  // cancellation stops the transfer from inside its progress callback.
  return [handler, flag = FOptions.FCancelRequested](std::int64_t done, std::int64_t total) {
    if (handler) handler(done, total);
    if (flag->load()) throw ETransferCancelled();
  };
}

bool TCloudBackupService::IsConfigured(const TMSSQLBackupConfig& config) {
  // A server or user name made only of whitespace counts as missing.
  return config.Enabled && !Trim(config.Server).empty() && !Trim(config.UserName).empty();
}

std::string TCloudBackupService::GetPlanWorkDirectory(const TBackupPlan& plan) const {
  // The plan's temp directory wins, then the configured output directory. The result is empty when
  // both are blank.
  std::string dir = Trim(plan.TempDirectory);
  if (dir.empty()) dir = Trim(FConfig.BackupOutputDir);
  return dir;
}

void TCloudBackupService::EnsureGoogleToken() {
  // A record with only a refresh token (as the token pool hands out a freshly linked account) is
  // refreshed below, not refused: only a record with neither token needs the desktop program.
  const TTokenData& token = FGoogleAuth->TokenData();
  // Only a record with neither token is refused before any refresh is tried.
  if (token.AccessToken.empty() && token.RefreshToken.empty())
    throw EBrevantoError(
        "Google yetkilendirme tokeni bulunamadi. Masaustu uygulamadan yeniden yetkilendirme "
        "yapin.");
  // An empty token here means the refresh did not succeed.
  if (FGoogleAuth->GetValidToken().empty())
    throw EBrevantoError("Google erisim tokeni yenilenemedi.");
}

std::string TCloudBackupService::GetAccountRootFolderID() {
  std::string folderID;
  std::string error;
  // An empty error text falls back to a generic message.
  if (!EnsureAccountRootFolder(*FGoogleDrive, Trim(FAppConfig.GetRootFolderID()), folderID, error,
                               FDirectory))
    throw EBrevantoError(error.empty() ? std::string("Drive hedef klasoru bulunamadi.") : error);
  // Never the Drive root by accident.
  if (Trim(folderID).empty()) throw EBrevantoError("Drive hedef klasoru bulunamadi.");
  return folderID;
}

std::string TCloudBackupService::GetPlanDriveFolderID(const TBackupPlan& plan) {
  const std::string root = GetAccountRootFolderID();
  const std::string sub = Trim(plan.DriveSubFolder);
  // A blank subfolder puts the plan's files directly in the account root folder. Otherwise the
  // path is created or found under that root.
  if (sub.empty()) return root;
  return FGoogleDrive->EnsureFolderPath(root, sub);
}

void TCloudBackupService::UpdateStage(const TBackupPlan& plan, std::string_view stage,
                                      std::string_view message, bool uploadDone,
                                      std::string_view activeFile) {
  FActivity->UpdatePlanActivityStage(plan, stage, message, uploadDone, activeFile);
}

void TCloudBackupService::TryUpdateStage(const TBackupPlan& plan, std::string_view stage,
                                         std::string_view message, bool uploadDone,
                                         std::string_view activeFile) noexcept {
  // Logs and swallows every failure, so updating the stage never stops a backup.
  try {
    UpdateStage(plan, stage, message, uploadDone, activeFile);
  } catch (const std::exception& e) {
    LogException("Plan aktivitesi guncellenemedi", &e);
  } catch (...) {
    LogException("Plan aktivitesi guncellenemedi");
  }
}

}  // namespace brevanto
