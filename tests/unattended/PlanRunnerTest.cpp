// The plan runner against the emulated directory: a scripted engine for the runner's own rules,
// and the real engine with the in-process script double for one whole run.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "directory/uFirebaseAccountStore.h"
#include "engine/EngineTestSupport.h"
#include "foundation/uPlanActivityStore.h"
#include "foundation/uPlanRunHistory.h"
#include "platform/NamedLock.h"
#include "unattended/uBackupPlanRunner.h"

namespace brevanto {
namespace {

using TEngineBody =
    std::function<bool(const TBackupPlan&, std::string&, std::string&, TBackupRunInfo&)>;

class TScriptedEngine final : public IPlanBackupEngine {
 public:
  explicit TScriptedEngine(TEngineBody body) : FBody(std::move(body)) {}
  bool BackupPlan(const TBackupPlan& plan, std::string& path, std::string& message,
                  TBackupRunInfo& info) override {
    return FBody(plan, path, message, info);
  }

 private:
  TEngineBody FBody;
};

struct TSentReport {
  std::string PlanName;
  bool Success = false;
  std::string Message;
  TDateTime End = 0;
  TDateTime Start = 0;
  std::string File;
};

class PlanRunner : public testing::TEngineTest {
 protected:
  PlanRunner() {
    // The store keeps whole seconds.
    FClock.Set(std::chrono::floor<std::chrono::seconds>(FClock.UtcNow()));
    FCloud.WriteNode("Lisanslar/musteri/Email", R"("musteri@x")");
    FBody = [this](const TBackupPlan&, std::string& path, std::string& message,
                   TBackupRunInfo& info) {
      FClock.Advance(std::chrono::minutes(5));
      path = "/yedek/Gece_FULL.bak";
      message = "Yedekleme tamamlandi.";
      info.Kind = TBackupKind::bkFull;
      return true;
    };
  }

  [[nodiscard]] TPlanRunnerOptions Options(bool realEngine = false) {
    TPlanRunnerOptions options;
    options.FContext = &Ctx();
    options.FClock = &FClock;
    if (realEngine) {
      options.FEngineOptions = TEngineTest::Options(&FRunner);
    } else {
      options.FEngineFactory = [this](const TMSSQLBackupConfig&, const TUploadProgress&) {
        ++FEnginesMade;
        return std::make_unique<TScriptedEngine>(
            [this](const TBackupPlan& p, std::string& f, std::string& m, TBackupRunInfo& i) {
              return FBody(p, f, m, i);
            });
      };
    }
    options.FSendReport = [this](const TBackupPlan& plan, bool success, const std::string& message,
                                 TDateTime end, TDateTime start, const std::string& file) {
      if (FReportThrows) throw EFileStreamError("rapor dosyasi yazilamadi");
      FReports.push_back({plan.Name, success, message, end, start, file});
    };
    return options;
  }

  [[nodiscard]] TBackupPlanStore Store() const { return TBackupPlanStore(FDir.Path()); }

  [[nodiscard]] TBackupPlan StoredPlan(const std::string& id) const {
    for (const TBackupPlan& plan : Store().LoadPlans())
      if (plan.ID == id) return plan;
    ADD_FAILURE() << "no stored plan " << id;
    return {};
  }

  [[nodiscard]] TPlanActivitySnapshot Activity(const std::string& id) const {
    TPlanActivitySnapshot snapshot;
    EXPECT_TRUE(TPlanActivityStore(FDir.Path(), FClock).TryGetPlanActivity(id, snapshot));
    return snapshot;
  }

  // Two plans stored; the first is the one the tests run.
  void StorePlans() {
    TBackupPlan plan = SqlPlan("Muhasebe");
    plan.Description = "gece yedegi";
    plan.LastFullBackupAt = Local("2026-01-01 00:00:00");
    TBackupPlan other = SqlPlan("Stok");
    other.ID = "{PLAN-2}";
    other.Name = "Stok";
    Store().SavePlans({plan, other});
  }

