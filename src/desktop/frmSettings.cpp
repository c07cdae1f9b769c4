/*
 * A settings dialog with five tabs: cloud folder and auth port, the SQL Server connection, the
 * Firebird connection, a short editor for stored backup plans, and control of the backup service.
 * The constructor builds every page, then fills the controls from TAppConfig and from the plan
 * store in the config directory. "Tamam" writes the typed values back through the config setters.
 * Plan edits reload the store, apply one change and save the whole list. Connection tests, plan
 * runs, service commands and status queries run on the worker pool, and each counts itself in
 * FPending while it runs. A plan run also holds the shared operation gate and FRunning, which
 * stops the window from closing.
 */
#include "desktop/frmSettings.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <functional>

#include "common/Files.h"
#include "common/Strings.h"
#include "desktop/DesktopFormKit.h"
#include "desktop/DesktopStyle.h"
#include "desktop/frmLogViewer.h"
#include "foundation/uLogger.h"
#include "unattended/uServiceManager.h"

namespace brevanto {

namespace {

// Text colour for the informational lines under the section headings, applied by GreyLabel.
const QColor kGrey(0x80, 0x80, 0x80);

// The window uses fixed pixel coordinates, so the font has a fixed pixel size; the second family
// is used where the first is not installed.
QFont DialogFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
  font.setPixelSize(11);
  return font;
}

// Every single-line edit on these pages is 21 pixels high; only the position and width vary.
QLineEdit* Edit(QWidget* page, const char* name, int left, int top, int width) {
  return PlaceControl<QLineEdit>(page, name, left, top, width, 21);
}

// The default height is 25; the two log buttons on the cloud page pass 35.
QPushButton* Button(QWidget* page, const char* name, const QString& text, int left, int top,
                    int width, int height = 25) {
  auto* button = PlaceControl<QPushButton>(page, name, left, top, width, height);
  button->setText(text);
  return button;
}

// adjustSize runs first so the box is as wide as its text. A positive width then replaces only the
// width and keeps the computed height; the default 0 keeps the natural width.
QCheckBox* Check(QWidget* page, const char* name, const QString& text, int left, int top,
                 int width = 0) {
  auto* box = new QCheckBox(text, page);
  box->setObjectName(QString::fromLatin1(name));
  box->adjustSize();
  box->move(left, top);
  if (width > 0) box->resize(width, box->height());
  return box;
}

// Used for the explanatory lines under the checkboxes and headings.
QLabel* GreyLabel(QWidget* page, const char* name, const QString& text, int left, int top) {
  // One line, as long as the text needs: the next control sits right below it.
  QLabel* label = PlaceLabel(page, name, text, left, top);
  SetTextColour(label, kGrey);
  return label;
}

// Each call gets a fresh ID from the store. After BuildPlanFromFields this base changes:
// CleanupFailedFiles false with 0 hours becomes true with 24 hours, while UploadRetryCount 0 stays
// 0 because only negative counts are replaced.
TBackupPlan EmptyManualPlan() {
  // Every field empty, false or 0: a manual SQL plan the fields then fill.
  TBackupPlan plan;
  plan.ID = TBackupPlanStore::GeneratePlanID();
  plan.BackupType = "sql";
  plan.ScheduleType.clear();
  plan.ScheduleTime.clear();
  plan.IntervalMinutes = 0;
  plan.UseCompression = false;
  plan.RarSplitVolumeMB = 0;
  plan.UploadRetryCount = 0;
  plan.CleanupFailedFiles = false;
  plan.FailedFileRetentionHours = 0;
  plan.FullBackupIntervalMinutes = 0;
  return plan;
}

// Finds a plan by ID rather than by position, because a freshly loaded list can hold plans in
// other places. Returns the first match through SameText, or -1 when no plan has that ID.
int FindPlan(const std::vector<TBackupPlan>& plans, const std::string& id) {
  for (size_t i = 0; i < plans.size(); ++i)
    if (SameText(plans[i].ID, id)) return static_cast<int>(i);
  return -1;
}

}  // namespace

// Step order matters. The worker pool comes first so that failures reach ShowError. BuildPages
// must run before any control is filled. A plan list that cannot be read is logged and left empty,
// so the window still opens. RefreshServiceStatus only starts a worker query, and the status label
// fills in later.
TSettingsForm::TSettingsForm(IDesktopBackend& backend, TAppConfig& config, TOperationGate& gate,
                             IDesktopDialogs& dialogs, QWidget* parent)
    : QDialog(parent), FBackend(backend), FConfig(config), FGate(gate), FDialogs(dialogs) {
  setObjectName(QStringLiteral("TSettingsForm"));
  FWorkers =
      std::make_unique<TWorkerPool>(this, [this](const std::string& text) { ShowError(text); });
  setWindowTitle(QStringLiteral("Ayarlar"));
  setFont(DialogFont());
  setFixedSize(820, 640);
  BuildPages();

  edClientID->setText(ToQ(FConfig.GetClientID()));
  edClientSecret->setText(ToQ(FConfig.GetClientSecret()));
  edRootFolderID->setText(ToQ(FConfig.GetRootFolderID()));
  edAuthPort->setText(QString::number(FConfig.GetAuthPort()));
  FPlanStore = std::make_unique<TBackupPlanStore>(FConfig.GetConfigDir());
  LoadSqlServerSettings();
  LoadFirebirdSettings();
  try {
    FPlans = FPlanStore->LoadPlans();
  } catch (const std::exception& e) {
    LogException("Planlar okunamadi", &e);
    FPlans.clear();
  }
  FillPlanListBox();
  RefreshServiceStatus();
  PageControl1->setCurrentIndex(0);
}

