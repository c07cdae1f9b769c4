// The plan editor: round trips of every kind of value, the checks in their order, the database
// listing on its worker, and the kind and schedule rules.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QTimer>
#include <atomic>
#include <future>

#include "desktop/DesktopTestSupport.h"
#include "desktop/FakeDesktopBackend.h"
#include "desktop/frmSQLTaskEdit.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

using testing::SaveScreenshot;
using testing::TFakeDesktopBackend;
using testing::TScriptedDialogs;
using testing::TTempDir;
using testing::WaitFor;

// Every field the editor shows is set to a value that differs from the form's start values, so a
// round trip shows any field that was dropped. LastRunAt and LastStatus are not in the editor and
// must pass through untouched.
TBackupPlan SqlPlan() {
  TBackupPlan plan;
  plan.ID = "plan-1";
  plan.Name = "Muhasebe gece";
  plan.Description = "Gece yedegi";
  plan.Enabled = true;
  plan.BackupType = "sql";
  plan.DatabaseName = "Muhasebe;Stok";
  plan.TempDirectory = "/srv/yedek";
  plan.DriveSubFolder = "Muhasebe";
  plan.AutoRun = true;
  plan.ScheduleType = "daily";
  plan.ScheduleTime = "23:30";
  plan.IntervalMinutes = 60;
  plan.ReportEmailAddresses = "a@firma.com; b@firma.com";
  plan.UseCompression = true;
  plan.EnableDifferential = true;
  plan.FullBackupIntervalMinutes = 10080;
  plan.UseRarEncryption = true;
  plan.RarPassword = "gizli";
  plan.RarSplitVolumeMB = 2048;
  plan.LocalBackupRetentionDays = 7;
  plan.UploadRetryCount = 3;
  plan.CleanupFailedFiles = true;
  plan.FailedFileRetentionHours = 48;
  plan.LastRunAt = 46000.5;
  plan.LastStatus = "Başarılı";
  return plan;
}

class SQLTaskEditFormTest : public ::testing::Test {
 public:
  // Both config paths lie inside the sandbox.
  SQLTaskEditFormTest() : FConfig(FDir.Path() / "config", FDir.Path() / "no-legacy") {}

  // A missing widget records a failure that names it but still returns null, so the caller's next
  // use fails at that spot.
  template <typename W>
  W* Find(TSQLTaskEditForm& form, const char* name) {
    auto* widget = form.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  // The weekday boxes are named "FDayChecks" plus an index from 0 to 6.
  QCheckBox* Day(TSQLTaskEditForm& form, int i) {
    return Find<QCheckBox>(form, ("FDayChecks" + std::to_string(i)).c_str());
  }
  QListWidget* List(TSQLTaskEditForm& form) { return Find<QListWidget>(form, "clbDatabases"); }
  // Returns the checked entries' texts in list order.
  QStringList Ticked(TSQLTaskEditForm& form) {
    QStringList names;
    QListWidget* list = List(form);
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->checkState() == Qt::Checked) names.push_back(list->item(i)->text());
    return names;
  }
  // Setting the check state directly bypasses any click handling on the list.
  void SetTicked(TSQLTaskEditForm& form, int row, bool ticked) {
    List(form)->item(row)->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
  }

  TTempDir FDir;
  TAppConfig FConfig;
  TFakeDesktopBackend FBackend;
  TScriptedDialogs FDialogs;
};

