/*
 * Runs the backup service: an interruptible wait, a test clock read from an environment value, the
 * real plan-store and directory seams, and the cycle of TBrevantoBackupService. ServiceStart
 * resets the per-start state and reports running; ServiceExecute repeats RunCycle and a 30 s wait
 * until FStopped is set; RequestStop sets FStopped and cuts the wait short from any thread. Each
 * step of a cycle goes through Guarded, so an exception is logged and neither skips the next step
 * nor ends the loop. FRaisedRuns, FLastTokenSyncDate and the heartbeat fields carry over from
 * cycle to cycle.
 */
#include "unattended/uBackupServiceMain.h"

#include <cstdio>
#include <exception>
#include <set>
#include <utility>

#include "common/Errors.h"
#include "common/Strings.h"
#include "directory/uFirebaseAccountStore.h"
#include "directory/uFirebaseServiceStatus.h"
#include "directory/uGoogleTokenSync.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "unattended/uBackupSchedule.h"

namespace brevanto {
namespace {

constexpr std::string_view kSchedulerErrorText = "Service scheduler hatasi";
constexpr std::string_view kStopRequestedText =
    "Servis durdurma istegi alindi; calisan plan bitince duracak";

}  // namespace

// --- TInterruptibleSleeper -------------------------------------------------------------------

void TInterruptibleSleeper::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(FMutex);
  // The predicate returns at once when a stop already came and ignores spurious wakeups;
  // FInterrupted is read under FMutex.
  FWake.wait_for(lock, duration, [this] { return FInterrupted; });
}

void TInterruptibleSleeper::Interrupt() noexcept {
  {
    // The flag is set under the same mutex Sleep checks it under, so a Sleep between its check and
    // its wait cannot miss the notify.
    std::lock_guard lock(FMutex);
    FInterrupted = true;
  }
  FWake.notify_all();
}

// --- Clock seam ------------------------------------------------------------------------------

std::unique_ptr<IClock> MakeServiceClock(std::string_view value) {
  const std::string text = Trim(std::string(value));
  // Empty or blank leaves the system clock.
  if (text.empty()) return nullptr;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char zone = 0;
  int used = 0;
  // %n stores how many characters were read and is not counted in the return, hence 7; used ==
  // size with zone 'Z' rejects trailing text and any other zone.
  const bool read = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &year, &month, &day,
                                &hour, &minute, &second, &zone, &used) == 7 &&
                    used == static_cast<int>(text.size()) && zone == 'Z';
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() rejects impossible days such as February 30; any failure raises with the offending
  // text.
  if (!read || !date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59) {
    throw EBrevantoError(std::string(kServiceClockStartVariable) + " gecersiz: " + text);
  }
  // sys_days is midnight UTC, so the sum is the named UTC instant.
  return std::make_unique<TShiftedClock>(std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                         std::chrono::minutes(minute) +
                                         std::chrono::seconds(second));
}

// --- Real seams ------------------------------------------------------------------------------

std::vector<TBackupPlan> TStorePlanSource::LoadPlans() {
  return TBackupPlanStore(FConfigDir).LoadPlans();
}

bool TDirectoryServiceStatus::ReportServiceStatus(std::string_view status, std::string& error,
                                                  TDateTime now, TDateTime started) {
  // Cleared so a true result never carries stale text.
  error.clear();
  TSavedSignIn signIn;
  if (!TryLoadSavedSignIn(signIn, error, FContext)) return false;
  const std::string login = Trim(signIn.LoginName);
  if (login.empty()) {
    error = "Kayitli servis kullanici adi bulunamadi.";
    return false;
  }
  return WriteServiceStatus(login, status, error, now, started, FContext);
}

bool TDirectoryServiceStatus::SyncCentralGoogleToken(std::string& error) {
  // Qualified so it calls the free function, not this member again.
  return brevanto::SyncCentralGoogleToken(error, FContext);
}