// Releasing the pool in the body ends it before the QDialog base deletes the child widgets that
// its completion callbacks use.
TSettingsForm::~TSettingsForm() {
  FWorkers.reset();
}

// The tab widget is 596 pixels high inside the fixed 640-pixel window, which leaves the strip at y
// 608 for OK and Cancel outside every tab.
void TSettingsForm::BuildPages() {
  PageControl1 = PlaceControl<QTabWidget>(this, "PageControl1", 0, 0, 820, 596);
  TabSheet2 = BuildCloudPage();
  PageControl1->addTab(TabSheet2, QStringLiteral("Bulut Yedekleme"));
  FBackupTab = BuildBackupPage();
  PageControl1->addTab(FBackupTab, QStringLiteral("SQL Backup"));
  FFirebirdTab = BuildFirebirdPage();
  PageControl1->addTab(FFirebirdTab, QStringLiteral("Firebird Backup"));
  FPlansTab = BuildPlansPage();
  PageControl1->addTab(FPlansTab, QStringLiteral("Yedekleme Planlari"));
  FServiceTab = BuildServicePage();
  PageControl1->addTab(FServiceTab, QStringLiteral("Windows Service"));

  btnOK = Button(this, "btnOK", QStringLiteral("Tamam"), 650, 608, 75);
  btnOK->setDefault(true);
  btnCancel = Button(this, "btnCancel", QStringLiteral("İptal"), 735, 608, 75);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
}

// The Client ID and Secret controls are built and filled but hidden. btnOKClick still writes their
// text back, so the stored values pass through unchanged. The port text "8080" is only a first
// value, and the constructor replaces it with the configured port.
QWidget* TSettingsForm::BuildCloudPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("TabSheet2"));
  auto* label1 = PlaceLabel(page, "Label1", QStringLiteral("Client ID:"), 20, 200);
  edClientID = Edit(page, "edClientID", 130, 197, 300);
  auto* label2 = PlaceLabel(page, "Label2", QStringLiteral("Client Secret:"), 20, 230);
  edClientSecret = Edit(page, "edClientSecret", 130, 227, 300);
  for (QWidget* hidden :
       std::initializer_list<QWidget*>{label1, edClientID, label2, edClientSecret})
    hidden->hide();
  PlaceLabel(page, "Label3", QStringLiteral("Root Folder ID:"), 20, 20);
  GreyLabel(page, "Label4",
            QStringLiteral("Bulut hesap yetkilendirmeleri Firebase Hesap Yonetimi uygulamasindan "
                           "merkezi olarak yonetilir."),
            20, 40);
  edRootFolderID = Edit(page, "edRootFolderID", 20, 60, 450);
  PlaceLabel(page, "LabelPort", QStringLiteral("Yetki Portu:"), 20, 90);
  edAuthPort = Edit(page, "edAuthPort", 130, 87, 60);
  edAuthPort->setText(QStringLiteral("8080"));
  btnOpenLog = Button(page, "btnOpenLog", QStringLiteral("Log Dosyasini Ac"), 20, 130, 150, 35);
  connect(btnOpenLog, &QPushButton::clicked, this, [this] { btnOpenLogClick(); });
  // The log in a window of the program: a server often has nothing to open "log.txt" with.
  auto* viewLog = Button(page, "btnViewLog", QStringLiteral("Log Penceresi"), 180, 130, 150, 35);
  connect(viewLog, &QPushButton::clicked, this,
          [this] { TLogViewerForm::OpenViewer(FConfig.GetConfigDir(), FDialogs); });
  return page;
}

// The checkbox listens to clicked, which only a user action emits. Loading with setChecked
// therefore has to call UpdateSqlServerControls itself.
QWidget* TSettingsForm::BuildBackupPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("FBackupTab"));
  chkEnableBackup =
      Check(page, "chkEnableBackup", QStringLiteral("MSSQL backup ozelligini etkinlestir"), 20, 20);
  GreyLabel(
      page, "lblBackupInfo",
      QStringLiteral("Buradaki baglanti bilgisi SQL Server'a BACKUP DATABASE komutu gondermek "
                     "icin kullanilir."),
      20, 48);
  PlaceLabel(page, "lblServer", QStringLiteral("SQL Server Adresi (Sunucu\\Instance)"), 20, 80);
  edServer = Edit(page, "edServer", 20, 100, 250);
  PlaceLabel(page, "lblUserName", QStringLiteral("Kullanici Adi (sa vb.)"), 20, 135);
  edUserName = Edit(page, "edUserName", 20, 155, 250);
  PlaceLabel(page, "lblPassword", QStringLiteral("Sifre"), 20, 190);
  edPassword = Edit(page, "edPassword", 20, 210, 250);
  edPassword->setEchoMode(QLineEdit::Password);
  PlaceLabel(page, "lblBackupDir", QStringLiteral("Varsayilan Yedekleme Klasoru (Sunucu Tarafi)"),
             20, 245);
  edBackupDir = Edit(page, "edBackupDir", 20, 265, 350);
  btnTestBackup = Button(page, "btnTestBackup", QStringLiteral("Baglantiyi Test Et"), 20, 310, 150);
  connect(chkEnableBackup, &QCheckBox::clicked, this, [this] { chkEnableBackupClick(); });
  connect(btnTestBackup, &QPushButton::clicked, this, [this] { btnTestBackupClick(); });
  return page;
}

