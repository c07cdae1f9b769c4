#pragma once

// The backup engine: one object per job (a plan run, a connection test, a database listing).
// It does no database work itself; the outside scripts of the "sql" folder do, one process per
// call, with a configuration, a payload and a result file in a private exchange folder
// (uCloudBackupScripts.cpp). On top of that bridge: construction, tokens and Drive folders
// (uCloudBackup.cpp), the SQL Server flow (uCloudBackupSqlServer.cpp) and its TDE watch
// (uCloudBackupTde.cpp), packing into RAR archives (uCloudBackupArchive.cpp) and the upload
// pipeline (uCloudBackupUpload.cpp). Firebird plans and their connection test:
// uCloudBackupFirebird.cpp; folder plans: uCloudBackupFolder.cpp with uFileHasher.
//
// Public operations return a Boolean and a text for people; inside, steps raise exceptions whose
// message is that text, and the public operation turns every exception into its result.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.h"
#include "common/DateTime.h"
#include "common/Json.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uRestoreMetadata.h"
#include "foundation/uAppConfig.h"
#include "foundation/uBackupPlans.h"

namespace brevanto {

class IProcessRunner;
class TDirectoryContext;
class TPlanActivityStore;
class TTdeBaselineStore;
struct TProcessRequest;

// Kind of a database backup: decided once per run, used for the file name and the payload, and
// handed back so the runner moves LastFullBackupAt only after a full one.
enum class TBackupKind { bkNone, bkFull, bkDiff };

// "Full", "Diff", or empty for bkNone.
[[nodiscard]] std::string_view BackupKindText(TBackupKind kind);

// What a run hands back besides its result text.
struct TBackupRunInfo final {
  // The kind the run backed the plan's databases up as (master is always backed up full, whatever
  // this says); bkNone for folder plans and for runs that stopped before deciding.
  TBackupKind Kind = TBackupKind::bkNone;
  // Bytes the run stored on Drive: the backup file, the archive's pieces together, or a folder
  // plan's files sent; set on success only.
  std::optional<std::int64_t> BackupSize;
};

// How long a script may run before it is stopped together with everything it started. A backup
// of a large database takes hours; the other modes answer in seconds. config.ini may raise or
// lower them ([Engine] BackupScriptTimeoutMinutes, QueryScriptTimeoutMinutes,
// TestScriptTimeoutMinutes).
struct TScriptTimeouts final {
  std::chrono::milliseconds Backup{std::chrono::hours(12)};   // mode "backup"
  std::chrono::milliseconds Test{std::chrono::minutes(2)};    // mode "test"
  std::chrono::milliseconds Query{std::chrono::minutes(10)};  // "listDatabases", "tdeStatus"
  std::chrono::milliseconds Other{std::chrono::minutes(60)};  // any other mode (a locked copy)
  [[nodiscard]] std::chrono::milliseconds For(std::string_view mode) const;
};

// Seams of TCloudBackupService; every empty member takes the real thing.
struct TCloudBackupOptions final {
  // Configuration, signed-in account and caches; nullptr: TDirectoryContext::Default().
  TDirectoryContext* FDirectory = nullptr;
  // Starts the scripts; nullptr: DefaultProcessRunner().
  IProcessRunner* FProcessRunner = nullptr;
  // Folder of the scripts; empty: the running program's folder + "sql".
  std::filesystem::path FScriptDir;
  // The user's private temporary folder; empty: GetPrivateTempDir().
  std::filesystem::path FTempDir;
  // Added to every script's environment (a PATH with the tools, for example).
  std::map<std::string, std::string> FScriptEnvironment;
  // Bounds of the script waits; config.ini values replace these when present.
  TScriptTimeouts FScriptTimeouts;
  // Between the polite stop of a script that ran out of time and the hard one.
  std::chrono::milliseconds FScriptKillGrace{10000};
  // Token endpoint, clock and transport of the Google authorization and the Drive client.
  TGoogleAuthOptions FAuthOptions;
  TGoogleDriveOptions FDriveOptions;
  // Time of the backup kind, the TDE baseline and the activity store; nullptr: SystemClock().
  IClock* FClock = nullptr;
  // Set by a stopping service: a running script is stopped like one that ran out of time.
  const std::atomic<bool>* FStopRequested = nullptr;
  // Set by the person watching a transfer: an upload or download stops at its next chunk or
  // file, and the run ends as failed.
  const std::atomic<bool>* FCancelRequested = nullptr;
  // The archiver; empty: FindRarExecutable(the running program's folder).
  std::filesystem::path FRarExecutable;
  // Bound of one archiver run; the archiver is stopped with everything it started after it.
  std::chrono::milliseconds FArchiveTimeout{std::chrono::hours(6)};
  // Waits between upload attempts; nullptr: RealSleeper().
  ISleeper* FSleeper = nullptr;
  // Revisions of one backup file kept pinned at most (Drive's own limit).
  int FPinnedRevisionLimit = kDriveKeepForeverLimit;
  // Firebird settings typed in a window and not stored yet (a connection test); empty: config.ini.
  std::optional<TFirebirdBackupConfig> FFirebirdConfig;
  // The activity store of a caller that writes the run's end itself (the plan runner): the
  // engine's closing stage is then held for that write. nullptr: a store of the engine's own,
  // every stage written at once.
  TPlanActivityStore* FActivity = nullptr;
};

// Random tokens of the script exchange and of readable-copy folders.
inline constexpr std::string_view kScriptTokenAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr size_t kScriptTokenLength = 11;

// The message of a transfer stopped through FCancelRequested.
inline constexpr std::string_view kTransferCancelledText =
    "Islem kullanici tarafindan iptal edildi.";

// Raised from a transfer's progress once the cancel flag is set; the engine turns it into a
// failed result with kTransferCancelledText.
class ETransferCancelled final : public EBrevantoError {
 public:
  ETransferCancelled() : EBrevantoError(std::string(kTransferCancelledText)) {}
  [[nodiscard]] const char* ClassName() const noexcept override { return "ETransferCancelled"; }
};

// The upload message once Drive refused uploads for the rest of the day.
inline constexpr std::string_view kDailyUploadCapText =
    "Google Drive gunluk yukleme siniri asildi (hesap basina gunde yaklasik 750 GB); bu "
    "calismada baska yukleme denenmeyecek.";

// Appended to the upload's success text once Drive's MD5 of the stored copy matched the bytes sent.
inline constexpr std::string_view kUploadVerifiedNote = " (MD5 dogrulandi)";

// --- names of archives, volumes and failed copies ---

// The path with its extension replaced by ".rar" (".rar" added when it has none).
[[nodiscard]] std::string GetRarArchivePath(std::string_view path);
// The decimal digits right after ".part" in the lower-cased file name; 0 without them.
[[nodiscard]] int GetRarPartNumber(std::string_view fileName);
// ".rar" -> ".failed.rar", ".fbk" -> ".failed.fbk", anything else -> ".failed.bak", replacing the
// last extension.
[[nodiscard]] std::string GetFailedFileName(std::string_view path);
// A name retention may weigh for one database: the database's prefix, then only an optional
// "_FULL"/"_DIFF", an optional time stamp (yyyymmdd, optionally followed by hhmm or hhmmss), an
// optional ".partN", an optional ".failed" and ".bak", ".rar" or ".fbk" (ASCII case ignored).
struct TPlanBackupName final {
  bool Differential = false;
  bool Failed = false;
  int Part = 0;
  std::string Backup;  // the backup it is part of: lower-cased name without volume and extension
};
[[nodiscard]] bool MatchPlanBackupName(std::string_view fileName, std::string_view prefix,
                                       TPlanBackupName* parsed = nullptr);

// A Drive name as a local file name: empty (refused) for "", ".", "..", and any name with a
// folder separator, a drive or stream colon or a control character, so it can only name a file
// directly inside the folder it is joined to.
[[nodiscard]] std::string SafeLocalFileName(std::string_view driveName);
// folder/fileName when no such entry exists, else the first free "name_N.ext" (N = 1, 2, ...).
[[nodiscard]] std::filesystem::path GetUniqueLocalPath(const std::filesystem::path& folder,
                                                       const std::string& fileName);

// The archiver program. POSIX: "rar" in `programDir`, else the first "rar" on PATH, else the bare
// name (starting it then fails with the archiver's own text). Windows: rar.exe in `programDir`,
// then WinRAR's folders below the program-files folders, else "rar.exe".
[[nodiscard]] std::filesystem::path FindRarExecutable(const std::filesystem::path& programDir);

class TCloudBackupService final {
 public:
  explicit TCloudBackupService(const TMSSQLBackupConfig& config, TCloudBackupOptions options = {});
  ~TCloudBackupService();
  TCloudBackupService(const TCloudBackupService&) = delete;
  TCloudBackupService& operator=(const TCloudBackupService&) = delete;