// --- TBrevantoBackupService ------------------------------------------------------------------

TBrevantoBackupService::TBrevantoBackupService(IPlanRunner& runner, IServiceUpdater& updater,
                                               TServiceHostOptions options)
    : FRunner(runner),
      FUpdater(updater),
      FConfigDir(options.ConfigDir.empty() ? TAppConfig::Instance().GetConfigDir()
                                           : options.ConfigDir),
      FClock(options.Clock != nullptr ? *options.Clock : SystemClock()),
      FOwnSleeper(options.Sleeper != nullptr ? nullptr : std::make_unique<TInterruptibleSleeper>()),
      FSleeper(options.Sleeper != nullptr ? *options.Sleeper : *FOwnSleeper),
      FOwnPlans(options.Plans != nullptr ? nullptr
                                         : std::make_unique<TStorePlanSource>(FConfigDir)),
      FPlans(options.Plans != nullptr ? *options.Plans : *FOwnPlans),
      FOwnDirectory(options.Directory != nullptr ? nullptr
                                                 : std::make_unique<TDirectoryServiceStatus>()),
      FDirectory(options.Directory != nullptr ? *options.Directory : *FOwnDirectory) {}

TBrevantoBackupService::~TBrevantoBackupService() = default;

template <typename Step>
void TBrevantoBackupService::Guarded(Step&& step) noexcept {
  // Every exception stops here, which keeps the noexcept promise and lets the next step run.
  try {
    step();
  } catch (const std::exception& e) {
    LogException(kSchedulerErrorText, &e);
  } catch (...) {
    LogException(kSchedulerErrorText);
  }
}

void TBrevantoBackupService::ServiceStart() {
  FLastTokenSyncDate = 0;
  FHasHeartbeat = false;
  // Local time; it is the serviceStart that IsPlanDue and the status report receive.
  FStartedAt = FClock.Now();
  // Opened before the guarded steps, whose failures it records.
  InitLogger(FConfigDir);
  Guarded([this] {
    LogInfoFmt("Windows service basladi (v%s)", FUpdater.GetAppVersion());
    FUpdater.CleanupOldFiles();
  });
  Guarded([this] { SendHeartbeat(true, kServiceStatusRunning); });
}

void TBrevantoBackupService::ServiceExecute() {
  // Checked again after the cycle, so a stop heard during the plans skips the 30 s wait.
  while (!FStopped.load()) {
    RunCycle();
    if (FStopped.load()) break;
    FSleeper.Sleep(kServiceCycleWait);
  }
}

void TBrevantoBackupService::ServiceStop() {
  // Set before the final report, so a cycle still running starts no further plan.
  FStopped.store(true);
  LogInfo("Windows service durduruluyor");
  Guarded([this] { SendHeartbeat(true, kServiceStatusStopped); });
}

void TBrevantoBackupService::RequestStop() noexcept {
  // exchange returns the previous value, so only the first request logs.
  const bool first = !FStopped.exchange(true);
  FSleeper.Interrupt();
  // A stop may wait for a long plan: the log tells it was heard.
  if (first) {
    try {
      LogInfo(kStopRequestedText);
    } catch (...) {
      // Nothing to do: the stop itself is already recorded.
    }
  }
}

int TBrevantoBackupService::RunCycle() {
  int count = 0;
  Guarded([this] { SyncTokenDaily(); });
  Guarded([this] { SendHeartbeat(false, kServiceStatusRunning); });
  Guarded([this, &count] { count = RunDuePlans(); });
  // A stop that came during the plans ends the cycle here; the check waits for the next start.
  if (!FStopped.load()) Guarded([this] { CheckForUpdates(); });
  return count;
}

void TBrevantoBackupService::SyncTokenDaily() {
  // Date part of local now; 0 means no sync since ServiceStart.
  const TDateTime today = DateOf(FClock.Now());
  if (FLastTokenSyncDate != 0 && FLastTokenSyncDate == today) return;
  // Marked before the work: a failing sync waits for tomorrow.
  FLastTokenSyncDate = today;
  std::string error;
  if (!FDirectory.SyncCentralGoogleToken(error)) {
    LogWarnFmt("Google token yerel onbellege cekilemedi: %s", error);
  }
}

