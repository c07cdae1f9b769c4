// The settings window against a sandboxed config.ini and plan store: the round trip of every
// configuration field, cancel after the connection tests, the plan page's writes (the lost
// update among them), "Simdi Calistir" through the shared gate, and the service page.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <future>

#include "common/Files.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/FakeDesktopBackend.h"
#include "desktop/frmSettings.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

using testing::ReadTextFile;
using testing::SaveScreenshot;
using testing::TFakeDesktopBackend;
using testing::TScriptedDialogs;
using testing::TTempDir;
using testing::WaitFor;

// Fills most fields with values other than the defaults, so a later save can show whether fields
// the plan page never edits, such as RarPassword, ScheduleTime and UploadRetryCount, survive; the
// name is reused as the database name and the Drive subfolder.
TBackupPlan StoredPlan(const std::string& id, const std::string& name) {
  TBackupPlan plan;
  plan.ID = id;
  plan.Name = name;
  plan.Enabled = true;
  plan.DatabaseName = name;
  plan.DriveSubFolder = name;
  plan.IntervalMinutes = 120;
  plan.LocalBackupRetentionDays = 3;
  plan.AutoRun = true;
  plan.ScheduleType = "daily";
  plan.ScheduleTime = "01:30";
  plan.UseRarEncryption = true;
  plan.RarPassword = "arsiv";
  plan.UploadRetryCount = 5;
  return plan;
}

// Each test gets its own temporary directory holding config.ini and the plan store, a fake
// backend, a fresh gate and scripted dialogs; the form is only built later, through Open, after
// the test has arranged the store and the fakes.
class SettingsFormTest : public ::testing::Test {
 protected:
  // FConfig and FStore are built from FDir's path, which works only because FDir is declared
  // before them; the second config path sits inside the sandbox and no test creates it.
  SettingsFormTest() : FConfig(FDir.Path(), FDir.Path() / "no-legacy"), FStore(FDir.Path()) {
    FConfig.SetClientID("istemci-123");
    FConfig.SetClientSecret("gizli-456");
    FConfig.SetRootFolderID("kok-789");
    FConfig.SetAuthPort(8765);
    TMSSQLBackupConfig sql;
    sql.Enabled = true;
    sql.Server = "SUNUCU\\SQLEXPRESS";
    sql.UserName = "sa";
    sql.Password = "Sifre!1";
    sql.BackupOutputDir = "D:\\Yedek";
    FConfig.SetMSSQLBackupConfig(sql);
    TFirebirdBackupConfig fb;
    fb.Enabled = true;
    fb.Server = "fbsunucu";
    fb.Port = 3051;
    fb.Password = "masterkey";
    fb.GBackPath = "/opt/firebird/bin/gbak";
    fb.BackupOutputDir = "/srv/fbk";
    // The Firebird user name is left unset here, so the round-trip test expects the stored value
    // to come back as SYSDBA.
    FConfig.SetFirebirdBackupConfig(fb);
    FBackend.FProgramDir = FDir.Path() / "program";
  }

