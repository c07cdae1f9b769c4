// The plan monitor against real plan and activity stores in a sandbox, with a clock the test
// moves: state, upload and age texts, cards and details, selection across reloads, the service
// query's time-out, several monitors and closing one.
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>
#include <future>

#include "desktop/DesktopTestSupport.h"
#include "desktop/FakeDesktopBackend.h"
#include "desktop/frmPlanMonitor.h"
#include "support/TestSupport.h"
#include "unattended/uBackupPlanRunner.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::SaveScreenshot;
using testing::TFakeDesktopBackend;
using testing::TManualClock;
using testing::TScriptedDialogs;
using testing::TTempDir;
using testing::WaitFor;

// Builds an enabled plan whose DatabaseName equals its name, so list rows and the "Plan" detail
// can be checked by the name alone; every other field keeps its TBackupPlan default.
TBackupPlan Plan(const std::string& id, const std::string& name) {
  TBackupPlan plan;
  plan.ID = id;
  plan.Name = name;
  plan.Enabled = true;
  plan.DatabaseName = name;
  return plan;
}

// Members are built in declaration order, not initializer order: FDir must come before FPlans and
// FActivity, which take its path, and FClock before FActivity, which takes the clock. Reordering
// the fields would hand the stores an unbuilt directory or clock.
class PlanMonitorFormTest : public ::testing::Test {
 protected:
  // The clock starts at a fixed local noon, so every age text is computed from a known instant and
  // moves only when a test calls Advance.
  PlanMonitorFormTest()
      : FClock(FromLocalDateTime(EncodeDateTime(2026, 3, 10, 12, 0, 0))),
        FPlans(FDir.Path()),
        FActivity(FDir.Path(), FClock) {}

  // Opens a monitor on the shared backend, sandbox, clock and dialogs, selects the requested plan
  // (empty selects none) and reloads once. It then waits until the service text leaves
  // "Okunuyor...", so the service query has answered before the caller reads any card.
  // WA_DeleteOnClose is cleared because the unique_ptr owns the form and must be the only one to
  // delete it.
  std::unique_ptr<TPlanMonitorForm> NewMonitor(const QString& planID = {}) {
    auto monitor = std::make_unique<TPlanMonitorForm>(FBackend, FDir.Path(), FClock, FDialogs);
    monitor->setAttribute(Qt::WA_DeleteOnClose, false);
    monitor->SetSelectedPlanID(planID);
    monitor->ReloadMonitor();
    EXPECT_TRUE(WaitFor([&] { return monitor->ServiceText() != "Okunuyor..."; }));
    return monitor;
  }
  // Returns "<missing>" rather than failing hard when no label has that object name, so a renamed
  // widget shows up as a mismatched text.
  static QString Text(QWidget& form, const char* label) {
    auto* widget = form.findChild<QLabel*>(QString::fromLatin1(label));
    return widget != nullptr ? widget->text() : QStringLiteral("<missing>");
  }
  // Returns null when no tree widget has that object name.
  static QTreeWidget* View(QWidget& form, const char* name) {
    return form.findChild<QTreeWidget*>(QString::fromLatin1(name));
  }
  static QString Detail(QWidget& form, const QString& field) {
    QTreeWidget* view = View(form, "FDetailsView");
    for (int i = 0; i < view->topLevelItemCount(); ++i)
      if (view->topLevelItem(i)->text(0) == field) return view->topLevelItem(i)->text(1);
    return QStringLiteral("<none>");
  }
  // Collects one column of every top-level row in display order, so a whole list and its order
  // compare in one check.
  static QStringList Column(QTreeWidget* view, int column) {
    QStringList texts;
    for (int i = 0; i < view->topLevelItemCount(); ++i)
      texts.push_back(view->topLevelItem(i)->text(column));
    return texts;
  }

  TTempDir FDir;
  TManualClock FClock;
  TBackupPlanStore FPlans;
  TPlanActivityStore FActivity;
  TFakeDesktopBackend FBackend;
  TScriptedDialogs FDialogs;
};