TEST_F(SQLTaskEditFormTest, OpensWithItsStartValues) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  EXPECT_EQ(form.windowTitle(), "Yedekleme Gorevi");
  EXPECT_EQ(Find<QComboBox>(form, "cmbBackupType")->currentText(), "SQL");
  EXPECT_EQ(Find<QComboBox>(form, "cmbScheduleType")->currentText(), "Periyodik");
  EXPECT_EQ(Find<QLabel>(form, "lblTitle")->text(), "SQL Yedekleme Gorevi");
  EXPECT_EQ(Find<QLineEdit>(form, "edtFullInterval")->text(), "30");
  EXPECT_EQ(Find<QComboBox>(form, "cmbFullIntervalUnit")->currentText(), "Gün");
  EXPECT_EQ(Find<QLineEdit>(form, "edtRarSplitMB")->text(), "1024");
  EXPECT_EQ(Find<QTimeEdit>(form, "timePicker")->time(), QTime(2, 0));
  EXPECT_EQ(Find<QLineEdit>(form, "edtRarPassword")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(form.windowState() & Qt::WindowMaximized);
  EXPECT_EQ(form.minimumSize(), QSize(1080, 900));
  for (const char* name : {"lblHint", "lblBackupType", "lblTempDirInfo", "lblDataSource",
                           "lblRarPassword", "lblRarSplitMB", "lblReportEmails", "lblFullInterval"})
    EXPECT_NE(form.findChild<QLabel*>(name), nullptr) << name;
  for (const char* name :
       {"btnBrowse", "btnLoadDatabases", "btnSelectAllDatabases", "btnOK", "btnCancel"})
    EXPECT_NE(form.findChild<QPushButton*>(name), nullptr) << name;
  // The OK button's exact position, at y 1250, lies below the 900-pixel minimum height, so the
  // form's content must extend past it.
  EXPECT_EQ(Find<QPushButton>(form, "btnOK")->geometry(), QRect(804, 1250, 110, 26));
  EXPECT_EQ(Day(form, 6)->text(), "Cmt");
  // The day boxes start at x 24 and are 138 pixels apart, so box 6 sits at 852.
  EXPECT_EQ(Day(form, 6)->x(), 24 + 138 * 6);
}

TEST_F(SQLTaskEditFormTest, AnSqlPlanComesBackAsItWasLoaded) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  const TBackupPlan plan = SqlPlan();
  form.LoadPlan(plan);
  EXPECT_EQ(Ticked(form), QStringList({"Muhasebe", "Stok"}));
  // 10080 minutes is exactly 7 days, so the period shows as "7" in days.
  EXPECT_EQ(Find<QLineEdit>(form, "edtFullInterval")->text(), "7");
  EXPECT_EQ(form.ValidateInput(), "");

  TBackupPlan saved = plan;
  // Three fields are overwritten with "stale" and the period with 1, so equal values after
  // SaveToPlan prove the save wrote them.
  saved.Name = saved.DatabaseName = saved.RarPassword = "stale";
  saved.FullBackupIntervalMinutes = 1;
  form.SaveToPlan(saved);
  EXPECT_EQ(saved.Name, plan.Name);
  EXPECT_EQ(saved.DatabaseName, plan.DatabaseName);
  EXPECT_EQ(saved.RarPassword, "gizli");
  EXPECT_EQ(saved.FullBackupIntervalMinutes, 10080);
  EXPECT_EQ(saved.ScheduleType, "daily");
  EXPECT_EQ(saved.ScheduleTime, "23:30");
  EXPECT_EQ(saved.RarSplitVolumeMB, 2048);
  EXPECT_EQ(saved.LocalBackupRetentionDays, 7);
  EXPECT_EQ(saved.UploadRetryCount, 3);
  EXPECT_EQ(saved.FailedFileRetentionHours, 48);
  EXPECT_EQ(saved.ReportEmailAddresses, plan.ReportEmailAddresses);
  EXPECT_TRUE(saved.EnableDifferential && saved.UseRarEncryption && saved.UseCompression);
  // Fields the window does not show keep their values.
  EXPECT_EQ(saved.LastRunAt, plan.LastRunAt);
  EXPECT_EQ(saved.LastStatus, plan.LastStatus);
}

struct TIntervalCase {
  int Minutes;
  const char* Text;
  const char* Unit;
};

TEST_F(SQLTaskEditFormTest, FullBackupPeriodsShowInTheLargestWholeUnitAndComeBack) {
  // The editor picks the largest unit that divides the minutes exactly: 90 is not a whole hour and
  // stays "90 Dakika", 120 is "2 Saat", 1500 is 25 hours but not a whole number of days
  // (1500/1440), so "25 Saat", and 2880 is "2 Gün". Zero shows as "0 Gün". Saving multiplies back
  // to the same minutes.
  const TIntervalCase cases[] = {{0, "0", "Gün"},     {90, "90", "Dakika"}, {120, "2", "Saat"},
                                 {2880, "2", "Gün"},  {1500, "25", "Saat"}, {61, "61", "Dakika"},
                                 {43200, "30", "Gün"}};
  for (const auto& c : cases) {
    TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
    TBackupPlan plan = SqlPlan();
    plan.FullBackupIntervalMinutes = c.Minutes;
    form.LoadPlan(plan);
    EXPECT_EQ(Find<QLineEdit>(form, "edtFullInterval")->text(), c.Text) << c.Minutes;
    EXPECT_EQ(Find<QComboBox>(form, "cmbFullIntervalUnit")->currentText(), c.Unit) << c.Minutes;
    TBackupPlan saved;
    form.SaveToPlan(saved);
    EXPECT_EQ(saved.FullBackupIntervalMinutes, c.Minutes);
  }
}

