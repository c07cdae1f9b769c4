/*
 * Drives the main backup window through a fixture that builds it over a temporary directory, a
 * manual clock, a fake backend and scripted dialogs, then checks what its lists, cards, labels and
 * buttons show. Tests seed plans and activity through stores that share the temporary directory
 * with the form, call Open, and rely on Settle to wait for the form's background reads before
 * asserting. Backend calls that run on worker threads are held at a TGate so a test can look at
 * the busy window mid-run, then released. A few plain tests call the run-history and
 * transfer-detail helpers directly.
 */
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QToolButton>
#include <QTreeWidget>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>

#include "common/DateTime.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/FakeDesktopBackend.h"
#include "desktop/RunHistory.h"
#include "desktop/frmMain.h"
#include "foundation/FoundationTestSupport.h"
#include "foundation/uBackupPlans.h"
#include "foundation/uPlanActivityStore.h"
#include "foundation/uPlanRunHistory.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::SaveScreenshot;
using testing::TFakeDesktopBackend;
using testing::TScriptedDialogs;
using testing::WaitFor;

// Builds an enabled, auto-running SQL plan with a daily 02:00 schedule. Tests override only the
// fields a case is about.
TBackupPlan MakePlan(const std::string& id, const std::string& name) {
  // Starting from NewBackupPlan keeps every field the test never sets at the store's defaults. The
  // new-plan test relies on those defaults, such as the retry count of 2.
  TBackupPlan plan = NewBackupPlan();
  plan.ID = id;
  plan.Name = name;
  plan.Enabled = true;
  plan.BackupType = "sql";
  plan.DatabaseName = "Muhasebe";
  plan.AutoRun = true;
  plan.ScheduleType = "daily";
  plan.ScheduleTime = "02:00";
  return plan;
}

// A gate a fake's call waits at until the test opens it.
struct TGate {
  // The promise can be set only once, so each gate is opened at most once. A second set_value
  // would throw std::future_error.
  std::promise<void> FOpen;
  // The future is shared so that each fake can capture its own copy by value and wait on it from a
  // worker thread. The future is taken in a member initializer, which runs after FOpen is built
  // because members initialise in declaration order.
  std::shared_future<void> FOpened = FOpen.get_future().share();
  void Open() { FOpen.set_value(); }
};

// Each test gets its own temporary directory (FDir, from the base class) and a fresh form built
// over it.
class MainForm : public testing::TFoundationTest {
 protected:
  // The stores and the form's config all use FDir, so plans saved through FStore are what the form
  // reads. FActivity stamps its events with the manual clock, which starts at 10:00. The time
  // texts the tests expect depend on that start.
  MainForm()
      : FConfig(FDir.Path(), FDir.Path() / "no-legacy"),
        FClock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + 10h),
        FStore(FDir.Path()),
        FActivity(FDir.Path(), FClock) {
    // The C locale makes byte sizes use a '.' decimal separator, as in "1.5 GB". The
    // Turkish-region test changes this default, and the destructor resets it so the change does
    // not reach later tests.
    QLocale::setDefault(QLocale::c());
    // The form looks for the restore tool here, so the restore test can create it under FDir.
    FBackend.FProgramDir = FDir.Path();
  }
  // The form is destroyed first, so its workers and its references to the config, backend and
  // dialogs end while those members still exist. Only then is the locale reset.
  ~MainForm() override {
    FForm.reset();
    QLocale::setDefault(QLocale::c());
  }

  // defaultSize: the size the window gives itself; otherwise the shorter one most cases use.
  TMainForm& Open(bool activityTimer = false, bool defaultSize = false) {
    TMainFormOptions options;
    // Passing the manual clock lets FClock.Advance drive the form's timestamps, rates and re-check
    // intervals.
    options.FClock = &FClock;
    // No update check starts on its own, so a test controls every check and every call count the
    // checks produce.
    options.FStartUpdateCheck = false;
    // With the timer off, background activity changes only when a test calls
    // RefreshBackgroundActivity. The timer test turns it on.
    options.FActivityTimer = activityTimer;
    // The form's request to end the program only increments a counter, so tests can assert it
    // without the process exiting.
    options.FTerminate = [this] { ++FTerminated; };
    // The plan editor is replaced. It records the plan it is offered, lets FEdit change or throw,
    // and answers with FEditConfirms as if the dialog were accepted or cancelled.
    options.FWindows.FEditPlan = [this](QWidget*, TBackupPlan& plan) {
      FEdited.push_back(plan);
      if (FEdit) FEdit(plan);
      return FEditConfirms;
    };
    FForm = std::make_unique<TMainForm>(FConfig, FBackend, FDialogs, std::move(options));
    // The common size is 1446x900. With defaultSize the window keeps the size it chooses itself,
    // which the column-fit test expects to be 1446x1132.
    if (!defaultSize) FForm->resize(1446, 900);
    FForm->show();
    // The form starts its drive-quota, sign-in and service reads while opening. Waiting here means
    // the first assertions see their results.
    Settle();
    return *FForm;
  }

  // Waits until the form's background reads are back.
  void Settle() {
    // An ASSERT inside a void helper returns only from Settle. The calling test goes on, with the
    // failure already recorded.
    ASSERT_TRUE(WaitFor([&] {
      return !FForm->DriveQuotaReading() && !FForm->SignInChecking() &&
             !FForm->ServiceQueryRunning();
    }));
  }

  // Looks a widget up by object name anywhere under the form. A missing name records a failure
  // that includes the name and returns null.
  template <typename T>
  T* Find(const char* name) {
    T* widget = FForm->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  std::string Text(const char* label) { return Find<QLabel>(label)->text().toStdString(); }
  QTreeWidget* Plans() { return Find<QTreeWidget>("ListViewFiles"); }
  // Reads the details list row by row as (field, value) pairs from its first two columns, in
  // display order.
  std::vector<std::pair<std::string, std::string>> Details() {
    std::vector<std::pair<std::string, std::string>> rows;
    auto* list = Find<QTreeWidget>("ListViewVersions");
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      rows.emplace_back(list->topLevelItem(i)->text(0).toStdString(),
                        list->topLevelItem(i)->text(1).toStdString());
    }
    return rows;
  }
  // Returns the value of the first row named field. "<missing>" lets a test assert that a row is
  // absent, such as the source-folder row of a SQL plan.
  std::string Detail(const std::string& field) {
    for (const auto& [name, value] : Details()) {
      if (name == field) return value;
    }
    return "<missing>";
  }
  // Works only for QToolButton names. The cancel button is a QPushButton and is clicked directly.
  void Click(const char* button) { Find<QToolButton>(button)->click(); }

  // FDir comes from the base class and is built before these members, so the paths given here
  // already exist.
  TAppConfig FConfig;
  testing::TManualClock FClock;
  TBackupPlanStore FStore;
  TPlanActivityStore FActivity;
  TFakeDesktopBackend FBackend;
  TScriptedDialogs FDialogs;
  // Counts calls of the terminate callback, for the rejected sign-in and accepted update paths.
  int FTerminated = 0;
  // Every plan the editor was offered, in order. This includes plans whose edit was then
  // cancelled.
  std::vector<TBackupPlan> FEdited;
  // An optional change applied to the offered plan before the editor answers. It may throw to
  // simulate a broken editor.
  std::function<void(TBackupPlan&)> FEdit;
  bool FEditConfirms = true;
  // Declared last, so it would be destroyed first anyway. The destructor also resets it
  // explicitly.
  std::unique_ptr<TMainForm> FForm;
};