  // The form starts background work when it is built, so Open waits until PendingWork reaches
  // zero; if the wait times out a failure is recorded but the form is still returned.
  std::unique_ptr<TSettingsForm> Open() {
    auto form = std::make_unique<TSettingsForm>(FBackend, FConfig, FGate, FDialogs);
    EXPECT_TRUE(WaitFor([&] { return form->PendingWork() == 0; }));
    return form;
  }
  // Widgets are found by object name; a missing one fails the current test with that name in the
  // message.
  template <typename W>
  static W* Find(QWidget& form, const char* name) {
    auto* widget = form.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  static void Set(QWidget& form, const char* name, const QString& text) {
    Find<QLineEdit>(form, name)->setText(text);
  }
  static void Click(QWidget& form, const char* name) { Find<QPushButton>(form, name)->click(); }
  // Changing the current row is what makes the form load that plan into the plan fields, as the
  // later tests read them right after Select.
  static void Select(TSettingsForm& form, int row) {
    auto* list = Find<QListWidget>(form, "lbPlans");
    list->setCurrentRow(row);
  }
  // Returns false when WaitFor gives up, so tests wrap it in ASSERT_TRUE to stop before checking a
  // form that is still busy.
  static bool Idle(TSettingsForm& form) {
    return WaitFor([&] { return form.PendingWork() == 0; });
  }

  // Declared first so it is built before, and destroyed after, the config and store that live in
  // it.
  TTempDir FDir;
  TAppConfig FConfig;
  TBackupPlanStore FStore;
  TFakeDesktopBackend FBackend;
  // The gate is shared between the form and the test, so the test can occupy it the way another
  // window's operation would.
  TOperationGate FGate;
  TScriptedDialogs FDialogs;
};

TEST_F(SettingsFormTest, ConfirmingUnchangedWritesEveryValueBackAsItWas) {
  auto form = Open();
  EXPECT_EQ(Find<QLineEdit>(*form, "edClientID")->text(), "istemci-123");
  // The client ID is loaded into its field even though the field is hidden.
  EXPECT_TRUE(Find<QLineEdit>(*form, "edClientID")->isHidden());
  EXPECT_EQ(Find<QLineEdit>(*form, "edAuthPort")->text(), "8765");
  EXPECT_EQ(Find<QLineEdit>(*form, "edServer")->text(), "SUNUCU\\SQLEXPRESS");
  EXPECT_EQ(Find<QLineEdit>(*form, "edFBPort")->text(), "3051");
  EXPECT_EQ(Find<QTabWidget>(*form, "PageControl1")->currentIndex(), 0);
  // The fixture's setters have already written config.ini, so this text must be non-empty before
  // OK is pressed.
  const std::string before = ReadTextFile(FConfig.GetConfigPath());
  Click(*form, "btnOK");
  EXPECT_EQ(form->result(), QDialog::Accepted);
  EXPECT_EQ(FConfig.GetClientID(), "istemci-123");
  EXPECT_EQ(FConfig.GetClientSecret(), "gizli-456");
  EXPECT_EQ(FConfig.GetRootFolderID(), "kok-789");
  EXPECT_EQ(FConfig.GetAuthPort(), 8765);
  const TMSSQLBackupConfig sql = FConfig.GetMSSQLBackupConfig();
  EXPECT_TRUE(sql.Enabled);
  EXPECT_EQ(sql.Server, "SUNUCU\\SQLEXPRESS");
  EXPECT_EQ(sql.Password, "Sifre!1");
  EXPECT_EQ(sql.BackupOutputDir, "D:\\Yedek");
  const TFirebirdBackupConfig fb = FConfig.GetFirebirdBackupConfig();
  EXPECT_EQ(fb.Server, "fbsunucu");
  EXPECT_EQ(fb.Port, 3051);
  // Never set in the fixture, yet written back as SYSDBA.
  EXPECT_EQ(fb.UserName, "SYSDBA");
  EXPECT_EQ(fb.Password, "masterkey");
  EXPECT_EQ(fb.GBackPath, "/opt/firebird/bin/gbak");
  EXPECT_FALSE(before.empty());
}

TEST_F(SettingsFormTest, TypedValuesAreStoredWithTheirDefaults) {
  auto form = Open();
  Set(*form, "edRootFolderID", "yeni-kok");
  // A port that does not parse is stored as 8080.
  Set(*form, "edAuthPort", "port");
  // The server is trimmed to SQL2, while the password below keeps its spaces.
  Set(*form, "edServer", "  SQL2  ");
  Set(*form, "edPassword", " bosluklu ");
  // Clicking turns Enabled from true to false; the typed server and password are still saved.
  Find<QCheckBox>(*form, "chkEnableBackup")->click();  // off: fields locked, values still kept
  EXPECT_FALSE(Find<QLineEdit>(*form, "edServer")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>(*form, "btnTestBackup")->isEnabled());
  // A blank Firebird server becomes localhost, an unparsable port 3050 and an empty user name
  // SYSDBA.
  Set(*form, "edFBServer", " ");
  Set(*form, "edFBPort", "yok");
  Set(*form, "edFBUserName", "");
  Click(*form, "btnOK");
  EXPECT_EQ(FConfig.GetRootFolderID(), "yeni-kok");
  EXPECT_EQ(FConfig.GetAuthPort(), 8080);
  const TMSSQLBackupConfig sql = FConfig.GetMSSQLBackupConfig();
  EXPECT_FALSE(sql.Enabled);
  EXPECT_EQ(sql.Server, "SQL2");
  EXPECT_EQ(sql.Password, " bosluklu ");
  const TFirebirdBackupConfig fb = FConfig.GetFirebirdBackupConfig();
  EXPECT_EQ(fb.Server, "localhost");
  EXPECT_EQ(fb.Port, 3050);
  EXPECT_EQ(fb.UserName, "SYSDBA");
}

TEST_F(SettingsFormTest, CancelAfterTheConnectionTestsLeavesConfigIniAsItWas) {
  const std::string before = ReadTextFile(FConfig.GetConfigPath());
  TFirebirdBackupConfig testedFb;
  TMSSQLBackupConfig testedSql;
  // The fakes record the configuration they receive, which proves the tests use the typed, unsaved
  // values rather than what is stored.
  FBackend.FTestFirebird = [&](const TFirebirdBackupConfig& typed, std::string& message) {
    testedFb = typed;
    message = "gbak 5.0";
    return true;
  };
  FBackend.FTestSql = [&](const TMSSQLBackupConfig& typed, std::string& message) {
    testedSql = typed;
    message = "Login failed";
    return false;
  };
  auto form = Open();
  Set(*form, "edFBServer", "baska-sunucu");
  Set(*form, "edFBPassword", "yeni-sifre");
  Set(*form, "edServer", "DENEME");
  // Two info boxes are queued, one per test; the failed SQL test is reported with an info box too.
  FDialogs.Expect("info").Expect("info");
  Click(*form, "btnTestFirebird");
  ASSERT_TRUE(Idle(*form));
  EXPECT_EQ(FDialogs.LastText(), "Firebird baglanti basarili: gbak 5.0");
  Click(*form, "btnTestBackup");
  ASSERT_TRUE(Idle(*form));
  EXPECT_EQ(FDialogs.LastText(), "Baglanti hatasi: Login failed");
  EXPECT_EQ(testedFb.Server, "baska-sunucu");
  EXPECT_EQ(testedFb.Password, "yeni-sifre");
  EXPECT_EQ(testedSql.Server, "DENEME");
  Click(*form, "btnCancel");
  EXPECT_EQ(form->result(), QDialog::Rejected);
  // config.ini must be byte for byte what it was before the window opened.
  EXPECT_EQ(ReadTextFile(FConfig.GetConfigPath()), before);
  EXPECT_EQ(FConfig.GetFirebirdBackupConfig().Server, "fbsunucu");
}

// With no plan selected, saving adds a new plan after the stored ones instead of overwriting one.
TEST_F(SettingsFormTest, SavingWithoutSelectionAppendsAManualSqlPlan) {
  FStore.SavePlans({StoredPlan("p1", "Muhasebe")});
  auto form = Open();
  EXPECT_EQ(Find<QLabel>(*form, "lblPlanDb")->text(), "Veritaban Ad:");
  // The padded name is stored trimmed as Stok.
  Set(*form, "edPlanName", " Stok ");
  Set(*form, "edPlanDb", "StokDB");
  Set(*form, "edPlanInterval", "30");
  FDialogs.Expect("info");
  Click(*form, "btnSavePlan");
  EXPECT_EQ(FDialogs.LastText(), "Plan kaydedildi.");
  const auto plans = FStore.LoadPlans();
  ASSERT_EQ(plans.size(), 2u);
  const TBackupPlan& added = plans[1];
  // The new plan gets a generated ID that must differ from the existing p1.
  EXPECT_FALSE(added.ID.empty());
  EXPECT_NE(added.ID, "p1");
  EXPECT_EQ(added.Name, "Stok");
  EXPECT_EQ(added.BackupType, "sql");
  // A new plan is manual, with no upload retries and failed-file cleanup after 24 hours.
  EXPECT_FALSE(added.AutoRun);
  EXPECT_EQ(added.IntervalMinutes, 30);
  EXPECT_EQ(added.UploadRetryCount, 0);
  EXPECT_TRUE(added.CleanupFailedFiles);
  EXPECT_EQ(added.FailedFileRetentionHours, 24);
  EXPECT_TRUE(added.UseCompression && added.DeleteLocalAfterUpload && added.Enabled);
  // The list is refilled and nothing is selected.
  EXPECT_EQ(Find<QListWidget>(*form, "lbPlans")->count(), 2);
  EXPECT_EQ(form->SelectedPlanIndex(), -1);
  EXPECT_EQ(Find<QLineEdit>(*form, "edPlanName")->text(), "");
}

// Each row is valid up to one field and invalid in every later field, so the message shows which
// check runs first: name, then database, then interval, then retention.
TEST_F(SettingsFormTest, PlanChecksComeInTheirOrder) {
  TBackupPlan folder = StoredPlan("f1", "Belgeler");
  folder.BackupType = "folder";
  folder.SourceFolder = "/srv/belgeler";
  FStore.SavePlans({folder});
  auto form = Open();
  const struct {
    const char* Name;
    const char* Db;
    const char* Interval;
    const char* Retention;
    const char* Message;
  } cases[] = {
      {" ", "", "0", "-1", "Plan adi zorunlu."},
      {"Ad", " ", "0", "-1", "Veritaban adi zorunlu."},
      {"Ad", "DB", "0", "-1", "Aralik dakika degeri 0'dan buyuk olmali."},
      {"Ad", "DB", "on", "-1", "Aralik dakika degeri 0'dan buyuk olmali."},
      {"Ad", "DB", "10", "-1", "Yerel saklama gun degeri 0 veya daha buyuk olmali."},
      {"Ad", "DB", "10", "x", "Yerel saklama gun degeri 0 veya daha buyuk olmali."},
  };
  for (const auto& c : cases) {
    Set(*form, "edPlanName", c.Name);
    Set(*form, "edPlanDb", c.Db);
    // Non-numeric text is rejected like an out-of-range number: "on" like 0 and "x" like -1.
    Set(*form, "edPlanInterval", c.Interval);
    Set(*form, "edPlanRetention", c.Retention);
    FDialogs.Expect("warning");
    Click(*form, "btnSavePlan");
    EXPECT_EQ(FDialogs.LastText(), c.Message) << c.Name << "/" << c.Db;
    // A refused save keeps what was typed.
    EXPECT_EQ(Find<QLineEdit>(*form, "edPlanName")->text(), c.Name);  // the fields stay
  }
  // A folder plan names its source folder, and never keeps compression or local deletion.
  Select(*form, 0);
  // For a folder plan the same edit box holds SourceFolder, and its label says so.
  EXPECT_EQ(Find<QLabel>(*form, "lblPlanDb")->text(), "Kaynak Klasoru:");
  EXPECT_EQ(Find<QLineEdit>(*form, "edPlanDb")->text(), "/srv/belgeler");
  Set(*form, "edPlanDb", " ");
  FDialogs.Expect("warning");
  Click(*form, "btnSavePlan");
  EXPECT_EQ(FDialogs.LastText(), "Kaynak klasor zorunlu.");
  Set(*form, "edPlanDb", "/srv/yeni");
  // Ticking these for a folder plan has no effect; the saved plan keeps both off.
  Find<QCheckBox>(*form, "chkPlanCompression")->setChecked(true);
  Find<QCheckBox>(*form, "chkPlanDeleteLocal")->setChecked(true);
  FDialogs.Expect("info");
  Click(*form, "btnSavePlan");
  const TBackupPlan saved = FStore.LoadPlans().at(0);
  EXPECT_EQ(saved.SourceFolder, "/srv/yeni");
  EXPECT_FALSE(saved.UseCompression || saved.DeleteLocalAfterUpload);
}

// The form holds its own copy of the plans; this test rewrites the store behind it and checks that
// a save merges instead of overwriting.
TEST_F(SettingsFormTest, ASaveKeepsWhatARunWroteWhileTheWindowWasOpen) {
  FStore.SavePlans({StoredPlan("p1", "Muhasebe"), StoredPlan("p2", "Stok")});
  auto form = Open();
  Select(*form, 1);
  EXPECT_EQ(Find<QLineEdit>(*form, "edPlanName")->text(), "Stok");
  EXPECT_EQ(Find<QLabel>(*form, "lblPlanLastRun")->text(), "Son calisma: -");

  // The service runs both plans meanwhile and another window adds a third.
  auto stored = FStore.LoadPlans();
  for (auto& plan : stored) {
    plan.LastRunAt = 46100.25;
    plan.LastStatus = "Başarılı";
    plan.LastBackupFile = "/yedek/" + plan.Name + ".bak";
    plan.LastFullBackupAt = 46100.2;
  }
  stored.push_back(StoredPlan("p3", "Bordro"));
  FStore.SavePlans(stored);

  Set(*form, "edPlanName", "Stok gece");
  Set(*form, "edPlanInterval", "45");
  FDialogs.Expect("info");
  // Only the fields the page edits are laid onto the plan as stored now, so the run results,
  // RarPassword, ScheduleTime and the third plan all stay.
  Click(*form, "btnSavePlan");
  const auto plans = FStore.LoadPlans();
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[1].Name, "Stok gece");
  EXPECT_EQ(plans[1].IntervalMinutes, 45);
  EXPECT_EQ(plans[1].LastRunAt, 46100.25);
  EXPECT_EQ(plans[1].LastStatus, "Başarılı");
  EXPECT_EQ(plans[1].LastFullBackupAt, 46100.2);
  EXPECT_EQ(plans[1].RarPassword, "arsiv");
  EXPECT_EQ(plans[1].ScheduleTime, "01:30");
  EXPECT_EQ(plans[0].LastRunAt, 46100.25);
  EXPECT_EQ(plans[2].Name, "Bordro");
  // After saving, the list is refilled from the store and shows the plan added elsewhere.
  EXPECT_EQ(Find<QListWidget>(*form, "lbPlans")->count(), 3);
}