TEST_F(PlanMonitorFormTest, AgeTextsCountWholeMinutesOfTheInjectedClock) {
  auto monitor = NewMonitor();
  const TDateTime now = FClock.Now();
  // One minute in TDateTime's day units: 1/1440 of a day.
  constexpr double kMinute = 1.0 / 1440.0;
  const struct {
    double MinutesAgo;
    const char* Text;
  } cases[] = {{0, "simdi"},    {0.5, "simdi"},  {1, "1 dk"},   {59, "59 dk"},
               {59.9, "59 dk"}, {60, "1 sa"},    {119, "1 sa"}, {1439, "23 sa"},
               {1440, "1 gun"}, {2880, "2 gun"}, {-5, "5 dk"}};
  // Ages truncate to whole units: 59.9 minutes reads "59 dk", 119 minutes is 1.98 hours and reads
  // "1 sa", 1439 reads "23 sa". A time 5 minutes in the future (-5) reads "5 dk", so the sign is
  // dropped.
  for (const auto& c : cases)
    EXPECT_EQ(monitor->AgeText(now - c.MinutesAgo * kMinute), c.Text) << c.MinutesAgo;
  // A zero or negative date counts as never set and reads "-", unlike a small negative offset from
  // now, which is still an age.
  EXPECT_EQ(monitor->AgeText(0), "-");
  EXPECT_EQ(monitor->AgeText(-1), "-");
  EXPECT_EQ(TPlanMonitorForm::MonitorDateText(0), "-");
}

TEST_F(PlanMonitorFormTest, StateAndUploadTextsFollowTheirRules) {
  TPlanActivitySnapshot s;
  // The state name is compared without letter case ("SUCCESS" gives "Tamam", "Failed" gives
  // "Hata"), and a named state wins over IsRunning. Only an empty or unknown state falls back:
  // empty and running reads "Calisiyor", otherwise "Hazir".
  const struct {
    const char* State;
    bool Running;
    const char* Text;
  } states[] = {{"running", false, "Calisiyor"}, {"SUCCESS", false, "Tamam"},
                {"Failed", true, "Hata"},        {"", true, "Calisiyor"},
                {"other", false, "Hazir"},       {"", false, "Hazir"}};
  for (const auto& c : states) {
    s.CurrentState = c.State;
    s.IsRunning = c.Running;
    EXPECT_EQ(TPlanMonitorForm::PlanStateText(s), c.Text) << c.State << c.Running;
  }
  // Rows in order: UploadCompleted wins even over a failed state; a running upload stage reads
  // "Suruyor"; an upload stage that is not running, with LastStatus "Hatalı", reads "Hata"; a
  // failed state reads "Hata" even on a non-upload stage; with no stage, a last backup file reads
  // "Bekleniyor"; with nothing at all, "Yok".
  const struct {
    bool Completed;
    bool Running;
    const char* Stage;
    const char* State;
    const char* LastStatus;
    const char* LastFile;
    const char* Text;
  } uploads[] = {
      {true, true, "Upload", "failed", "Hatalı", "a.bak", "Tamamlandi"},
      {false, true, "Drive upload", "running", "Hatalı", "a.bak", "Suruyor"},
      {false, false, "UPLOAD", "success", "Hatalı", "a.bak", "Hata"},
      {false, true, "Sıkıştırma", "failed", "", "a.bak", "Hata"},
      {false, false, "", "success", "Başarılı", "a.bak", "Bekleniyor"},
      {false, false, "", "", "", "", "Yok"},
  };
  for (const auto& c : uploads) {
    // A fresh plan for each row keeps LastStatus and LastBackupFile from leaking between rows,
    // while s is reused and every field the rule reads is set again.
    TBackupPlan plan;
    plan.LastStatus = c.LastStatus;
    plan.LastBackupFile = c.LastFile;
    s.UploadCompleted = c.Completed;
    s.IsRunning = c.Running;
    s.CurrentStage = c.Stage;
    s.CurrentState = c.State;
    EXPECT_EQ(TPlanMonitorForm::UploadStateText(plan, s), c.Text) << c.Stage << "/" << c.State;
  }
}