// With no plans, every card shows its zero or empty value. The details list holds a single hint
// row.
TEST_F(MainForm, EmptyStoreShowsZeroCardsAndTheHints) {
  TMainForm& form = Open();
  EXPECT_EQ(form.windowTitle().toStdString(), "Zelvo Bulut Yedekleme v1.2.3.4");
  EXPECT_EQ(Plans()->topLevelItemCount(), 0);
  EXPECT_EQ(Text("lblCardTotalValue"), "0");
  EXPECT_EQ(Text("lblCardActiveValue"), "0");
  EXPECT_EQ(Text("lblCardRunningValue"), "0");
  EXPECT_EQ(Text("lblCardLastRunValue"), "-");
  EXPECT_EQ(Text("lblCardDriveValue"), "Bagli degil");
  ASSERT_EQ(Details().size(), 1u);
  EXPECT_EQ(Detail("Durum"), "Bir gorev secin veya + Yeni ile gorev olusturun.");
  EXPECT_EQ(Text("lblSelectedPlan"), "Plan secilmedi");
  EXPECT_EQ(Text("lblSelectedMeta"),
            "Soldaki listeden bir plan secerek ayrintilari gorebilirsiniz.");
  EXPECT_EQ(Find<QPlainTextEdit>("MemoActivity")->toPlainText().toStdString(),
            "Bu plan icin henuz izleme verisi yok.");
  // The service card shows the fake backend's default state, which is running, with the matching
  // green background.
  EXPECT_EQ(Text("lblServiceStatusValue"), "Çalışıyor");
  EXPECT_EQ(Find<QWidget>("PanelServiceStatus")->palette().color(QPalette::Window),
            QColor(0x2C, 0x6B, 0x3A));
  EXPECT_EQ(Text("StatusPanel1"), "Toplam 0 gorev, aktif 0 gorev");
  // The account line shows the display name with the login in parentheses when the sign-in check
  // returns both.
  EXPECT_EQ(Text("StatusPanel2"), "Aktif Hesap: Ali Veli Ltd (ali.veli)");
  EXPECT_TRUE(Text("StatusPanel0").empty());
  // The transfer panel appears only while a run or a background activity is shown.
  EXPECT_FALSE(Find<QWidget>("PanelTransfer")->isVisible());
  // Opening the form calls the backend's cleanup exactly once.
  EXPECT_EQ(FBackend.FCleanupCalls.load(), 1);
  SaveScreenshot(form, "main-empty-store");
}

TEST_F(MainForm, ListsPlansWithScheduleTextsAndDisabledMarks) {
  struct TCase {
    const char* Name;
    bool AutoRun;
    const char* Type;
    int Interval;
    const char* Expected;
  };
  // Column 2 shows the schedule. "Manuel" whenever AutoRun is off. A periodic plan shows its
  // interval in minutes, so 90 becomes "90 dk". Daily and weekly plans show their time. "DAILY"
  // shows that the type is matched without regard to case.
  constexpr TCase kCases[] = {
      {"Manuel plan", false, "daily", 60, "Manuel"},  // AutoRun off wins over the schedule
      {"Periyodik", true, "periodic", 90, "90 dk"},
      {"Gunluk", true, "DAILY", 60, "Gunluk 02:00"},
      {"Haftalik", true, "weekly", 60, "Haftalik 02:00"},
  };
  std::vector<TBackupPlan> plans;
  for (const auto& c : kCases) {
    TBackupPlan plan = MakePlan(std::string("id-") + c.Name, c.Name);
    plan.AutoRun = c.AutoRun;
    plan.ScheduleType = c.Type;
    plan.IntervalMinutes = c.Interval;
    plans.push_back(plan);
  }
  // A disabled plan gets the "(Pasif)" suffix in column 0 and is left out of the active count: 4
  // plans, 3 active.
  plans[1].Enabled = false;
  // The last-run card shows the newest LastRunAt across all plans. Here that is plans[2]'s value,
  // which is later than plans[3]'s.
  plans[2].LastRunAt = EncodeDateTime(2026, 3, 6, 2, 0, 0);
  plans[3].LastRunAt = EncodeDateTime(2026, 3, 5, 2, 0, 0);
  FStore.SavePlans(plans);
  Open();
  ASSERT_EQ(Plans()->topLevelItemCount(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Plans()->topLevelItem(i)->text(2).toStdString(), kCases[i].Expected) << i;
    // Each row stores its index into the loaded plan list under Qt::UserRole. SelectPlanIndex and
    // SelectedPlanIndex use the same numbering.
    EXPECT_EQ(Plans()->topLevelItem(i)->data(0, Qt::UserRole).toInt(), i);
  }
  EXPECT_EQ(Plans()->topLevelItem(1)->text(0).toStdString(), "Periyodik (Pasif)");
  EXPECT_EQ(Plans()->topLevelItem(0)->text(1).toStdString(), "Muhasebe");
  EXPECT_EQ(Text("lblCardTotalValue"), "4");
  EXPECT_EQ(Text("lblCardActiveValue"), "3");
  EXPECT_EQ(Text("lblCardLastRunValue"), "06.03.2026 02:00");
  EXPECT_EQ(Text("StatusPanel1"), "Toplam 4 gorev, aktif 3 gorev");

  FForm->SelectPlanIndex(2);
  EXPECT_EQ(FForm->SelectedPlanIndex(), 2);
  EXPECT_EQ(Text("lblSelectedPlan"), "Gunluk");
  EXPECT_EQ(Detail("Gorev Adi"), "Gunluk");
  EXPECT_EQ(Detail("Zamanlama"), "Gunluk 02:00");
  // A SQL plan shows the temporary-folder row and no source-folder row. That is why the count
  // below is 19 and not 20.
  EXPECT_EQ(Detail("Gecici Klasor"), "(Genel ayar / SQL varsayilani)");
  EXPECT_EQ(Detail("Kaynak Klasor"), "<missing>");
  EXPECT_EQ(Detail("Rapor Mail Alicilari"), "(Tanimli degil)");
  EXPECT_EQ(Detail("Yerel Saklama"), "Kapali");
  // Failed-file cleanup is on by default with a 24-hour age, coming from NewBackupPlan.
  EXPECT_EQ(Detail("Basarisiz Dosya Temizligi"), "Acik (24 saat)");
  EXPECT_NE(Detail("Son Calisma"), "-");
  EXPECT_EQ(Details().size(), 19u);  // one of the two folder rows
  SaveScreenshot(*FForm, "main-plans-selected");
}

// The plan list's three columns fit its column at the window's own size, with long names too,
// and still when the splitter gives the list more room.
TEST_F(MainForm, ThePlanListShowsAllColumnsWithoutScrollingSideways) {
  TBackupPlan plan = MakePlan("p1", "Muhasebe Gunluk Tam Yedek ve Arsiv");
  plan.DatabaseName = "Muhasebe2026;Stok2026;Personel2026";
  TBackupPlan weekly = MakePlan("p2", "Haftalik");
  weekly.ScheduleType = "weekly";
  weekly.ScheduleTime = "23:45";
  FStore.SavePlans({plan, weekly});
  TMainForm& form = Open(false, true);
  // Opened with defaultSize, so this is the window's own starting size, not the 1446x900 that Open
  // otherwise sets.
  ASSERT_EQ(form.size(), QSize(1446, 1132));
  QTreeWidget* list = Plans();
  auto* splitter = Find<QSplitter>("Splitter1");
  for (const int left : {340, 520}) {
    SCOPED_TRACE(left);
    splitter->setSizes({left, form.width() - left});
    // Processing events lets the splitter and tree re-layout before column widths are read.
    QCoreApplication::processEvents();
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    const int viewport = list->viewport()->width();
    int right = 0;
    for (int column = 0; column < list->columnCount(); ++column) {
      // Every column keeps at least 90 pixels.
      EXPECT_GE(list->columnWidth(column), 90) << column;
      right += list->columnWidth(column);
    }
    // The column widths must add up to no more than the viewport width. If they did, the
    // horizontal scroll bar checked above would appear.
    EXPECT_LE(right, viewport);
    // The schedule's text is never cut.
    const QFontMetrics metrics(list->font());
    // The schedule column must be at least as wide as the longest schedule text of these plans,
    // measured in the list's font.
    EXPECT_GE(list->columnWidth(2), metrics.horizontalAdvance(QStringLiteral("Haftalik 23:45")));
    if (left == 340) SaveScreenshot(form, "main-default-size");
  }
}

// A folder plan swaps the temporary-folder row for its source folder. The RAR row becomes "-", and
// a retention of 7 days reads "7 gun".
TEST_F(MainForm, FolderPlanDetailsShowTheSourceFolderAndNoRar) {
  TBackupPlan plan = MakePlan("k1", "Belgeler");
  plan.BackupType = "folder";
  plan.SourceFolder = "/srv/belgeler";
  plan.LocalBackupRetentionDays = 7;
  plan.CleanupFailedFiles = false;
  FStore.SavePlans({plan});
  Open();
  FForm->SelectPlanIndex(0);
  EXPECT_EQ(Detail("Kaynak Klasor"), "/srv/belgeler");
  EXPECT_EQ(Detail("Gecici Klasor"), "<missing>");
  EXPECT_EQ(Detail("RAR Sifreleme"), "-");
  EXPECT_EQ(Detail("Yerel Saklama"), "7 gun");
  EXPECT_EQ(Detail("Basarisiz Dosya Temizligi"), "Kapali");
}

// A plan file that is not valid plan data still leaves an open window with an empty list and zero
// counts.
TEST_F(MainForm, ADamagedStoreLeavesAnUsableWindowWithTheReason) {
  testing::WriteTextFile(FDir / "backupplans.json", "bu bir plan listesi degil");
  TMainForm& form = Open();
  EXPECT_EQ(Plans()->topLevelItemCount(), 0);
  EXPECT_EQ(Text("lblCardTotalValue"), "0");
  SaveScreenshot(form, "main-damaged-store");
}

