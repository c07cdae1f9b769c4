#pragma once

// Runs one backup plan from start to end, the same way for the service and the desktop program:
// the engine does the backup, the runner marks the run in the activity store, writes the outcome
// into the plan store, reports the run time to the directory and sends the report mail.
//
// Differences from the plain sequence, each for a reason:
// - One run of a plan at a time on the machine: a named lock per plan ID ("BrevantoPlanRun-<ID>"
//   in the configuration folder) makes a second run of the same plan (service and desktop, or two
//   windows) refuse at once with kPlanAlreadyRunningText instead of racing on the same files.
// - The outcome (activity, LastRunAt, LastStatus, ...) is stored before the best-effort steps: an
//   unreadable saved sign-in, a directory outage or a mail failure never leaves a finished run
//   unrecorded and due again. Those steps are logged, never raised.
// - The plan store is written by reloading it, changing the outcome fields of the one plan by ID
//   and saving: a run takes long and the desktop program may add or edit plans meanwhile.
// - An exception between the start and the end of the activity ends the activity (and the plan's
//   outcome) as failed before it leaves.
// - LastFullBackupAt moves only when the engine reports that it took a full backup.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Clock.h"
#include "common/DateTime.h"
#include "directory/uDirectoryContext.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "foundation/uAppConfig.h"
#include "foundation/uBackupPlans.h"

namespace brevanto {

inline constexpr std::string_view kPlanStatusSuccess = "Başarılı";
inline constexpr std::string_view kPlanStatusFailure = "Hatalı";
inline constexpr std::string_view kPlanNotFoundText = "Plan bulunamadı.";
inline constexpr std::string_view kPlanAlreadyRunningText =
    "Bu plan su anda baska bir islem tarafindan calistiriliyor; ayni plan ayni anda ikinci kez "
    "calistirilamaz. Calisan yedekleme bittikten sonra tekrar deneyin.";
inline constexpr std::string_view kNoSavedServiceLoginText =
    "Servis icin kayitli oturum bilgisi bulunamadi.";
inline constexpr std::string_view kNoSavedServiceUserText =
    "Kayitli servis kullanici adi bulunamadi.";
inline constexpr std::string_view kPlanRunLockPrefix = "BrevantoPlanRun-";

// The engine as the runner uses it.
class IPlanBackupEngine {
 public:
  virtual ~IPlanBackupEngine() = default;
  // As TCloudBackupService::BackupPlan: never raises.
  [[nodiscard]] virtual bool BackupPlan(const TBackupPlan& plan, std::string& backupFilePath,
                                        std::string& resultMessage, TBackupRunInfo& runInfo) = 0;
};

// Creates the engine of one run with the SQL Server settings and the progress handler.
using TPlanEngineFactory = std::function<std::unique_ptr<IPlanBackupEngine>(
    const TMSSQLBackupConfig& config, const TUploadProgress& onUploadProgress)>;

// Sends the report of one run (the report mailer's SendBackupReport).
using TPlanReportSender =
    std::function<void(const TBackupPlan& plan, bool success, const std::string& resultMessage,
                       TDateTime endTime, TDateTime startTime, const std::string& backupFile)>;

struct TPlanRunnerOptions final {
  // Configuration, saved sign-in and directory; nullptr: TDirectoryContext::Default().
  TDirectoryContext* FContext = nullptr;
  // Times of the run and the activity store; nullptr: SystemClock().
  IClock* FClock = nullptr;
  // Empty: TCloudBackupService with FEngineOptions (its directory and clock set to the above
  // when empty there).
  TPlanEngineFactory FEngineFactory;
  TCloudBackupOptions FEngineOptions;
  // Empty: TBackupReportMailer on the context.
  TPlanReportSender FSendReport;
};

class TBackupPlanRunner final {
 public:
  explicit TBackupPlanRunner(TPlanRunnerOptions options = {});

  // Runs the plan; afterwards `plan` holds its stored record with the new outcome. False with the
  // engine's message in LastMessage; false with kPlanAlreadyRunningText in LastMessage (nothing
  // stored) when the plan is running elsewhere.
  bool RunBackupPlan(TBackupPlan& plan, const TUploadProgress& onUploadProgress = {});
  // The stored plan with that ID (case-insensitive); message is the run's result message, or
  // "Plan bulunamadı." when no plan has the ID (no file touched then).
  bool RunBackupPlanById(const std::string& id, std::string& message,
                         const TUploadProgress& onUploadProgress);
  bool RunBackupPlanById(const std::string& id, std::string& message);
  // The trimmed login name of the saved sign-in.
  [[nodiscard]] bool GetSavedServiceLogin(std::string& loginName, std::string& error);
  // Writes the run time into the account of the saved sign-in.
  [[nodiscard]] bool ReportLastPlanExecution(std::string& error, TDateTime runTime);

 private:
  TDirectoryContext& FContext;
  IClock& FClock;
  TPlanRunnerOptions FOptions;
};

// The same with the process-wide defaults.
bool RunBackupPlan(TBackupPlan& plan, const TUploadProgress& onUploadProgress = {});
bool RunBackupPlanById(const std::string& id, std::string& message,
                       const TUploadProgress& onUploadProgress);
bool RunBackupPlanById(const std::string& id, std::string& message);
[[nodiscard]] bool GetSavedServiceLogin(std::string& loginName, std::string& error);
[[nodiscard]] bool ReportLastPlanExecution(std::string& error, TDateTime runTime);

}  // namespace brevanto