struct TTextCase {
  const char* Stored;
  const char* Shown;
  const char* Saved;
};

TEST_F(SQLTaskEditFormTest, WeeklyDaysTimesAndSplitSizesRoundTrip) {
  // Weekly days keep only numbers 1 to 7, with spaces trimmed, duplicates removed and the result
  // sorted: "x,0,8" is left empty and "7,1,1" becomes "1,7".
  const TTextCase days[] = {{"1,7,9", "1,7", "1,7"},
                            {" 3 , 2 ", "2,3", "2,3"},
                            {"", "", ""},
                            {"x,0,8", "", ""},
                            {"7,1,1", "1,7", "1,7"}};
  for (const auto& c : days) {
    TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
    TBackupPlan plan = SqlPlan();
    plan.WeeklyDays = c.Stored;
    form.LoadPlan(plan);
    EXPECT_EQ(form.GetWeeklyDaysText(), c.Shown) << c.Stored;
    TBackupPlan saved;
    form.SaveToPlan(saved);
    EXPECT_EQ(saved.WeeklyDays, c.Saved) << c.Stored;
  }
  // Times in H:mm are zero-padded and seconds are dropped; empty, out-of-range or non-numeric text
  // falls back to the start value 02:00, which is then what gets saved.
  const TTextCase times[] = {{"23:30", "23:30", "23:30"}, {"7:05", "07:05", "07:05"},
                             {"25:99", "02:00", "02:00"}, {"", "02:00", "02:00"},
                             {"abc", "02:00", "02:00"},   {"06:15:00", "06:15", "06:15"}};
  for (const auto& c : times) {
    TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
    TBackupPlan plan = SqlPlan();
    plan.ScheduleTime = c.Stored;
    form.LoadPlan(plan);
    EXPECT_EQ(Find<QTimeEdit>(form, "timePicker")->time().toString("HH:mm"), c.Shown) << c.Stored;
    TBackupPlan saved;
    form.SaveToPlan(saved);
    EXPECT_EQ(saved.ScheduleTime, c.Saved) << c.Stored;
  }
  const struct {
    int Stored;
    const char* Shown;
    int Saved;
  } splits[] = {{0, "0", 0}, {-5, "1024", 1024}, {2048, "2048", 2048}};
  for (const auto& c : splits) {
    TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
    TBackupPlan plan = SqlPlan();
    plan.RarSplitVolumeMB = c.Stored;
    form.LoadPlan(plan);
    EXPECT_EQ(Find<QLineEdit>(form, "edtRarSplitMB")->text(), c.Shown) << c.Stored;
    TBackupPlan saved;
    form.SaveToPlan(saved);
    EXPECT_EQ(saved.RarSplitVolumeMB, c.Saved) << c.Stored;
  }
}

TEST_F(SQLTaskEditFormTest, StoredDatabaseNamesAreTrimmedSoNoneIsLostOnSave) {
  // Names are split on ';' and line breaks, trimmed, with empty entries dropped. Duplicates that
  // differ only in letter case keep the first ("a;A" gives "a").
  const TTextCase names[] = {{"A; B", "A;B", "A;B"},
                             {"A;\r\nB ;;", "A;B", "A;B"},
                             {" Muhasebe \n Stok\n", "Muhasebe;Stok", "Muhasebe;Stok"},
                             {"a;A", "a", "a"}};
  for (const auto& c : names) {
    TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
    TBackupPlan plan = SqlPlan();
    plan.DatabaseName = c.Stored;
    form.LoadPlan(plan);
    EXPECT_EQ(form.GetSelectedDatabases(), c.Shown) << c.Stored;
    TBackupPlan saved;
    form.SaveToPlan(saved);
    EXPECT_EQ(saved.DatabaseName, c.Saved) << c.Stored;
  }
}