// Reloading (ToolButton4) after the store shrank to one plan leaves index 2 pointing past the end.
// The form drops the selection instead of keeping a stale index.
TEST_F(MainForm, AShorterListClearsTheSelection) {
  FStore.SavePlans({MakePlan("a", "A"), MakePlan("b", "B"), MakePlan("c", "C")});
  Open();
  FForm->SelectPlanIndex(2);
  ASSERT_EQ(FForm->SelectedPlanIndex(), 2);
  FStore.SavePlans({MakePlan("a", "A")});
  Click("ToolButton4");
  EXPECT_EQ(FForm->SelectedPlanIndex(), -1);
  EXPECT_EQ(Text("lblSelectedPlan"), "Plan secilmedi");
}

TEST_F(MainForm, StorageCardStates) {
  struct TCase {
    const char* Why;
    TStorageRead Read;
    std::int64_t Used;
    std::int64_t Limit;
    const char* Text;
    int Bar;
  };
  // The card uses binary units: kG is 1024^3 bytes.
  constexpr std::int64_t kG = 1024LL * 1024 * 1024;
  // Bar values run from 0 to 1000. Worked example: 512 MB used of 2 GB is 0.25, so the bar shows
  // 250. Use above the limit is clamped to 1000. Without a limit the card shows usage alone and
  // the bar stays at 0. An unconnected or failed read also leaves 0.
  const TCase cases[] = {
      {"no token", TStorageRead::NotConnected, 0, 0, "Bagli degil", 0},
      {"read failed", TStorageRead::Failed, 0, 0, "Okunamadi", 0},
      {"no limit", TStorageRead::Ok, 3 * kG / 2, 0, "1.5 GB kullaniliyor", 0},
      {"a quarter", TStorageRead::Ok, kG / 2, 2 * kG, "512.0 MB / 2.0 GB", 250},
      {"over the limit", TStorageRead::Ok, 3 * kG, 2 * kG, "3.0 GB / 2.0 GB", 1000},
  };
  Open();
  for (const auto& c : cases) {
    FBackend.FStorageRead = c.Read;
    // The first field is set true only when the case gives a positive limit, so a zero limit is
    // reported as no limit at all.
    FBackend.FStorage = {c.Limit > 0, c.Limit, c.Used};
    // The quota is read in the background. Settle waits for the read to finish before the label is
    // checked.
    FForm->UpdateDriveQuotaCard();
    Settle();
    EXPECT_EQ(Text("lblCardDriveValue"), c.Text) << c.Why;
    EXPECT_EQ(Find<QProgressBar>("ProgressDriveQuota")->value(), c.Bar) << c.Why;
  }
}

TEST_F(MainForm, StorageCardReadsOnAWorkerAndSurvivesAnException) {
  Open();
  TGate gate;
  // The fake blocks until the gate opens and then throws. This keeps the read in progress while
  // the test looks at the label.
  FBackend.FOnReadStorage = [opened = gate.FOpened] {
    opened.wait();
    throw std::runtime_error("token bozuk");
  };
  FForm->UpdateDriveQuotaCard();
  // The window thread is free meanwhile and says what it is doing.
  EXPECT_EQ(Text("lblCardDriveValue"), "Okunuyor...");
  SaveScreenshot(*FForm, "main-storage-reading");
  gate.Open();
  Settle();
  // An exception from the backend ends the read with the same text as a failed read, and the form
  // stays usable.
  EXPECT_EQ(Text("lblCardDriveValue"), "Okunamadi");
}

TEST_F(MainForm, ByteSizesFollowTheTurkishRegion) {
  QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
  FBackend.FStorageRead = TStorageRead::Ok;
  // The backend values are set before Open, so the card's first read uses them.
  FBackend.FStorage = {true, 2LL * 1024 * 1024 * 1024, 1536LL * 1024 * 1024};
  TMainForm& form = Open();
  // With the Turkish region, decimals use a comma. 1536 MB of 2048 MB is 0.75, so the bar shows
  // 750.
  EXPECT_EQ(Text("lblCardDriveValue"), "1,5 GB / 2,0 GB");
  EXPECT_EQ(Find<QProgressBar>("ProgressDriveQuota")->value(), 750);
  SaveScreenshot(form, "main-storage-tr");
}

TEST_F(MainForm, ServiceBadgeColoursByState) {
  struct TCase {
    bool Ok;
    TBackupServiceState State;
    const char* Text;
    QColor Background;
  };
  // Not installed and stopped share one colour. When the query itself fails (Ok false), the label
  // reads "Okunamadi" and the neutral colour is used, whatever the state says.
  const TCase cases[] = {
      {true, TBackupServiceState::bssNotInstalled, "Kurulu değil", QColor(0x8A, 0x44, 0x42)},
      {true, TBackupServiceState::bssStopped, "Durduruldu", QColor(0x8A, 0x44, 0x42)},
      {true, TBackupServiceState::bssStartPending, "Başlatılıyor", QColor(0xC8, 0x81, 0x00)},
      {true, TBackupServiceState::bssRunning, "Çalışıyor", QColor(0x2C, 0x6B, 0x3A)},
      {true, TBackupServiceState::bssUnknown, "Bilinmiyor", QColor(0x37, 0x46, 0x57)},
      {false, TBackupServiceState::bssUnknown, "Okunamadi", QColor(0x37, 0x46, 0x57)},
  };
  Open();
  for (const auto& c : cases) {
    FBackend.FServiceQueryOk = c.Ok;
    FBackend.FServiceState = c.State;
    // On a failed query the fake's text differs from the expected label. This shows the label does
    // not simply copy the backend's text.
    FBackend.FServiceText = c.Ok ? c.Text : "systemctl yok";
    FForm->UpdateServiceStatusCard();
    Settle();
    EXPECT_EQ(Text("lblServiceStatusValue"), c.Text);
    EXPECT_EQ(Find<QWidget>("PanelServiceStatus")->palette().color(QPalette::Window), c.Background)
        << c.Text;
  }
  SaveScreenshot(*FForm, "main-service-unreadable");
}

TEST_F(MainForm, ActivityOfARunElsewhereAndItsEventsNewestFirst) {
  const TBackupPlan plan = MakePlan("p1", "Muhasebe Gunluk");
  FStore.SavePlans({plan, MakePlan("p2", "Bos")});
  // The activity is started and moved to a stage before the form opens, as if another process were
  // running the plan.
  FActivity.BeginPlanActivity(plan);
  FActivity.UpdatePlanActivityStage(plan, "Yukleniyor", "parca 2/5", false, "yedek.bak");
  Open();
  // The running card counts that activity right after Open.
  EXPECT_EQ(Text("lblCardRunningValue"), "1");
  // With the activity timer off, this explicit refresh is what makes the transfer panel pick up
  // the activity.
  FForm->RefreshBackgroundActivity();
  EXPECT_TRUE(Find<QWidget>("PanelTransfer")->isVisible());
  EXPECT_EQ(Text("lblTransferProgress"), "Arka planda calisiyor: Muhasebe Gunluk - Yukleniyor");
  FForm->SelectPlanIndex(0);
  // The selected plan's meta line ends with the current stage, after a bullet separator.
  EXPECT_TRUE(QString::fromStdString(Text("lblSelectedMeta")).endsWith("  •  Yukleniyor"))
      << Text("lblSelectedMeta");
  const auto memo = Find<QPlainTextEdit>("MemoActivity")->toPlainText().split('\n');
  ASSERT_GE(memo.size(), 2);
  EXPECT_TRUE(memo.front().contains("Yukleniyor")) << memo.front().toStdString();
  // Memo lines are newest first and start with the day, month and time of the event.
  EXPECT_TRUE(memo.front().startsWith("07.03 ")) << memo.front().toStdString();
  SaveScreenshot(*FForm, "main-running-elsewhere");
  FForm->SelectPlanIndex(1);
  EXPECT_EQ(Find<QPlainTextEdit>("MemoActivity")->toPlainText().toStdString(),
            "Bu plan icin henuz izleme verisi yok.");

  // After the activity finishes and the form refreshes, the transfer panel hides and its label
  // returns to the idle text.
  FActivity.FinishPlanActivity(plan, true, "Tamam", true, "yedek.bak");
  FForm->RefreshBackgroundActivity();
  EXPECT_FALSE(Find<QWidget>("PanelTransfer")->isVisible());
  EXPECT_EQ(Text("lblTransferProgress"), "Aktarim: bekliyor");
}

