/*
 * Fakes for what the service host talks to, each recording or counting its calls, with public
 * fields that make upcoming calls fail or hook into them. TFakeRunner and TFakePlanSource share
 * one plan list: a run writes LastRunAt into the source, so the host's next load sees the plan as
 * done. The runner, updater and sleeper read one TManualClock; each Sleep advances it by the wait
 * asked for, so the host's loop moves time itself and FAfterWait is where a test stops it.
 */
#pragma once

// Recording stand-ins for everything the service host talks to.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Strings.h"
#include "support/TestSupport.h"
#include "unattended/uBackupServiceMain.h"

namespace brevanto::testing {

class TFakePlanSource final : public IPlanSource {
 public:
  // Counts every call; while FFailLoads is positive it throws and counts down, otherwise it
  // returns a copy of FPlans, so edits a test makes afterwards reach only later loads.
  std::vector<TBackupPlan> LoadPlans() override {
    ++FLoads;
    if (FFailLoads > 0) {
      --FFailLoads;
      throw std::runtime_error("plan file busy");
    }
    return FPlans;
  }
  // Throws std::logic_error when no plan matches, so a run of a removed plan would raise.
  TBackupPlan& Plan(const std::string& id) {
    for (TBackupPlan& plan : FPlans)
      if (SameText(plan.ID, id)) return plan;
    throw std::logic_error("no plan " + id);
  }

  std::vector<TBackupPlan> FPlans;
  int FLoads = 0;
  int FFailLoads = 0;  // the next loads that raise a plain std::exception
};

// Runs a plan by recording its end in the source, like the real runner does; a hook per call may
// change the world during the "run" or raise.
class TFakeRunner final : public IPlanRunner {
 public:
  TFakeRunner(TFakePlanSource& plans, TManualClock& clock) : FPlansSource(plans), FClock(clock) {}
  // The id is recorded before the hook and LastRunAt only after it: a hook that throws leaves a
  // run in FRuns with no end recorded, and a hook that advances the clock moves the recorded end.
  bool RunBackupPlanById(const std::string& id, std::string& message) override {
    FRuns.push_back(id);
    if (FDuring) FDuring(id);
    FPlansSource.Plan(id).LastRunAt = FClock.Now();
    message = "Yedekleme tamamlandi.";
    return true;
  }

  std::vector<std::string> FRuns;
  std::function<void(const std::string&)> FDuring;

 private:
  TFakePlanSource& FPlansSource;
  TManualClock& FClock;
};

class TFakeDirectory final : public IServiceDirectory {
 public:
  struct TReport {
    std::string Status;
    TDateTime Now;
    TDateTime Started;
  };
  // Every call lands in FAttempts; only those past the FFailReports countdown also land in
  // FReports.
  bool ReportServiceStatus(std::string_view status, std::string& error, TDateTime now,
                           TDateTime started) override {
    FAttempts.push_back({std::string(status), now, started});
    if (FFailReports > 0) {
      --FFailReports;
      error = "Servis hesabi Firebase'de bulunamadi: demo";
      return false;
    }
    FReports.push_back({std::string(status), now, started});
    return true;
  }
  bool SyncCentralGoogleToken(std::string& error) override {
    ++FSyncs;
    // A flag, not a countdown: every sync fails while it is set.
    if (FFailSyncs) {
      error = "Google Drive hesabi bulunamadi.";
      return false;
    }
    return true;
  }

  std::vector<TReport> FAttempts;
  std::vector<TReport> FReports;
  int FFailReports = 0;
  int FSyncs = 0;
  bool FFailSyncs = false;
};

class TFakeUpdater final : public IServiceUpdater {
 public:
  explicit TFakeUpdater(TManualClock& clock) : FClock(clock) {}
  std::string GetAppVersion() override { return "1.2.3.4"; }
  void CleanupOldFiles() override { ++FCleanups; }
  bool ShouldCheckForUpdate() override {
    ++FShouldChecks;
    // True until MarkUpdateChecked stores the clock's current date, and again once the clock
    // reaches another day.
    return FCheckedDay != DateOf(FClock.Now());
  }
  void MarkUpdateChecked() override { FCheckedDay = DateOf(FClock.Now()); }
  bool UpdatePrograms() override {
    ++FUpdates;
    // True tells the host that the service's own program was replaced, which the host answers with
    // a restart.
    return FReplaceService;
  }
  bool StartServiceRestart(std::string& error) override {
    ++FRestarts;
    if (FFailRestart) error = "systemctl bulunamadi";
    return !FFailRestart;
  }

  int FCleanups = 0;
  int FShouldChecks = 0;
  int FUpdates = 0;
  int FRestarts = 0;
  bool FReplaceService = false;
  bool FFailRestart = false;

 private:
  TManualClock& FClock;
  TDateTime FCheckedDay = 0;
};

// Moves the clock by each requested wait; a hook after each wait can stop the host.
class TFakeServiceSleeper final : public IInterruptibleSleeper {
 public:
  explicit TFakeServiceSleeper(TManualClock& clock) : FClock(clock) {}
  void Sleep(std::chrono::milliseconds duration) override {
    FWaits.push_back(duration);
    // The hook runs after the clock moves, so it sees the time the wait ended at.
    FClock.Advance(duration);
    if (FAfterWait) FAfterWait();
  }
  // Only counts; later Sleep calls still record and advance the clock.
  void Interrupt() noexcept override { ++FInterrupts; }

  std::vector<std::chrono::milliseconds> FWaits;
  int FInterrupts = 0;
  std::function<void()> FAfterWait;

 private:
  TManualClock& FClock;
};

}  // namespace brevanto::testing