TEST_F(PlanMonitorFormTest, APlanThatNeverRanOpensFirstWithEmptyCards) {
  TBackupPlan off = Plan("p2", "Stok");
  // A disabled plan still appears in the list, with the state text "Pasif".
  off.Enabled = false;
  FPlans.SavePlans({Plan("p1", "Muhasebe"), off});
  auto monitor = NewMonitor();
  // With no plan requested, the first stored plan becomes the selection and its row is marked
  // selected.
  EXPECT_EQ(monitor->SelectedPlanID(), "p1");
  QTreeWidget* list = View(*monitor, "FPlansView");
  EXPECT_EQ(Column(list, 1), QStringList({"Hazir", "Pasif"}));
  EXPECT_EQ(Column(list, 2), QStringList({"-", "-"}));
  EXPECT_TRUE(list->topLevelItem(0)->isSelected());
  EXPECT_EQ(Text(*monitor, "FCardStateValue"), "Hazir");
  EXPECT_EQ(Text(*monitor, "FCardStateHint"), "Beklemede");
  EXPECT_EQ(Text(*monitor, "FCardLastRunValue"), "-");
  EXPECT_EQ(Text(*monitor, "FCardLastRunHint"), "-");
  EXPECT_EQ(Text(*monitor, "FCardUploadValue"), "Yok");
  EXPECT_EQ(Text(*monitor, "FCardUploadHint"), "-");
  EXPECT_EQ(Text(*monitor, "FCardServiceValue"), "Çalışıyor");
  EXPECT_EQ(Text(*monitor, "FCardServiceHint"), "0 aktif gorev");
  // With no activity recorded, the events placeholder fills the details, AutoRun off reads
  // "Manuel" and an unset local retention reads "Kapali".
  EXPECT_EQ(Detail(*monitor, "Hareketler"), "Bu plan icin henuz hareket kaydi yok.");
  EXPECT_EQ(Detail(*monitor, "Zamanlama"), "Manuel");
  EXPECT_EQ(Detail(*monitor, "Yerel Saklama"), "Kapali");
  EXPECT_EQ(View(*monitor, "FEventsView")->topLevelItemCount(), 0);
}

TEST_F(PlanMonitorFormTest, ARunningUploadShowsItsStageFileAndEventsNewestFirst) {
  TBackupPlan plan = Plan("p1", "Muhasebe");
  plan.AutoRun = true;
  plan.ScheduleType = "periodic";
  plan.IntervalMinutes = 30;
  plan.LocalBackupRetentionDays = 7;
  TBackupPlan daily = Plan("p2", "Stok");
  daily.AutoRun = true;
  daily.ScheduleType = "daily";
  daily.ScheduleTime = "02:00";
  FPlans.SavePlans({plan, daily});
  // Timeline: the run begins at 12:00, its stage changes at 12:02 and the monitor opens at 12:05.
  // The list age "3 dk" (5 - 2) shows the age is measured from the last stage update, not from the
  // start.
  FActivity.BeginPlanActivity(plan);
  FClock.Advance(2min);
  FActivity.UpdatePlanActivityStage(plan, "Drive Upload", "Yukleniyor", false,
                                    "C:\\Yedek\\Muhasebe_FULL.bak");
  FClock.Advance(3min);
  // The ID "P1" selects plan p1 (its details read "30 dk"), so the requested ID is matched without
  // letter case.
  auto monitor = NewMonitor("P1");
  EXPECT_EQ(Column(View(*monitor, "FPlansView"), 1), QStringList({"Calisiyor", "Hazir"}));
  EXPECT_EQ(Column(View(*monitor, "FPlansView"), 2), QStringList({"3 dk", "-"}));
  EXPECT_EQ(Text(*monitor, "FCardStateValue"), "Calisiyor");
  EXPECT_EQ(Text(*monitor, "FCardStateHint"), "Drive Upload");
  EXPECT_EQ(Text(*monitor, "FCardUploadValue"), "Suruyor");
  // The hint shows only the file name from the Windows path, while the "Aktif Dosya" detail keeps
  // the full path.
  EXPECT_EQ(Text(*monitor, "FCardUploadHint"), "Muhasebe_FULL.bak");
  EXPECT_EQ(Text(*monitor, "FCardServiceHint"), "1 aktif gorev");
  const QStringList fields = Column(View(*monitor, "FDetailsView"), 0);
  EXPECT_EQ(fields,
            QStringList({"Plan", "Backup Turu", "Kaynak", "Zamanlama", "Anlik Asama", "Son Baslama",
                         "Son Tamamlanma", "Upload Durumu", "Aktif Dosya", "Son Backup Dosyasi",
                         "Son Sonuc", "Mesaj", "Yerel Saklama", "Servis Durumu"}));
  // A periodic plan reads its interval ("30 dk"); a daily one reads its type and time ("daily
  // 02:00").
  EXPECT_EQ(Detail(*monitor, "Zamanlama"), "30 dk");
  EXPECT_EQ(Detail(*monitor, "Aktif Dosya"), "C:\\Yedek\\Muhasebe_FULL.bak");
  EXPECT_EQ(Detail(*monitor, "Son Sonuc"), "Calisiyor");
  EXPECT_EQ(Detail(*monitor, "Mesaj"), "Yukleniyor");
  EXPECT_EQ(Detail(*monitor, "Yerel Saklama"), "7 gun");
  EXPECT_EQ(Detail(*monitor, "Servis Durumu"), "Çalışıyor");
  // Events are listed newest first: the latest stage is at the top and the start event at the
  // bottom.
  EXPECT_EQ(Column(View(*monitor, "FEventsView"), 1).front(), "Drive Upload");
  EXPECT_EQ(Column(View(*monitor, "FEventsView"), 1).back(), "Plan Basladi");
  SaveScreenshot(*monitor, "monitor-running-upload");

  // Selecting the other plan in the list shows it, and the choice survives the next tick.
  QTreeWidget* list = View(*monitor, "FPlansView");
  // Changing the current item updates the selection at once; the reload that follows must keep p2
  // rather than return to the first plan.
  list->setCurrentItem(list->topLevelItem(1));
  EXPECT_EQ(monitor->SelectedPlanID(), "p2");
  monitor->ReloadMonitor();
  EXPECT_EQ(monitor->SelectedPlanID(), "p2");
  EXPECT_EQ(Detail(*monitor, "Zamanlama"), "daily 02:00");
}