TEST_F(SQLTaskEditFormTest, AnSqlPlanKeepsOnlyTheTickedDatabases) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  form.LoadPlan(SqlPlan());
  // Row 1 is Stok; with it unticked only Muhasebe is saved.
  SetTicked(form, 1, false);
  TBackupPlan saved;
  form.SaveToPlan(saved);
  EXPECT_EQ(saved.DatabaseName, "Muhasebe");
  // Unticking every one is not "keep the old ones": it is refused.
  SetTicked(form, 0, false);
  EXPECT_EQ(form.ValidateInput(), "En az bir veritabani secin.");
  // OK runs the same check, shows it as a warning and leaves the dialog unaccepted.
  FDialogs.Expect("warning");
  Find<QPushButton>(form, "btnOK")->click();
  EXPECT_EQ(FDialogs.LastText(), "En az bir veritabani secin.");
  EXPECT_NE(form.result(), QDialog::Accepted);
}

TEST_F(SQLTaskEditFormTest, AllDatabasesLocksTheListAndNeedsNoTickedName) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  TBackupPlan plan = SqlPlan();
  // With AllDatabases on, the list and both of its buttons are disabled and the empty name list
  // passes the check; the save keeps the name list empty.
  plan.DatabaseName.clear();
  plan.AllDatabases = true;
  form.LoadPlan(plan);
  EXPECT_FALSE(List(form)->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(form, "btnLoadDatabases")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(form, "btnSelectAllDatabases")->isEnabled());
  EXPECT_EQ(form.ValidateInput(), "");
  TBackupPlan saved;
  form.SaveToPlan(saved);
  EXPECT_TRUE(saved.AllDatabases);
  EXPECT_EQ(saved.DatabaseName, "");
}

TEST_F(SQLTaskEditFormTest, AFolderPlanKeepsItsReportAddresses) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  TBackupPlan plan = SqlPlan();
  // The stored kind is "Folder" with a capital letter, and the save writes it as "folder".
  plan.BackupType = "Folder";
  plan.SourceFolder = "/srv/belgeler";
  form.LoadPlan(plan);
  EXPECT_EQ(Find<QLabel>(form, "lblTitle")->text(), "Klasor Yedekleme Gorevi");
  EXPECT_TRUE(Find<QLineEdit>(form, "edtReportEmails")->isEnabled());
  // The database list is emptied for a folder plan, while the report address field stays editable.
  EXPECT_EQ(List(form)->count(), 0);
  TBackupPlan saved = plan;
  form.SaveToPlan(saved);
  // For a folder plan the edtTempDir field holds the source folder (the folder checks fill it to
  // meet the source-folder rule), so SourceFolder gets its text, TempDirectory is saved empty, and
  // the archive settings and password are cleared.
  EXPECT_EQ(saved.BackupType, "folder");
  EXPECT_EQ(saved.SourceFolder, "/srv/belgeler");
  EXPECT_EQ(saved.ReportEmailAddresses, "a@firma.com; b@firma.com");
  EXPECT_EQ(saved.TempDirectory, "");
  EXPECT_EQ(saved.DatabaseName, "");
  EXPECT_FALSE(saved.UseCompression || saved.UseRarEncryption || saved.DeleteLocalAfterUpload);
  EXPECT_EQ(saved.RarPassword, "");
  SaveScreenshot(*form.Page(), "editor-folder");
}

TEST_F(SQLTaskEditFormTest, SwitchingToFirebirdClearsAndLocksTheArchivePassword) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  form.LoadPlan(SqlPlan());
  auto* kind = Find<QComboBox>(form, "cmbBackupType");
  auto* password = Find<QLineEdit>(form, "edtRarPassword");
  auto* encryption = Find<QCheckBox>(form, "chkRarEncryption");
  EXPECT_TRUE(password->isEnabled());
  // Index 2 is Firebird. It clears and disables the archive password and encryption, unticks
  // differential, and swaps the database list for the edtDatabase path field.
  kind->setCurrentIndex(2);
  EXPECT_EQ(Find<QLabel>(form, "lblTitle")->text(), "Firebird Yedekleme Gorevi");
  EXPECT_EQ(password->text(), "");
  EXPECT_FALSE(password->isEnabled());
  EXPECT_FALSE(encryption->isChecked() || encryption->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>(form, "chkDifferential")->isChecked());
  EXPECT_TRUE(Find<QLineEdit>(form, "edtRarSplitMB")->isEnabled());
  EXPECT_FALSE(Find<QLineEdit>(form, "edtDatabase")->isHidden());
  EXPECT_TRUE(List(form)->isHidden());
  // Back to SQL (index 0), encryption can be ticked again but stays unticked, and the password
  // stays disabled while it is unticked.
  kind->setCurrentIndex(0);
  EXPECT_FALSE(encryption->isChecked());
  EXPECT_TRUE(encryption->isEnabled());
  EXPECT_FALSE(password->isEnabled());
}