// The placeholders show the values ReadFirebirdSettings uses when those fields are left empty. The
// port starts at 3050 until the stored config is loaded over it.
QWidget* TSettingsForm::BuildFirebirdPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("FFirebirdTab"));
  chkEnableFirebird = Check(page, "chkEnableFirebird",
                            QStringLiteral("Firebird backup ozelligini etkinlestir"), 20, 20, 300);
  GreyLabel(page, "lblFBInfo",
            QStringLiteral("gbak.exe ile Firebird veritabani yedegi alir ve bulut yedekleme "
                           "alanina yukler."),
            20, 48);
  PlaceLabel(page, "lblFBServer", QStringLiteral("Sunucu Adresi"), 20, 80);
  edFBServer = Edit(page, "edFBServer", 20, 100, 200);
  edFBServer->setPlaceholderText(QStringLiteral("localhost"));
  PlaceLabel(page, "lblFBPort", QStringLiteral("Port"), 240, 80);
  edFBPort = Edit(page, "edFBPort", 240, 100, 60);
  edFBPort->setText(QStringLiteral("3050"));
  PlaceLabel(page, "lblFBUserName", QStringLiteral("Kullanici Adi"), 20, 135);
  edFBUserName = Edit(page, "edFBUserName", 20, 155, 200);
  edFBUserName->setPlaceholderText(QStringLiteral("SYSDBA"));
  PlaceLabel(page, "lblFBPassword", QStringLiteral("Sifre"), 20, 190);
  edFBPassword = Edit(page, "edFBPassword", 20, 210, 200);
  edFBPassword->setEchoMode(QLineEdit::Password);
  PlaceLabel(page, "lblFBGBackPath",
             QStringLiteral("gbak.exe Yolu (bos birakilirsa otomatik aranir)"), 20, 245);
  edFBGBackPath = Edit(page, "edFBGBackPath", 20, 265, 340);
  edFBGBackPath->setPlaceholderText(
      QStringLiteral("C:\\Program Files\\Firebird\\Firebird_5_0\\gbak.exe"));
  btnBrowseFBGBackPath =
      Button(page, "btnBrowseFBGBackPath", QStringLiteral("Gozat..."), 368, 263, 80);
  PlaceLabel(page, "lblFBBackupDir", QStringLiteral("Varsayilan Yedekleme Klasoru"), 20, 300);
  edFBBackupDir = Edit(page, "edFBBackupDir", 20, 320, 400);
  btnTestFirebird =
      Button(page, "btnTestFirebird", QStringLiteral("Baglantiyi Test Et"), 20, 365, 160);
  connect(chkEnableFirebird, &QCheckBox::clicked, this, [this] { chkEnableFirebirdClick(); });
  connect(btnBrowseFBGBackPath, &QPushButton::clicked, this,
          [this] { btnBrowseFBGBackPathClick(); });
  connect(btnTestFirebird, &QPushButton::clicked, this, [this] { btnTestFirebirdClick(); });
  return page;
}

// Row i of lbPlans stands for FPlans[i]. itemClicked reloads the fields even for the row already
// shown. currentRowChanged also follows keyboard moves, but it skips the row already selected so
// the fields are not loaded twice for one click.
QWidget* TSettingsForm::BuildPlansPage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("FPlansTab"));
  lbPlans = PlaceControl<QListWidget>(page, "lbPlans", 10, 10, 250, 380);
  btnNewPlan =
      Button(page, "btnNewPlan", QStringLiteral("Yeni SQL Yedekleme Plani Ekle"), 10, 400, 250);
  btnDeletePlan = Button(page, "btnDeletePlan", QStringLiteral("Secili Plani Sil"), 10, 432, 250);
  PlaceLabel(page, "lblPlanName", QStringLiteral("Plan Adi:"), 280, 20);
  edPlanName = Edit(page, "edPlanName", 280, 38, 200);
  lblPlanDb = PlaceLabel(page, "lblPlanDb", QStringLiteral("Veritabani Adi:"), 500, 20, 140);
  edPlanDb = Edit(page, "edPlanDb", 500, 38, 140);
  PlaceLabel(page, "lblPlanDrive", QStringLiteral("Bulut Alt Klasoru:"), 280, 72);
  edPlanDrive = Edit(page, "edPlanDrive", 280, 90, 200);
  PlaceLabel(page, "lblPlanInterval", QStringLiteral("Aralik (dk):"), 500, 72);
  edPlanInterval = Edit(page, "edPlanInterval", 500, 90, 110);
  PlaceLabel(page, "lblPlanRetention", QStringLiteral("Yerel saklama (gun):"), 500, 124);
  edPlanRetention = Edit(page, "edPlanRetention", 500, 142, 110);
  edPlanRetention->setText(QStringLiteral("0"));
  chkPlanEnabled = Check(page, "chkPlanEnabled", QStringLiteral("Etkin"), 280, 180);
  chkPlanRunOnStart =
      Check(page, "chkPlanRunOnStart", QStringLiteral("Servis acilisinda calistir"), 360, 180);
  chkPlanCompression =
      Check(page, "chkPlanCompression", QStringLiteral("SQL Compression kullan"), 280, 206);
  chkPlanDeleteLocal =
      Check(page, "chkPlanDeleteLocal", QStringLiteral("Yukleme sonrasi yereli sil"), 460, 206);
  btnSavePlan = Button(page, "btnSavePlan", QStringLiteral("Plani Kaydet"), 280, 238, 120);
  btnRunPlan = Button(page, "btnRunPlan", QStringLiteral("Simdi Calistir"), 420, 238, 120);
  lblPlanLastRun =
      PlaceLabel(page, "lblPlanLastRun", QStringLiteral("Son calisma: -"), 280, 280, 350);
  lblPlanLastStatus =
      PlaceLabel(page, "lblPlanLastStatus", QStringLiteral("Durum: -"), 280, 302, 350);
  lblPlanLastFile =
      PlaceLabel(page, "lblPlanLastFile", QStringLiteral("Son dosya: -"), 280, 324, 350);
  memPlanMessage = PlaceControl<QPlainTextEdit>(page, "memPlanMessage", 280, 350, 360, 45);
  memPlanMessage->setReadOnly(true);
  connect(lbPlans, &QListWidget::itemClicked, this, [this] { lbPlansClick(); });
  connect(lbPlans, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row >= 0 && row != FSelectedPlanIndex) lbPlansClick();
  });
  connect(btnNewPlan, &QPushButton::clicked, this, [this] { btnNewPlanClick(); });
  connect(btnSavePlan, &QPushButton::clicked, this, [this] { btnSavePlanClick(); });
  connect(btnDeletePlan, &QPushButton::clicked, this, [this] { btnDeletePlanClick(); });
  connect(btnRunPlan, &QPushButton::clicked, this, [this] { btnRunPlanClick(); });
  return page;
}