// ExtractPlanRuns pairs each "Plan Basladi" event with the next event that ends it. The first two
// events have no start before them and are dropped. The start at 90 has no end and is not counted.
// That leaves 3 runs.
TEST(RunHistory, RunsArePairsOfStartAndEnd) {
  TPlanActivitySnapshot snapshot;
  const TDateTime day = EncodeDateTime(2026, 3, 7);
  auto at = [&](int minutes) { return IncMinutes(day, minutes); };
  constexpr std::int64_t kSize = 3 * 1024 * 1024 / 2;
  snapshot.RecentEvents = {
      {at(0), "Yukleniyor", "parca 5/5", std::nullopt},  // its start fell out of the list
      {at(1), "Tamamlandi", "eski", 99},
      {at(10), "Plan Basladi", "Plan calistirildi.", std::nullopt},
      {at(11), "Yukleniyor", "parca 1/2", std::nullopt},
      {at(14), "Tamamlandi", "Yedek alindi.", kSize},
      {at(60), "Plan Basladi", "Plan calistirildi.", std::nullopt},
      {at(61), "Hata", "SQL Server'a baglanilamadi.", std::nullopt},
      {at(70), "Plan Basladi", "Plan calistirildi.", std::nullopt},
      {at(72), "Tamamlandi", "Klasor eslendi.", 0},  // nothing changed: nothing sent
      {at(90), "Plan Basladi", "Plan calistirildi.", std::nullopt},  // still going
  };
  const auto runs = ExtractPlanRuns(snapshot);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].Started, at(10));
  // The first run starts at 10 and ends at 14, which is 4 minutes or 240 seconds. It is a success
  // with the recorded size.
  EXPECT_NEAR(runs[0].DurationSeconds, 240.0, 0.01);
  EXPECT_TRUE(runs[0].Success);
  EXPECT_EQ(runs[0].Size, kSize);
  // A "Hata" event ends a run as failed. Its detail becomes the message, and no size is kept.
  EXPECT_EQ(runs[1].Started, at(60));
  EXPECT_NEAR(runs[1].DurationSeconds, 60.0, 0.01);
  EXPECT_FALSE(runs[1].Success);
  EXPECT_EQ(runs[1].Message, "SQL Server'a baglanilamadi.");
  EXPECT_EQ(runs[1].Size, std::nullopt);
  // A recorded size of 0 stays 0 and is not turned into "unknown".
  EXPECT_EQ(runs[2].Size, 0);
}

TEST(RunHistory, TheSizeShowsOnlyWhereTheRunRecordedOne) {
  struct TCase {
    std::optional<std::int64_t> Size;
    bool Success;
    const char* SizeText;
    const char* Line;
  };
  // A 240-second run reads "4 dk". 1572864 bytes is 1.5 MB. A known 0 prints "0 B". An unknown
  // size is left out of the line entirely.
  const TCase kCases[] = {
      {3 * 1024 * 1024 / 2, true, "1.5 MB", "07.03.2026 10:00  4 dk  1.5 MB  Basarili"},
      {0, true, "0 B", "07.03.2026 10:00  4 dk  0 B  Basarili"},
      // Unknown: a run of an older file, or a failed one. Never "0 B".
      {std::nullopt, true, "", "07.03.2026 10:00  4 dk  Basarili"},
      {std::nullopt, false, "", "07.03.2026 10:00  4 dk  Hatali"},
  };
  for (const TCase& c : kCases) {
    TPlanRun run;
    run.Started = EncodeDateTime(2026, 3, 7, 10, 0, 0);
    run.DurationSeconds = 240;
    run.Success = c.Success;
    run.Size = c.Size;
    EXPECT_EQ(PlanRunSizeText(run).toStdString(), c.SizeText) << c.Line;
    EXPECT_EQ(PlanRunText(run).toStdString(), c.Line);
  }
}

TEST_F(MainForm, TheChartShowsTheSelectedPlansRuns) {
  const TBackupPlan plan = MakePlan("p1", "Muhasebe");
  FStore.SavePlans({plan, MakePlan("p2", "Stok")});
  // The first run is as an earlier release stored it: no size.
  const std::optional<std::int64_t> kSizes[] = {std::nullopt, 5LL * 1024 * 1024 * 1024 / 2,
                                                std::nullopt, 700 * 1024};
  // Run i lasts 2+3i minutes: 2, 5, 8 and 11 minutes. After each run the clock advances 24 hours.
  // Each start therefore moves by one day plus the earlier durations: 10:00, 10:02, 10:07, 10:15.
  // Run 2 is the only failure.
  for (int i = 0; i < 4; ++i) {
    FActivity.BeginPlanActivity(plan);
    FClock.Advance(std::chrono::minutes(2 + 3 * i));
    FActivity.FinishPlanActivity(plan, i != 2, i != 2 ? "Tamam" : "Hata olustu", i != 2, "",
                                 kSizes[i]);
    FClock.Advance(24h);
  }
  Open();
  FForm->SelectPlanIndex(0);
  auto* chart = Find<TRunHistoryChart>("ChartRunHistory");
  ASSERT_EQ(chart->Runs().size(), 4u);
  EXPECT_FALSE(chart->Runs()[2].Success);
  // Run 3 lasts 11 minutes, which is 660 seconds.
  EXPECT_NEAR(chart->Runs()[3].DurationSeconds, 660.0, 0.01);
  // The chart's tooltip has one line per run, in PlanRunText's format, oldest first.
  const QStringList tips = chart->toolTip().split('\n');
  ASSERT_EQ(tips.size(), 4);
  EXPECT_EQ(tips[0].toStdString(), "07.03.2026 10:00  2 dk  Basarili");
  EXPECT_EQ(tips[1].toStdString(), "08.03.2026 10:02  5 dk  2.5 GB  Basarili");
  EXPECT_EQ(tips[2].toStdString(), "09.03.2026 10:07  8 dk  Hatali");
  EXPECT_EQ(tips[3].toStdString(), "10.03.2026 10:15  11 dk  700.0 KB  Basarili");
  SaveScreenshot(*FForm, "main-run-history");
  FForm->SelectPlanIndex(1);
  // Selecting the other plan clears the chart, because that plan has no events.
  EXPECT_TRUE(chart->Runs().empty());
}

// The run history store keeps more runs than the activity's events: the chart shows its newest
// dozen, and nothing of another plan's.
TEST_F(MainForm, TheChartShowsTheNewestRunsOfTheRunHistory) {
  const TBackupPlan plan = MakePlan("p1", "Muhasebe");
  FStore.SavePlans({plan, MakePlan("p2", "Stok")});
  // This store writes into the same directory the form reads, next to the plan and activity files.
  const TPlanRunHistoryStore history(FDir.Path());
  // Day d runs for d minutes with d MiB. Every fifth day fails. There are 20 runs in all.
  for (int day = 1; day <= 20; ++day) {
    const TDateTime start = EncodeDateTime(2026, 2, day, 2, 0, 0);
    history.AddRun("p1", {start, EncodeDateTime(2026, 2, day, 2, day, 0), day % 5 != 0,
                          std::int64_t{day} * 1024 * 1024, "Tamam"});
  }
  history.AddRun("p2", {EncodeDateTime(2026, 2, 1, 3, 0, 0), EncodeDateTime(2026, 2, 1, 3, 1, 0),
                        true, std::nullopt, "Tamam"});
  Open();
  FForm->SelectPlanIndex(0);
  auto* chart = Find<TRunHistoryChart>("ChartRunHistory");
  // Only the newest kChartRuns runs are kept. The first size is 9 MiB, so the window starts at day
  // 9, and days 9 to 20 are twelve runs.
  ASSERT_EQ(chart->Runs().size(), kChartRuns);
  EXPECT_EQ(chart->Runs().front().Size, std::int64_t{9} * 1024 * 1024);
  EXPECT_NEAR(chart->Runs().back().DurationSeconds, 20 * 60.0, 0.5);
  // Index 6 counted from day 9 is day 15, and 15 % 5 == 0, so that run failed.
  EXPECT_FALSE(chart->Runs()[6].Success);  // the 15th
  const QStringList tips = chart->toolTip().split('\n');
  ASSERT_EQ(tips.size(), static_cast<int>(kChartRuns));
  // The newest run is day 20: 20 minutes, 20 MB, failed.
  EXPECT_EQ(tips.back().toStdString(), "20.02.2026 02:00  20 dk  20.0 MB  Hatali");
  SaveScreenshot(*FForm, "main-run-history-long");
  FForm->SelectPlanIndex(1);
  // The other plan shows only its own single run, which has no size.
  ASSERT_EQ(chart->Runs().size(), 1u);
  EXPECT_FALSE(chart->Runs()[0].Size.has_value());
}