  [[nodiscard]] static TDateTime Local(const std::string& text) {
    TDateTime value = 0;
    EXPECT_TRUE(TryParsePlanDateTime(text, value));
    return value;
  }

  [[nodiscard]] std::string AccountMember(const std::string& name) const {
    const TJson node = TJson::parse(FCloud.ReadNode("Lisanslar/musteri"));
    return node.contains(name) ? node[name].get<std::string>() : std::string("(yok)");
  }

  TEngineBody FBody;
  int FEnginesMade = 0;
  bool FReportThrows = false;
  std::vector<TSentReport> FReports;
};

TEST_F(PlanRunner, UnknownIdTouchesNoFile) {
  TBackupPlanRunner runner(Options());
  std::string message;
  EXPECT_FALSE(runner.RunBackupPlanById("{YOK}", message));
  EXPECT_EQ(message, kPlanNotFoundText);
  EXPECT_FALSE(std::filesystem::exists(FDir.Path() / "backupplans.json"));
  EXPECT_FALSE(std::filesystem::exists(FDir.Path() / "planactivity.json"));
  EXPECT_EQ(FEnginesMade, 0);
  EXPECT_TRUE(FReports.empty());
}

TEST_F(PlanRunner, SuccessfulRunIsStoredReportedAndMailed) {
  StorePlans();
  SignIn();
  const TDateTime start = FClock.Now();
  TBackupPlanRunner runner(Options());
  std::string message;
  ASSERT_TRUE(runner.RunBackupPlanById("{plan-1}", message));  // ID in another letter case
  EXPECT_EQ(message, "Yedekleme tamamlandi.");
  const TDateTime end = FClock.Now();

  const TBackupPlan stored = StoredPlan("{PLAN-1}");
  EXPECT_EQ(stored.LastRunAt, end);
  EXPECT_EQ(stored.LastFullBackupAt, end);
  EXPECT_EQ(stored.LastStatus, kPlanStatusSuccess);
  EXPECT_EQ(stored.LastMessage, "Yedekleme tamamlandi.");
  EXPECT_EQ(stored.LastBackupFile, "/yedek/Gece_FULL.bak");
  EXPECT_EQ(StoredPlan("{PLAN-2}").LastRunAt, 0) << "the other plan is untouched";

  const TPlanActivitySnapshot activity = Activity("{PLAN-1}");
  EXPECT_FALSE(activity.IsRunning);
  EXPECT_EQ(activity.CurrentState, "success");
  EXPECT_EQ(activity.LastBackupFile, "/yedek/Gece_FULL.bak");
  EXPECT_TRUE(activity.UploadCompleted);

  EXPECT_EQ(AccountMember("SonPlanGerceklestirmeSaati"), FormatPlanDateTime(end));
  ASSERT_EQ(FReports.size(), 1u);
  EXPECT_TRUE(FReports[0].Success);
  EXPECT_EQ(FReports[0].Start, start);
  EXPECT_EQ(FReports[0].End, end);
  EXPECT_EQ(FReports[0].File, "/yedek/Gece_FULL.bak");
  EXPECT_TRUE(LogHas("INFO ", "Backup plani calistiriliyor: Gece ({PLAN-1})"));
}

// LastFullBackupAt follows what the engine did, never a rule re-evaluated afterwards.
TEST_F(PlanRunner, LastFullBackupMovesOnlyAfterAFullBackup) {
  struct TCase {
    const char* Name;
    bool Success;
    TBackupKind Kind;
    bool Differential;
    bool Moves;
  };
  const TCase cases[] = {
      {"full, differential on", true, TBackupKind::bkFull, true, true},
      {"full, differential off", true, TBackupKind::bkFull, false, true},
      // Differential on and the interval long past: the old rule moved it; no full was taken.
      {"diff after the interval", true, TBackupKind::bkDiff, true, false},
      {"folder or undecided", true, TBackupKind::bkNone, false, false},
      {"failed full", false, TBackupKind::bkFull, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBackupPlan plan = SqlPlan("Muhasebe");
    plan.EnableDifferential = c.Differential;
    plan.FullBackupIntervalMinutes = 60;
    const TDateTime before = Local("2026-01-01 00:00:00");
    plan.LastFullBackupAt = before;
    Store().SavePlans({plan});
    FBody = [&](const TBackupPlan&, std::string&, std::string& message, TBackupRunInfo& info) {
      FClock.Advance(std::chrono::minutes(1));
      message = c.Success ? "tamam" : "hata";
      info.Kind = c.Kind;
      return c.Success;
    };
    TBackupPlanRunner runner(Options());
    EXPECT_EQ(runner.RunBackupPlan(plan), c.Success);
    EXPECT_EQ(plan.LastFullBackupAt, c.Moves ? FClock.Now() : before);
    EXPECT_EQ(StoredPlan("{PLAN-1}").LastFullBackupAt, plan.LastFullBackupAt);
    EXPECT_EQ(plan.LastStatus, c.Success ? kPlanStatusSuccess : kPlanStatusFailure);
  }
}

TEST_F(PlanRunner, FailedRunIsRecordedReportedAndMailed) {
  StorePlans();
  SignIn();
  FBody = [this](const TBackupPlan&, std::string&, std::string& message, TBackupRunInfo& info) {
    FClock.Advance(std::chrono::minutes(2));
    message = "Veritabani yedegi alinamadi.";
    info.Kind = TBackupKind::bkFull;
    return false;
  };
  TBackupPlanRunner runner(Options());
  std::string message;
  EXPECT_FALSE(runner.RunBackupPlanById("{PLAN-1}", message));
  EXPECT_EQ(message, "Veritabani yedegi alinamadi.");
  const TBackupPlan stored = StoredPlan("{PLAN-1}");
  EXPECT_EQ(stored.LastStatus, kPlanStatusFailure);
  EXPECT_EQ(stored.LastRunAt, FClock.Now());
  EXPECT_EQ(stored.LastFullBackupAt, Local("2026-01-01 00:00:00"));
  EXPECT_EQ(Activity("{PLAN-1}").CurrentState, "failed");
  EXPECT_EQ(AccountMember("SonPlanGerceklestirmeSaati"), FormatPlanDateTime(FClock.Now()));
  ASSERT_EQ(FReports.size(), 1u);
  EXPECT_FALSE(FReports[0].Success);
}

// The engine's size of the backup reaches the run's closing activity event, a success's only.
TEST_F(PlanRunner, TheBackupSizeOfASuccessfulRunIsRecordedWithItsEnd) {
  struct TCase {
    const char* Name;
    bool Success;
    std::optional<std::int64_t> Reported;
    std::optional<std::int64_t> Recorded;
  };
  const TCase cases[] = {
      {"success", true, 5'000'000'123, 5'000'000'123},
      {"success, nothing sent", true, 0, 0},
      {"success, no size", true, std::nullopt, std::nullopt},
      {"failure", false, 4096, std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBackupPlan plan = SqlPlan("Muhasebe");
    Store().SavePlans({plan});
    FBody = [&](const TBackupPlan&, std::string&, std::string& message, TBackupRunInfo& info) {
      message = c.Success ? "tamam" : "hata";
      info.BackupSize = c.Reported;
      return c.Success;
    };
    TBackupPlanRunner runner(Options());
    EXPECT_EQ(runner.RunBackupPlan(plan), c.Success);
    const TPlanActivitySnapshot activity = Activity("{PLAN-1}");
    ASSERT_FALSE(activity.RecentEvents.empty());
    const TPlanActivityEvent& last = activity.RecentEvents.back();
    EXPECT_EQ(last.Title, c.Success ? "Tamamlandi" : "Hata");
    EXPECT_EQ(last.BackupSize, c.Recorded);
    // The run history keeps the same run for the main window's chart.
    const auto runs = TPlanRunHistoryStore(FDir.Path()).LoadRuns("{PLAN-1}");
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().Success, c.Success);
    EXPECT_EQ(runs.back().BackupSize, c.Recorded);
    EXPECT_EQ(runs.back().Message, c.Success ? "tamam" : "hata");
    EXPECT_GE(runs.back().FinishedAt, runs.back().StartedAt);
  }
  EXPECT_EQ(TPlanRunHistoryStore(FDir.Path()).LoadRuns("{PLAN-1}").size(), std::size(cases));
}

// The desktop program edits the list while the plan runs: a plan added and the running plan's
// own fields changed survive; only the outcome fields are written back.
TEST_F(PlanRunner, EditsMadeWhileThePlanRunsSurvive) {
  StorePlans();
  FBody = [this](const TBackupPlan&, std::string&, std::string& message, TBackupRunInfo& info) {
    std::vector<TBackupPlan> plans = Store().LoadPlans();
    plans[0].Name = "Gece (yeni ad)";
    plans[0].Description = "duzenlendi";
    plans[0].IntervalMinutes = 15;
    TBackupPlan added = SqlPlan("Yeni");
    added.ID = "{PLAN-3}";
    added.Name = "Eklenen";
    plans.push_back(added);
    Store().SavePlans(plans);
    FClock.Advance(std::chrono::minutes(1));
    message = "tamam";
    info.Kind = TBackupKind::bkFull;
    return true;
  };
  TBackupPlanRunner runner(Options());
  std::string message;
  ASSERT_TRUE(runner.RunBackupPlanById("{PLAN-1}", message));

  const std::vector<TBackupPlan> plans = Store().LoadPlans();
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[2].Name, "Eklenen");
  EXPECT_EQ(plans[0].Name, "Gece (yeni ad)");
  EXPECT_EQ(plans[0].Description, "duzenlendi");
  EXPECT_EQ(plans[0].IntervalMinutes, 15);
  EXPECT_EQ(plans[0].LastStatus, kPlanStatusSuccess);
  EXPECT_EQ(plans[0].LastRunAt, FClock.Now());

  // The caller's record is the stored one afterwards.
  TBackupPlan plan = plans[0];
  ASSERT_TRUE(runner.RunBackupPlan(plan));
  EXPECT_EQ(plan.Name, "Gece (yeni ad)");
  EXPECT_EQ(Store().LoadPlans().size(), 4u) << "the edit of the second run added one more";
}

TEST_F(PlanRunner, APlanDeletedWhileRunningStaysDeleted) {
  StorePlans();
  FBody = [this](const TBackupPlan&, std::string&, std::string& message, TBackupRunInfo&) {
    std::vector<TBackupPlan> plans = Store().LoadPlans();
    plans.erase(plans.begin());
    Store().SavePlans(plans);
    message = "tamam";
    return true;
  };
  std::string message;
  EXPECT_TRUE(TBackupPlanRunner(Options()).RunBackupPlanById("{PLAN-1}", message));
  const std::vector<TBackupPlan> plans = Store().LoadPlans();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].ID, "{PLAN-2}");
  EXPECT_EQ(plans[0].LastRunAt, 0);
}