// p1 is removed from the store after it was selected; saving it must warn and write nothing back.
TEST_F(SettingsFormTest, ASavedPlanDeletedElsewhereIsNotWrittenBack) {
  FStore.SavePlans({StoredPlan("p1", "Muhasebe"), StoredPlan("p2", "Stok")});
  auto form = Open();
  Select(*form, 0);
  FStore.SavePlans({StoredPlan("p2", "Stok")});
  FDialogs.Expect("warning");
  Click(*form, "btnSavePlan");
  EXPECT_EQ(FDialogs.LastText(), "Plan bulunamadi; baska bir yerde silinmis olabilir.");
  ASSERT_EQ(FStore.LoadPlans().size(), 1u);
  // The list is refilled from the store, so the vanished plan disappears from it as well.
  EXPECT_EQ(Find<QListWidget>(*form, "lbPlans")->count(), 1);
}

TEST_F(SettingsFormTest, DeleteAsksAndRemovesOnlyThatPlan) {
  FStore.SavePlans({StoredPlan("p1", "Muhasebe"), StoredPlan("p2", "Stok")});
  auto form = Open();
  // With no selection no dialog is expected and the store keeps both plans.
  Click(*form, "btnDeletePlan");  // nothing selected: nothing happens
  Select(*form, 0);
  // Answering no to the confirmation leaves both plans in place.
  FDialogs.Expect("confirm", false);
  Click(*form, "btnDeletePlan");
  EXPECT_EQ(FStore.LoadPlans().size(), 2u);
  auto stored = FStore.LoadPlans();
  stored.push_back(StoredPlan("p3", "Bordro"));
  FStore.SavePlans(stored);
  // p3 was added behind the form; deleting p1 must remove only p1 from the current store and keep
  // p3.
  Select(*form, 0);
  FDialogs.Expect("confirm", true);
  Click(*form, "btnDeletePlan");
  EXPECT_EQ(FDialogs.LastText(), "Secili plani silmek istediginize emin misiniz?");
  const auto plans = FStore.LoadPlans();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].ID, "p2");
  EXPECT_EQ(plans[1].ID, "p3");
}