TEST_F(MainForm, ARunWithoutNewsForHalfAnHourShowsAsNotResponding) {
  const TBackupPlan plan = MakePlan("p1", "Muhasebe");
  FStore.SavePlans({plan});
  // The activity starts at 10:00 with the stage a fresh activity gets, "Hazirlaniyor".
  FActivity.BeginPlanActivity(plan);
  // At 29 minutes without news, the run still counts as running.
  FClock.Advance(29min);
  Open();
  FForm->RefreshBackgroundActivity();
  EXPECT_EQ(Text("lblTransferProgress"), "Arka planda calisiyor: Muhasebe - Hazirlaniyor");
  EXPECT_EQ(Text("lblCardRunningValue"), "1");
  // At exactly 30 minutes since the last event, the run shows as not responding with that event's
  // time, and the running card drops it.
  FClock.Advance(1min);
  FForm->RefreshBackgroundActivity();
  // The running card is recounted only when the summary cards are updated, so both calls are
  // needed.
  FForm->UpdateSummaryCards();
  Settle();
  EXPECT_EQ(Text("lblTransferProgress"), "Yanit vermiyor: Muhasebe (son hareket 07.03 10:00)");
  EXPECT_EQ(Text("lblCardRunningValue"), "0");
  SaveScreenshot(*FForm, "main-not-responding");
}

TEST_F(MainForm, TheActivityTimerShowsARunWithinOneTick) {
  const TBackupPlan plan = MakePlan("p1", "Muhasebe");
  FStore.SavePlans({plan});
  Open(/*activityTimer=*/true);
  EXPECT_FALSE(Find<QWidget>("PanelTransfer")->isVisible());
  FActivity.BeginPlanActivity(plan);
  // The timer's interval is 4 s; the bound only stops a broken test.
  ASSERT_TRUE(WaitFor([&] { return Find<QWidget>("PanelTransfer")->isVisible(); }, 15000));
  EXPECT_EQ(Text("lblTransferProgress"), "Arka planda calisiyor: Muhasebe - Hazirlaniyor");
}

// --- sign-in re-check ------------------------------------------------------------------------

TEST_F(MainForm, SignInIsCheckedOnceInFiveMinutesAndNeverOnResize) {
  Open();
  // The form checks the sign-in once while opening.
  EXPECT_EQ(FBackend.FVerifyCalls.load(), 1);
  // Resizing, refreshing the status bar and reloading the list do not start another check inside
  // the re-check interval.
  FForm->resize(800, 600);
  FForm->resize(1400, 900);
  FForm->UpdateStatusBar();
  Click("ToolButton4");
  Settle();
  EXPECT_EQ(FBackend.FVerifyCalls.load(), 1);
  // Once kSignInRecheckInterval has passed on the manual clock, the next status-bar update starts
  // exactly one new check.
  FClock.Advance(kSignInRecheckInterval);
  FForm->UpdateStatusBar();
  Settle();
  EXPECT_EQ(FBackend.FVerifyCalls.load(), 2);
}

TEST_F(MainForm, AnUnreachableDirectoryKeepsTheSignInAndTheProgram) {
  // An unreachable directory keeps the stored sign-in and the program running, and the account
  // line shows "-".
  FBackend.FSignInStatus = {TSignInCheck::Unreachable, "ali.veli", "Ali Veli Ltd",
                            "Firebase baglantisi kurulurken hata"};
  Open();
  EXPECT_EQ(FBackend.FClearCalls.load(), 0);
  EXPECT_EQ(FTerminated, 0);
  EXPECT_EQ(Text("StatusPanel2"), "Aktif Hesap: -");
  // Once reachable again, the line fills in at the next check.
  FBackend.FSignInStatus = {TSignInCheck::Valid, "ali.veli", "", ""};
  FClock.Advance(kSignInRecheckInterval);
  FForm->UpdateStatusBar();
  Settle();
  EXPECT_EQ(Text("StatusPanel2"), "Aktif Hesap: ali.veli");
}

TEST_F(MainForm, ARejectedSignInIsClearedShownAndEndsTheProgram) {
  // The check runs during Open, so the error box has to be scripted before Open is called.
  FBackend.FSignInStatus = {TSignInCheck::Rejected, "ali.veli", "", "Hatali sifre."};
  FDialogs.Expect("error");
  Open();
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Hatali sifre.");
  // A rejected sign-in shows the backend's message, clears the stored sign-in once and asks the
  // program to end once.
  EXPECT_EQ(FBackend.FClearCalls.load(), 1);
  EXPECT_EQ(FTerminated, 1);
}

// --- runs, downloads and the busy state -----------------------------------------------------

TEST_F(MainForm, ARunLocksExactlyTheSixButtonsAndShowsItsProgress) {
  FStore.SavePlans({MakePlan("p1", "Muhasebe")});
  TGate gate;
  // The promise hands the form's progress callback out of the worker thread, so the test can
  // report progress as the engine would.
  std::promise<TUploadProgress> progress;
  FBackend.FRun = [&, opened = gate.FOpened](const std::string&, std::string& message,
                                             const TUploadProgress& onProgress) {
    progress.set_value(onProgress);
    opened.wait();
    message = "Yedekleme tamamlandi.";
    return true;
  };
  Open();
  FForm->SelectPlanIndex(0);
  Click("ToolButton3");
  // get() returns only once the worker has entered the fake. From here on the run is in progress
  // until the gate opens.
  const TUploadProgress report = progress.get_future().get();
  ASSERT_TRUE(FForm->OperationRunning());
  // These six toolbar buttons are disabled during a run, while delete, download, service and
  // restore stay enabled. Download refuses on its own (see below).
  for (const char* locked :
       {"ToolButton1", "ToolButton2", "ToolButton3", "ToolButton4", "ToolButton6", "ToolButton7"}) {
    EXPECT_FALSE(Find<QToolButton>(locked)->isEnabled()) << locked;
  }
  for (const char* free :
       {"btnDeletePlan", "btnDownloadBackups", "btnServiceStatus", "btnRestore"}) {
    EXPECT_TRUE(Find<QToolButton>(free)->isEnabled()) << free;
  }
  EXPECT_EQ(Text("lblTransferProgress"), "Manuel yedekleme baslatildi: Muhasebe");
  EXPECT_EQ(Text("StatusPanel1"), "Manuel yedekleme baslatildi: Muhasebe");
  EXPECT_TRUE(Find<QWidget>("PanelTransfer")->isVisible());

  struct TStep {
    std::int64_t Done;
    std::int64_t Total;
    const char* Text;
    int Bar;
  };
  constexpr std::int64_t kM = 1024 * 1024;
  // Bar values run to 1000. 1 MB of 3 MB gives 33.3% and a bar of 333. A zero total shows the
  // preparing text and a bar of 0.
  constexpr TStep kSteps[] = {
      {0, 0, "Yukleme: hazirlaniyor", 0},
      {kM, 3 * kM, "Yukleme: 33.3%", 333},
      {3 * kM, 3 * kM, "Yukleme: 100.0%", 1000},
  };
  for (const auto& step : kSteps) {
    // The clock advances one second before each report. At the 1 MB report, 2 seconds have passed:
    // 1 MB in 2 s is 512 KB/sn, and the remaining 2 MB take 4 s.
    FClock.Advance(1s);
    report(step.Done, step.Total);
    // Reports from the worker reach the window asynchronously, so the test waits for the label to
    // change.
    ASSERT_TRUE(WaitFor([&] { return Text("lblTransferProgress") == step.Text; })) << step.Text;
    EXPECT_EQ(Find<QProgressBar>("ProgressTransfer")->value(), step.Bar);
    if (step.Done == kM) {
      EXPECT_EQ(Text("lblTransferDetail"),
                "1.0 MB / 3.0 MB  \u2022  512.0 KB/sn  \u2022  kalan 4 sn");
      SaveScreenshot(*FForm, "main-run-progress");
    }
  }

  // "Indir" stays clickable but refuses while the run works; so does a second "Baslat".
  FDialogs.Expect("info");
  Click("btnDownloadBackups");
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Devam eden bir islem var.");
  FDialogs.Expect("info");
  FForm->RunPlanClick();
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Devam eden bir islem var.");
  EXPECT_EQ(FBackend.FRunCalls.load(), 1);

  // The completion box is scripted before the gate opens, because the run's result is shown as
  // soon as the worker returns.
  FDialogs.Expect("info");
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return !FForm->OperationRunning(); }));
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Yedekleme tamamlandi.");
  // Finishing re-enables the locked buttons, hides the transfer panel and restores the idle label.
  for (const char* button : {"ToolButton1", "ToolButton3", "ToolButton7"}) {
    EXPECT_TRUE(Find<QToolButton>(button)->isEnabled()) << button;
  }
  EXPECT_FALSE(Find<QWidget>("PanelTransfer")->isVisible());
  EXPECT_EQ(Text("lblTransferProgress"), "Aktarim: bekliyor");
}