// A second run of the same plan while the first holds it is refused without touching anything;
// another plan runs meanwhile.
TEST_F(PlanRunner, SecondRunOfTheSamePlanIsRefused) {
  StorePlans();
  bool nested = false;
  std::string secondMessage;
  bool secondResult = true;
  std::string otherMessage;
  bool otherResult = false;
  size_t eventsDuringRun = 0;
  FBody = [&](const TBackupPlan& plan, std::string&, std::string& message, TBackupRunInfo&) {
    message = "tamam";
    if (nested) return true;
    nested = true;
    eventsDuringRun = Activity("{PLAN-1}").RecentEvents.size();
    // A second runner with its own lock object on another thread, as the desktop program would
    // run it (a Windows mutex lets its own thread in again).
    std::thread other([&, id = plan.ID] {
      TBackupPlanRunner second(Options());
      secondResult = second.RunBackupPlanById(id, secondMessage);
      EXPECT_EQ(Activity("{PLAN-1}").RecentEvents.size(), eventsDuringRun);
      EXPECT_TRUE(Activity("{PLAN-1}").IsRunning);
      otherResult = second.RunBackupPlanById("{PLAN-2}", otherMessage);
    });
    other.join();
    return true;
  };
  TBackupPlanRunner runner(Options());
  std::string message;
  ASSERT_TRUE(runner.RunBackupPlanById("{PLAN-1}", message));
  EXPECT_FALSE(secondResult);
  EXPECT_EQ(secondMessage, kPlanAlreadyRunningText);
  EXPECT_TRUE(otherResult) << otherMessage;
  EXPECT_EQ(StoredPlan("{PLAN-1}").LastStatus, kPlanStatusSuccess)
      << "the refusal is not stored as the plan's outcome";
  EXPECT_EQ(FReports.size(), 2u) << "first and other plan, no report for the refusal";
  EXPECT_TRUE(LogHas("WARN ", "ikinci calistirma reddedildi"));

  // Released after the run: the plan runs again.
  EXPECT_TRUE(runner.RunBackupPlanById("{PLAN-1}", message));
}