  // Enabled, and Server and UserName non-empty after trimming.
  [[nodiscard]] static bool IsConfigured(const TMSSQLBackupConfig& config);

  [[nodiscard]] const TUploadProgress& OnUploadProgress() const { return FOnUploadProgress; }
  void SetOnUploadProgress(TUploadProgress handler) { FOnUploadProgress = std::move(handler); }
  [[nodiscard]] const TUploadProgress& OnDownloadProgress() const { return FOnDownloadProgress; }
  void SetOnDownloadProgress(TUploadProgress handler) { FOnDownloadProgress = std::move(handler); }

  // Runs one plan from start to end. Never raises: every exception becomes a false result with
  // its text. `runInfo`, when given, receives the backup kind of the run.
  [[nodiscard]] bool BackupPlan(const TBackupPlan& plan, std::string& backupFilePath,
                                std::string& resultMessage, TBackupRunInfo* runInfo = nullptr);
  [[nodiscard]] bool TestConnection(std::string& errorMessage);
  // The Firebird settings through the Firebird script's "test" mode; creates no folder.
  [[nodiscard]] bool TestFirebirdConnection(std::string& errorMessage);
  [[nodiscard]] bool ListDatabases(std::vector<std::string>& databases, std::string& errorMessage,
                                   bool includeSystem);