void TBrevantoBackupService::SendHeartbeat(bool force, std::string_view status) {
  // The interval is measured in UTC instants, while the report gets local time.
  const auto now = FClock.UtcNow();
  if (!force && FHasHeartbeat) {
    const auto elapsed = now - FLastHeartbeatAt;
    // A clock set back counts as due, so the directory never waits for the clock to catch up.
    if (elapsed >= std::chrono::system_clock::duration::zero() && elapsed < kHeartbeatInterval) {
      return;
    }
  }
  std::string error;
  // Only a successful write moves FLastHeartbeatAt, so a failed one is tried again on the next
  // cycle.
  if (FDirectory.ReportServiceStatus(status, error, ToLocalDateTime(now), FStartedAt)) {
    FHasHeartbeat = true;
    FLastHeartbeatAt = now;
  } else {
    LogWarnFmt("Servis heartbeat Firebase'e yazilamadi: %s", error);
  }
}

int TBrevantoBackupService::RunDuePlans() {
  std::vector<std::string> ids;
  // Only IDs are kept; the plans themselves are read again below.
  for (const TBackupPlan& plan : FPlans.LoadPlans()) ids.push_back(plan.ID);

  int count = 0;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (FStopped.load()) break;
    const std::string key = UpperAscii(id);
    // IDs differing only in letter case run at most once a cycle.
    if (!seen.insert(key).second) continue;

    // Read again now: the list above may be as old as the longest plan run since.
    TBackupPlan plan;
    bool found = false;
    // One store read per ID, so a plan removed or edited meanwhile is seen.
    for (TBackupPlan& candidate : FPlans.LoadPlans()) {
      if (SameText(candidate.ID, id)) {
        plan = std::move(candidate);
        found = true;
        break;
      }
    }
    if (!found) continue;

    if (const auto raised = FRaisedRuns.find(key); raised != FRaisedRuns.end()) {
      // A raise at 10:00 with a stored LastRunAt of 09:00 judges the plan as run at 10:00; once
      // the store shows 10:00 or later the entry is dropped. Only the local copy changes.
      if (plan.LastRunAt >= raised->second) {
        FRaisedRuns.erase(raised);  // a later run was recorded
      } else {
        plan.LastRunAt = raised->second;
      }
    }
    // FStartedAt is local time, the UTC instant comes from the clock.
    if (!IsPlanDue(plan, FStartedAt, FClock.UtcNow())) continue;

    // Counted before the run, so a run that raises still counts.
    ++count;
    try {
      std::string message;
      (void)FRunner.RunBackupPlanById(plan.ID, message);
    } catch (const std::exception& e) {
      // Local time, the same scale as LastRunAt it is compared with above.
      FRaisedRuns[key] = FClock.Now();
      LogException(kSchedulerErrorText, &e);
    } catch (...) {
      FRaisedRuns[key] = FClock.Now();
      LogException(kSchedulerErrorText);
    }
  }
  return count;
}

void TBrevantoBackupService::CheckForUpdates() {
  if (!FUpdater.ShouldCheckForUpdate()) return;
  // Marked before the work: a failing check waits for tomorrow.
  FUpdater.MarkUpdateChecked();
  if (!FUpdater.UpdatePrograms()) return;
  // Forced, so the directory shows the update even within the hour.
  SendHeartbeat(true, kServiceStatusUpdating);
  std::string error;
  if (!FUpdater.StartServiceRestart(error)) {
    LogWarnFmt(
        "Servis yeniden baslatma komutu verilemedi: %s. Yeni surum bir sonraki servis "
        "baslangicinda devreye girecek.",
        error);
  }
}

}  // namespace brevanto