TEST_F(PlanRunner, LockHeldElsewhereRefusesTheRun) {
  StorePlans();
  // Held by another thread, as by another process: a Windows mutex lets the thread that owns it
  // in again.
  std::promise<bool> locked;
  std::promise<void> release;
  std::thread holder([&] {
    TNamedLock held(std::string(kPlanRunLockPrefix) + "{PLAN-1}", FDir.Path());
    locked.set_value(held.TryLock(std::chrono::milliseconds(0)));
    release.get_future().wait();
  });
  const bool holding = locked.get_future().get();
  std::string message;
  const bool ran = holding && TBackupPlanRunner(Options()).RunBackupPlanById("{plan-1}", message);
  release.set_value();
  holder.join();
  ASSERT_TRUE(holding);
  EXPECT_FALSE(ran);
  EXPECT_EQ(message, kPlanAlreadyRunningText);
  EXPECT_EQ(FEnginesMade, 0);
  EXPECT_FALSE(std::filesystem::exists(FDir.Path() / "planactivity.json"));
}

// The directory report and the mail come after the outcome is stored: none of their failures
// leaves the run unrecorded (and so due again).
TEST_F(PlanRunner, OutcomeIsStoredWhateverTheBestEffortStepsDo) {
  enum class TTrouble { DirectoryDown, UnreadableSignIn, NoSignIn, MailFails };
  struct TCase {
    const char* Name;
    TTrouble Trouble;
    const char* Level;
    const char* Logged;
  };
  const TCase cases[] = {
      {"directory down", TTrouble::DirectoryDown, "WARN ",
       "Son plan gerceklestirme zamani Firebase'e yazilamadi"},
      {"unreadable signin.dat", TTrouble::UnreadableSignIn, "WARN ",
       "Son plan gerceklestirme zamani Firebase'e yazilamadi"},
      {"no saved sign-in", TTrouble::NoSignIn, "WARN ", kNoSavedServiceLoginText.data()},
      {"mail raises", TTrouble::MailFails, "ERROR", "rapor dosyasi yazilamadi"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    StorePlans();
    std::filesystem::remove(FDir.Path() / "planactivity.json");
    ClearSavedSignIn(Ctx());
    FCloud.ClearFaults();
    FReportThrows = false;
    switch (c.Trouble) {
      case TTrouble::DirectoryDown: {
        SignIn();
        devcloud::TFault fault;
        fault.FPath = "/rtdb/*";
        fault.FCount = 1000;
        fault.FStatus = 503;
        FCloud.AddFault(fault);
        break;
      }
      case TTrouble::UnreadableSignIn:
        testing::WriteTextFile(FDir.Path() / std::string(kSignInFileName), "bozuk-icerik");
        break;
      case TTrouble::NoSignIn:
        break;
      case TTrouble::MailFails:
        SignIn();
        FReportThrows = true;
        break;
    }
    NewContext();  // no cached sign-in from the case before
    const size_t logFrom = LogLines().size();
    std::string message;
    EXPECT_TRUE(TBackupPlanRunner(Options()).RunBackupPlanById("{PLAN-1}", message));
    const TBackupPlan stored = StoredPlan("{PLAN-1}");
    EXPECT_EQ(stored.LastStatus, kPlanStatusSuccess);
    EXPECT_EQ(stored.LastRunAt, FClock.Now());
    EXPECT_EQ(Activity("{PLAN-1}").CurrentState, "success");
    const std::vector<std::string> lines = LogLines();
    const std::string tag = std::string("[") + c.Level + "]";
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(logFrom), lines.end(),
                            [&](const std::string& line) {
                              return line.find(tag) != std::string::npos &&
                                     line.find(c.Logged) != std::string::npos;
                            }));
  }
}