// The service file path is read once, when the page is built, from the backend's program
// directory.
QWidget* TSettingsForm::BuildServicePage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("FServiceTab"));
  PlaceLabel(page, "lblServiceStatusTitle", QStringLiteral("Servis Durumu:"), 20, 20);
  lblServiceStatusValue =
      PlaceLabel(page, "lblServiceStatusValue", QStringLiteral("-"), 120, 20, 500);
  QFont bold = lblServiceStatusValue->font();
  bold.setBold(true);
  lblServiceStatusValue->setFont(bold);
  lblServicePath =
      PlaceLabel(page, "lblServicePath",
                 QStringLiteral("Servis dosyasi: ") +
                     ToQ(PathToUtf8(TServiceManager(FBackend.ProgramDir()).GetServiceExePath())),
                 20, 55, 620);
  btnServiceRefresh =
      Button(page, "btnServiceRefresh", QStringLiteral("Durumu Yenile"), 20, 95, 110);
  btnServiceInstall =
      Button(page, "btnServiceInstall", QStringLiteral("Servisi Kur"), 150, 95, 110);
  btnServiceUninstall =
      Button(page, "btnServiceUninstall", QStringLiteral("Servisi Kaldir"), 280, 95, 110);
  btnServiceStart = Button(page, "btnServiceStart", QStringLiteral("Baslat"), 410, 95, 100);
  btnServiceStop = Button(page, "btnServiceStop", QStringLiteral("Durdur"), 525, 95, 100);
  connect(btnServiceRefresh, &QPushButton::clicked, this, [this] { btnServiceRefreshClick(); });
  connect(btnServiceInstall, &QPushButton::clicked, this, [this] { btnServiceInstallClick(); });
  connect(btnServiceUninstall, &QPushButton::clicked, this, [this] { btnServiceUninstallClick(); });
  connect(btnServiceStart, &QPushButton::clicked, this, [this] { btnServiceStartClick(); });
  connect(btnServiceStop, &QPushButton::clicked, this, [this] { btnServiceStopClick(); });
  return page;
}

// --- configuration pages ---

void TSettingsForm::LoadSqlServerSettings() {
  // The values go in untrimmed, exactly as stored. The closing call sets the enabled state,
  // because setChecked does not emit clicked.
  const TMSSQLBackupConfig sql = FConfig.GetMSSQLBackupConfig();
  chkEnableBackup->setChecked(sql.Enabled);
  edServer->setText(ToQ(sql.Server));
  edUserName->setText(ToQ(sql.UserName));
  edPassword->setText(ToQ(sql.Password));
  edBackupDir->setText(ToQ(sql.BackupOutputDir));
  UpdateSqlServerControls();
}

// This also serves as the finishing step of the SQL connection test. The test button is re-enabled
// only when the feature checkbox is still ticked.
void TSettingsForm::UpdateSqlServerControls() {
  const bool on = chkEnableBackup->isChecked();
  for (QWidget* control : std::initializer_list<QWidget*>{edServer, edUserName, edPassword,
                                                          edBackupDir, btnTestBackup})
    control->setEnabled(on);
}

void TSettingsForm::chkEnableBackupClick() {
  UpdateSqlServerControls();
}

// The server, user and folder are trimmed, but the password is kept exactly as typed.
TMSSQLBackupConfig TSettingsForm::ReadSqlServerSettings() const {
  TMSSQLBackupConfig sql;
  sql.Enabled = chkEnableBackup->isChecked();
  sql.Server = ToStd(edServer->text().trimmed());
  sql.UserName = ToStd(edUserName->text().trimmed());
  sql.Password = ToStd(edPassword->text());
  sql.BackupOutputDir = ToStd(edBackupDir->text().trimmed());
  return sql;
}

// The port is shown as a number. The closing call sets the enabled state, as in the SQL Server
// tab.
void TSettingsForm::LoadFirebirdSettings() {
  const TFirebirdBackupConfig fb = FConfig.GetFirebirdBackupConfig();
  chkEnableFirebird->setChecked(fb.Enabled);
  edFBServer->setText(ToQ(fb.Server));
  edFBPort->setText(QString::number(fb.Port));
  edFBUserName->setText(ToQ(fb.UserName));
  edFBPassword->setText(ToQ(fb.Password));
  edFBGBackPath->setText(ToQ(fb.GBackPath));
  edFBBackupDir->setText(ToQ(fb.BackupOutputDir));
  UpdateFirebirdControls();
}

// All eight Firebird controls follow the checkbox, including the browse and test buttons. This
// also ends the Firebird connection test.
void TSettingsForm::UpdateFirebirdControls() {
  const bool on = chkEnableFirebird->isChecked();
  for (QWidget* control : std::initializer_list<QWidget*>{
           edFBServer, edFBPort, edFBUserName, edFBPassword, edFBGBackPath, edFBBackupDir,
           btnBrowseFBGBackPath, btnTestFirebird})
    control->setEnabled(on);
}