TEST(TransferDetail, BytesSpeedAndTimeLeft) {
  struct TCase {
    std::int64_t Done;
    std::int64_t Total;
    int ElapsedMs;
    const char* Text;
  };
  constexpr std::int64_t kM = 1024 * 1024;
  // With nothing to transfer the text is empty. Before enough time has passed (500 ms here) only
  // the byte counts show. 1 MB in 1 s is 1 MB/sn, so the remaining 99 MB take 99 s, "1 dk 39 sn".
  // 8000 MB is 7.8 GB. 7999 s left is 2 h 13 min 19 s, and at hour scale the seconds are dropped.
  constexpr TCase kCases[] = {
      {0, 0, 5000, ""},
      {kM, 3 * kM, 500, "1.0 MB / 3.0 MB"},  // too early for a rate
      {kM, 3 * kM, 2000, "1.0 MB / 3.0 MB  \u2022  512.0 KB/sn  \u2022  kalan 4 sn"},
      {kM, 100 * kM, 1000, "1.0 MB / 100.0 MB  \u2022  1.0 MB/sn  \u2022  kalan 1 dk 39 sn"},
      {kM, 8000 * kM, 1000, "1.0 MB / 7.8 GB  \u2022  1.0 MB/sn  \u2022  kalan 2 sa 13 dk"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TransferDetail(c.Done, c.Total, std::chrono::milliseconds(c.ElapsedMs)),
              QString::fromUtf8(c.Text))
        << c.Done << "/" << c.Total;
  }
}

TEST_F(MainForm, TheCancelButtonShowsOnlyDuringATransferAndStopsIt) {
  FStore.SavePlans({MakePlan("p1", "Muhasebe")});
  TGate gate;
  std::promise<TUploadProgress> progress;
  std::atomic<bool> flagAtStart{true};
  FBackend.FRun = [&, opened = gate.FOpened](const std::string&, std::string& message,
                                             const TUploadProgress& onProgress) {
    // The form hands the backend a cancel flag. The fake reads it as it stands when the run
    // starts.
    const std::atomic<bool>* flag = FBackend.FCancelFlag.load();
    flagAtStart = flag != nullptr && flag->load();
    progress.set_value(onProgress);
    opened.wait();
    // What the engine does with the flag between two chunks.
    if (flag != nullptr && flag->load()) {
      message = "Islem kullanici tarafindan iptal edildi.";
      return false;
    }
    message = "Yedekleme tamamlandi.";
    return true;
  };
  Open();
  // The flag is handed to the backend already during Open, before any transfer starts.
  ASSERT_NE(FBackend.FCancelFlag.load(), nullptr);
  auto* cancel = Find<QPushButton>("btnCancelTransfer");
  EXPECT_FALSE(cancel->isVisible());
  FForm->SelectPlanIndex(0);
  Click("ToolButton3");
  const TUploadProgress report = progress.get_future().get();
  // A new transfer starts with the flag cleared.
  EXPECT_FALSE(flagAtStart.load());
  EXPECT_TRUE(cancel->isVisible());
  EXPECT_TRUE(cancel->isEnabled());
  EXPECT_EQ(cancel->text().toStdString(), "Iptal");
  constexpr std::int64_t kM = 1024 * 1024;
  FClock.Advance(1s);
  report(kM, 3 * kM);
  ASSERT_TRUE(WaitFor([&] { return Text("lblTransferProgress") == "Yukleme: 33.3%"; }));
  SaveScreenshot(*FForm, "main-transfer-cancel");

  // Clicking sets the flag and disables the button. The operation stays running until the worker
  // returns.
  cancel->click();
  EXPECT_TRUE(FBackend.FCancelFlag.load()->load());
  EXPECT_FALSE(cancel->isEnabled());
  EXPECT_TRUE(FForm->OperationRunning());
  FDialogs.Expect("error");
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return !FForm->OperationRunning(); }));
  // A cancelled run still counts as a failed run and is shown with the usual error prefix.
  EXPECT_EQ(FDialogs.LastText().toStdString(),
            "Gorev calistirilamadi: Islem kullanici tarafindan iptal edildi.");
  EXPECT_FALSE(cancel->isVisible());

  // The next transfer starts with the flag cleared and runs to its end.
  FBackend.FRun = [&](const std::string&, std::string& message, const TUploadProgress&) {
    flagAtStart = FBackend.FCancelFlag.load()->load();
    message = "Yedekleme tamamlandi.";
    return true;
  };
  FDialogs.Expect("info");
  Click("ToolButton3");
  ASSERT_TRUE(WaitFor([&] { return !FForm->OperationRunning(); }));
  EXPECT_FALSE(flagAtStart.load());
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Yedekleme tamamlandi.");
  EXPECT_FALSE(cancel->isVisible());
}

TEST_F(MainForm, AFailedRunAndARaisingRunnerBothEndTheBusyState) {
  FStore.SavePlans({MakePlan("p1", "Muhasebe")});
  Open();
  FForm->SelectPlanIndex(0);
  // A false result shows the backend's message after the "Gorev calistirilamadi: " prefix.
  FBackend.FRun = [](const std::string&, std::string& message, const TUploadProgress&) {
    message = "SQL Server'a baglanilamadi.";
    return false;
  };
  FDialogs.Expect("error");
  Click("ToolButton3");
  ASSERT_TRUE(WaitFor([&] { return !FForm->OperationRunning(); }));
  EXPECT_EQ(FDialogs.LastText().toStdString(),
            "Gorev calistirilamadi: SQL Server'a baglanilamadi.");

  // A thrown exception ends the busy state the same way, and its what() text becomes the message.
  FBackend.FRun = [](const std::string&, std::string&, const TUploadProgress&) -> bool {
    throw std::runtime_error("beklenmeyen durum");
  };
  FDialogs.Expect("error");
  Click("ToolButton3");
  ASSERT_TRUE(WaitFor([&] { return !FForm->OperationRunning(); }));
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Gorev calistirilamadi: beklenmeyen durum");
  EXPECT_TRUE(Find<QToolButton>("ToolButton3")->isEnabled());
}

TEST_F(MainForm, RefusalsOfRunAndDownload) {
  TBackupPlan folder = MakePlan("k1", "Belgeler");
  folder.BackupType = "folder";
  FStore.SavePlans({folder});
  Open();
  // The three refusals are expected in order: run with no selection, download with no selection,
  // and download for a folder plan, which only SQL plans support.
  FDialogs.Expect("info").Expect("info").Expect("info");
  Click("ToolButton3");
  Click("btnDownloadBackups");
  FForm->SelectPlanIndex(0);
  Click("btnDownloadBackups");
  ASSERT_EQ(FDialogs.Shown().size(), 3u);
  EXPECT_EQ(FDialogs.Shown()[0].Text.toStdString(), "Calistirmak icin bir gorev secin.");
  EXPECT_EQ(FDialogs.Shown()[1].Text.toStdString(), "Indirmek icin bir gorev secin.");
  EXPECT_EQ(FDialogs.Shown()[2].Text.toStdString(),
            "Indirme ozelligi simdilik SQL yedek dosyalari icin kullanilir.");
  // None of the refusals reaches the backend.
  EXPECT_EQ(FBackend.FDownloadCalls.load(), 0);
}

TEST_F(MainForm, DownloadGoesToThePickedFolderWithItsProgress) {
  FStore.SavePlans({MakePlan("p1", "Muhasebe")});
  Open();
  FForm->SelectPlanIndex(0);
  std::string folder;
  FBackend.FDownload = [&](const TBackupPlan& plan, const std::string& dest, std::string& message,
                           const TUploadProgress& onProgress) {
    folder = dest;
    onProgress(512, 1024);
    message = "2 yedek indirildi (" + plan.Name + ").";
    return true;
  };
  // The folder picker is scripted to answer with the temporary directory. The info box after it is
  // for the download's result.
  FDialogs.Expect("folder", false, QString::fromStdString(FDir.Path().string()));
  FDialogs.Expect("info");
  Click("btnDownloadBackups");
  // The download runs on a worker. The test waits both for the work to end and for every scripted
  // box to be used up.
  ASSERT_TRUE(WaitFor([&] { return !FForm->OperationRunning() && FDialogs.Pending() == 0; }));
  EXPECT_EQ(FDialogs.Shown()[0].Text.toStdString(), "Yedeklerin indirilecegi klasoru secin");
  EXPECT_EQ(folder, FDir.Path().string());
  EXPECT_EQ(FDialogs.LastText().toStdString(), "2 yedek indirildi (Muhasebe).");

  // A cancelled picker starts nothing.
  FDialogs.Expect("folder");
  Click("btnDownloadBackups");
  EXPECT_FALSE(FForm->OperationRunning());
  EXPECT_EQ(FBackend.FDownloadCalls.load(), 1);
}

