/*
 * Runs one backup plan end to end and writes its outcome back. The constructor resolves the
 * context and clock once, and every run then goes through the same order: a per-plan named lock, a
 * directory scope, an engine (injected through a factory, or the cloud service wrapped by an
 * adapter), the activity start, the backup, the outcome stored in the plan store and run history,
 * and finally the best-effort directory report and mail. The free functions at the end each build
 * a fresh runner with default options.
 */
#include "unattended/uBackupPlanRunner.h"

#include <exception>
#include <utility>
#include <vector>

#include "common/Strings.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseServiceStatus.h"
#include "foundation/uLogger.h"
#include "foundation/uPlanActivityStore.h"
#include "foundation/uPlanRunHistory.h"
#include "platform/NamedLock.h"
#include "unattended/uBackupReportMailer.h"

namespace brevanto {
namespace {

// Adapts TCloudBackupService to IPlanBackupEngine so the runner can treat it and an injected
// engine in the same way.
class TCloudBackupEngine final : public IPlanBackupEngine {
 public:
  TCloudBackupEngine(const TMSSQLBackupConfig& config, TCloudBackupOptions options)
      : FEngine(config, std::move(options)) {}
  bool BackupPlan(const TBackupPlan& plan, std::string& backupFilePath, std::string& resultMessage,
                  TBackupRunInfo& runInfo) override {
    // The service takes the run info by pointer, so the adapter passes the address of the caller's
    // object.
    return FEngine.BackupPlan(plan, backupFilePath, resultMessage, &runInfo);
  }
  // Exposes the wrapped service so the runner can attach the progress handler after construction.
  TCloudBackupService& Engine() { return FEngine; }