TEST_F(SQLTaskEditFormTest, AFirebirdPlanRoundTrips) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  TBackupPlan plan = SqlPlan();
  plan.BackupType = "firebird";
  plan.DatabaseName = "/data/firma.fdb";
  plan.DeleteLocalAfterUpload = true;
  form.LoadPlan(plan);
  EXPECT_EQ(Find<QLineEdit>(form, "edtDatabase")->text(), "/data/firma.fdb");
  EXPECT_EQ(form.ValidateInput(), "");
  TBackupPlan saved = plan;
  form.SaveToPlan(saved);
  // Differential, encryption and compression are saved off even though the loaded plan had them
  // on; the temp folder and the 2048 MB split size pass through.
  EXPECT_EQ(saved.BackupType, "firebird");
  EXPECT_EQ(saved.DatabaseName, "/data/firma.fdb");
  EXPECT_EQ(saved.TempDirectory, "/srv/yedek");
  EXPECT_TRUE(saved.DeleteLocalAfterUpload);
  EXPECT_FALSE(saved.EnableDifferential || saved.UseRarEncryption || saved.UseCompression);
  EXPECT_EQ(saved.RarSplitVolumeMB, 2048);
  SaveScreenshot(*form.Page(), "editor-firebird");
}

// Schedule indices: 0 is periodic (interval field), 1 is daily (time), 2 is weekly (time and
// days). With AutoRun off, all three controls are disabled whatever the type.
TEST_F(SQLTaskEditFormTest, ScheduleRulesFollowTheTypeAndAutoRun) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  auto* type = Find<QComboBox>(form, "cmbScheduleType");
  auto* autoRun = Find<QCheckBox>(form, "chkAutoRun");
  auto* interval = Find<QLineEdit>(form, "edtInterval");
  auto* time = Find<QTimeEdit>(form, "timePicker");
  const struct {
    int Type;
    bool AutoRun;
    bool Interval, Time, Days;
  } cases[] = {{0, true, true, false, false},
               {1, true, false, true, false},
               {2, true, false, true, true},
               {0, false, false, false, false},
               {2, false, false, false, false}};
  for (const auto& c : cases) {
    type->setCurrentIndex(c.Type);
    // click() toggles, so it is called only when the box differs from the wanted state.
    if (autoRun->isChecked() != c.AutoRun) autoRun->click();
    EXPECT_EQ(interval->isEnabled(), c.Interval) << c.Type << c.AutoRun;
    EXPECT_EQ(time->isEnabled(), c.Time) << c.Type << c.AutoRun;
    EXPECT_EQ(Day(form, 3)->isEnabled(), c.Days) << c.Type << c.AutoRun;
  }
}

// Every check fails at first; mending them one at a time must reveal them in order.
struct TCheckStep {
  // The message ValidateInput must report at this step, and the edit that clears that rule so the
  // next one shows.
  const char* Message;
  std::function<void(SQLTaskEditFormTest&, TSQLTaskEditForm&)> Mend;
};

// Each step expects its message to be the first failure, then mends it; a rule checked out of
// order would show the wrong message at that step. After the last mend no rule may fail.
void RunChecksInOrder(SQLTaskEditFormTest& test, TSQLTaskEditForm& form,
                      const std::vector<TCheckStep>& steps) {
  for (const auto& step : steps) {
    EXPECT_EQ(form.ValidateInput(), QString::fromUtf8(step.Message));
    step.Mend(test, form);
  }
  EXPECT_EQ(form.ValidateInput(), "");
}