TEST_F(SettingsFormTest, RunNowWaitsForTheGateAndRunsOnAWorker) {
  FStore.SavePlans({StoredPlan("p1", "Muhasebe")});
  auto form = Open();
  Select(*form, 0);
  // The gate is taken under another name, so the run is refused with a warning and the backend is
  // never called.
  ASSERT_TRUE(FGate.TryBegin("indirme"));
  FDialogs.Expect("warning");
  Click(*form, "btnRunPlan");
  EXPECT_EQ(FDialogs.LastText(), "Devam eden bir islem var.");
  EXPECT_EQ(FBackend.FRunCalls.load(), 0);
  FGate.End();
  // A run or download of the main window counts as well.
  bool mainBusy = true;
  // The gate also counts as busy while this callback returns true, which stands for work in the
  // main window.
  FGate.SetOtherwiseBusy([&] { return mainBusy; });
  FDialogs.Expect("warning");
  Click(*form, "btnRunPlan");
  EXPECT_EQ(FDialogs.LastText(), "Devam eden bir islem var.");
  EXPECT_EQ(FBackend.FRunCalls.load(), 0);
  mainBusy = false;

  // The worker blocks on this future, so the test can look at the form and the gate while the run
  // is still going.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string ranId;
  FBackend.FRun = [&](const std::string& id, std::string& message, const TUploadProgress&) {
    ranId = id;
    released.wait();
    // The run records its result in the store, as the runner does.
    auto plans = TBackupPlanStore(FDir.Path()).LoadPlans();
    plans[0].LastStatus = "Başarılı";
    TBackupPlanStore(FDir.Path()).SavePlans(plans);
    message = "Muhasebe yedeklendi.";
    return true;
  };
  int rejected = 0;
  QObject::connect(form.get(), &QDialog::rejected, [&] { ++rejected; });
  Click(*form, "btnRunPlan");
  EXPECT_TRUE(FGate.IsBusy());  // the main window's actions see the run
  EXPECT_FALSE(Find<QPushButton>(*form, "btnRunPlan")->isEnabled());
  FDialogs.Expect("warning");
  // Cancel is refused while the run is going; the rejected signal must not fire.
  Click(*form, "btnCancel");  // cannot leave a run behind
  EXPECT_EQ(rejected, 0);
  EXPECT_EQ(FDialogs.LastText(), "Devam eden bir islem var.");
  // The info box is queued before releasing, because it appears as soon as the worker finishes.
  FDialogs.Expect("info");
  release.set_value();
  ASSERT_TRUE(Idle(*form));
  EXPECT_EQ(ranId, "p1");
  EXPECT_FALSE(FGate.IsBusy());
  EXPECT_EQ(FDialogs.LastText(), "Yedekleme baslatildi: Muhasebe yedeklendi.");
  // After the run, the form reloads the plan from the store and shows the status the run wrote.
  EXPECT_EQ(Find<QLabel>(*form, "lblPlanLastStatus")->text(), "Durum: Başarılı");

  // An exception from the run is caught and shown as "Hata: " plus its message, and the gate is
  // released.
  FBackend.FRun = [](const std::string&, std::string&, const TUploadProgress&) -> bool {
    throw std::runtime_error("betik bulunamadi");
  };
  FDialogs.Expect("info");
  Click(*form, "btnRunPlan");
  ASSERT_TRUE(Idle(*form));
  EXPECT_EQ(FDialogs.LastText(), "Hata: betik bulunamadi");
  EXPECT_FALSE(FGate.IsBusy());
}