// Whatever escapes between the start and the end of the activity ends it as failed and is
// stored as the plan's outcome before it reaches the caller.
TEST_F(PlanRunner, ExceptionDuringTheRunEndsTheActivityAsFailed) {
  StorePlans();
  FBody = [this](const TBackupPlan&, std::string&, std::string&, TBackupRunInfo&) -> bool {
    FClock.Advance(std::chrono::minutes(3));
    throw std::runtime_error("beklenmeyen durum");
  };
  TBackupPlanRunner runner(Options());
  std::string message;
  EXPECT_THROW((void)runner.RunBackupPlanById("{PLAN-1}", message), std::runtime_error);
  const TPlanActivitySnapshot activity = Activity("{PLAN-1}");
  EXPECT_FALSE(activity.IsRunning);
  EXPECT_EQ(activity.CurrentState, "failed");
  EXPECT_EQ(activity.LastMessage, "beklenmeyen durum");
  const TBackupPlan stored = StoredPlan("{PLAN-1}");
  EXPECT_EQ(stored.LastStatus, kPlanStatusFailure);
  EXPECT_EQ(stored.LastRunAt, FClock.Now());
  EXPECT_EQ(stored.LastFullBackupAt, Local("2026-01-01 00:00:00"));
  EXPECT_TRUE(FReports.empty());
  // The history has the failed run, three minutes long.
  const auto runs = TPlanRunHistoryStore(FDir.Path()).LoadRuns("{PLAN-1}");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].Success);
  EXPECT_EQ(runs[0].Message, "beklenmeyen durum");
  EXPECT_NEAR((runs[0].FinishedAt - runs[0].StartedAt) * 1440, 3.0, 0.02);
  // The lock is released on the way out.
  FBody = [](const TBackupPlan&, std::string&, std::string& m, TBackupRunInfo&) {
    m = "tamam";
    return true;
  };
  EXPECT_TRUE(runner.RunBackupPlanById("{PLAN-1}", message));
}