TEST_F(PlanMonitorFormTest, AFailedRunStaysAnUploadErrorAfterTheSnapshotMovesOn) {
  TBackupPlan plan = Plan("p1", "Muhasebe");
  // The plan records a failure with a run two hours back (2.0 / 24 of a day), while the activity
  // store finishes successfully at the clock's current time.
  plan.LastStatus = std::string(kPlanStatusFailure);
  plan.LastBackupFile = "/yedek/Muhasebe.bak";
  plan.LastRunAt = FClock.Now() - 2.0 / 24;
  FPlans.SavePlans({plan});
  FActivity.FinishPlanActivity(plan, true, "Tamam", false, "");
  auto monitor = NewMonitor();
  // The state card follows the snapshot ("Tamam"), but the upload card follows the plan's failed
  // status. The last-run hint reads "simdi" from the snapshot's completion time, not "2 sa" from
  // LastRunAt.
  EXPECT_EQ(Text(*monitor, "FCardStateValue"), "Tamam");
  EXPECT_EQ(Text(*monitor, "FCardUploadValue"), "Hata");
  EXPECT_EQ(Text(*monitor, "FCardUploadHint"), "Muhasebe.bak");
  EXPECT_EQ(Detail(*monitor, "Son Sonuc"), "Hatalı");
  EXPECT_EQ(Text(*monitor, "FCardLastRunHint"), "simdi");  // the snapshot's completion wins
}

TEST_F(PlanMonitorFormTest, TheSelectedPlanRemovedBetweenTicksSelectsTheFirstOrNone) {
  FPlans.SavePlans({Plan("p1", "Muhasebe"), Plan("p2", "Stok"), Plan("p3", "Bordro")});
  auto monitor = NewMonitor("p3");
  EXPECT_EQ(Detail(*monitor, "Plan"), "Bordro");
  // p3 is gone and p2 is now stored first, so the fallback is the first plan in stored order, not
  // the lowest ID.
  FPlans.SavePlans({Plan("p2", "Stok"), Plan("p1", "Muhasebe")});
  monitor->ReloadMonitor();
  EXPECT_EQ(monitor->SelectedPlanID(), "p2");
  EXPECT_EQ(Detail(*monitor, "Plan"), "Stok");
  FPlans.SavePlans({});
  monitor->ReloadMonitor();
  // With no plans, the details shrink to a single "Bilgi" row and the cards show the pick-a-plan
  // prompt.
  EXPECT_EQ(View(*monitor, "FPlansView")->topLevelItemCount(), 0);
  EXPECT_EQ(Detail(*monitor, "Bilgi"), "Soldaki listeden bir plan secin.");
  EXPECT_EQ(View(*monitor, "FDetailsView")->topLevelItemCount(), 1);
  EXPECT_EQ(Text(*monitor, "FCardStateHint"), "Bir plan secin");
  EXPECT_EQ(Text(*monitor, "FCardServiceHint"), "0 aktif gorev");
  SaveScreenshot(*monitor, "monitor-no-plans");
}