  // --- browsing and downloads (uCloudBackupDownload.cpp); none raises ---
  // The plan's backups in its Drive folder, newest first; the account folder instead when the
  // plan's sub-folder holds none.
  [[nodiscard]] bool ListPlanDriveBackups(const TBackupPlan& plan,
                                          std::vector<TDriveFileInfo>& files,
                                          std::string& resultMessage);
  [[nodiscard]] bool DownloadDriveBackupFile(const TDriveFileInfo& fileInfo,
                                             const std::string& destPath,
                                             std::string& resultMessage);
  // Every listed backup into `destDir`, each under a safe, unique name.
  [[nodiscard]] bool DownloadPlanBackups(const TBackupPlan& plan, const std::string& destDir,
                                         std::string& resultMessage);
  [[nodiscard]] bool ListDriveFileRevisions(const std::string& fileID,
                                            std::vector<TDriveRevisionInfo>& revisions,
                                            std::string& resultMessage);
  [[nodiscard]] bool DownloadDriveFileRevision(const std::string& fileID,
                                               const std::string& revisionID,
                                               const std::string& destPath,
                                               std::string& resultMessage);

  // The account's restore records and plan list from Drive into the local "restoremeta" folder.
  [[nodiscard]] bool DownloadAccountRestoreData(std::string& resultMessage);

  // "Diff" when differential backups are on, a full backup is known and lies less than the
  // interval before `now`; "Full" otherwise (never, interval 0 or less, or a last full backup
  // after `now`, which only a clock set back can produce).
  [[nodiscard]] static TBackupKind ResolveBackupKind(const TBackupPlan& plan, TDateTime now);
  // Prefix, then "_FULL"/"_DIFF" for SQL Server plans with differential backups, then ".bak"
  // (".fbk" for Firebird plans).
  [[nodiscard]] static std::string GetBackupFileName(const TBackupPlan& plan, TBackupKind kind);
  // A readable copy of a file another program holds open, through the CopyLockedFile script
  // (uReadableCopy.cpp). True with `copyPath` an existing file in a folder of its own; false with
  // `errorText` and nothing left behind. Never raises. Remove the copy with DeleteReadableCopy.
  [[nodiscard]] bool CreateReadableCopy(const std::string& filePath, std::string& copyPath,
                                        std::string& errorText);

  // One of the capacity texts of the quota guard.
  [[nodiscard]] static bool IsDiskSpaceError(std::string_view text);
  // A file that could not be opened or read, or a system text that says it is held by another
  // process.
  [[nodiscard]] static bool IsFileLockError(const std::exception& error);
  // Drive's reason of a refused upload that means the account's daily upload cap:
  // "uploadLimitExceeded", or a rate limit that outlasted the Drive client's retries.
  [[nodiscard]] static bool IsUploadCapReason(std::string_view reason);