// The real engine with the script double: a SQL Server plan backed up and uploaded, its first
// backup full.
TEST_F(PlanRunner, RealEngineRunsASqlServerPlan) {
  WriteConfig(testing::kDirectoryPassword,
              "[MSSQLBackup]\nEnabled=1\nServer=SQL01\nUserName=sa\nPassword=Gizli-Parola-1\n");
  NewContext();
  SignIn();
  TBackupPlan plan = SqlPlan("Muhasebe");
  Store().SavePlans({plan});
  TBackupPlanRunner runner(Options(true));
  ASSERT_TRUE(runner.RunBackupPlan(plan)) << plan.LastMessage;
  EXPECT_EQ(plan.LastStatus, kPlanStatusSuccess);
  EXPECT_EQ(plan.LastFullBackupAt, plan.LastRunAt);
  EXPECT_NE(plan.LastBackupFile.find("Muhasebe"), std::string::npos) << plan.LastBackupFile;
  EXPECT_EQ(StoredPlan("{PLAN-1}").LastBackupFile, plan.LastBackupFile);
  const TPlanActivitySnapshot activity = Activity("{PLAN-1}");
  EXPECT_EQ(activity.CurrentState, "success");
  EXPECT_FALSE(AccountFolder().empty());
  // The closing event holds the size of the copy now on Drive.
  std::int64_t stored = -1;
  for (const auto& f : FCloud.DriveChildren(AccountFolder()))
    if (f.FMimeType != kDriveFolderMimeType && !f.FTrashed) stored = f.FSize;
  EXPECT_GT(stored, 0);
  EXPECT_EQ(activity.RecentEvents.back().BackupSize, stored);
  EXPECT_EQ(AccountMember("SonPlanGerceklestirmeSaati"), FormatPlanDateTime(plan.LastRunAt));
}

