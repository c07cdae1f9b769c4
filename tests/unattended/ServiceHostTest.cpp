/*
 * Drives TBrevantoBackupService through start, its cycle loop and stop with the recording fakes,
 * checking the 30-second cycle, hourly heartbeats and their retry, the daily token sync and update
 * check, the order and re-reading of due plans, stop requests and exceptions caught per cycle. The
 * fixture fixes the time zone and a local start time, and builds the host only on first use so a
 * case can set plans and failure counters first. RunUntil ends ServiceExecute from the sleeper's
 * hook, so every cycle happens at exact clock times. The last two cases cover
 * TInterruptibleSleeper and the MakeServiceClock parser.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "common/Errors.h"
#include "foundation/uLogger.h"
#include "unattended/ServiceHostFakes.h"
#include "unattended/UnattendedTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::LocalInstant;

class ServiceHost : public ::testing::Test {
 protected:
  // FZone is declared before FClock, so the Berlin rules are already in force when LocalInstant
  // turns the start time into an instant.
  ServiceHost()
      : FZone(testing::kBerlinRules),
        FClock(LocalInstant("2024-06-05 10:00:00")),
        FRunner(FPlans, FClock),
        FUpdater(FClock),
        FSleeper(FClock) {
    // Each case has a log of its own; the host's InitLogger then finds it open.
    TLoggerOptions options;
    options.FRestartAfterShutdown = true;
    InitLogger(FDir.Path(), options);
  }
  ~ServiceHost() override { ShutdownLogger(); }

  // Built on first use with this fixture's fakes and reused afterwards, so plans and failure
  // settings a case makes beforehand are in place before the host exists.
  TBrevantoBackupService& Host() {
    if (!FHost) {
      TServiceHostOptions options;
      options.ConfigDir = FDir.Path();
      options.Clock = &FClock;
      options.Sleeper = &FSleeper;
      options.Plans = &FPlans;
      options.Directory = &FDirectory;
      FHost = std::make_unique<TBrevantoBackupService>(FRunner, FUpdater, options);
    }
    return *FHost;
  }

  // runOnStart decides whether the plan is due in the first cycle after ServiceStart; without it a
  // fresh plan with a 60-minute interval waits, as C shows in the ordering case.
  static TBackupPlan Periodic(const std::string& id, int interval, bool runOnStart) {
    TBackupPlan plan;
    plan.ID = id;
    plan.Name = id;
    plan.Enabled = true;
    plan.AutoRun = true;
    plan.ScheduleType = "periodic";
    plan.IntervalMinutes = interval;
    plan.RunOnServiceStart = runOnStart;
    return plan;
  }

  // Starts the host and runs its loop until the clock reaches the given local time.
  void RunUntil(const std::string& localEnd) {
    const auto end = LocalInstant(localEnd);
    // The stop comes from the hook after a wait, so the loop ends at the first wait reaching end;
    // from 10:00:00 in 30 s steps an end of 11:59:00 is hit exactly, after 238 waits.
    FSleeper.FAfterWait = [this, end] {
      if (FClock.UtcNow() >= end) Host().RequestStop();
    };
    Host().ServiceStart();
    Host().ServiceExecute();
    Host().ServiceStop();
  }

  // Counts runs that raised too, since the fake runner records the id before its hook.
  [[nodiscard]] long Runs(const std::string& id) const {
    return std::count(FRunner.FRuns.begin(), FRunner.FRuns.end(), id);
  }
  [[nodiscard]] std::string Log() const { return testing::ReadTextFile(FDir / "log.txt"); }

  testing::TTempDir FDir;
  testing::TScopedTimeZone FZone;
  testing::TManualClock FClock;
  testing::TFakePlanSource FPlans;
  testing::TFakeRunner FRunner;
  testing::TFakeDirectory FDirectory;
  testing::TFakeUpdater FUpdater;
  testing::TFakeServiceSleeper FSleeper;
  std::unique_ptr<TBrevantoBackupService> FHost;
};

TEST_F(ServiceHost, StartAndStopReportTheirStatus) {
  Host().ServiceStart();
  ASSERT_EQ(FDirectory.FReports.size(), 1u);
  EXPECT_EQ(FDirectory.FReports[0].Status, "Calisiyor");
  EXPECT_EQ(FormatPlanDateTime(FDirectory.FReports[0].Started), "2024-06-05 10:00:00");
  EXPECT_EQ(FUpdater.FCleanups, 1);
  FClock.Advance(90min);
  Host().ServiceStop();
  ASSERT_EQ(FDirectory.FReports.size(), 2u);
  EXPECT_EQ(FDirectory.FReports[1].Status, "Durduruldu");
  EXPECT_EQ(FormatPlanDateTime(FDirectory.FReports[1].Now), "2024-06-05 11:30:00");
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO ] Windows service basladi (v1.2.3.4)"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO ] Windows service durduruluyor"), std::string::npos) << log;
}

TEST_F(ServiceHost, CyclesWaitThirtySecondsAndHeartbeatHourly) {
  RunUntil("2024-06-05 11:59:00");
  const auto& waits = FSleeper.FWaits;
  ASSERT_FALSE(waits.empty());
  // Every wait is 30 s, including the one that triggered the stop.
  EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](auto w) { return w == 30000ms; }));
  // Start, then 11:00:00, then the stop; none at the 30 s cycles between.
  std::vector<std::string> sent;
  for (const auto& report : FDirectory.FReports)
    sent.push_back(FormatPlanDateTime(report.Now).substr(11) + " " + report.Status);
  EXPECT_EQ(sent, (std::vector<std::string>{"10:00:00 Calisiyor", "11:00:00 Calisiyor",
                                            "11:59:00 Durduruldu"}));
}

TEST_F(ServiceHost, FailedHeartbeatIsTriedAgainNextCycle) {
  FDirectory.FFailReports = 3;  // the start and the next two cycles
  RunUntil("2024-06-05 10:05:00");
  // The start and the first cycle both fail at 10:00:00, since the first cycle runs before any
  // wait; 10:00:30 is the third failure and 10:01:00 succeeds, after which nothing is sent until
  // the stop at 10:05:00.
  ASSERT_GE(FDirectory.FAttempts.size(), 4u);
  std::vector<std::string> attempts;
  for (size_t i = 0; i < 4; ++i)
    attempts.push_back(FormatPlanDateTime(FDirectory.FAttempts[i].Now).substr(11));
  EXPECT_EQ(attempts, (std::vector<std::string>{"10:00:00", "10:00:00", "10:00:30", "10:01:00"}));
  ASSERT_EQ(FDirectory.FReports.size(), 2u);  // 10:01:00 and the stop
  EXPECT_NE(Log().find("[WARN ] Servis heartbeat Firebase'e yazilamadi: Servis hesabi "
                       "Firebase'de bulunamadi: demo"),
            std::string::npos);
}

TEST_F(ServiceHost, TokenSyncOnFirstCycleAndAfterMidnightOnly) {
  FClock.Set(LocalInstant("2024-06-05 23:58:00"));
  FDirectory.FFailSyncs = true;  // a failure is not retried the same day
  RunUntil("2024-06-06 00:03:00");
  // The sync in the first cycle at 23:58:00 fails and is not repeated in the cycles before
  // midnight; the first cycle of the new day syncs once more.
  EXPECT_EQ(FDirectory.FSyncs, 2);
  EXPECT_NE(Log().find("[WARN ] Google token yerel onbellege cekilemedi: Google Drive hesabi "
                       "bulunamadi."),
            std::string::npos);
}

TEST_F(ServiceHost, DuePlansRunOneAfterAnotherInListOrder) {
  FPlans.FPlans = {Periodic("B", 60, true), Periodic("A", 60, true), Periodic("C", 60, false)};
  Host().ServiceStart();
  // B and A run on start while C is not yet due; they run in list order, not by ID, and RunCycle
  // returns how many ran.
  EXPECT_EQ(Host().RunCycle(), 2);
  EXPECT_EQ(FRunner.FRuns, (std::vector<std::string>{"B", "A"}));
  FClock.Advance(30s);
  // Both wrote LastRunAt, and their 60 minutes have not passed.
  EXPECT_EQ(Host().RunCycle(), 0) << "each ran and recorded its end";
}

TEST_F(ServiceHost, EachPlanIsReadAgainJustBeforeItIsJudged) {
  FPlans.FPlans = {Periodic("A", 60, true), Periodic("B", 60, true), Periodic("C", 60, true)};
  // The host reloads the plans before judging each one, so B, now recorded as run, and C, now
  // disabled, are skipped after A.
  FRunner.FDuring = [this](const std::string& id) {
    if (id != "A") return;
    // While A runs, the desktop program runs B by hand and switches C off.
    FClock.Advance(40min);
    FPlans.Plan("B").LastRunAt = FClock.Now();
    FPlans.Plan("C").Enabled = false;
  };
  Host().ServiceStart();
  EXPECT_EQ(Host().RunCycle(), 1);
  EXPECT_EQ(FRunner.FRuns, (std::vector<std::string>{"A"}));
}

TEST_F(ServiceHost, APlanRemovedMeanwhileIsSkipped) {
  FPlans.FPlans = {Periodic("A", 60, true), Periodic("B", 60, true)};
  FRunner.FDuring = [this](const std::string& id) {
    // Had the host run B from its earlier list, the fake's Plan lookup would throw.
    if (id == "A") FPlans.FPlans.pop_back();
  };
  Host().ServiceStart();
  EXPECT_EQ(Host().RunCycle(), 1);
  EXPECT_EQ(FRunner.FRuns, (std::vector<std::string>{"A"}));
}

TEST_F(ServiceHost, StopDuringAPlanEndsTheCycleAfterIt) {
  FPlans.FPlans = {Periodic("A", 60, true), Periodic("B", 60, true)};
  FRunner.FDuring = [this](const std::string& id) {
    if (id == "A") Host().RequestStop();
  };
  Host().ServiceStart();
  // ServiceExecute returns after the cycle in which A asked to stop, without a wait or an update
  // check.
  Host().ServiceExecute();
  Host().ServiceStop();
  EXPECT_EQ(FRunner.FRuns, (std::vector<std::string>{"A"})) << "no plan after the stop";
  EXPECT_TRUE(FSleeper.FWaits.empty()) << "no wait after the stop";
  // The stop request reached the sleeper's Interrupt once.
  EXPECT_EQ(FSleeper.FInterrupts, 1);
  EXPECT_EQ(FUpdater.FShouldChecks, 0) << "no update check after the stop";
  EXPECT_EQ(FDirectory.FReports.back().Status, "Durduruldu");
}

TEST_F(ServiceHost, StopBeforeTheFirstCycleRunsNothing) {
  FPlans.FPlans = {Periodic("A", 60, true)};
  // A stop requested before ServiceStart survives the start, so ServiceExecute runs no plan.
  Host().RequestStop();
  Host().ServiceStart();
  Host().ServiceExecute();
  EXPECT_TRUE(FRunner.FRuns.empty());
}

TEST_F(ServiceHost, APlanWhoseRunRaisedWaitsForItsNextDueTime) {
  FPlans.FPlans = {Periodic("A", 60, true), Periodic("B", 60, true)};
  TBackupPlan daily = Periodic("D", 60, false);
  daily.ScheduleType = "daily";
  daily.ScheduleTime = "09:00";
  FPlans.FPlans.push_back(daily);
  int raised = 0;
  // A and D raise before the fake writes LastRunAt, so only the host's own bookkeeping keeps them
  // from being retried every 30 s; B passes through.
  FRunner.FDuring = [&raised](const std::string& id) {
    if (id == "B") return;
    ++raised;
    throw std::runtime_error("aktivite dosyasi yazilamadi");  // nothing recorded
  };
  RunUntil("2024-06-05 11:00:30");
  // A raised at 10:00 and again when its hour had passed, not at each of the 120 cycles.
  EXPECT_EQ(Runs("A"), 2);
  EXPECT_EQ(Runs("D"), 1) << "a daily plan waits for tomorrow";
  EXPECT_EQ(Runs("B"), 2) << "the plan after a raising one still runs";
  // Two raises of A plus one of D.
  EXPECT_EQ(raised, 3);
  EXPECT_NE(Log().find("[ERROR] Service scheduler hatasi | "), std::string::npos);
  EXPECT_NE(Log().find("aktivite dosyasi yazilamadi"), std::string::npos);
}

TEST_F(ServiceHost, AnyExceptionIsCaughtAtTheCycleEdge) {
  FPlans.FPlans = {Periodic("A", 60, true)};
  FPlans.FFailLoads = 1;  // std::runtime_error, not our error class
  RunUntil("2024-06-05 10:01:00");
  EXPECT_EQ(Runs("A"), 1) << "the next cycle runs the plan";
  // Cycles ran at 10:00:00, where the load raised, and at 10:00:30, where A ran; the wait ending
  // at 10:01:00 stopped the host.
  EXPECT_EQ(FUpdater.FShouldChecks, 2) << "the failing cycle still looked for updates";
  EXPECT_NE(Log().find("[ERROR] Service scheduler hatasi | "), std::string::npos);
  EXPECT_NE(Log().find("plan file busy"), std::string::npos);
}

TEST_F(ServiceHost, UpdateCheckOncePerDayAndRestartAfterOwnReplacement) {
  FUpdater.FReplaceService = true;
  FUpdater.FFailRestart = true;
  FClock.Set(LocalInstant("2024-06-05 23:59:00"));
  RunUntil("2024-06-06 00:02:00");
  // The first cycle at 23:59:00 and the first after midnight each check, update and try a restart
  // that fails; each update is also reported to the directory under its own status.
  EXPECT_EQ(FUpdater.FUpdates, 2) << "today's and tomorrow's check";
  EXPECT_EQ(FUpdater.FRestarts, 2);
  const auto updating = std::count_if(FDirectory.FReports.begin(), FDirectory.FReports.end(),
                                      [](const auto& r) { return r.Status == "Guncelleniyor"; });
  EXPECT_EQ(updating, 2);
  EXPECT_NE(Log().find("[WARN ] Servis yeniden baslatma komutu verilemedi: systemctl bulunamadi. "
                       "Yeni surum bir sonraki servis baslangicinda devreye girecek."),
            std::string::npos);
}

TEST_F(ServiceHost, NoRestartWhenTheServiceFileStayed) {
  RunUntil("2024-06-05 10:02:00");
  // One update for the day over four cycles, and no restart because UpdatePrograms answered false.
  EXPECT_EQ(FUpdater.FUpdates, 1);
  EXPECT_EQ(FUpdater.FRestarts, 0);
}

TEST(InterruptibleSleeper, AnInterruptWakesAWaitAndEndsLaterOnes) {
  TInterruptibleSleeper sleeper;
  // The interrupt may come before or after the waiter enters Sleep; the join returns either way,
  // because an interrupt also ends later waits.
  std::thread waiter([&sleeper] { sleeper.Sleep(std::chrono::hours(1)); });
  sleeper.Interrupt();
  waiter.join();
  sleeper.Sleep(std::chrono::hours(1));  // returns at once: the stop is final
  SUCCEED();
}

// The service program's clock seam: a start instant in UTC, and nothing else.
TEST(ServiceClock, StartsAtTheGivenInstant) {
  // Empty or blank text gives no clock rather than an error.
  EXPECT_EQ(MakeServiceClock(""), nullptr);
  EXPECT_EQ(MakeServiceClock("  "), nullptr);
  const auto clock = MakeServiceClock("2026-12-16T10:00:00Z");
  ASSERT_NE(clock, nullptr);
  const auto expected =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + std::chrono::hours(10);
  const auto shown = clock->UtcNow();
  // The clock runs on from the given instant: within its first hour, and never backwards between
  // readings.
  EXPECT_GE(shown, expected);
  EXPECT_LT(shown, expected + std::chrono::hours(1)) << "runs from the start, not from now";
  EXPECT_GE(clock->UtcNow(), shown) << "never goes back";
  // Rejected: a space instead of T, no Z, a day past the month's end, hour 24, trailing text, and
  // a plain word.
  for (const char* bad : {"2026-12-16 10:00:00", "2026-12-16T10:00:00", "2026-02-30T10:00:00Z",
                          "2026-12-16T24:00:00Z", "2026-12-16T10:00:00Zx", "yarin"}) {
    EXPECT_THROW((void)MakeServiceClock(bad), EBrevantoError) << bad;
  }
}

}  // namespace
}  // namespace brevanto