 private:
  TCloudBackupService FEngine;
};

// The run for the main window's history; a history that cannot be written never fails the run.
void RecordRun(const std::filesystem::path& configDir, const std::string& planId,
               const TPlanRunRecord& run) noexcept {
  try {
    // A new store is opened for each call; only std::exception failures are caught and logged.
    TPlanRunHistoryStore(configDir).AddRun(planId, run);
  } catch (const std::exception& e) {
    LogWarnFmt("Calisma gecmisi yazilamadi: %s", std::string(e.what()));
  }
}

// Copies the outcome fields into the stored entry of the plan and the whole stored entry back.
// Reads the store again right before writing, so edits made while the plan ran are kept.
void StoreOutcome(const std::filesystem::path& configDir, TBackupPlan& plan) {
  // Loads the list fresh here instead of reusing the list the run started from, so plans that were
  // added or edited meanwhile survive the save.
  TBackupPlanStore store(configDir);
  std::vector<TBackupPlan> plans = store.LoadPlans();
  for (TBackupPlan& entry : plans) {
    // Only the first entry whose ID matches under SameText is updated and saved.
    if (!SameText(entry.ID, plan.ID)) continue;
    entry.LastRunAt = plan.LastRunAt;
    entry.LastFullBackupAt = plan.LastFullBackupAt;
    entry.LastBackupFile = plan.LastBackupFile;
    entry.LastStatus = plan.LastStatus;
    entry.LastMessage = plan.LastMessage;
    // The caller's plan becomes the stored record: edits made by others during the run plus this
    // run's outcome fields.
    plan = entry;
    store.SavePlans(plans);
    return;
  }
  // Deleted while it ran: nothing to write back, and nothing else of the list changes.
}

}  // namespace

// The references point to the caller's context and clock, or to the process defaults, so the
// objects passed in must outlive the runner.
TBackupPlanRunner::TBackupPlanRunner(TPlanRunnerOptions options)
    : FContext(options.FContext != nullptr ? *options.FContext : TDirectoryContext::Default()),
      FClock(options.FClock != nullptr ? *options.FClock : SystemClock()),
      FOptions(std::move(options)) {}

bool TBackupPlanRunner::RunBackupPlan(TBackupPlan& plan, const TUploadProgress& onUploadProgress) {
  const TAppConfig& config = FContext.Config();
  const std::filesystem::path configDir = config.GetConfigDir();

  // The ID is upper-cased, so IDs that differ only in case share one lock; for example, ID "ab12"
  // locks "BrevantoPlanRun-AB12".
  TNamedLock runLock(std::string(kPlanRunLockPrefix) + UpperAscii(plan.ID), configDir);
  // A zero wait makes a second run refuse at once. No activity, store or history entry is written,
  // and only the in-memory LastMessage changes.
  if (!runLock.TryLock(std::chrono::milliseconds(0))) {
    LogWarnFmt("Backup plani zaten calisiyor, ikinci calistirma reddedildi: %s (%s)", plan.Name,
               plan.ID);
    plan.LastMessage = std::string(kPlanAlreadyRunningText);
    return false;
  }

  // The steps of this run share what the directory answered about the account; the next run
  // (of this process too) reads it again.
  const TDirectoryRunScope directoryScope(FContext);
  // Declared before the engine, so it is destroyed after it; the engine may keep a pointer to this
  // store for the whole run.
  TPlanActivityStore activity(configDir, FClock);
  std::unique_ptr<IPlanBackupEngine> engine;
  const TMSSQLBackupConfig sqlConfig = config.GetMSSQLBackupConfig();
  // Our engine writes the first stage of a folder plan at once: the start goes with that write.
  bool holdStart = false;
  // With an injected factory the runner passes no activity store, so holdStart stays false and the
  // start is written here at once.
  if (FOptions.FEngineFactory) {
    engine = FOptions.FEngineFactory(sqlConfig, onUploadProgress);
  } else {
    TCloudBackupOptions engineOptions = FOptions.FEngineOptions;
    // Only empty slots are filled, so options the caller set on FEngineOptions win.
    if (engineOptions.FDirectory == nullptr) engineOptions.FDirectory = &FContext;
    if (engineOptions.FClock == nullptr) engineOptions.FClock = &FClock;
    if (engineOptions.FActivity == nullptr) {
      engineOptions.FActivity = &activity;
      // Only when the runner's own store is handed to the engine, and only for folder plans, is
      // the start held back so the engine writes it together with its first stage.
      holdStart = IsFolderPlan(plan);
    }
    auto real = std::make_unique<TCloudBackupEngine>(sqlConfig, std::move(engineOptions));
    real->Engine().SetOnUploadProgress(onUploadProgress);
    engine = std::move(real);
  }

  // Taken before the activity begins, so the recorded duration includes the start bookkeeping and
  // the backup.
  const TDateTime start = FClock.Now();
  if (holdStart)
    activity.HoldPlanActivityBegin(plan);
  else
    activity.BeginPlanActivity(plan);
  LogInfoFmt("Backup plani calistiriliyor: %s (%s)", plan.Name, plan.ID);

  std::string backupFile;
  std::string message;
  bool success = false;
  TBackupRunInfo runInfo;
  try {
    // runInfo.Kind and BackupSize are read only after this returns normally.
    success = engine->BackupPlan(plan, backupFile, message, runInfo);
  } catch (const std::exception& e) {
    // The engine turns its own failures into a result; whatever still escapes ends the run as
    // failed, so the activity never stays "running" and the plan is not due again at once.
    const std::string text = e.what();
    LogErrorFmt("Backup plani beklenmeyen bir hatayla sonlandi: %s (%s): %s", plan.Name, plan.ID,
                text);
    try {
      // LastRunAt is set before StoreOutcome, so the failed plan is stored with a fresh run time
      // rather than left due again at once.
      plan.LastRunAt = FClock.Now();
      plan.LastStatus = std::string(kPlanStatusFailure);
      plan.LastMessage = text;
      activity.FinishPlanActivity(plan, false, text, false, "");
      StoreOutcome(configDir, plan);
      // No backup size is recorded for a run that ended in an exception.
      RecordRun(configDir, plan.ID, {start, plan.LastRunAt, false, std::nullopt, text});
    } catch (const std::exception& inner) {
      LogErrorFmt("Plan sonucu kaydedilemedi: %s", std::string(inner.what()));
    }
    // Rethrows after bookkeeping, so the directory report and the mail are skipped and the caller
    // sees the original exception.
    throw;
  }

  const TDateTime end = FClock.Now();
  plan.LastRunAt = end;
  plan.LastBackupFile = backupFile;
  // A failed or non-full run leaves LastFullBackupAt at its previous value.
  if (success && runInfo.Kind == TBackupKind::bkFull) plan.LastFullBackupAt = end;
  plan.LastStatus = std::string(success ? kPlanStatusSuccess : kPlanStatusFailure);
  plan.LastMessage = message;
  // The backup size goes to the activity and the history only on success; a failed run records
  // none.
  activity.FinishPlanActivity(plan, success, message, success, backupFile,
                              success ? runInfo.BackupSize : std::nullopt);
  StoreOutcome(configDir, plan);
  RecordRun(configDir, plan.ID,
            {start, end, success, success ? runInfo.BackupSize : std::nullopt, message});

  // Best effort from here on: the outcome is stored.
  std::string error;
  bool reported = false;
  try {
    // When this returns false, error holds the reason from GetSavedServiceLogin or
    // WriteLastPlanExecution.
    reported = ReportLastPlanExecution(error, end);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!reported) LogWarnFmt("Son plan gerceklestirme zamani Firebase'e yazilamadi: %s", error);

  try {
    // An injected sender replaces the mailer entirely, and its exceptions are logged the same way.
    if (FOptions.FSendReport) {
      FOptions.FSendReport(plan, success, message, end, start, backupFile);
    } else {
      TReportMailerOptions mailOptions;
      mailOptions.FContext = &FContext;
      TBackupReportMailer(mailOptions)
          .SendBackupReport(plan, success, message, end, start, backupFile);
    }
  } catch (const std::exception& e) {
    LogErrorFmt("Yedekleme rapor e-postasi gonderilemedi: %s", std::string(e.what()));
  }
  // The result reflects the backup alone; reporting or mail failures never change it.
  return success;
}

bool TBackupPlanRunner::RunBackupPlanById(const std::string& id, std::string& message,
                                          const TUploadProgress& onUploadProgress) {
  // Preset, so a loop that finds no matching ID returns false with this text and touches no file.
  message = std::string(kPlanNotFoundText);
  std::vector<TBackupPlan> plans = TBackupPlanStore(FContext.Config().GetConfigDir()).LoadPlans();
  for (TBackupPlan& plan : plans) {
    if (!SameText(plan.ID, id)) continue;
    // Runs the loaded copy of the first matching entry and copies its final LastMessage out,
    // including the already-running text.
    const bool result = RunBackupPlan(plan, onUploadProgress);
    message = plan.LastMessage;
    return result;
  }
  return false;
}

bool TBackupPlanRunner::RunBackupPlanById(const std::string& id, std::string& message) {
  // An empty TUploadProgress means no progress handler is attached.
  return RunBackupPlanById(id, message, TUploadProgress());
}

// Both outputs are cleared first, so after a false return loginName is empty and error names the
// cause.
bool TBackupPlanRunner::GetSavedServiceLogin(std::string& loginName, std::string& error) {
  loginName.clear();
  error.clear();
  TSavedSignIn signIn;
  try {
    if (!LoadSavedSignIn(signIn, FContext)) {
      error = std::string(kNoSavedServiceLoginText);
      return false;
    }
  } catch (const std::exception& e) {
    // A failure while loading keeps the fixed text and appends the exception's own message after a
    // space.
    error = std::string(kNoSavedServiceLoginText) + " " + e.what();
    return false;
  }
  // A sign-in whose login name is only blanks counts as missing.
  loginName = Trim(signIn.LoginName);
  if (loginName.empty()) {
    error = std::string(kNoSavedServiceUserText);
    return false;
  }
  return true;
}

// Stops before touching the directory when no usable saved login exists.
bool TBackupPlanRunner::ReportLastPlanExecution(std::string& error, TDateTime runTime) {
  std::string login;
  if (!GetSavedServiceLogin(login, error)) return false;
  return WriteLastPlanExecution(login, error, runTime, FContext);
}

// Each free function builds a new runner with default options, so each call resolves
// TDirectoryContext::Default() and SystemClock() again.
bool RunBackupPlan(TBackupPlan& plan, const TUploadProgress& onUploadProgress) {
  return TBackupPlanRunner().RunBackupPlan(plan, onUploadProgress);
}
bool RunBackupPlanById(const std::string& id, std::string& message,
                       const TUploadProgress& onUploadProgress) {
  return TBackupPlanRunner().RunBackupPlanById(id, message, onUploadProgress);
}
bool RunBackupPlanById(const std::string& id, std::string& message) {
  return TBackupPlanRunner().RunBackupPlanById(id, message);
}
bool GetSavedServiceLogin(std::string& loginName, std::string& error) {
  return TBackupPlanRunner().GetSavedServiceLogin(loginName, error);
}
bool ReportLastPlanExecution(std::string& error, TDateTime runTime) {
  return TBackupPlanRunner().ReportLastPlanExecution(error, runTime);
}

}  // namespace brevanto