void TSettingsForm::chkEnableFirebirdClick() {
  UpdateFirebirdControls();
}

// Empty fields fall back to the placeholder values. For example, an empty server becomes
// "localhost", a port of "abc" becomes 3050, and an empty user becomes "SYSDBA". The password is
// not trimmed.
TFirebirdBackupConfig TSettingsForm::ReadFirebirdSettings() const {
  TFirebirdBackupConfig fb;
  fb.Enabled = chkEnableFirebird->isChecked();
  fb.Server = ToStd(edFBServer->text().trimmed());
  if (fb.Server.empty()) fb.Server = "localhost";
  fb.Port = ParseDecimal(edFBPort->text()).value_or(3050);
  fb.UserName = ToStd(edFBUserName->text().trimmed());
  if (fb.UserName.empty()) fb.UserName = "SYSDBA";
  fb.Password = ToStd(edFBPassword->text());
  fb.GBackPath = ToStd(edFBGBackPath->text().trimmed());
  fb.BackupOutputDir = ToStd(edFBBackupDir->text().trimmed());
  return fb;
}

// The settings are copied on the UI thread before the test starts. The worker lambda holds only
// that copy and the backend pointer, not any widget.
void TSettingsForm::btnTestBackupClick() {
  const TMSSQLBackupConfig typed = ReadSqlServerSettings();
  IDesktopBackend* backend = &FBackend;
  RunConnectionTest(
      btnTestBackup, "SQL Server baglanti testi", QStringLiteral("Baglanti basarili: "),
      QStringLiteral("Baglanti hatasi: "),
      [backend, typed](std::string& message) { return backend->TestSqlConnection(typed, message); },
      &TSettingsForm::UpdateSqlServerControls);
}

void TSettingsForm::btnTestFirebirdClick() {
  // The typed values are tested as they are; they are stored only by "Tamam".
  const TFirebirdBackupConfig typed = ReadFirebirdSettings();
  IDesktopBackend* backend = &FBackend;
  RunConnectionTest(
      btnTestFirebird, "Firebird baglanti testi", QStringLiteral("Firebird baglanti basarili: "),
      QStringLiteral("Firebird baglanti hatasi: "),
      [backend, typed](std::string& message) {
        return backend->TestFirebirdConnection(typed, message);
      },
      &TSettingsForm::UpdateFirebirdControls);
}

// Disables the button and counts the test in FPending. Both the success path and the error path
// run finish first, which uncounts the test and calls updateControls. That call decides whether
// the button comes back, from the checkbox state. Only after that is the prefixed result shown. A
// false return from test uses failPrefix along with the message that test filled in.
void TSettingsForm::RunConnectionTest(QPushButton* button, const std::string& task,
                                      const QString& okPrefix, const QString& failPrefix,
                                      std::function<bool(std::string&)> test,
                                      void (TSettingsForm::*updateControls)()) {
  button->setEnabled(false);
  ++FPending;
  struct TAnswer {
    bool Ok = false;
    std::string Message;
  };
  auto finish = [this, updateControls] {
    --FPending;
    (this->*updateControls)();
  };
  FWorkers->Run<TAnswer>(
      task,
      [test = std::move(test)] {
        TAnswer answer;
        answer.Ok = test(answer.Message);
        return answer;
      },
      [this, finish, okPrefix, failPrefix](TAnswer answer) {
        finish();
        Inform((answer.Ok ? okPrefix : failPrefix) + ToQ(answer.Message));
      },
      [this, finish, failPrefix](const std::string& error) {
        finish();
        Inform(failPrefix + ToQ(error));
      });
}

// Cancelling the picker returns an empty string, which leaves the current path unchanged.
void TSettingsForm::btnBrowseFBGBackPathClick() {
  const QString file =
      FDialogs.PickOpenFile(this, QStringLiteral("gbak.exe dosyasini secin"),
                            QStringLiteral("Yurutulabilir Dosya (*.exe);;Tum dosyalar (*)"));
  if (!file.isEmpty()) edFBGBackPath->setText(file);
}

// Opens log.txt in the config directory with the system's handler. If no handler opens it, the
// full path is shown in an error.
void TSettingsForm::btnOpenLogClick() {
  const std::string log = PathToUtf8(FConfig.GetConfigDir() / "log.txt");
  if (!FBackend.ShellOpen(log))
    FDialogs.ShowMessage(this, TMessageKind::Error, QStringLiteral("Dosya acilamadi: ") + ToQ(log));
}

// Only a plan run counted by FRunning holds the window open. Connection tests and service commands
// in FPending do not stop it from closing.
bool TSettingsForm::CanClose() {
  if (!FRunning) return true;
  // A run started here answers to this window; it cannot be left behind half-reported.
  FDialogs.ShowMessage(this, TMessageKind::Warning, QString::fromUtf8(kOperationRunningText));
  return false;
}

// An auth port that is not a number is stored as 8080. accept() is the body's last step, so if any
// setter fails inside RunGuarded the window stays open and the error goes to ShowError.
void TSettingsForm::btnOKClick() {
  if (!CanClose()) return;
  RunGuarded(
      "Ayarlar kaydedilemedi",
      [this] {
        FConfig.SetClientID(ToStd(edClientID->text()));
        FConfig.SetClientSecret(ToStd(edClientSecret->text()));
        FConfig.SetRootFolderID(ToStd(edRootFolderID->text()));
        FConfig.SetAuthPort(ParseDecimal(edAuthPort->text()).value_or(8080));
        FConfig.SetMSSQLBackupConfig(ReadSqlServerSettings());
        FConfig.SetFirebirdBackupConfig(ReadFirebirdSettings());
        accept();
      },
      [this](const std::string& text) { ShowError(text); });
}