TEST_F(SettingsFormTest, ServicePageShowsTheStateAndRunsTheFourCommands) {
  FBackend.FServiceText = "Durduruldu";
  auto form = Open();
  EXPECT_EQ(Find<QLabel>(*form, "lblServiceStatusValue")->text(), "Durduruldu");
  // The label gives the service file path with a fixed prefix.
  EXPECT_TRUE(Find<QLabel>(*form, "lblServicePath")->text().startsWith("Servis dosyasi: "));
  EXPECT_TRUE(Find<QLabel>(*form, "lblServicePath")->text().contains("BrevantoService"));
  const struct {
    const char* Button;
    const char* Verb;
    const char* Message;
  } commands[] = {{"btnServiceInstall", "install", "Servis kuruldu: Tamam"},
                  {"btnServiceUninstall", "uninstall", "Servis kaldirildi: Tamam"},
                  {"btnServiceStart", "start", "Servis baslatildi: Tamam"},
                  {"btnServiceStop", "stop", "Servis durduruldu: Tamam"}};
  // Each button sends its verb to the backend, and the box joins a message for that command with
  // the backend's operation text.
  for (const auto& c : commands) {
    FDialogs.Expect("info");
    Click(*form, c.Button);
    ASSERT_TRUE(Idle(*form));
    EXPECT_EQ(FDialogs.LastText(), c.Message);
    EXPECT_EQ(FBackend.FServiceVerbs.back(), c.Verb);
  }
  // A failed operation is reported as "Hata: " plus the operation text, and the status query that
  // follows shows "Hata: " plus its own text.
  FBackend.FServiceOperationOk = false;
  FBackend.FServiceQueryOk = false;
  FBackend.FServiceText = "Erisim engellendi";
  FDialogs.Expect("info");
  Click(*form, "btnServiceStart");
  ASSERT_TRUE(Idle(*form));
  EXPECT_EQ(FDialogs.LastText(), "Hata: Tamam");
  EXPECT_EQ(Find<QLabel>(*form, "lblServiceStatusValue")->text(), "Hata: Erisim engellendi");
  FBackend.FServiceQueryOk = true;
  FBackend.FServiceText = "Çalışıyor";
  // Refresh queries the service again and shows the new state as it is.
  Click(*form, "btnServiceRefresh");
  ASSERT_TRUE(Idle(*form));
  EXPECT_EQ(Find<QLabel>(*form, "lblServiceStatusValue")->text(), "Çalışıyor");
}