// A service process runs plan after plan with one runner and one directory context: each run
// reads the account record once, and each run sees what changed since the one before, in the
// directory and in config.ini (written by the desktop program meanwhile).
TEST_F(PlanRunner, EachRunReadsTheAccountOnceAndSeesWhatChangedSinceTheLastRun) {
  SignIn();
  const auto source = FDir.Path() / "kaynak";
  std::filesystem::create_directories(source);
  testing::WriteTextFile(source / "fatura.txt", "fatura 1");
  TBackupPlan plan;
  plan.ID = "{PLAN-1}";
  plan.Name = "Belgeler";
  plan.BackupType = "folder";
  plan.SourceFolder = PathToUtf8(source);
  plan.DriveSubFolder = "Belgeler";
  Store().SavePlans({plan});
  TBackupPlanRunner runner(Options(true));
  // The login has no node of its own: the account is looked for under its key, then in the list
  // of accounts; each of the two is read once in a run.
  const auto accountReads = [this] {
    return CountDirectoryRequests("GET", "Lisanslar/musteri@x") +
           CountDirectoryRequests("GET", "Lisanslar");
  };

  FCloud.ClearJournal();
  ASSERT_TRUE(runner.RunBackupPlan(plan)) << plan.LastMessage;
  EXPECT_EQ(accountReads(), 2);
  const std::string firstAccount = AccountFolder();
  ASSERT_FALSE(firstAccount.empty());
  ASSERT_FALSE(DriveFolder(firstAccount, "Belgeler").empty());
  EXPECT_EQ(AccountMember("SonPlanGerceklestirmeSaati"), FormatPlanDateTime(plan.LastRunAt));
  // The start and the engine's closing stage go with the neighbouring writes; every stage is
  // still recorded, in order.
  std::vector<std::string> titles;
  for (const auto& event : Activity("{PLAN-1}").RecentEvents) titles.push_back(event.Title);
  ASSERT_GE(titles.size(), 4u);
  EXPECT_EQ(titles[0], "Plan Basladi");
  EXPECT_EQ(titles[1], "Klasor Hazirlik");
  EXPECT_EQ(titles[titles.size() - 2], "Upload Tamamlandi");
  EXPECT_EQ(titles.back(), "Tamamlandi");

  // Between the runs the customer is renamed in the directory and the desktop program sets
  // another Drive root folder (here the first account folder) in config.ini.
  FCloud.WriteNode("Lisanslar/musteri/Musteri", R"("Musteri B")");
  TAppConfig(FDir.Path(), FDir.Path() / "no-legacy").SetRootFolderID(firstAccount);
  FClock.Advance(std::chrono::minutes(1));

  FCloud.ClearJournal();
  ASSERT_TRUE(runner.RunBackupPlan(plan)) << plan.LastMessage;
  EXPECT_EQ(accountReads(), 2);
  const std::string secondAccount = DriveFolder(firstAccount, "Musteri B");
  ASSERT_FALSE(secondAccount.empty()) << "the second run used what the first one read";
  const std::string secondTarget = DriveFolder(secondAccount, "Belgeler");
  ASSERT_FALSE(secondTarget.empty());
  EXPECT_EQ(DriveFileNames(secondTarget), std::vector<std::string>{"fatura.txt"});
  EXPECT_EQ(AccountMember("SonPlanGerceklestirmeSaati"), FormatPlanDateTime(plan.LastRunAt));
}

}  // namespace
}  // namespace brevanto