void TSettingsForm::btnCancelClick() {
  reject();
}

// Overriding reject sends Escape and the title-bar close through CanClose, the same way as the
// Cancel button.
void TSettingsForm::reject() {
  if (!CanClose()) return;
  QDialog::reject();
}

// --- plan page ---

void TSettingsForm::FillPlanListBox() {
  lbPlans->blockSignals(true);
  lbPlans->clear();
  for (const auto& plan : FPlans) lbPlans->addItem(ToQ(plan.Name));
  lbPlans->blockSignals(false);
  ClearPlanFields();
}

// The defaults for a new plan are an interval of 60, retention of 0 and all four checkboxes
// ticked. FSelectedPlanIndex -1 makes the next save add a plan instead of updating one.
void TSettingsForm::ClearPlanFields() {
  FSelectedPlanIndex = -1;
  lbPlans->blockSignals(true);
  lbPlans->setCurrentRow(-1);
  lbPlans->clearSelection();
  lbPlans->blockSignals(false);
  lblPlanDb->setText(QStringLiteral("Veritaban Ad:"));
  edPlanName->clear();
  edPlanDb->clear();
  edPlanDrive->clear();
  edPlanInterval->setText(QStringLiteral("60"));
  edPlanRetention->setText(QStringLiteral("0"));
  for (QCheckBox* box : {chkPlanEnabled, chkPlanRunOnStart, chkPlanCompression, chkPlanDeleteLocal})
    box->setChecked(true);
  lblPlanLastRun->setText(QStringLiteral("Son calisma: -"));
  lblPlanLastStatus->setText(QStringLiteral("Durum: -"));
  lblPlanLastFile->setText(QStringLiteral("Son dosya: -"));
  memPlanMessage->clear();
}

// The row is used directly as an FPlans index, which relies on the list box being filled in FPlans
// order.
void TSettingsForm::lbPlansClick() {
  FSelectedPlanIndex = lbPlans->currentRow();
  ShowPlanFields();
}

// An index outside FPlans clears the fields instead of showing stale values. A folder plan shows
// its SourceFolder in the same edit as a database name and gets its own label. A LastRunAt of 0 or
// less shows "-".
void TSettingsForm::ShowPlanFields() {
  if (FSelectedPlanIndex < 0 || static_cast<size_t>(FSelectedPlanIndex) >= FPlans.size()) {
    ClearPlanFields();
    return;
  }
  const TBackupPlan& plan = FPlans[static_cast<size_t>(FSelectedPlanIndex)];
  edPlanName->setText(ToQ(plan.Name));
  if (IsFolderPlan(plan)) {
    lblPlanDb->setText(QStringLiteral("Kaynak Klasoru:"));
    edPlanDb->setText(ToQ(plan.SourceFolder));
  } else {
    lblPlanDb->setText(QStringLiteral("Veritaban Adi:"));
    edPlanDb->setText(ToQ(plan.DatabaseName));
  }
  edPlanDrive->setText(ToQ(plan.DriveSubFolder));
  edPlanInterval->setText(QString::number(plan.IntervalMinutes));
  edPlanRetention->setText(QString::number(plan.LocalBackupRetentionDays));
  chkPlanEnabled->setChecked(plan.Enabled);
  chkPlanRunOnStart->setChecked(plan.RunOnServiceStart);
  chkPlanCompression->setChecked(plan.UseCompression);
  chkPlanDeleteLocal->setChecked(plan.DeleteLocalAfterUpload);
  lblPlanLastRun->setText(
      QStringLiteral("Son calisma: ") +
      (plan.LastRunAt > 0 ? FormatRegionalDateTime(plan.LastRunAt) : QStringLiteral("-")));
  lblPlanLastStatus->setText(QStringLiteral("Durum: ") + (plan.LastStatus.empty()
                                                              ? QStringLiteral("-")
                                                              : ToQ(plan.LastStatus)));
  lblPlanLastFile->setText(QStringLiteral("Son dosya: ") + (plan.LastBackupFile.empty()
                                                                ? QStringLiteral("-")
                                                                : ToQ(plan.LastBackupFile)));
  memPlanMessage->setPlainText(ToQ(plan.LastMessage));
}

// Clearing deselects the list, so "Plani Kaydet" treats the fields as a new plan.
void TSettingsForm::btnNewPlanClick() {
  ClearPlanFields();
  edPlanName->setFocus();
}