// A download the user cancelled ends with a plain notice; any other failure stays an error.
TEST_F(MainForm, ACancelledDownloadEndsWithANoticeNotAnError) {
  FStore.SavePlans({MakePlan("p1", "Muhasebe")});
  Open();
  FForm->SelectPlanIndex(0);
  TGate gate;
  std::promise<void> started;
  FBackend.FDownload = [&, opened = gate.FOpened](const TBackupPlan&, const std::string&,
                                                  std::string& message, const TUploadProgress&) {
    // Signals that the worker is inside the download, so the cancel click below lands while it is
    // in progress.
    started.set_value();
    opened.wait();
    // What the engine answers once it sees the flag between two files.
    const std::atomic<bool>* flag = FBackend.FCancelFlag.load();
    if (flag != nullptr && flag->load()) {
      message = "Islem kullanici tarafindan iptal edildi.";
      return false;
    }
    message = "2 yedek indirildi.";
    return true;
  };
  FDialogs.Expect("folder", false, QString::fromStdString(FDir.Path().string()));
  Click("btnDownloadBackups");
  started.get_future().wait();
  Find<QPushButton>("btnCancelTransfer")->click();
  FDialogs.Expect("info");
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return !FForm->OperationRunning() && FDialogs.Pending() == 0; }));
  // A download ended by the cancel flag shows an info notice, not the error box.
  EXPECT_EQ(FDialogs.LastText().toStdString(), "İndirme iptal edildi.");

  FBackend.FDownload = [](const TBackupPlan&, const std::string&, std::string& message,
                          const TUploadProgress&) {
    message = "Drive dosya listesi okunamadi.";
    return false;
  };
  FDialogs.Expect("folder", false, QString::fromStdString(FDir.Path().string())).Expect("error");
  Click("btnDownloadBackups");
  ASSERT_TRUE(WaitFor([&] { return !FForm->OperationRunning() && FDialogs.Pending() == 0; }));
  // Any other failure keeps the error box with the "Yedek indirme tamamlanamadi: " prefix.
  EXPECT_EQ(FDialogs.LastText().toStdString(),
            "Yedek indirme tamamlanamadi: Drive dosya listesi okunamadi.");
}

TEST_F(MainForm, ClosingDuringARunAsksThenWaitsAndTheWindowGetsNothingAfter) {
  FStore.SavePlans({MakePlan("p1", "Muhasebe")});
  TGate gate;
  std::atomic<bool> finished{false};
  FBackend.FRun = [&, opened = gate.FOpened](const std::string&, std::string& message,
                                             const TUploadProgress& onProgress) {
    opened.wait();
    // This progress report arrives after the window has closed. The test expects nothing more to
    // be shown from it.
    onProgress(10, 10);  // after the close: dropped
    message = "Yedekleme tamamlandi.";
    finished = true;
    return true;
  };
  Open();
  FForm->SelectPlanIndex(0);
  Click("ToolButton3");
  ASSERT_TRUE(FForm->OperationRunning());

  // Answering no to the close question keeps the window open and the run going.
  FDialogs.Expect("confirm", false);
  EXPECT_FALSE(FForm->close());
  EXPECT_TRUE(FForm->isVisible());

  // Yes: the run is let finish (the gate opens while the question is up), and the completion
  // with its result box never reaches the closed window.
  FDialogs.Expect("confirm", true, {}, [&] { gate.Open(); });
  EXPECT_TRUE(FForm->close());
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(FDialogs.Shown().back().Kind, "confirm");
  // Destroying the form and flushing the event queue twice lets any queued completion come
  // through. The dialog count stays at the two close questions.
  FForm.reset();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(FDialogs.Shown().size(), 2u);
}

// --- plan-store writes ------------------------------------------------------------------------

TEST_F(MainForm, AnEditKeepsWhatARunStoredMeanwhile) {
  FStore.SavePlans({MakePlan("p1", "Muhasebe"), MakePlan("p2", "Stok")});
  Open();
  FForm->SelectPlanIndex(1);
  // A run of the service finishes after the window read the list.
  auto stored = FStore.LoadPlans();
  stored[1].LastStatus = "Başarılı";
  stored[1].LastRunAt = EncodeDateTime(2026, 3, 7, 9, 30, 0);
  stored[0].LastStatus = "Hatalı";
  FStore.SavePlans(stored);
  FEdit = [](TBackupPlan& plan) { plan.Name = "Stok Yeni"; };
  // The edit changes only the name. The stored status and last-run values of both plans, newer
  // than the form's copy, come through unchanged.
  Click("ToolButton2");
  const auto after = FStore.LoadPlans();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].Name, "Stok Yeni");
  EXPECT_EQ(after[1].LastStatus, "Başarılı");
  EXPECT_EQ(after[1].LastRunAt, EncodeDateTime(2026, 3, 7, 9, 30, 0));
  EXPECT_EQ(after[0].LastStatus, "Hatalı");
  EXPECT_EQ(Plans()->topLevelItem(1)->text(0).toStdString(), "Stok Yeni");
}

TEST_F(MainForm, ADeleteRemovesThePlanByIdAndKeepsAPlanAddedMeanwhile) {
  FStore.SavePlans({MakePlan("p1", "Muhasebe"), MakePlan("p2", "Stok")});
  Open();
  FForm->SelectPlanIndex(1);
  auto stored = FStore.LoadPlans();
  // A new plan is inserted in front of the list. In the store, index 1 now holds p1, not the
  // selected p2.
  stored.insert(stored.begin(), MakePlan("p0", "Yeni gelen"));
  FStore.SavePlans(stored);
  FDialogs.Expect("confirm", true);
  Click("btnDeletePlan");
  // The confirmation text names the plan as a SQL backup task.
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Secili SQL yedekleme gorevi silinsin mi?");
  const auto after = FStore.LoadPlans();
  ASSERT_EQ(after.size(), 2u);
  // p2 was removed by its ID, so p0 and p1 remain. Deleting by the old index 1 would have removed
  // p1 instead.
  EXPECT_EQ(after[0].ID, "p0");
  EXPECT_EQ(after[1].ID, "p1");
  EXPECT_EQ(FForm->SelectedPlanIndex(), -1);
}

TEST_F(MainForm, DeletingTheOnlyPlanLeavesAnEmptyListAndNoIsNo) {
  FStore.SavePlans({MakePlan("p1", "Muhasebe")});
  Open();
  // Without a selection, delete only shows a notice.
  FDialogs.Expect("info");
  Click("btnDeletePlan");
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Silmek icin bir gorev secin.");
  FForm->SelectPlanIndex(0);
  // Answering no leaves the store untouched. Answering yes empties it and clears the list and the
  // selection.
  FDialogs.Expect("confirm", false);
  Click("btnDeletePlan");
  EXPECT_EQ(FStore.LoadPlans().size(), 1u);
  FDialogs.Expect("confirm", true);
  Click("btnDeletePlan");
  EXPECT_TRUE(FStore.LoadPlans().empty());
  EXPECT_EQ(Plans()->topLevelItemCount(), 0);
  EXPECT_EQ(FForm->SelectedPlanIndex(), -1);
}

TEST_F(MainForm, ANewPlanStartsFromTheDefaultsAndBecomesTheSelectedRow) {
  FStore.SavePlans({MakePlan("p1", "Muhasebe")});
  Open();
  FEdit = [](TBackupPlan& plan) { plan.Name = "Yeni Plan"; };
  Click("ToolButton1");
  ASSERT_EQ(FEdited.size(), 1u);
  // The editor is offered NewBackupPlan's defaults with an empty ID. The ID is assigned only when
  // the plan is saved.
  const TBackupPlan& offered = FEdited[0];
  EXPECT_TRUE(offered.ID.empty());
  EXPECT_TRUE(offered.Enabled && offered.AutoRun && offered.RunOnServiceStart);
  EXPECT_TRUE(offered.DeleteLocalAfterUpload);
  EXPECT_EQ(offered.RarSplitVolumeMB, 0);
  EXPECT_EQ(offered.FullBackupIntervalMinutes, 0);
  EXPECT_EQ(offered.UploadRetryCount, 2);
  EXPECT_EQ(offered.ScheduleType, "periodic");
  const auto after = FStore.LoadPlans();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].Name, "Yeni Plan");
  // The saved plan is appended to the end of the list with a non-empty ID and becomes the selected
  // row.
  EXPECT_FALSE(after[1].ID.empty());
  EXPECT_EQ(FForm->SelectedPlanIndex(), 1);
  EXPECT_EQ(Text("lblSelectedPlan"), "Yeni Plan");

  // A cancelled editor saves nothing.
  FEditConfirms = false;
  Click("ToolButton1");
  EXPECT_EQ(FStore.LoadPlans().size(), 2u);
}

