/*
 * Edits one backup plan of three kinds: SQL, folder or Firebird. Execute builds the dialog and
 * LoadPlan fills the controls from the plan. SaveClick accepts only when ValidateInput returns no
 * message, and only then does SaveToPlan write the controls back into the caller's plan.
 * UpdateKindControls and UpdateScheduleControls relabel, show, lock and clear controls from the
 * chosen kind, the schedule type and the check boxes, and both must run after any bulk load. The
 * server's database list is read on the worker pool; FListing marks that run so a second click,
 * Save and closing behave while it is pending.
 */
#include "desktop/frmSQLTaskEdit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTime>
#include <QTimeEdit>
#include <vector>

#include "common/Strings.h"
#include "desktop/DesktopFormKit.h"
#include "desktop/DesktopStyle.h"

namespace brevanto {

namespace {

// The kind, schedule and unit constants are the row positions of the combo items added in
// BuildControls. Reordering those items without changing these constants breaks LoadPlan,
// SaveToPlan and every enable rule.
constexpr int kKindSql = 0;
constexpr int kKindFolder = 1;
constexpr int kKindFirebird = 2;
constexpr int kSchedulePeriodic = 0;
constexpr int kScheduleDaily = 1;
constexpr int kScheduleWeekly = 2;
constexpr int kUnitMinutes = 0;
constexpr int kUnitHours = 1;
constexpr int kUnitDays = 2;
// 24 hours of 60 minutes; also the divisor LoadPlan uses to show a period in days.
constexpr int kMinutesPerDay = 1440;

// The parts of a stored database list: split at ";" and line breaks, trimmed, empty parts and
// repeats (without letter case) left out. Untrimmed parts would sit in the list as " B", which no
// server name matches, and the next save would drop B.
QStringList SplitDatabaseNames(const QString& names) {
  QStringList result;
  for (const QString& part : names.split(QRegularExpression(QStringLiteral("[;\r\n]")))) {
    const QString name = part.trimmed();
    if (name.isEmpty()) continue;
    bool seen = false;
    // The search is linear, and the first spelling wins. For example, "A; b;\r\nB;;a" gives ["A",
    // "b"], with the empty part and both case-only repeats left out.
    for (const QString& kept : result) seen = seen || kept.compare(name, Qt::CaseInsensitive) == 0;
    if (!seen) result.push_back(name);
  }
  return result;
}

// Any index other than minutes or hours counts as days, including -1 when the combo has no
// selection.
int UnitFactor(int unitIndex) {
  switch (unitIndex) {
    case kUnitMinutes:
      return 1;
    case kUnitHours:
      return 60;
    default:
      return kMinutesPerDay;
  }
}

// The full-backup period in minutes; nothing when the text is not a number or the minutes do not
// fit.
std::optional<int> FullIntervalMinutes(const QString& text, int unitIndex) {
  const auto value = ParseDecimal(text);
  if (!value) return std::nullopt;
  // Widening before the multiply lets a large count such as 2000000 days (2,880,000,000 minutes)
  // fail the range check instead of overflowing int.
  const long long minutes = static_cast<long long>(*value) * UnitFactor(unitIndex);
  if (minutes < INT_MIN || minutes > INT_MAX) return std::nullopt;
  return static_cast<int>(minutes);
}

// Tries 24-hour patterns with one- or two-digit hours, with and without seconds, and then the
// locale's short time. Unreadable or empty text falls back to 02:00, the picker's default in
// BuildControls. For example, "7:05" matches "H:mm" and gives 07:05.
QTime ReadScheduleTime(const QString& text) {
  const QString trimmed = text.trimmed();
  for (const char* format : {"H:mm", "H:mm:ss", "HH:mm", "HH:mm:ss"}) {
    const QTime time = QTime::fromString(trimmed, QString::fromLatin1(format));
    if (time.isValid()) return time;
  }
  const QTime regional = QLocale().toTime(trimmed, QLocale::ShortFormat);
  return regional.isValid() ? regional : QTime(2, 0);
}

// Places the heading at left 24. adjustSize runs after the font change so the label fits the
// larger bold text.
QLabel* SectionHeading(QWidget* page, const QString& text, int top) {
  QLabel* label = PlaceLabel(page, nullptr, text, 24, top);
  label->setFont(UiPointFont(10, TFontWeight::Bold));
  label->adjustSize();
  return label;
}

}  // namespace

// BuildControls must come before the index and update calls, which use its controls. The explicit
// Update calls set the first enable state, because setting an index that is already current emits
// no change signal.
TSQLTaskEditForm::TSQLTaskEditForm(IDesktopBackend& backend, const TAppConfig& config,
                                   IDesktopDialogs& dialogs, QWidget* parent)
    : QDialog(parent), FBackend(backend), FConfig(config), FDialogs(dialogs) {
  setObjectName(QStringLiteral("TSQLTaskEditForm"));
  FWorkers =
      std::make_unique<TWorkerPool>(this, [this](const std::string& text) { ShowError(text); });
  setWindowTitle(QStringLiteral("Yedekleme Gorevi"));
  setFont(UiPointFont(9));
  SetBackground(this, Qt::white);
  setSizeGripEnabled(true);
  setMinimumSize(1080, 900);
  resize(1150, 950);
  setWindowState(windowState() | Qt::WindowMaximized);
  BuildControls();
  cmbScheduleType->setCurrentIndex(kSchedulePeriodic);
  cmbBackupType->setCurrentIndex(kKindSql);
  UpdateKindControls();
  UpdateScheduleControls();
}

TSQLTaskEditForm::~TSQLTaskEditForm() {
  // Workers end before the controls they report to go.
  FWorkers.reset();
}

// Controls sit at fixed pixel positions on a 1040 by 1300 page. Only the scroll area is in a
// layout, and it is not widget-resizable, so the page keeps its size and scrolls inside a smaller
// dialog.
void TSQLTaskEditForm::BuildControls() {
  FScroll = new QScrollArea(this);
  FScroll->setObjectName(QStringLiteral("FScrollBox"));
  FScroll->setFrameShape(QFrame::NoFrame);
  FScroll->setWidgetResizable(false);
  FScroll->verticalScrollBar()->setTracking(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FScroll);

  FPage = new QWidget;
  FPage->setObjectName(QStringLiteral("FPage"));
  FPage->setFont(UiPointFont(9));
  SetBackground(FPage, Qt::white);
  FPage->resize(1040, 1300);
  QWidget* p = FPage;

  lblTitle = PlaceLabel(p, "lblTitle", QStringLiteral("Yedekleme Gorevi Olustur"), 24, 18, 700);
  lblTitle->setFont(UiPointFont(15, TFontWeight::Bold));
  lblTitle->resize(700, lblTitle->sizeHint().height());
  lblHint =
      PlaceLabel(p, "lblHint",
                 QStringLiteral("SQL veritabani veya klasor kaynagini secip zamanlama ve bulut "
                                "hedefini tek ekranda yonetin."),
                 24, 58, 980);
  lblHint->setForegroundRole(QPalette::PlaceholderText);
  SetTextColour(lblHint, QColor(0x6D, 0x6D, 0x6D));

  // Each heading top sits about 38 to 40 pixels above the first row of its section. Moving a
  // section means moving its heading with it.
  SectionHeading(p, QStringLiteral("1. Gorev Bilgileri"), 104);
  SectionHeading(p, QStringLiteral("2. Kaynak / Yerel Klasor"), 376);
  SectionHeading(p, QStringLiteral("3. Kaynak ve Hedef"), 506);
  SectionHeading(p, QStringLiteral("4. İşlem Ayarları"), 760);
  SectionHeading(p, QStringLiteral("5. Zamanlama"), 1010);

  // 1
  PlaceLabel(p, nullptr, QStringLiteral("Gorev Adi"), 24, 142);
  edtName = PlaceControl<QLineEdit>(p, "edtName", 24, 170, 450, kEditHeight);
  lblBackupType = PlaceLabel(p, "lblBackupType", QStringLiteral("Backup Turu"), 514, 142);
  cmbBackupType = PlaceControl<QComboBox>(p, "cmbBackupType", 514, 170, 220, kEditHeight);
  cmbBackupType->addItems(
      {QStringLiteral("SQL"), QStringLiteral("Klasor"), QStringLiteral("Firebird")});
  PlaceLabel(p, nullptr, QStringLiteral("Aciklama"), 24, 218);
  memDescription = PlaceControl<QPlainTextEdit>(p, "memDescription", 24, 246, 980, 86);

  // 2
  lblTempDirInfo = PlaceLabel(p, "lblTempDirInfo", QString(), 24, 414, 810);
  edtTempDir = PlaceControl<QLineEdit>(p, "edtTempDir", 24, 442, 810, kEditHeight);
  btnBrowse = PlaceControl<QPushButton>(p, "btnBrowse", 850, 440, 154, kButtonHeight);
  btnBrowse->setText(QStringLiteral("Gozat"));

  // 3
  lblDataSource = PlaceLabel(p, "lblDataSource", QStringLiteral("Veritabani Adi"), 24, 544, 480);
  // The text field and the list share one rectangle. UpdateKindControls shows the text field for
  // Firebird only, and the list for the other kinds.
  edtDatabase = PlaceControl<QLineEdit>(p, "edtDatabase", 24, 572, 450, kEditHeight);
  edtDatabase->hide();
  clbDatabases = PlaceControl<QListWidget>(p, "clbDatabases", 24, 572, 450, 118);
  btnLoadDatabases = PlaceControl<QPushButton>(p, "btnLoadDatabases", 24, 700, 140, kButtonHeight);
  btnLoadDatabases->setText(QStringLiteral("DB Listele"));
  btnSelectAllDatabases =
      PlaceControl<QPushButton>(p, "btnSelectAllDatabases", 174, 700, 140, kButtonHeight);
  btnSelectAllDatabases->setText(QStringLiteral("Tümünü Seç"));
  chkAllDatabases = PlaceControl<QCheckBox>(p, "chkAllDatabases", 24, 728, 620, kCheckHeight);
  chkAllDatabases->setText(QStringLiteral(
      "Tüm Veritabanları (Sistem DB'leri Dahil, Yeni Eklenenler Otomatik Yedeklenir)"));
  PlaceLabel(p, nullptr, QStringLiteral("Bulut Alt Klasoru"), 514, 544);
  edtDriveFolder = PlaceControl<QLineEdit>(p, "edtDriveFolder", 514, 572, 490, kEditHeight);
  lblReportEmails =
      PlaceLabel(p, "lblReportEmails", QStringLiteral("Rapor Mail Alicilari"), 514, 624);
  edtReportEmails = PlaceControl<QLineEdit>(p, "edtReportEmails", 514, 652, 490, kEditHeight);
  edtReportEmails->setPlaceholderText(QStringLiteral("muhasebe@firma.com; bilgi@firma.com"));

  // 4
  auto check = [p](const char* name, const QString& text, int left, int top, int width) {
    auto* box = PlaceControl<QCheckBox>(p, name, left, top, width, kCheckHeight);
    box->setText(text);
    return box;
  };
  chkEnabled = check("chkEnabled", QStringLiteral("Etkin"), 24, 800, 100);
  chkCompression = check("chkCompression", QStringLiteral("SQL Sıkıştırma"), 130, 800, 150);
  chkDifferential = check("chkDifferential", QStringLiteral("Fark Yedek"), 290, 800, 130);
  chkDeleteLocal = check("chkDeleteLocal", QStringLiteral("Yereli Sil"), 430, 800, 120);
  chkRarEncryption = check("chkRarEncryption", QStringLiteral("RAR Sıfrele"), 560, 800, 130);
  lblFullInterval =
      PlaceLabel(p, "lblFullInterval", QStringLiteral("Tam Yedek Periyodu:"), 290, 830);
  // The label is wider than the 125 pixels before the field in most fonts; it ends at the field.
  lblFullInterval->resize(122, lblFullInterval->height());
  edtFullInterval = PlaceControl<QLineEdit>(p, "edtFullInterval", 415, 827, 40, kEditHeight);
  edtFullInterval->setText(QStringLiteral("30"));
  cmbFullIntervalUnit =
      PlaceControl<QComboBox>(p, "cmbFullIntervalUnit", 460, 827, 85, kEditHeight);
  cmbFullIntervalUnit->addItems(
      {QStringLiteral("Dakika"), QStringLiteral("Saat"), QStringLiteral("Gün")});
  // These defaults (30 days, split 1024) stand only until LoadPlan, which Execute always runs,
  // replaces them.
  cmbFullIntervalUnit->setCurrentIndex(kUnitDays);
  lblRarPassword = PlaceLabel(p, "lblRarPassword", QStringLiteral("RAR Sıfresi"), 820, 800);
  edtRarPassword = PlaceControl<QLineEdit>(p, "edtRarPassword", 820, 827, 184, kEditHeight);
  edtRarPassword->setEchoMode(QLineEdit::Password);
  lblRarSplitMB =
      PlaceLabel(p, "lblRarSplitMB", QStringLiteral("Parca Boyutu (MB, 0=Kapalı)"), 820, 854);
  edtRarSplitMB = PlaceControl<QLineEdit>(p, "edtRarSplitMB", 820, 882, 140, kEditHeight);
  edtRarSplitMB->setText(QStringLiteral("1024"));
  PlaceLabel(p, nullptr, QStringLiteral("Ek upload deneme sayisi"), 24, 854);
  edtUploadRetry = PlaceControl<QLineEdit>(p, "edtUploadRetry", 24, 882, 140, kEditHeight);
  PlaceLabel(p, nullptr, QStringLiteral("Yerel saklama (gun)"), 284, 854);
  edtLocalRetention = PlaceControl<QLineEdit>(p, "edtLocalRetention", 284, 882, 140, kEditHeight);
  PlaceLabel(p, nullptr, QStringLiteral("Temizlik suresi (saat)"), 584, 854);
  edtFailedRetention = PlaceControl<QLineEdit>(p, "edtFailedRetention", 584, 882, 140, kEditHeight);
  chkCleanupFailed =
      check("chkCleanupFailed", QStringLiteral("Basarisiz .bak dosyalarini temizle"), 24, 936, 420);

  // 5
  chkAutoRun = check("chkAutoRun", QStringLiteral("Otomatik olarak calistir"), 24, 1050, 220);
  chkRunOnStart =
      check("chkRunOnStart", QStringLiteral("Servis acilisinda calistir"), 284, 1050, 300);
  PlaceLabel(p, nullptr, QStringLiteral("Zamanlama Tipi"), 24, 1104);
  cmbScheduleType = PlaceControl<QComboBox>(p, "cmbScheduleType", 24, 1132, 220, kEditHeight);
  cmbScheduleType->addItems(
      {QStringLiteral("Periyodik"), QStringLiteral("Gunluk"), QStringLiteral("Haftalik")});
  PlaceLabel(p, nullptr, QStringLiteral("Periyot (dakika)"), 284, 1104);
  edtInterval = PlaceControl<QLineEdit>(p, "edtInterval", 284, 1132, 140, kEditHeight);
  PlaceLabel(p, nullptr, QStringLiteral("Calisma Saati"), 474, 1104);
  timePicker = PlaceControl<QTimeEdit>(p, "timePicker", 474, 1132, 150, kEditHeight);
  timePicker->setDisplayFormat(QStringLiteral("HH:mm"));
  timePicker->setTime(QTime(2, 0));
  // Box i stands for stored day number i + 1 in GetWeeklyDaysText and SetWeeklyDaysText. The
  // 138-pixel step spaces the seven boxes across the row.
  const char* dayNames[] = {"Paz", "Pzt", "Sal", "Car", "Per", "Cum", "Cmt"};
  for (int i = 0; i < 7; ++i) {
    const std::string name = "FDayChecks" + std::to_string(i);
    FDayChecks[static_cast<size_t>(i)] =
        check(name.c_str(), QString::fromLatin1(dayNames[i]), 24 + 138 * i, 1194, 98);
  }

  btnOK = PlaceControl<QPushButton>(p, "btnOK", 804, 1250, 110, kButtonHeight);
  btnOK->setText(QStringLiteral("Kaydet"));
  btnOK->setDefault(true);
  btnCancel = PlaceControl<QPushButton>(p, "btnCancel", 924, 1250, 90, kButtonHeight);
  btnCancel->setText(QStringLiteral("Iptal"));

  // The page is attached after all its children exist and keeps the size set above.
  FScroll->setWidget(FPage);

  connect(btnBrowse, &QPushButton::clicked, this, [this] { BrowseFolderClick(); });
  connect(btnLoadDatabases, &QPushButton::clicked, this, [this] { LoadDatabasesClick(); });
  connect(btnSelectAllDatabases, &QPushButton::clicked, this,
          [this] { SelectAllDatabasesClick(); });
  connect(btnOK, &QPushButton::clicked, this, [this] { SaveClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
  // The clicked signals fire only on user clicks, not on setChecked from LoadPlan. That is why
  // LoadPlan calls both update methods itself at its end.
  connect(cmbBackupType, &QComboBox::currentIndexChanged, this, [this] { UpdateKindControls(); });
  for (QCheckBox* box : {chkAllDatabases, chkDifferential, chkRarEncryption})
    connect(box, &QCheckBox::clicked, this, [this] { UpdateKindControls(); });
  connect(cmbScheduleType, &QComboBox::currentIndexChanged, this,
          [this] { UpdateScheduleControls(); });
  connect(chkAutoRun, &QCheckBox::clicked, this, [this] { UpdateScheduleControls(); });
}

// The plan is written only after an accepted close, so Cancel or Escape leaves it untouched.
// SaveToPlan reads the controls of the closed but still living form; validation already ran in
// SaveClick.
bool TSQLTaskEditForm::Execute(TBackupPlan& plan, IDesktopBackend& backend,
                               const TAppConfig& config, IDesktopDialogs& dialogs,
                               QWidget* parent) {
  TSQLTaskEditForm form(backend, config, dialogs, parent);
  form.LoadPlan(plan);
  if (form.exec() != QDialog::Accepted) return false;
  form.SaveToPlan(plan);
  return true;
}

// Beyond relabelling, this clears the options a kind cannot use: all databases, compression,
// differential, RAR encryption and password, and delete-local for folders. A round trip through
// another kind and back to SQL therefore loses those ticks and the password.
void TSQLTaskEditForm::UpdateKindControls() {
  const int kind = cmbBackupType->currentIndex();
  const bool sql = kind == kKindSql;
  const bool folder = kind == kKindFolder;
  const bool firebird = kind == kKindFirebird;

  switch (kind) {
    case kKindFolder:
      lblTitle->setText(QStringLiteral("Klasor Yedekleme Gorevi"));
      lblTempDirInfo->setText(QStringLiteral("Buluta oldugu gibi yuklenecek kaynak klasor"));
      lblDataSource->setText(QStringLiteral("Kaynak Ozeti"));
      break;
    case kKindFirebird:
      lblTitle->setText(QStringLiteral("Firebird Yedekleme Gorevi"));
      lblTempDirInfo->setText(QStringLiteral(".fbk dosyalarinin olusacagi klasor"));
      lblDataSource->setText(
          QStringLiteral("Firebird Veritabani Yolu veya Klasoru (klasor girilirse icindeki tum "
                         ".fdb/.gdb/.ib dosyalari yedeklenir)"));
      break;
    default:
      lblTitle->setText(QStringLiteral("SQL Yedekleme Gorevi"));
      lblTempDirInfo->setText(QStringLiteral(".bak dosyalarinin olusacagi klasor"));
      lblDataSource->setText(QStringLiteral("Veritabanlari"));
      break;
  }
  // The Firebird text is longer than the column: it wraps upwards, ending above its field.
  lblDataSource->setWordWrap(true);
  // For example, a one-line label of about 16 pixels gives min(544, 554), so it stays at 544. A
  // three-line label of 48 pixels gives 522, so it grows upward and still ends above the field at
  // 572.
  const int labelHeight = lblDataSource->heightForWidth(450);
  lblDataSource->setGeometry(24, std::min(544, 570 - labelHeight), 450, labelHeight);

  // Cleared first so that all is false for folder and Firebird, and the list locks depend only on
  // the kind there.
  if (!sql) chkAllDatabases->setChecked(false);
  const bool all = chkAllDatabases->isChecked();
  edtDatabase->setVisible(firebird);
  edtDatabase->setEnabled(firebird);
  clbDatabases->setVisible(!firebird);
  // A folder plan still shows the list, but locked; only SQL without all databases can tick names
  // or reload them.
  clbDatabases->setEnabled(sql && !all);
  btnLoadDatabases->setEnabled(sql && !all);
  btnSelectAllDatabases->setEnabled(sql && !all);
  chkAllDatabases->setVisible(sql);
  chkAllDatabases->setEnabled(sql);
  // Folder plans keep their report addresses: the report mail of a folder run goes to them.
  lblReportEmails->setEnabled(true);
  edtReportEmails->setEnabled(true);

  if (!sql) {
    chkCompression->setChecked(false);
    chkDifferential->setChecked(false);
    chkRarEncryption->setChecked(false);
    edtRarPassword->clear();
  }
  chkCompression->setEnabled(sql);
  chkDifferential->setEnabled(sql);
  // The full-period fields are editable only for a differential SQL plan. ValidateInput checks the
  // period under the same condition.
  const bool differential = sql && chkDifferential->isChecked();
  lblFullInterval->setEnabled(differential);
  edtFullInterval->setEnabled(differential);
  cmbFullIntervalUnit->setEnabled(differential);
  chkRarEncryption->setEnabled(sql);
  const bool encrypted = sql && chkRarEncryption->isChecked();
  lblRarPassword->setEnabled(encrypted);
  edtRarPassword->setEnabled(encrypted);
  // The split size is open for SQL and Firebird, exactly the kinds for which ValidateInput
  // requires a number there.
  lblRarSplitMB->setEnabled(!folder);
  edtRarSplitMB->setEnabled(!folder);
  if (folder) chkDeleteLocal->setChecked(false);
  chkDeleteLocal->setEnabled(!folder);
}

// The interval is for periodic runs, the time for daily and weekly, and the days for weekly only.
// All are locked when automatic runs are off, yet their values are still saved.
void TSQLTaskEditForm::UpdateScheduleControls() {
  const int schedule = cmbScheduleType->currentIndex();
  const bool autoRun = chkAutoRun->isChecked();
  edtInterval->setEnabled(autoRun && schedule == kSchedulePeriodic);
  timePicker->setEnabled(autoRun && (schedule == kScheduleDaily || schedule == kScheduleWeekly));
  for (QCheckBox* day : FDayChecks) day->setEnabled(autoRun && schedule == kScheduleWeekly);
}

void TSQLTaskEditForm::BrowseFolderClick() {
  // The picker starts where it likes; the dialogs interface takes only the title.
  const QString folder = FDialogs.PickFolder(this, QStringLiteral("Backup klasorunu secin"));
  // An empty answer, as from a cancelled picker, keeps the current folder text.
  if (!folder.isEmpty()) edtTempDir->setText(folder);
}

void TSQLTaskEditForm::LoadDatabasesClick() {
  // Guards against a second listing while one is pending.
  if (FListing) return;
  // Ticks are captured before the list is refilled, so CheckDatabases can put them back on the new
  // rows.
  const QString remembered = GetSelectedDatabases();
  FListing = true;
  btnLoadDatabases->setEnabled(false);
  btnSelectAllDatabases->setEnabled(false);
  // Save stays off while the list is incomplete, so a plan cannot be saved from a half-filled
  // list.
  btnOK->setEnabled(false);
  btnLoadDatabases->setText(QStringLiteral("Listeleniyor..."));
  QApplication::setOverrideCursor(Qt::WaitCursor);

  struct TListing {
    bool Ok = false;
    std::vector<std::string> Names;
    std::string Error;
  };
  // Runs on both the success and the error path. It restores the cursor, flag and caption, and it
  // lets UpdateKindControls re-enable the list buttons by kind and the all-databases box rather
  // than blindly.
  auto finish = [this] {
    QApplication::restoreOverrideCursor();
    FListing = false;
    btnLoadDatabases->setText(QStringLiteral("DB Listele"));
    btnOK->setEnabled(true);
    UpdateKindControls();
  };
  // The work function captures only the config and backend pointers; the form's widgets are
  // touched only in the two completion callbacks.
  const TAppConfig* config = &FConfig;
  IDesktopBackend* backend = &FBackend;
  FWorkers->Run<TListing>(
      "Veritabani listesi",
      [config, backend] {
        // The server of the configuration, not anything typed in this window.
        TListing listing;
        listing.Ok = backend->ListDatabases(config->GetMSSQLBackupConfig(), listing.Names,
                                            listing.Error, false);
        return listing;
      },
      [this, remembered, finish](TListing listing) {
        finish();
        if (!listing.Ok) {
          FDialogs.ShowMessage(this, TMessageKind::Error, ToQ(listing.Error));
          return;
        }
        QStringList names;
        for (const auto& name : listing.Names) names.push_back(ToQ(name));
        FillDatabaseList(names);
        // Remembered names the server no longer reports find no row. They stay unticked, and the
        // next save drops them.
        CheckDatabases(remembered);
        if (names.isEmpty()) {
          FDialogs.ShowMessage(
              this, TMessageKind::Information,
              QStringLiteral("SQL Server uzerinde kullanici veritabani bulunamadi."));
        }
      },
      [this, finish](const std::string& error) {
        finish();
        FDialogs.ShowMessage(this, TMessageKind::Error, ToQ(error));
      });
  // A close while the listing runs waits for it in the destructor; the answer is dropped.
}

// Escape and the close button also end here. The override cursor pushed by LoadDatabasesClick is
// popped here, matching its single push.
void TSQLTaskEditForm::reject() {
  if (FListing) {
    // Closing during a listing: the answer is dropped when it comes, and the destructor waits
    // for the worker.
    FWorkers->BeginClose();
    QApplication::restoreOverrideCursor();
    FListing = false;
  }
  QDialog::reject();
}

// Every name becomes an unchecked checkable row; ticks are set separately by CheckDatabases.
void TSQLTaskEditForm::FillDatabaseList(const QStringList& names) {
  clbDatabases->clear();
  for (const QString& name : names) {
    auto* item = new QListWidgetItem(name, clbDatabases);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
}

void TSQLTaskEditForm::SelectAllDatabasesClick() {
  for (int i = 0; i < clbDatabases->count(); ++i) clbDatabases->item(i)->setCheckState(Qt::Checked);
}

QString TSQLTaskEditForm::GetSelectedDatabases() const {
  // Only what is ticked: a fall-back to the stored names would keep databases the user unticked.
  QStringList ticked;
  for (int i = 0; i < clbDatabases->count(); ++i) {
    const QListWidgetItem* item = clbDatabases->item(i);
    if (item->checkState() == Qt::Checked) ticked.push_back(item->text());
  }
  // Names are joined with ";", which SplitDatabaseNames and CheckDatabases both split on when the
  // plan is loaded again.
  return ticked.join(QLatin1Char(';'));
}

// Clears every tick, then turns each line break into ";" and ticks the first row equal to each
// trimmed part, ignoring case. For example, "a\r\nB" ticks the rows "A" and "b". Parts with no row
// are ignored.
void TSQLTaskEditForm::CheckDatabases(const QString& names) {
  for (int i = 0; i < clbDatabases->count(); ++i)
    clbDatabases->item(i)->setCheckState(Qt::Unchecked);
  QString joined = names;
  joined.replace(QStringLiteral("\r\n"), QStringLiteral(";"));
  joined.replace(QLatin1Char('\r'), QLatin1Char(';'));
  joined.replace(QLatin1Char('\n'), QLatin1Char(';'));
  for (const QString& part : joined.split(QLatin1Char(';'))) {
    const QString name = part.trimmed();
    for (int i = 0; i < clbDatabases->count(); ++i) {
      if (clbDatabases->item(i)->text().compare(name, Qt::CaseInsensitive) == 0) {
        clbDatabases->item(i)->setCheckState(Qt::Checked);
        break;
      }
    }
  }
}

// Box i gives the number i + 1, so ticking boxes 1 and 5 gives "2,6". No ticks give an empty text,
// which ValidateInput refuses for weekly plans.
QString TSQLTaskEditForm::GetWeeklyDaysText() const {
  QStringList days;
  for (int i = 0; i < 7; ++i) {
    if (FDayChecks[static_cast<size_t>(i)]->isChecked()) days.push_back(QString::number(i + 1));
  }
  return days.join(QLatin1Char(','));
}

// Unparsable parts become 0 and fall outside 1 to 7 like any other out-of-range number, so they
// are skipped. A repeated day ticks its box once.
void TSQLTaskEditForm::SetWeeklyDaysText(const QString& text) {
  for (QCheckBox* day : FDayChecks) day->setChecked(false);
  if (text.trimmed().isEmpty()) return;
  for (const QString& part : text.split(QLatin1Char(','))) {
    const int day = ParseDecimal(part).value_or(0);
    if (day >= 1 && day <= 7) FDayChecks[static_cast<size_t>(day - 1)]->setChecked(true);
  }
}

// Setting the kind index here triggers UpdateKindControls through the combo signal, before the
// option ticks are loaded. The calls at the end settle the final state.
void TSQLTaskEditForm::LoadPlan(const TBackupPlan& plan) {
  FPlanID = ToQ(plan.ID);
  int kind = kKindSql;
  // Any other BackupType value, including an empty one, loads as an SQL plan.
  if (SameText(plan.BackupType, "folder")) kind = kKindFolder;
  if (SameText(plan.BackupType, "firebird")) kind = kKindFirebird;
  cmbBackupType->setCurrentIndex(kind);
  edtName->setText(ToQ(plan.Name));
  memDescription->setPlainText(ToQ(plan.Description));

  clbDatabases->clear();
  if (kind == kKindFolder) {
    edtTempDir->setText(ToQ(plan.SourceFolder));
    edtDatabase->clear();
  } else if (kind == kKindSql) {
    edtTempDir->setText(ToQ(plan.TempDirectory));
    edtDatabase->setText(ToQ(plan.DatabaseName));
    chkAllDatabases->setChecked(plan.AllDatabases);
    // The list is built from the stored names, so a saved selection shows and survives without a
    // server listing. An empty stored list stays empty until the list button is pressed.
    if (!plan.DatabaseName.empty()) {
      FillDatabaseList(SplitDatabaseNames(ToQ(plan.DatabaseName)));
      CheckDatabases(ToQ(plan.DatabaseName));
    }
  } else {
    edtTempDir->setText(ToQ(plan.TempDirectory));
    edtDatabase->setText(ToQ(plan.DatabaseName));
  }

  edtDriveFolder->setText(ToQ(plan.DriveSubFolder));
  edtReportEmails->setText(ToQ(plan.ReportEmailAddresses));
  chkEnabled->setChecked(plan.Enabled);
  chkAutoRun->setChecked(plan.AutoRun);
  chkRunOnStart->setChecked(plan.RunOnServiceStart);
  chkCompression->setChecked(plan.UseCompression);
  chkDifferential->setChecked(plan.EnableDifferential);

  // Picks the largest unit that divides evenly. For example, 2880 shows as 2 days, 90 as 90
  // minutes, 120 as 2 hours, and 0 as 0 days.
  const int m = plan.FullBackupIntervalMinutes;
  if (m % kMinutesPerDay == 0) {
    edtFullInterval->setText(QString::number(m / kMinutesPerDay));
    cmbFullIntervalUnit->setCurrentIndex(kUnitDays);
  } else if (m % 60 != 0) {
    edtFullInterval->setText(QString::number(m));
    cmbFullIntervalUnit->setCurrentIndex(kUnitMinutes);
  } else {
    edtFullInterval->setText(QString::number(m / 60));
    cmbFullIntervalUnit->setCurrentIndex(kUnitHours);
  }

  chkRarEncryption->setChecked(plan.UseRarEncryption);
  edtRarPassword->setText(ToQ(plan.RarPassword));
  // Negative stored values show the defaults 1024 and 2. A negative retention shows 0, and a
  // failed-file retention of 0 or less shows 24.
  edtRarSplitMB->setText(plan.RarSplitVolumeMB < 0 ? QStringLiteral("1024")
                                                   : QString::number(plan.RarSplitVolumeMB));
  chkDeleteLocal->setChecked(plan.DeleteLocalAfterUpload);
  edtLocalRetention->setText(QString::number(std::max(0, plan.LocalBackupRetentionDays)));
  edtUploadRetry->setText(plan.UploadRetryCount < 0 ? QStringLiteral("2")
                                                    : QString::number(plan.UploadRetryCount));
  chkCleanupFailed->setChecked(plan.CleanupFailedFiles);
  edtFailedRetention->setText(plan.FailedFileRetentionHours > 0
                                  ? QString::number(plan.FailedFileRetentionHours)
                                  : QStringLiteral("24"));

  // An unrecognised schedule name loads as periodic.
  int schedule = kSchedulePeriodic;
  if (SameText(plan.ScheduleType, "daily")) schedule = kScheduleDaily;
  if (SameText(plan.ScheduleType, "weekly")) schedule = kScheduleWeekly;
  cmbScheduleType->setCurrentIndex(schedule);
  edtInterval->setText(QString::number(plan.IntervalMinutes));
  timePicker->setTime(ReadScheduleTime(ToQ(plan.ScheduleTime)));
  SetWeeklyDaysText(ToQ(plan.WeeklyDays));

  // Needed because programmatic setChecked emits no clicked signal, so the locks must be refreshed
  // once all values are in.
  UpdateKindControls();
  UpdateScheduleControls();
}

// Fields that do not belong to the chosen kind are cleared, so a plan switched from SQL to folder
// keeps no database list, temp folder or RAR password.
void TSQLTaskEditForm::SaveToPlan(TBackupPlan& plan) const {
  const int kind = cmbBackupType->currentIndex();
  auto trimmed = [](const QString& text) { return ToStd(text.trimmed()); };
  plan.ID = ToStd(FPlanID);
  // The inverse of the mapping in LoadPlan.
  plan.BackupType = kind == kKindFolder ? "folder" : kind == kKindFirebird ? "firebird" : "sql";
  plan.Name = trimmed(edtName->text());
  plan.Description = trimmed(memDescription->toPlainText());

  if (kind == kKindFolder) {
    plan.SourceFolder = trimmed(edtTempDir->text());
    plan.DatabaseName.clear();
    plan.AllDatabases = false;
    plan.TempDirectory.clear();
    plan.UseCompression = false;
    plan.UseRarEncryption = false;
    plan.RarPassword.clear();
    plan.DeleteLocalAfterUpload = false;
    plan.ReportEmailAddresses = trimmed(edtReportEmails->text());
  } else if (kind == kKindSql) {
    plan.TempDirectory = trimmed(edtTempDir->text());
    plan.AllDatabases = chkAllDatabases->isChecked();
    // Written from the ticks alone, ";"-joined, even when all databases is set.
    plan.DatabaseName = ToStd(GetSelectedDatabases());
    plan.SourceFolder.clear();
    plan.ReportEmailAddresses = trimmed(edtReportEmails->text());
  } else {
    plan.TempDirectory = trimmed(edtTempDir->text());
    plan.DatabaseName = trimmed(edtDatabase->text());
    plan.AllDatabases = false;
    plan.SourceFolder.clear();
    plan.UseCompression = false;
    plan.UseRarEncryption = false;
    plan.RarPassword.clear();
    plan.EnableDifferential = false;
    plan.ReportEmailAddresses = trimmed(edtReportEmails->text());
    plan.DeleteLocalAfterUpload = chkDeleteLocal->isChecked();
  }

  plan.DriveSubFolder = trimmed(edtDriveFolder->text());
  plan.Enabled = chkEnabled->isChecked();
  plan.AutoRun = chkAutoRun->isChecked();
  plan.RunOnServiceStart = chkRunOnStart->isChecked();

  if (kind == kKindSql) {
    plan.UseCompression = chkCompression->isChecked();
    plan.EnableDifferential = chkDifferential->isChecked();
    // Validation refuses an unreadable period while it can be edited; a locked field that holds
    // one leaves the stored period alone rather than inventing a value.
    if (const auto minutes =
            FullIntervalMinutes(edtFullInterval->text(), cmbFullIntervalUnit->currentIndex())) {
      plan.FullBackupIntervalMinutes = *minutes;
    }
    plan.UseRarEncryption = chkRarEncryption->isChecked();
    // The password is not trimmed, so spaces in it survive. It is blanked when encryption is off.
    plan.RarPassword = plan.UseRarEncryption ? ToStd(edtRarPassword->text()) : std::string();
    plan.DeleteLocalAfterUpload = chkDeleteLocal->isChecked();
  }

  // An unparsable size leaves the stored value as it was, and negative numbers are stored as 0.
  if (const auto split = ParseDecimal(edtRarSplitMB->text())) {
    plan.RarSplitVolumeMB = std::max(0, *split);
  }
  // These fallbacks apply only to text that fails to parse. For example, a daily plan with an
  // empty interval field, which validation does not check, saves 60.
  plan.LocalBackupRetentionDays = ParseDecimal(edtLocalRetention->text()).value_or(0);
  plan.UploadRetryCount = ParseDecimal(edtUploadRetry->text()).value_or(2);
  plan.CleanupFailedFiles = chkCleanupFailed->isChecked();
  plan.FailedFileRetentionHours = ParseDecimal(edtFailedRetention->text()).value_or(24);
  const int schedule = cmbScheduleType->currentIndex();
  plan.ScheduleType = schedule == kScheduleDaily    ? "daily"
                      : schedule == kScheduleWeekly ? "weekly"
                                                    : "periodic";
  plan.IntervalMinutes = ParseDecimal(edtInterval->text()).value_or(60);
  // Always saved as two-digit "HH:mm", for example "07:05", which ReadScheduleTime's patterns read
  // back.
  plan.ScheduleTime = ToStd(timePicker->time().toString(QStringLiteral("HH:mm")));
  plan.WeeklyDays = ToStd(GetWeeklyDaysText());
}

// Returns the first failing rule's message, or an empty text when all pass. Each field is checked
// only where the current kind and schedule use it.
QString TSQLTaskEditForm::ValidateInput() const {
  const int kind = cmbBackupType->currentIndex();
  const int schedule = cmbScheduleType->currentIndex();
  // False both for text that does not parse and for a number below the minimum.
  auto atLeast = [](const QString& text, int minimum) {
    const auto value = ParseDecimal(text);
    return value && *value >= minimum;
  };
  if (edtName->text().trimmed().isEmpty()) return QStringLiteral("Gorev adi zorunlu.");
  if (kind == kKindSql && !chkAllDatabases->isChecked() &&
      GetSelectedDatabases().trimmed().isEmpty())
    return QStringLiteral("En az bir veritabani secin.");
  if (kind == kKindFolder && edtTempDir->text().trimmed().isEmpty())
    return QStringLiteral("Kaynak klasor zorunlu.");
  if (kind == kKindFirebird && edtDatabase->text().trimmed().isEmpty())
    return QStringLiteral("Firebird veritabani yolu zorunlu.");
  if (kind == kKindFirebird && edtTempDir->text().trimmed().isEmpty())
    return QStringLiteral("Backup klasoru zorunlu.");
  if (schedule == kSchedulePeriodic && !atLeast(edtInterval->text(), 1))
    return QStringLiteral("Periyodik zamanlama icin dakika degeri 0'dan buyuk olmali.");
  if (!atLeast(edtLocalRetention->text(), 0))
    return QStringLiteral("Yerel saklama suresi 0 veya daha buyuk olmali.");
  if (!atLeast(edtUploadRetry->text(), 0))
    return QStringLiteral("Ek upload deneme sayisi 0 veya daha buyuk olmali.");
  if (chkCleanupFailed->isChecked() && !atLeast(edtFailedRetention->text(), 1))
    return QStringLiteral("Temizlik suresi 0'dan buyuk olmali.");
  if (schedule == kScheduleWeekly && GetWeeklyDaysText().isEmpty())
    return QStringLiteral("Haftalik zamanlama icin en az bir gun secin.");
  // The two numbers that used to become 30 and 1024 in silence: checked where they are used.
  if (kind == kKindSql && chkDifferential->isChecked() &&
      !FullIntervalMinutes(edtFullInterval->text(), cmbFullIntervalUnit->currentIndex()))
    return QStringLiteral("Tam yedek periyodu bir sayi olmali.");
  // Checked for SQL and Firebird, where the split field is editable and its number is used.
  if (kind != kKindFolder && !ParseDecimal(edtRarSplitMB->text()))
    return QStringLiteral("Parca boyutu bir sayi olmali.");
  return {};
}

// A failed check shows a warning and keeps the dialog open for correction; only a clean pass
// accepts.
void TSQLTaskEditForm::SaveClick() {
  const QString failure = ValidateInput();
  if (!failure.isEmpty()) {
    FDialogs.ShowMessage(this, TMessageKind::Warning, failure);
    return;
  }
  accept();
}

// The worker pool reports failures here, as set up in the constructor.
void TSQLTaskEditForm::ShowError(const std::string& text) {
  FDialogs.ShowMessage(this, TMessageKind::Error, ToQ(text));
}

}  // namespace brevanto
