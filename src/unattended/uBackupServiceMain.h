#pragma once

// The service host: the object that the service program runs, whatever starts it (systemd in the
// foreground on POSIX, the service dispatcher on Windows; both in src/platform/ServiceProcess.h).
//
// ServiceStart opens the log, removes files left by a self-update and reports "Calisiyor";
// ServiceExecute runs cycles 30 s apart on the calling thread until RequestStop; ServiceStop
// reports "Durduruldu". A cycle copies the account's Google tokens once a day, writes the
// heartbeat at most once an hour, runs the due plans one after another and looks for a new release
// once a day.
//
// Differences from the plain loop, each for a reason:
// - RequestStop may come from any thread; it wakes the 30 s wait, and a cycle that is running
//   plans ends after the plan that is running, so a stop waits for one plan, never for a sleep.
// - Each plan is read again by ID just before it is judged: a long plan must not leave the others
//   judged on a list read before it (the desktop program may have run, edited or removed them).
// - A plan whose run raised counts, for its schedule, as run at the moment it raised, so it waits
//   for its next due time instead of being tried again every 30 s.
// - Every step of a cycle is guarded on its own and any exception is caught there, logged with
//   "Service scheduler hatasi"; the next step and the next cycle run normally.
//
// Everything outside (clock, wait, plans, runner, directory, updater) is a seam passed in, so
// the cycle is tested without a process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/Clock.h"
#include "common/DateTime.h"
#include "directory/uDirectoryContext.h"
#include "foundation/uBackupPlans.h"
#include "platform/ServiceProcess.h"

namespace brevanto {

inline constexpr std::string_view kBackupServiceName = "BrevantoBackupService";
inline constexpr std::string_view kBackupServiceTitle = "Zelvo Bulut Yedekleme Servisi";
inline constexpr std::chrono::milliseconds kServiceCycleWait{30000};
inline constexpr std::chrono::minutes kHeartbeatInterval{60};

inline constexpr std::string_view kServiceStatusRunning = "Calisiyor";
inline constexpr std::string_view kServiceStatusStopped = "Durduruldu";
inline constexpr std::string_view kServiceStatusUpdating = "Guncelleniyor";

// A sleeper whose wait a stop can cut short. Once interrupted, every later wait returns at once:
// a stop is final.
class IInterruptibleSleeper : public ISleeper {
 public:
  virtual void Interrupt() noexcept = 0;
};

class TInterruptibleSleeper final : public IInterruptibleSleeper {
 public:
  void Sleep(std::chrono::milliseconds duration) override;
  void Interrupt() noexcept override;

 private:
  std::mutex FMutex;
  std::condition_variable FWake;
  bool FInterrupted = false;
};

// Test seam of the service program: when the environment variable names a UTC instant
// ("YYYY-MM-DDTHH:MM:SSZ"), the program's clock starts there and runs at real speed, so an
// end-to-end test puts the service on the day and hour its schedules need. Unset (every real
// start) leaves the system clock.
inline constexpr std::string_view kServiceClockStartVariable = "BREVANTO_TEST_CLOCK_START";

// A clock that shows `start` when made and runs with the steady clock from there.
class TShiftedClock final : public IClock {
 public:
  explicit TShiftedClock(std::chrono::system_clock::time_point start)
      : FStart(start), FSteadyStart(std::chrono::steady_clock::now()) {}
  [[nodiscard]] std::chrono::system_clock::time_point UtcNow() const override {
    return FStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::steady_clock::now() - FSteadyStart);
  }

 private:
  std::chrono::system_clock::time_point FStart;
  std::chrono::steady_clock::time_point FSteadyStart;
};

// The clock for the value of kServiceClockStartVariable: nullptr for an empty value (use the
// system clock); raises EBrevantoError for a value that is not such an instant.
[[nodiscard]] std::unique_ptr<IClock> MakeServiceClock(std::string_view value);

// The plan runner as the service sees it: RunBackupPlanById of the plan runner unit.
class IPlanRunner {
 public:
  virtual ~IPlanRunner() = default;
  // Runs the stored plan with that ID (case-insensitive) and records its outcome in the plan
  // store; false with the run's message, or "Plan bulunamadı." when no plan has the ID. Raises
  // what the stores or the engine's construction raise.
  [[nodiscard]] virtual bool RunBackupPlanById(const std::string& id, std::string& message) = 0;
};

// Where the service reads the plans.
class IPlanSource {
 public:
  virtual ~IPlanSource() = default;
  // The stored plans in list order; raises like TBackupPlanStore::LoadPlans.
  [[nodiscard]] virtual std::vector<TBackupPlan> LoadPlans() = 0;
};