 private:
  friend struct TCloudBackupTestAccess;

  // Values of one TDE check as a single-database run carries them.
  struct TTdeCheck final {
    bool Definite = false;
    bool Encrypted = false;
    bool Anomaly = false;
    bool HeaderChecked = false;
    std::string Thumbprint;
    std::string Note;
    std::string AnomalyText;
    std::string BakThumbprint;
    std::string BakCheckError;
  };

  // Texts of one script flavour (the common run, the database listing).
  struct TScriptTexts final {
    std::string_view ExchangeFolder;
    std::string_view NoResult;
    std::string_view Unreadable;
  };

  // --- construction, tokens, folders (uCloudBackup.cpp) ---
  [[nodiscard]] std::string GetPlanWorkDirectory(const TBackupPlan& plan) const;
  void EnsureGoogleToken();
  [[nodiscard]] std::string GetAccountRootFolderID();
  [[nodiscard]] std::string GetPlanDriveFolderID(const TBackupPlan& plan);
  void UpdateStage(const TBackupPlan& plan, std::string_view stage, std::string_view message,
                   bool uploadDone, std::string_view activeFile);
  // As UpdateStage, for failure paths: a store that cannot be written is logged, not raised.
  void TryUpdateStage(const TBackupPlan& plan, std::string_view stage, std::string_view message,
                      bool uploadDone, std::string_view activeFile) noexcept;
  // --- packing (uCloudBackupArchive.cpp) ---
  [[nodiscard]] std::filesystem::path GetRarExecutable() const;
  // Packs one file; on success `pieces` holds the archive or its volumes in part order and
  // `encrypted` says whether a password went to the archiver. The password reaches the archiver
  // through its environment ("RAR"), never through its argument vector.
  [[nodiscard]] bool CreateRarArchive(const TBackupPlan& plan, const std::string& sourceFile,
                                      std::string& errorText, std::vector<std::string>& pieces,
                                      bool& encrypted);

  // --- the upload pipeline (uCloudBackupUpload.cpp) ---
  // Packing when asked or needed, one upload with retries per piece, failed-file names.
  [[nodiscard]] bool PackAndUpload(const TBackupPlan& plan, std::string& backupFilePath,
                                   std::string& message);
  [[nodiscard]] bool UploadWithRetry(const TBackupPlan& plan, const std::string& filePath,
                                     std::string& message);
  // One attempt: a new file, or a new revision of the file of the same name.
  [[nodiscard]] bool UploadBackupFile(const TBackupPlan& plan, const std::string& filePath,
                                      std::string& message);
  [[nodiscard]] bool CheckDriveSpace(std::string& message, std::int64_t extraBytes);
  // Drive's MD5 of what it stored against the MD5 of the bytes sent. A mismatch (or no MD5 from
  // Drive) fails the attempt, and the damaged content is removed so that neither it stays nor
  // the next attempt builds on it: the new file, or the new head revision.
  [[nodiscard]] bool VerifyUploadedCopy(const TDriveFileInfo& sent, bool revision,
                                        const std::string& name, std::string& message);
  // --- restore metadata (uCloudBackupRestore.cpp) ---
  // The record of a finished backup, locally and on Drive, and the plan list on Drive. Never
  // raises: a failure is logged and leaves the backup's result alone.
  void WriteRestoreMetadata(const TBackupPlan& plan, const std::string& backupFilePath,
                            bool rarEncrypted) noexcept;
  [[nodiscard]] std::filesystem::path GetRestoreMetaDir() const;
  // "restoremeta" below the account folder; raises instead of answering the Drive root.
  [[nodiscard]] std::string GetRestoreMetaFolderID();
  // Writes the file into the Drive folder `folder`; `existing` is the copy there (empty FileID:
  // none). A copy that already holds these bytes is left as it is.
  void UploadRestoreMetaFile(const std::string& fileName, const std::string& text,
                             const std::string& folder, const TDriveFileInfo& existing);
  // Keeps the database file list of the backup script's result, before any other script runs.
  void TakeScriptDbFileList();