class SQLTaskEditChecksTest : public SQLTaskEditFormTest {
 protected:
  // A plan of the kind with every checked value wrong.
  void LoadBad(TSQLTaskEditForm& form, const char* kind) {
    TBackupPlan plan;
    plan.BackupType = kind;
    plan.Name = "   ";
    plan.AutoRun = false;  // the periodic check holds without automatic runs too
    plan.ScheduleType = "weekly";
    plan.CleanupFailedFiles = true;
    plan.EnableDifferential = true;
    form.LoadPlan(plan);
    // Each text breaks a separate rule: "-1" is negative, "iki" and "otuz" are not numbers, "1,5"
    // has a comma and does not count as a number, and "0" is too small for the interval and
    // cleanup rules.
    Set(form, "edtLocalRetention", "-1");
    Set(form, "edtUploadRetry", "iki");
    Set(form, "edtFailedRetention", "0");
    Set(form, "edtInterval", "0");
    Set(form, "edtFullInterval", "otuz");
    Set(form, "edtRarSplitMB", "1,5");
  }
  void Set(TSQLTaskEditForm& form, const char* name, const char* text) {
    Find<QLineEdit>(form, name)->setText(QString::fromUtf8(text));
  }
  // Mend receives the base fixture, so the lambda casts back to reach Set. The captured pointers
  // are string literals, so they outlive the step.
  static TCheckStep Fix(const char* message, const char* field, const char* text) {
    return {message, [field, text](SQLTaskEditFormTest& t, TSQLTaskEditForm& f) {
              static_cast<SQLTaskEditChecksTest&>(t).Set(f, field, text);
            }};
  }
  // Rules 6 to 10 in their order; rule 6 needs the periodic type and is followed by the weekly
  // type for rule 10.
  std::vector<TCheckStep> CommonTail() {
    // Mending the interval also switches to weekly (index 2), which makes the weekly-days rule the
    // last one in the tail. The retry fix " 0 " shows the count may have spaces around it.
    return {
        {"Periyodik zamanlama icin dakika degeri 0'dan buyuk olmali.",
         [](SQLTaskEditFormTest& t, TSQLTaskEditForm& f) {
           static_cast<SQLTaskEditChecksTest&>(t).Set(f, "edtInterval", "15");
           t.Find<QComboBox>(f, "cmbScheduleType")->setCurrentIndex(2);
         }},
        Fix("Yerel saklama suresi 0 veya daha buyuk olmali.", "edtLocalRetention", "0"),
        Fix("Ek upload deneme sayisi 0 veya daha buyuk olmali.", "edtUploadRetry", " 0 "),
        Fix("Temizlik suresi 0'dan buyuk olmali.", "edtFailedRetention", "1"),
        {"Haftalik zamanlama icin en az bir gun secin.",
         [](SQLTaskEditFormTest& t, TSQLTaskEditForm& f) { t.Day(f, 2)->setChecked(true); }},
    };
  }
  // LoadBad leaves the weekly type, so each test switches to periodic first to expose the interval
  // rule.
  void SetPeriodic(TSQLTaskEditForm& form) {
    Find<QComboBox>(form, "cmbScheduleType")->setCurrentIndex(0);
  }
};

TEST_F(SQLTaskEditChecksTest, SqlChecksComeInTheirOrder) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  LoadBad(form, "sql");
  SetPeriodic(form);
  // Differential is ticked and the kind controls refreshed so the full-backup period field is
  // enabled and its text checked. Ticking chkAllDatabases is what clears the database rule here,
  // because the bad plan names none.
  form.findChild<QCheckBox*>("chkDifferential")->setChecked(true);
  form.UpdateKindControls();
  std::vector<TCheckStep> steps = {
      Fix("Gorev adi zorunlu.", "edtName", " Gece "),
      {"En az bir veritabani secin.",
       [](SQLTaskEditFormTest& t, TSQLTaskEditForm& f) {
         t.Find<QCheckBox>(f, "chkAllDatabases")->click();
       }},
  };
  for (auto& step : CommonTail()) steps.push_back(step);
  // For SQL, the period and split size are checked after the common rules, and a split of "0"
  // passes.
  steps.push_back(Fix("Tam yedek periyodu bir sayi olmali.", "edtFullInterval", "2"));
  steps.push_back(Fix("Parca boyutu bir sayi olmali.", "edtRarSplitMB", "0"));
  RunChecksInOrder(*this, form, steps);
}

TEST_F(SQLTaskEditChecksTest, FolderChecksComeInTheirOrder) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  LoadBad(form, "folder");
  SetPeriodic(form);
  std::vector<TCheckStep> steps = {
      Fix("Gorev adi zorunlu.", "edtName", "Belgeler"),
      Fix("Kaynak klasor zorunlu.", "edtTempDir", "/srv/belgeler"),
  };
  for (auto& step : CommonTail()) steps.push_back(step);
  // A folder plan has neither a full-backup period nor volumes: the bad texts do not matter.
  RunChecksInOrder(*this, form, steps);
}