TEST_F(PlanMonitorFormTest, TheServiceIsAskedOncePerTickAndATimeOutShowsUnreadable) {
  FPlans.SavePlans({Plan("p1", "Muhasebe")});
  auto monitor = NewMonitor();
  // Opening the monitor issues exactly one service query.
  ASSERT_EQ(monitor->ServiceQueries(), 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Every later query blocks in the fake backend until release is set; the shared_future can be
  // waited on from the worker thread.
  FBackend.FOnQueryService = [released] { released.wait(); };
  monitor->ReloadMonitor();  // asks, and the answer hangs
  // Waits until the worker has actually entered the second query before the clock moves.
  ASSERT_TRUE(WaitFor([&] { return FBackend.FServiceQueryCalls.load() == 2; }));
  // Four seconds is still inside the time-out, so the reload keeps showing the last good answer.
  FClock.Advance(4s);
  monitor->ReloadMonitor();
  EXPECT_EQ(monitor->ServiceText(), "Çalışıyor");  // within the time-out: the last answer
  // The pending query is now 4 s plus kServiceQueryTimeout old, so both reloads report "Okunamadi"
  // instead of waiting for it.
  FClock.Advance(TPlanMonitorForm::kServiceQueryTimeout);
  monitor->ReloadMonitor();
  monitor->ReloadMonitor();
  EXPECT_EQ(monitor->ServiceText(), "Okunamadi");
  EXPECT_EQ(Text(*monitor, "FCardServiceValue"), "Okunamadi");
  EXPECT_EQ(Detail(*monitor, "Servis Durumu"), "Okunamadi");
  // Neither reload started a new query while the second one still hangs.
  EXPECT_EQ(monitor->ServiceQueries(), 2);  // no second query while one hangs
  // The fake's answer is changed before the release, so the hung query returns the stopped state;
  // the text updates with no further ReloadMonitor.
  FBackend.FServiceState = TBackupServiceState::bssStopped;
  FBackend.FServiceText = "Durduruldu";
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return monitor->ServiceText() == "Durduruldu"; }));
  EXPECT_EQ(Text(*monitor, "FCardServiceValue"), "Durduruldu");
  // A failing query reads "Okunamadi" at once.
  FBackend.FOnQueryService = nullptr;
  FBackend.FServiceQueryOk = false;
  monitor->ReloadMonitor();
  ASSERT_TRUE(WaitFor([&] { return monitor->ServiceText() == "Okunamadi"; }));
}

// OpenMonitor shows the window and starts a 4000 ms refresh timer. An empty plan ID selects the
// first plan, so the two windows hold different selections.
TEST_F(PlanMonitorFormTest, TwoMonitorsKeepTheirOwnPlanAndAClosedOneIsGone) {
  FPlans.SavePlans({Plan("p1", "Muhasebe"), Plan("p2", "Stok")});
  QPointer<TPlanMonitorForm> first =
      TPlanMonitorForm::OpenMonitor("p2", FBackend, FDir.Path(), FClock, FDialogs);
  QPointer<TPlanMonitorForm> second =
      TPlanMonitorForm::OpenMonitor("", FBackend, FDir.Path(), FClock, FDialogs);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->SelectedPlanID(), "p2");
  EXPECT_EQ(second->SelectedPlanID(), "p1");
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(first->RefreshTimer()->isActive());
  EXPECT_EQ(first->RefreshTimer()->interval(), 4000);
  // Waits until both monitors have issued their service queries before one of them closes.
  ASSERT_TRUE(WaitFor([&] { return FBackend.FServiceQueryCalls.load() >= 2; }));
  const QPointer<QTimer> timer = first->RefreshTimer();
  first->close();
  // first becomes null, so close() deleted the form. The timer's QPointer becoming null shows the
  // timer was destroyed along with it.
  ASSERT_TRUE(WaitFor([&] { return first.isNull(); }));
  EXPECT_TRUE(timer.isNull());  // its polling ended with it
  ASSERT_FALSE(second.isNull());
  second->ReloadMonitor();
  EXPECT_EQ(Detail(*second, "Plan"), "Muhasebe");
  second->close();
  ASSERT_TRUE(WaitFor([&] { return second.isNull(); }));
}

}  // namespace
}  // namespace brevanto