TEST_F(SettingsFormTest, OpenLogAndBrowseGbak) {
  auto form = Open();
  Click(*form, "btnOpenLog");
  ASSERT_EQ(FBackend.FOpened.size(), 1u);
  // The log is log.txt in the configuration directory, handed to the backend to open.
  EXPECT_EQ(FBackend.FOpened[0], PathToUtf8(FDir.Path() / "log.txt"));
  // The first scripted open dialog returns an empty path, which leaves the field as it was; the
  // second returns a path that replaces it.
  FDialogs.Expect("open", false, "").Expect("open", false, "/usr/bin/gbak");
  Click(*form, "btnBrowseFBGBackPath");
  EXPECT_EQ(Find<QLineEdit>(*form, "edFBGBackPath")->text(), "/opt/firebird/bin/gbak");
  Click(*form, "btnBrowseFBGBackPath");
  EXPECT_EQ(Find<QLineEdit>(*form, "edFBGBackPath")->text(), "/usr/bin/gbak");
  EXPECT_EQ(FDialogs.Shown().front().Text, "gbak.exe dosyasini secin");
}

TEST_F(SettingsFormTest, ScreenshotsOfEveryPage) {
  TBackupPlan plan = StoredPlan("p1", "Muhasebe");
  plan.LastRunAt = 46100.25;
  plan.LastStatus = "Başarılı";
  plan.LastBackupFile = "/yedek/Muhasebe_FULL.bak";
  plan.LastMessage = "Muhasebe yedeklendi ve Drive'a yuklendi.";
  FStore.SavePlans({plan, StoredPlan("p2", "Stok")});
  auto form = Open();
  auto* pages = Find<QTabWidget>(*form, "PageControl1");
  form->show();
  // The names follow the tab order; on the plans tab the first plan is selected so its details
  // show in the capture.
  const char* names[] = {"settings-cloud", "settings-sql", "settings-firebird", "settings-plans",
                         "settings-service"};
  for (int i = 0; i < 5; ++i) {
    pages->setCurrentIndex(i);
    if (i == 3) Select(*form, 0);
    SaveScreenshot(*form, names[i]);
  }
  EXPECT_EQ(pages->tabText(4), "Windows Service");
  form->hide();
}

}  // namespace
}  // namespace brevanto