// Firebird checks the database path and backup folder right after the name. It has no full-backup
// period rule, because switching to Firebird turns differential off.
TEST_F(SQLTaskEditChecksTest, FirebirdChecksComeInTheirOrder) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  LoadBad(form, "firebird");
  SetPeriodic(form);
  std::vector<TCheckStep> steps = {
      Fix("Gorev adi zorunlu.", "edtName", "Firma"),
      Fix("Firebird veritabani yolu zorunlu.", "edtDatabase", "/data/firma.fdb"),
      Fix("Backup klasoru zorunlu.", "edtTempDir", "/srv/fbk"),
  };
  for (auto& step : CommonTail()) steps.push_back(step);
  steps.push_back(Fix("Parca boyutu bir sayi olmali.", "edtRarSplitMB", "100"));
  RunChecksInOrder(*this, form, steps);
}

TEST_F(SQLTaskEditFormTest, AnUnreadablePeriodIsRefusedNotTurnedIntoThirtyDays) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  form.LoadPlan(SqlPlan());
  Find<QLineEdit>(form, "edtFullInterval")->setText("2 hafta");
  FDialogs.Expect("warning");
  Find<QPushButton>(form, "btnOK")->click();
  EXPECT_EQ(FDialogs.LastText(), "Tam yedek periyodu bir sayi olmali.");
  // A period too large for the minutes is unreadable too.
  Find<QLineEdit>(form, "edtFullInterval")->setText("2000000");
  // The loaded unit is days (10080 is 7 whole days). 2000000 days is 2,880,000,000 minutes, more
  // than the largest 32-bit signed integer (2,147,483,647), and that also counts as not a number.
  EXPECT_EQ(form.ValidateInput(), "Tam yedek periyodu bir sayi olmali.");
  // With differential backups off the locked field cannot be fixed, so its text is not checked
  // and the stored period stays.
  Find<QCheckBox>(form, "chkDifferential")->click();
  // Turning differential off disables the period field, so its text is no longer checked and the
  // save keeps 10080.
  EXPECT_EQ(form.ValidateInput(), "");
  TBackupPlan saved = SqlPlan();
  form.SaveToPlan(saved);
  EXPECT_EQ(saved.FullBackupIntervalMinutes, 10080);
  EXPECT_FALSE(saved.EnableDifferential);
}

TEST_F(SQLTaskEditFormTest, ANewPlanSavesZeroSplitAndZeroPeriodUnchanged) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  TBackupPlan plan = NewBackupPlan();
  plan.RarSplitVolumeMB = 0;
  plan.FullBackupIntervalMinutes = 0;
  form.LoadPlan(plan);
  // Zero values show as "0" and are saved unchanged rather than replaced by start values, unlike a
  // negative split size.
  EXPECT_EQ(Find<QLineEdit>(form, "edtRarSplitMB")->text(), "0");
  EXPECT_EQ(Find<QLineEdit>(form, "edtFullInterval")->text(), "0");
  TBackupPlan saved = plan;
  form.SaveToPlan(saved);
  EXPECT_EQ(saved.RarSplitVolumeMB, 0);
  EXPECT_EQ(saved.FullBackupIntervalMinutes, 0);
}

TEST_F(SQLTaskEditFormTest, TheDatabaseListIsReadOnAWorkerAndKeepsTheSelection) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  form.LoadPlan(SqlPlan());
  SetTicked(form, 0, false);  // only Stok stays ticked
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // It starts true, so false afterwards proves the editor asked for user databases only.
  std::atomic<bool> includeSystem{true};
  FBackend.FListDatabases = [&](const TMSSQLBackupConfig&, std::vector<std::string>& names,
                                std::string&, bool system) {
    includeSystem = system;
    released.wait();
    names = {"Arsiv", "stok", "Muhasebe"};
    return true;
  };
  auto* load = Find<QPushButton>(form, "btnLoadDatabases");
  auto* ok = Find<QPushButton>(form, "btnOK");
  load->click();
  // While the worker is blocked, the load and OK buttons stay disabled, so the plan cannot be
  // saved halfway through a listing.
  ASSERT_TRUE(form.IsListingDatabases());
  EXPECT_FALSE(load->isEnabled());
  EXPECT_FALSE(ok->isEnabled());
  SaveScreenshot(*form.Page(), "editor-sql-listing");
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return !form.IsListingDatabases(); }));
  EXPECT_FALSE(includeSystem);
  EXPECT_EQ(List(form)->count(), 3);
  // "stok" stays ticked because Stok was ticked and names match without letter case, while
  // Muhasebe was unticked before the load and stays unticked.
  EXPECT_EQ(Ticked(form), QStringList({"stok"}));
  EXPECT_TRUE(load->isEnabled());
  EXPECT_TRUE(ok->isEnabled());
  form.SelectAllDatabasesClick();
  // Select all ticks every row and joins the names with ';' in list order.
  EXPECT_EQ(form.GetSelectedDatabases(), "Arsiv;stok;Muhasebe");
  SaveScreenshot(*form.Page(), "editor-sql");
}