// The checks run in order and only the first failure is reported. For example, an empty name wins
// over an interval of "0", and an interval of "abc" or "0" is refused while a retention of "0"
// passes. The plan starts as a copy of base, and only this page's fields are written over it, so
// schedule, run results and other fields stay. A folder plan always gets compression and
// delete-local set to false, whatever the checkboxes say.
bool TSettingsForm::BuildPlanFromFields(const TBackupPlan& base, TBackupPlan& plan,
                                        QString& error) const {
  const bool folder = IsFolderPlan(base);
  const QString name = edPlanName->text().trimmed();
  const QString source = edPlanDb->text().trimmed();
  const auto interval = ParseDecimal(edPlanInterval->text());
  const auto retention = ParseDecimal(edPlanRetention->text());
  if (name.isEmpty()) {
    error = QStringLiteral("Plan adi zorunlu.");
  } else if (source.isEmpty()) {
    error = folder ? QStringLiteral("Kaynak klasor zorunlu.")
                   : QStringLiteral("Veritaban adi zorunlu.");
  } else if (!interval || *interval <= 0) {
    error = QStringLiteral("Aralik dakika degeri 0'dan buyuk olmali.");
  } else if (!retention || *retention < 0) {
    error = QStringLiteral("Yerel saklama gun degeri 0 veya daha buyuk olmali.");
  }
  // Both optionals are dereferenced below, and that is valid only because any empty one has
  // already set error and returned here.
  if (!error.isEmpty()) return false;

  plan = base;
  plan.Name = ToStd(name);
  if (folder) {
    plan.SourceFolder = ToStd(source);
    plan.DatabaseName.clear();
    plan.UseCompression = false;
    plan.DeleteLocalAfterUpload = false;
  } else {
    plan.DatabaseName = ToStd(source);
    plan.SourceFolder.clear();
    plan.UseCompression = chkPlanCompression->isChecked();
    plan.DeleteLocalAfterUpload = chkPlanDeleteLocal->isChecked();
  }
  plan.DriveSubFolder = ToStd(edPlanDrive->text().trimmed());
  plan.IntervalMinutes = *interval;
  plan.LocalBackupRetentionDays = *retention;
  plan.Enabled = chkPlanEnabled->isChecked();
  plan.RunOnServiceStart = chkPlanRunOnStart->isChecked();
  // These reset fields this page does not show to fixed values: a negative retry count becomes 2,
  // and cleanup that is off with 0 hours becomes on with 24 hours.
  if (plan.UploadRetryCount < 0) plan.UploadRetryCount = 2;
  if (!plan.CleanupFailedFiles && plan.FailedFileRetentionHours == 0) {
    plan.CleanupFailedFiles = true;
    plan.FailedFileRetentionHours = 24;
  }
  return true;
}

// Loads the store again and passes it to change. If change declines, the fresh list still replaces
// FPlans and the list box is refilled, losing the selection, and any message is shown as a
// warning. On success the list is saved and becomes FPlans, but refilling the list box is left to
// the caller. If the load or the save throws, FPlans stays as it was and the result is false.
bool TSettingsForm::ChangePlans(
    const std::function<bool(std::vector<TBackupPlan>&, QString&)>& change) {
  bool saved = false;
  RunGuarded(
      "Planlar kaydedilemedi",
      [&] {
        // What the service and other windows wrote since this window read the list stays.
        std::vector<TBackupPlan> fresh = FPlanStore->LoadPlans();
        QString message;
        if (!change(fresh, message)) {
          FPlans = std::move(fresh);
          FillPlanListBox();
          if (!message.isEmpty()) FDialogs.ShowMessage(this, TMessageKind::Warning, message);
          return;
        }
        FPlanStore->SavePlans(fresh);
        FPlans = std::move(fresh);
        saved = true;
      },
      [this](const std::string& text) { ShowError(text); });
  return saved;
}

// On a read failure the error is shown and FPlans keeps its previous contents.
void TSettingsForm::ReloadPlans() {
  RunGuarded(
      "Planlar okunamadi", [this] { FPlans = FPlanStore->LoadPlans(); },
      [this](const std::string& text) { ShowError(text); });
}

// The fields are validated twice. The first pass runs against the cached plan, so errors appear
// before the store is touched. The second runs inside ChangePlans against the plan just loaded, so
// changes made elsewhere since the list was read are kept. A new plan is appended with the
// EmptyManualPlan base and its fresh ID.
void TSettingsForm::btnSavePlanClick() {
  const bool selected =
      FSelectedPlanIndex >= 0 && static_cast<size_t>(FSelectedPlanIndex) < FPlans.size();
  const TBackupPlan base =
      selected ? FPlans[static_cast<size_t>(FSelectedPlanIndex)] : EmptyManualPlan();
  TBackupPlan plan;
  QString error;
  if (!BuildPlanFromFields(base, plan, error)) {
    FDialogs.ShowMessage(this, TMessageKind::Warning, error);
    return;
  }
  const bool saved = ChangePlans([&](std::vector<TBackupPlan>& plans, QString& message) {
    if (!selected) {
      plans.push_back(plan);
      return true;
    }
    const int index = FindPlan(plans, base.ID);
    if (index < 0) {
      message = QStringLiteral("Plan bulunamadi; baska bir yerde silinmis olabilir.");
      return false;
    }
    // The fields of this page over the stored plan: run results written since stay.
    TBackupPlan updated;
    QString unused;
    if (!BuildPlanFromFields(plans[static_cast<size_t>(index)], updated, unused)) return false;
    plans[static_cast<size_t>(index)] = updated;
    return true;
  });
  if (!saved) return;
  FillPlanListBox();
  Inform(QStringLiteral("Plan kaydedildi."));
}

// The ID is captured because the freshly loaded list may place the plan at another index. If the
// plan is already gone, the change declines, ChangePlans refills the list, and the refill below
// runs again anyway.
void TSettingsForm::btnDeletePlanClick() {
  if (FSelectedPlanIndex < 0 || static_cast<size_t>(FSelectedPlanIndex) >= FPlans.size()) return;
  if (!FDialogs.Confirm(this, QStringLiteral("Secili plani silmek istediginize emin misiniz?")))
    return;
  const std::string id = FPlans[static_cast<size_t>(FSelectedPlanIndex)].ID;
  ChangePlans([&](std::vector<TBackupPlan>& plans, QString&) {
    const int index = FindPlan(plans, id);
    if (index < 0) return false;  // gone already
    plans.erase(plans.begin() + index);
    return true;
  });
  FillPlanListBox();
}