class TStorePlanSource final : public IPlanSource {
 public:
  explicit TStorePlanSource(std::filesystem::path configDir) : FConfigDir(std::move(configDir)) {}
  [[nodiscard]] std::vector<TBackupPlan> LoadPlans() override;

 private:
  std::filesystem::path FConfigDir;
};

// What the service writes to and reads from the central directory.
class IServiceDirectory {
 public:
  virtual ~IServiceDirectory() = default;
  // The status, running time and time of this report into the account of the saved sign-in.
  [[nodiscard]] virtual bool ReportServiceStatus(std::string_view status, std::string& error,
                                                 TDateTime now, TDateTime started) = 0;
  // The account's default Drive tokens into the local token cache.
  [[nodiscard]] virtual bool SyncCentralGoogleToken(std::string& error) = 0;
};

// The real directory of the saved sign-in.
class TDirectoryServiceStatus final : public IServiceDirectory {
 public:
  explicit TDirectoryServiceStatus(TDirectoryContext& context = TDirectoryContext::Default())
      : FContext(context) {}
  [[nodiscard]] bool ReportServiceStatus(std::string_view status, std::string& error, TDateTime now,
                                         TDateTime started) override;
  [[nodiscard]] bool SyncCentralGoogleToken(std::string& error) override;

 private:
  TDirectoryContext& FContext;
};

// The update functions as the service uses them (component "Service").
class IServiceUpdater {
 public:
  virtual ~IServiceUpdater() = default;
  // Version of the running program file, "0.0.0.0" when it has none.
  [[nodiscard]] virtual std::string GetAppVersion() = 0;
  // Removes the "*.old" files a self-update left in the program's folder.
  virtual void CleanupOldFiles() = 0;
  // No automatic check recorded for today.
  [[nodiscard]] virtual bool ShouldCheckForUpdate() = 0;
  virtual void MarkUpdateChecked() = 0;
  // Reads the release descriptor and replaces the desktop program's and the service's files
  // when newer ones are announced, logging each outcome. True when the running service program
  // file was replaced.
  [[nodiscard]] virtual bool UpdatePrograms() = 0;
  // Asks the service manager to restart the service once this process has stopped.
  [[nodiscard]] virtual bool StartServiceRestart(std::string& error) = 0;
};

struct TServiceHostOptions final {
  std::filesystem::path ConfigDir;           // empty: the resolved configuration directory
  IClock* Clock = nullptr;                   // nullptr: SystemClock()
  IInterruptibleSleeper* Sleeper = nullptr;  // nullptr: a TInterruptibleSleeper of its own
  IPlanSource* Plans = nullptr;              // nullptr: the plan store of ConfigDir
  IServiceDirectory* Directory = nullptr;    // nullptr: TDirectoryServiceStatus
};

class TBrevantoBackupService final : public IServiceBody {
 public:
  TBrevantoBackupService(IPlanRunner& runner, IServiceUpdater& updater,
                         TServiceHostOptions options = {});
  ~TBrevantoBackupService() override;
  TBrevantoBackupService(const TBrevantoBackupService&) = delete;
  TBrevantoBackupService& operator=(const TBrevantoBackupService&) = delete;

  // IServiceBody: start-up, the loop, the end; RequestStop from any thread.
  void ServiceStart() override;
  void ServiceExecute() override;
  void ServiceStop() override;
  void RequestStop() noexcept override;

  [[nodiscard]] bool StopRequested() const noexcept { return FStopped.load(); }
  [[nodiscard]] std::string_view Name() const override { return kBackupServiceName; }

  // One cycle: token sync, heartbeat, due plans, update check. Returns the plans run.
  int RunCycle();
  // The due plans of this moment, one after another; stops between plans on a stop request.
  int RunDuePlans();

 private:
  void SyncTokenDaily();
  void SendHeartbeat(bool force, std::string_view status);
  void CheckForUpdates();
  template <typename Step>
  void Guarded(Step&& step) noexcept;

  IPlanRunner& FRunner;
  IServiceUpdater& FUpdater;
  std::filesystem::path FConfigDir;
  IClock& FClock;
  std::unique_ptr<TInterruptibleSleeper> FOwnSleeper;
  IInterruptibleSleeper& FSleeper;
  std::unique_ptr<IPlanSource> FOwnPlans;
  IPlanSource& FPlans;
  std::unique_ptr<IServiceDirectory> FOwnDirectory;
  IServiceDirectory& FDirectory;

  TDateTime FStartedAt = 0;
  std::atomic<bool> FStopped{false};
  bool FHasHeartbeat = false;
  std::chrono::system_clock::time_point FLastHeartbeatAt;
  TDateTime FLastTokenSyncDate = 0;
  // Upper-cased plan ID -> local time its last run raised.
  std::map<std::string, TDateTime> FRaisedRuns;
};

}  // namespace brevanto