TEST_F(SQLTaskEditFormTest, AListingFailureOrAnEmptyServerIsShownAndTheListStays) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  form.LoadPlan(SqlPlan());
  FBackend.FListDatabases = [](const TMSSQLBackupConfig&, std::vector<std::string>&,
                               std::string& error, bool) {
    error = "SQL Server'a baglanilamadi";
    return false;
  };
  FDialogs.Expect("error");
  form.LoadDatabasesClick();
  ASSERT_TRUE(WaitFor([&] { return !form.IsListingDatabases(); }));
  EXPECT_EQ(FDialogs.LastText(), "SQL Server'a baglanilamadi");
  // A failed listing shows the backend's message as an error and leaves the two loaded databases
  // in place.
  EXPECT_EQ(List(form)->count(), 2);

  FBackend.FListDatabases = [](const TMSSQLBackupConfig&, std::vector<std::string>&, std::string&,
                               bool) -> bool { throw std::runtime_error("kopuk"); };
  FDialogs.Expect("error");
  form.LoadDatabasesClick();
  ASSERT_TRUE(WaitFor([&] { return !form.IsListingDatabases(); }));
  // An exception thrown on the worker is caught and its text is shown in the error dialog.
  EXPECT_TRUE(FDialogs.LastText().contains("kopuk"));

  FBackend.FListDatabases = [](const TMSSQLBackupConfig&, std::vector<std::string>& names,
                               std::string&, bool) {
    names.clear();
    return true;
  };
  FDialogs.Expect("info");
  form.LoadDatabasesClick();
  ASSERT_TRUE(WaitFor([&] { return !form.IsListingDatabases(); }));
  // An empty successful listing shows an info message and clears the list.
  EXPECT_EQ(FDialogs.LastText(), "SQL Server uzerinde kullanici veritabani bulunamadi.");
  EXPECT_EQ(List(form)->count(), 0);
}

TEST_F(SQLTaskEditFormTest, ExecuteWritesBackOnlyWhenConfirmed) {
  TBackupPlan plan = SqlPlan();
  // Execute opens the form modally. A zero-delay single shot runs once the modal loop is spinning,
  // finds the form as the active modal widget, edits the name and clicks the button.
  const auto clickLater = [](const char* button, const QString& name) {
    QTimer::singleShot(0, [button, name] {
      auto* form = qobject_cast<TSQLTaskEditForm*>(QApplication::activeModalWidget());
      ASSERT_NE(form, nullptr);
      if (!name.isEmpty()) form->findChild<QLineEdit*>("edtName")->setText(name);
      form->findChild<QPushButton*>(button)->click();
    });
  };
  clickLater("btnCancel", "Degisti");
  EXPECT_FALSE(TSQLTaskEditForm::Execute(plan, FBackend, FConfig, FDialogs));
  // Cancel leaves the plan untouched even though the name was edited; OK writes it back and the ID
  // stays.
  EXPECT_EQ(plan.Name, "Muhasebe gece");
  clickLater("btnOK", "Yeni ad");
  EXPECT_TRUE(TSQLTaskEditForm::Execute(plan, FBackend, FConfig, FDialogs));
  EXPECT_EQ(plan.Name, "Yeni ad");
  EXPECT_EQ(plan.ID, "plan-1");
}

TEST_F(SQLTaskEditFormTest, BrowseReplacesTheFolderOnlyWhenOneIsChosen) {
  TSQLTaskEditForm form(FBackend, FConfig, FDialogs);
  form.LoadPlan(SqlPlan());
  // The first folder dialog returns an empty choice and leaves the field as it was; the second
  // returns a path that replaces it.
  FDialogs.Expect("folder", false, "").Expect("folder", false, "/srv/yeni");
  form.BrowseFolderClick();
  EXPECT_EQ(Find<QLineEdit>(form, "edtTempDir")->text(), "/srv/yedek");
  form.BrowseFolderClick();
  EXPECT_EQ(Find<QLineEdit>(form, "edtTempDir")->text(), "/srv/yeni");
  EXPECT_EQ(FDialogs.Shown().front().Text, "Backup klasorunu secin");
}

}  // namespace
}  // namespace brevanto