  // Every non-folder entry below the folder, RelativePath joined with a backslash.
  void ListDriveFilesRecursive(const std::string& folderID, const std::string& relativePrefix,
                               std::vector<TDriveFileInfo>& files);

  // --- retention (uCloudBackupRetention.cpp) ---
  // Old local, Drive and failed copies of the plan, before or (TDE unverified) after a backup.
  void RunRetention(const TBackupPlan& plan);
  void CleanupLocalBackups(const TBackupPlan& plan);
  void CleanupDriveBackups(const TBackupPlan& plan);
  // Failed copies of this plan older than its hours, except `currentFile`.
  void CleanupOldFailedFiles(const TBackupPlan& plan, const std::string& currentFile);
  // Drive purges unpinned old revisions after about 30 days or 100 revisions: each revision of
  // the uploaded file that retention still wants (inside the plan's days, every one without
  // retention, the newest always) is kept forever, newest first up to the pin limit; the others
  // are let go. Failures are logged; never raises.
  void PinBackupRevisions(const TBackupPlan& plan, const std::string& fileID,
                          const std::string& name) noexcept;
  [[nodiscard]] std::vector<std::string> GetPlanDatabaseNames(const TBackupPlan& plan);
  // The backup-name prefix of each database the plan backs up.
  [[nodiscard]] static std::vector<std::string> GetPlanBackupPrefixes(
      const TBackupPlan& plan, const std::vector<std::string>& names);

  // --- Firebird (uCloudBackupFirebird.cpp) ---
  // One database file, or every database file directly in a folder, with a summary then.
  [[nodiscard]] bool BackupFirebirdPlan(const TBackupPlan& plan, std::string& backupFilePath,
                                        std::string& resultMessage);
  // One database file: retention, the script, the upload. May raise.
  [[nodiscard]] bool BackupFirebirdDatabase(const TBackupPlan& plan, std::string& backupFilePath,
                                            std::string& resultMessage);
  // Where a Firebird plan's backups are written: the plan's own folder, else the Firebird
  // settings' output folder, else the SQL Server one; empty when none is set.
  [[nodiscard]] std::string GetFirebirdWorkDirectory(const TBackupPlan& plan) const;
  [[nodiscard]] TJson BuildFirebirdBackupPayloadJson(const TBackupPlan& plan) const;

  // --- folder plans (uCloudBackupFolder.cpp) ---
  // Mirrors the plan's source folder tree to its Drive folder by MD5; `backupFilePath` receives
  // the source folder. Raises on what ends the run (no source, no Drive folder, an unreadable
  // assigned policy, no space, a refused upload); a file held open and unreadable even through a
  // copy is skipped and counted.
  [[nodiscard]] bool BackupFolderPlan(const TBackupPlan& plan, std::string& backupFilePath,
                                      std::string& resultMessage);
  // Narrows `files` (full paths) to what the account's backup policy lets through, in order.
  void ApplyBackupPolicy(const TBackupPlan& plan, std::vector<std::string>& files);
  // A lock error, or a file that changed while it was sent: both are read through a copy.
  [[nodiscard]] static bool IsFolderFileUnreadable(const std::exception& error);
  [[nodiscard]] TDriveFileInfo SendVerifiedFolderFile(const std::string& rel,
                                                      const std::function<TDriveFileInfo()>& send,
                                                      bool revision);