// Only one operation may pass the shared gate at a time. A refusal shows the same
// running-operation text that CanClose uses. FRunning keeps the window open until finish runs, and
// finish is the only place the gate is released, on both the success and the error path.
void TSettingsForm::btnRunPlanClick() {
  if (FSelectedPlanIndex < 0 || static_cast<size_t>(FSelectedPlanIndex) >= FPlans.size()) return;
  if (!FGate.TryBegin("Simdi Calistir")) {
    FDialogs.ShowMessage(this, TMessageKind::Warning, QString::fromUtf8(kOperationRunningText));
    return;
  }
  const std::string id = FPlans[static_cast<size_t>(FSelectedPlanIndex)].ID;
  FRunning = true;
  ++FPending;
  btnRunPlan->setEnabled(false);
  IDesktopBackend* backend = &FBackend;
  struct TAnswer {
    bool Ok = false;
    std::string Message;
  };
  // After reloading, the plan that ran is found by ID, not by its old row. Its row is selected
  // with signals blocked and FSelectedPlanIndex is set directly, which shows the new run results
  // without a second lbPlansClick. If the reload fails, FPlans keeps the list from before the run.
  auto finish = [this, id] {
    FGate.End();
    FRunning = false;
    --FPending;
    btnRunPlan->setEnabled(true);
    // The run wrote its results into the store: show them on the plan that ran.
    ReloadPlans();
    FillPlanListBox();
    const int index = FindPlan(FPlans, id);
    if (index >= 0) {
      lbPlans->blockSignals(true);
      lbPlans->setCurrentRow(index);
      lbPlans->blockSignals(false);
      FSelectedPlanIndex = index;
      ShowPlanFields();
    }
  };
  FWorkers->Run<TAnswer>(
      "Plan calistirma",
      [backend, id] {
        TAnswer answer;
        answer.Ok = backend->RunPlanById(id, answer.Message, {});
        return answer;
      },
      [this, finish](TAnswer answer) {
        finish();
        Inform((answer.Ok ? QStringLiteral("Yedekleme baslatildi: ") : QStringLiteral("Hata: ")) +
               ToQ(answer.Message));
      },
      [this, finish](const std::string& error) {
        finish();
        Inform(QStringLiteral("Hata: ") + ToQ(error));
      });
}

// --- service page ---

void TSettingsForm::RefreshServiceStatus() {
  ++FPending;
  IDesktopBackend* backend = &FBackend;
  struct TAnswer {
    bool Ok = false;
    std::string Text;
  };
  FWorkers->Run<TAnswer>(
      "Servis durumu",
      [backend] {
        TAnswer answer;
        TBackupServiceState state = TBackupServiceState::bssUnknown;
        answer.Ok = backend->QueryServiceState(state, answer.Text);
        if (answer.Ok && answer.Text.empty()) answer.Text = BackupServiceStateText(state);
        return answer;
      },
      [this](TAnswer answer) {
        --FPending;
        lblServiceStatusValue->setText(answer.Ok ? ToQ(answer.Text)
                                                 : QStringLiteral("Hata: ") + ToQ(answer.Text));
      },
      [this](const std::string& error) {
        --FPending;
        lblServiceStatusValue->setText(QStringLiteral("Hata: ") + ToQ(error));
      });
}

// All five service buttons switch together, so two service commands cannot run at once from this
// page.
void TSettingsForm::SetServiceButtonsEnabled(bool enabled) {
  for (QPushButton* button :
       {btnServiceRefresh, btnServiceInstall, btnServiceUninstall, btnServiceStart, btnServiceStop})
    button->setEnabled(enabled);
}

// The verb is copied into a string that the task owns. After success or failure the buttons come
// back and a new status query is started, so the label shows the state after the command.
void TSettingsForm::RunServiceCommand(const char* verb, const QString& successPrefix) {
  SetServiceButtonsEnabled(false);
  ++FPending;
  IDesktopBackend* backend = &FBackend;
  struct TAnswer {
    bool Ok = false;
    std::string Text;
  };
  auto finish = [this] {
    --FPending;
    SetServiceButtonsEnabled(true);
  };
  const std::string operation = verb;
  FWorkers->Run<TAnswer>(
      "Servis islemi " + operation,
      [backend, operation] {
        TAnswer answer;
        answer.Ok = backend->ExecuteServiceOperation(operation, answer.Text);
        return answer;
      },
      [this, finish, successPrefix](TAnswer answer) {
        finish();
        Inform((answer.Ok ? successPrefix : QStringLiteral("Hata: ")) + ToQ(answer.Text));
        RefreshServiceStatus();
      },
      [this, finish](const std::string& error) {
        finish();
        Inform(QStringLiteral("Hata: ") + ToQ(error));
        RefreshServiceStatus();
      });
}

void TSettingsForm::btnServiceRefreshClick() {
  RefreshServiceStatus();
}
void TSettingsForm::btnServiceInstallClick() {
  RunServiceCommand("install", QStringLiteral("Servis kuruldu: "));
}
void TSettingsForm::btnServiceUninstallClick() {
  RunServiceCommand("uninstall", QStringLiteral("Servis kaldirildi: "));
}
void TSettingsForm::btnServiceStartClick() {
  RunServiceCommand("start", QStringLiteral("Servis baslatildi: "));
}
void TSettingsForm::btnServiceStopClick() {
  RunServiceCommand("stop", QStringLiteral("Servis durduruldu: "));
}

// Used by the worker pool, RunGuarded and ChangePlans for failures.
void TSettingsForm::ShowError(const std::string& text) {
  FDialogs.ShowMessage(this, TMessageKind::Error, ToQ(text));
}

// Shows results of background tasks and the saved-plan notice as information messages.
void TSettingsForm::Inform(const QString& text) {
  FDialogs.ShowMessage(this, TMessageKind::Information, text);
}

}  // namespace brevanto