// --- other actions ----------------------------------------------------------------------------

TEST_F(MainForm, AnExceptionInAButtonHandlerIsShownNotFatal) {
  FStore.SavePlans({MakePlan("p1", "Muhasebe")});
  Open();
  FForm->SelectPlanIndex(0);
  // The edit handler catches the exception and reports it under the action's name with its what()
  // text. The window stays open.
  FEdit = [](TBackupPlan&) { throw std::runtime_error("editor bozuldu"); };
  FDialogs.Expect("error");
  Click("ToolButton2");
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Duzenle islemi tamamlanamadi: editor bozuldu");
  EXPECT_TRUE(FForm->isVisible());
}

TEST_F(MainForm, ServiceButtonAndRestoreTool) {
  Open();
  FDialogs.Expect("info");
  Click("btnServiceStatus");
  // The service status is queried in the background, so the test waits until the info box has been
  // shown.
  ASSERT_TRUE(WaitFor([&] { return FDialogs.Pending() == 0; }));
  EXPECT_EQ(FDialogs.LastText().toStdString(),
            "Windows Service durumu: Çalışıyor\r\nKurulum ve baslatma islemlerini Ayarlar "
            "ekranindaki Windows Service sekmesinden yonetebilirsiniz.");
  Settle();

  // Without the restore tool in the program directory, a warning names the full path that was
  // looked for.
  FDialogs.Expect("warning");
  Click("btnRestore");
  EXPECT_EQ(FDialogs.LastText().toStdString(),
            "Geri yükleme uygulaması bulunamadı:\r\n" + (FDir.Path() / kRestoreToolName).string());
  EXPECT_TRUE(FBackend.FStarted.empty());
  testing::WriteTextFile(FDir / kRestoreToolName, "program");
  // Once the file exists, the backend is asked to start that exact path and no box is shown.
  Click("btnRestore");
  ASSERT_EQ(FBackend.FStarted.size(), 1u);
  EXPECT_EQ(FBackend.FStarted[0], FDir.Path() / kRestoreToolName);
}

TEST_F(MainForm, ManualUpdateCheckAnswers) {
  Open();
  // An up-to-date result shows the current version.
  FDialogs.Expect("info");
  FForm->CheckUpdatesClick();
  ASSERT_TRUE(WaitFor([&] { return !FForm->UpdateCheckRunning() && FDialogs.Pending() == 0; }));
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Uygulama güncel. (v1.2.3.4)");

  // A failed update lookup shows a warning with the backend's error.
  FBackend.FUpdateInfoOk = false;
  FBackend.FUpdateError = "Guncelleme bilgisi okunamadi";
  FDialogs.Expect("warning");
  FForm->CheckUpdatesClick();
  ASSERT_TRUE(WaitFor([&] { return !FForm->UpdateCheckRunning() && FDialogs.Pending() == 0; }));
  EXPECT_EQ(FDialogs.LastText().toStdString(),
            "Güncelleme kontrolü yapılamadı:\r\nGuncelleme bilgisi okunamadi");

  // Declined: nothing applied and no further box.
  FBackend.FUpdateInfoOk = true;
  FBackend.FUpdateAvailable = true;
  FBackend.FUpdateInfo.Version = "2.0.0.0";
  FBackend.FUpdateInfo.Notes = "Yeni ozellikler";
  // The new-version question includes the version and its notes. A no applies nothing.
  FDialogs.Expect("confirm", false);
  FForm->CheckUpdatesClick();
  ASSERT_TRUE(WaitFor([&] { return !FForm->UpdateCheckRunning(); }));
  EXPECT_EQ(FDialogs.LastText().toStdString(),
            "Yeni sürüm bulundu: 2.0.0.0\r\nYeni ozellikler\r\n\r\nŞimdi güncellensin mi? "
            "Uygulama yeniden başlatılacak.");
  EXPECT_EQ(FBackend.FUpdateApplyCalls.load(), 0);
  // Lets the finished check's leftover events run before the next check starts.
  QCoreApplication::processEvents();

  // Accepted: replaced, started again, and this one ends.
  FDialogs.Expect("confirm", true);
  FForm->CheckUpdatesClick();
  // A yes applies the update, starts the program once and asks this one to end.
  ASSERT_TRUE(WaitFor([&] { return FTerminated == 1; }));
  EXPECT_EQ(FBackend.FUpdateApplyCalls.load(), 1);
  EXPECT_EQ(FBackend.FStarted.size(), 1u);
}

TEST_F(MainForm, ClosingDuringAnUpdateQuestionNeitherHangsNorUpdates) {
  FBackend.FUpdateAvailable = true;
  FBackend.FUpdateInfo.Version = "2.0.0.0";
  Open();
  TGate gate;
  // The worker blocks inside the update lookup until the gate opens, so the close below races with
  // the worker reaching its question.
  FBackend.FOnGetUpdateInfo = [opened = gate.FOpened] { opened.wait(); };
  FForm->CheckUpdatesClick();
  gate.Open();
  // Whether the worker is about to ask or already waits for the answer, closing answers "no"
  // and waits for it; the question never shows (an unexpected box would fail the test).
  EXPECT_TRUE(FForm->close());
  FForm.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(FBackend.FUpdateApplyCalls.load(), 0);
  EXPECT_TRUE(FDialogs.Shown().empty());
}

TEST_F(MainForm, OneUpdateCheckAtATime) {
  Open();
  TGate gate;
  FBackend.FOnGetUpdateInfo = [opened = gate.FOpened] { opened.wait(); };
  // An automatic check in progress makes a manual click answer with the "already running" notice.
  FForm->StartUpdateCheck(false);
  ASSERT_TRUE(FForm->UpdateCheckRunning());
  FDialogs.Expect("info");
  FForm->CheckUpdatesClick();
  EXPECT_EQ(FDialogs.LastText().toStdString(), "Guncelleme kontrolu zaten devam ediyor.");
  // A second automatic check while one is running starts no lookup and shows no box. The lookup
  // count stays at one.
  FForm->StartUpdateCheck(false);  // a second automatic one ends silently
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return !FForm->UpdateCheckRunning(); }));
  EXPECT_EQ(FBackend.FUpdateInfoCalls.load(), 1);
}

TEST_F(MainForm, AutomaticCheckRunsOncePerDayAndNeverRestartsDuringARun) {
  // When the backend says no check is due, the automatic check ends without marking the day as
  // checked.
  FBackend.FShouldCheck = false;
  Open();
  FForm->StartUpdateCheck(false);
  ASSERT_TRUE(WaitFor([&] { return !FForm->UpdateCheckRunning(); }));
  EXPECT_EQ(FBackend.FMarkCalls.load(), 0);

  FStore.SavePlans({MakePlan("p1", "Muhasebe")});
  Click("ToolButton4");
  FForm->SelectPlanIndex(0);
  TGate gate;
  FBackend.FRun = [opened = gate.FOpened](const std::string&, std::string& message,
                                          const TUploadProgress&) {
    opened.wait();
    message = "Tamam";
    return true;
  };
  // A run is held in progress at its gate while the next automatic check runs.
  Click("ToolButton3");
  FBackend.FShouldCheck = true;
  FBackend.FUpdateAvailable = true;
  FBackend.FUpdateInfo.Version = "2.0.0.0";
  FDialogs.Expect("info");
  FForm->StartUpdateCheck(false);
  ASSERT_TRUE(WaitFor([&] { return !FForm->UpdateCheckRunning(); }));
  // A due check marks the day. With an update available during a run, it only tells the user that
  // an operation is in progress: nothing is applied and the program keeps running.
  EXPECT_EQ(FBackend.FMarkCalls.load(), 1);
  EXPECT_TRUE(FDialogs.LastText().startsWith("Yeni sürüm bulundu: 2.0.0.0\r\nDevam eden islem"))
      << FDialogs.LastText().toStdString();
  EXPECT_EQ(FBackend.FUpdateApplyCalls.load(), 0);
  EXPECT_EQ(FTerminated, 0);
  // This info box is for the held run's completion once the gate opens.
  FDialogs.Expect("info");
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return !FForm->OperationRunning(); }));
}

}  // namespace
}  // namespace brevanto