  // --- the script bridge (uCloudBackupScripts.cpp) ---
  [[nodiscard]] std::filesystem::path GetScriptDir() const;
  [[nodiscard]] std::filesystem::path GetSqlScriptPath() const;
  [[nodiscard]] std::filesystem::path GetFirebirdScriptPath() const;
  [[nodiscard]] static std::filesystem::path GetPowerShellPath();
  [[nodiscard]] TJson BuildSqlConfigJson() const;
  [[nodiscard]] TJson BuildFirebirdConfigJson() const;
  [[nodiscard]] TJson BuildSqlBackupPayloadJson(const TBackupPlan& plan, TBackupKind kind) const;
  // Runs the script and returns its result object; raises on every failure before a result.
  [[nodiscard]] TJson ExecuteScript(const std::filesystem::path& scriptPath, const TJson& config,
                                    const TJson* payload, std::string_view mode,
                                    const TScriptTexts& texts);
  [[nodiscard]] bool RunScript(const std::filesystem::path& scriptPath, const TJson& config,
                               std::string& backupFilePath, std::string& message,
                               const TJson* payload, std::string_view mode);
  [[nodiscard]] bool RunSqlScript(std::string_view mode, const TJson* payload,
                                  std::string& backupFilePath, std::string& message);
  [[nodiscard]] bool RunFirebirdScript(std::string_view mode, const TJson* payload,
                                       std::string& backupFilePath, std::string& message);
  // A connection test; `test` raises for settings that cannot be tested and otherwise runs a
  // script's "test" mode. `what` ("SQL backup", "Firebird backup") names it in the log. Never
  // raises: every error comes back in errorMessage.
  [[nodiscard]] bool RunConnectionTest(const std::string& what,
                                       const std::function<bool(std::string& message)>& test,
                                       std::string& errorMessage);
  [[nodiscard]] std::string GetScriptValue(std::string_view name) const;
  [[nodiscard]] bool GetScriptFlag(std::string_view name) const;
  [[nodiscard]] static std::string QuoteCommandArg(std::string_view text);

  // --- SQL Server (uCloudBackupSqlServer.cpp) ---
  [[nodiscard]] bool RunPlan(const TBackupPlan& plan, TBackupKind kind, std::string& backupFilePath,
                             std::string& resultMessage);
  [[nodiscard]] bool BackupDatabaseList(const TBackupPlan& plan,
                                        const std::vector<std::string>& names, TBackupKind kind,
                                        std::string& backupFilePath, std::string& resultMessage);
  [[nodiscard]] bool BackupSqlDatabase(const TBackupPlan& plan, TBackupKind kind,
                                       std::string& backupFilePath, std::string& resultMessage);

  // --- TDE (uCloudBackupTde.cpp) ---
  [[nodiscard]] bool EvaluateTdeBaseline(const TBackupPlan& plan, const std::string& thumbprint,
                                         std::string& note, std::string& anomalyText,
                                         const std::string& certName);
  [[nodiscard]] bool CheckTdeBeforeBackup(const TBackupPlan& plan, std::string& thumbprint,
                                          std::string& note, std::string& anomalyText,
                                          bool& encrypted, bool& anomaly);
  // The header layer, right after a successful backup script.
  void CheckTdeBackupHeader(const TBackupPlan& plan, TTdeCheck& tde);
  // The run's result from the upload's and the TDE outcome.
  [[nodiscard]] bool CombineTdeOutcome(const TBackupPlan& plan, const TTdeCheck& tde, bool uploaded,
                                       const std::string& backupFilePath,
                                       const std::string& uploadMessage,
                                       std::string& resultMessage);

  TMSSQLBackupConfig FConfig;
  TFirebirdBackupConfig FFirebirdConfig;
  TDirectoryContext& FDirectory;
  const TAppConfig& FAppConfig;
  TCloudBackupOptions FOptions;
  IClock& FClock;
  IProcessRunner& FRunner;
  ISleeper& FSleeper;
  std::unique_ptr<TGoogleAuth> FGoogleAuth;
  std::unique_ptr<TGoogleDrive> FGoogleDrive;
  std::unique_ptr<TPlanActivityStore> FOwnActivity;
  TPlanActivityStore* FActivity = nullptr;
  std::unique_ptr<TTdeBaselineStore> FTdeBaseline;
  TUploadProgress FOnUploadProgress;
  TUploadProgress FOnDownloadProgress;

  [[nodiscard]] bool CancelRequested() const;
  // `handler` followed by a check of the cancel flag that raises ETransferCancelled: the Drive
  // client reports progress between chunks, so a transfer stops there.
  [[nodiscard]] TUploadProgress CancellableProgress(const TUploadProgress& handler) const;
  // The result object of the most recent successful RunScript; null until the first one.
  TJson FLastScriptData;
  // Drive refused an upload for the rest of the day: nothing more is sent in this run.
  bool FUploadCapReached = false;
  // Bytes of the verified uploads of the run in hand.
  std::int64_t FRunStoredBytes = 0;
  // The database files inside the last backup, as its script reported them.
  std::vector<TRestoreDbFile> FBackupDbFiles;
  std::string FBackupDbFilesError;
};

}  // namespace brevanto
