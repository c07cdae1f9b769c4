/*
 * Builds the main window. It has a dark band with the service state, a toolbar, summary cards, the
 * plan list beside the selected plan's details, a run chart and recent events, a transfer panel
 * and a status bar. Plans come from TBackupPlanStore through LoadPlanList, which also redraws
 * every view that depends on the selection; edits go through ChangeStoredPlans, which reloads the
 * store, changes the plan found by ID and saves. Slow backend calls run on FWorkers and report
 * back through their callbacks; FServiceQueryRunning, FDriveQuotaReading, FSignInChecking and
 * FUpdateCheckRunning keep one of each kind in flight. BeginOperation and EndOperation bracket a
 * run or download and share FCancelTransfer with the backend.
 */
#include "desktop/frmMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "desktop/DesktopStyle.h"
#include "desktop/RunHistory.h"
#include "foundation/uLogger.h"
#include "unattended/uBackupPlanRunner.h"

namespace brevanto {

namespace {

const QColor kFormBackground(0xF8, 0xF5, 0xF3);
const QColor kHeroBackground(0x22, 0x2F, 0x3E);
const QColor kCardText(0x2B, 0x29, 0x3B);
const QColor kSelectedHeroBackground(0xF3, 0xF7, 0xFB);
const QColor kWhite(0xFF, 0xFF, 0xFF);

constexpr const char* kBusyText = "Devam eden bir islem var.";
constexpr const char* kIdleTransferText = "Aktarim: bekliyor";
// Shown when FOptions leaves the window callback of an action empty.
constexpr const char* kNotAvailableText = "Bu pencere bu surumde kullanilamiyor.";
// A download the user stopped is no failure to report.
constexpr const char* kDownloadCancelledText = "İndirme iptal edildi.";

QString Q(const std::string& text) {
  return ToQ(text);
}

// A label at a fixed place inside a panel without a layout.
QLabel* PlaceLabel(QWidget* parent, const char* name, const QString& text, int x, int y,
                   const QFont& font, const QColor& colour) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(font);
  SetTextColour(label, colour);
  label->move(x, y);
  // These labels sit in panels without a layout, so nothing else would size them to their text.
  label->adjustSize();
  return label;
}

// A flat, single-selection, read-only list that selects whole rows; the pairs give each header and
// its starting width, and a header may override the width later.
QTreeWidget* MakeReportList(const char* name, QWidget* parent,
                            const std::vector<std::pair<const char*, int>>& columns) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(QString::fromLatin1(name));
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setAllColumnsShowFocus(true);
  list->setFrameShape(QFrame::NoFrame);
  QStringList headers;
  for (const auto& column : columns) headers << QString::fromUtf8(column.first);
  list->setHeaderLabels(headers);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    list->setColumnWidth(i, columns[static_cast<size_t>(i)].second);
  }
  // The selection stays visible when the list loses the focus.
  QPalette palette = list->palette();
  palette.setColor(QPalette::Inactive, QPalette::Highlight,
                   palette.color(QPalette::Active, QPalette::Highlight));
  palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   palette.color(QPalette::Active, QPalette::HighlightedText));
  list->setPalette(palette);
  return list;
}

// One step of the combined progress: bar and figure of the transfer panel.
struct TTransferFigure {
  int Bar = 0;
  QString Figure;
};

// Bar is in thousandths to match the 0..1000 bar ranges. For example, done 1536 of total 4096
// gives ratio 0.375, Bar 375 and "37.5%". A total of 0 or less means the size is not known yet:
// Bar 0 and the text "hazirlaniyor".
TTransferFigure TransferFigure(std::int64_t done, std::int64_t total) {
  TTransferFigure figure;
  if (total <= 0) {
    figure.Figure = QStringLiteral("hazirlaniyor");
    return figure;
  }
  const double ratio = static_cast<double>(done) / static_cast<double>(total);
  // The clamp keeps a done count past the total, or below zero, inside the bar's range.
  figure.Bar = std::clamp(static_cast<int>(std::lround(ratio * 1000.0)), 0, 1000);
  QLocale plain;
  // No grouping separator in the percentage; the decimal mark still follows the default locale.
  plain.setNumberOptions(QLocale::OmitGroupSeparator);
  figure.Figure = plain.toString(ratio * 100.0, 'f', 1) + QLatin1Char('%');
  return figure;
}

// Whole seconds to text. Above an hour the seconds are dropped: 3725 gives "1 sa 2 dk", and 125
// gives "2 dk 5 sn".
QString DurationText(std::int64_t seconds) {
  if (seconds >= 3600) {
    return QString::number(seconds / 3600) + QStringLiteral(" sa ") +
           QString::number(seconds % 3600 / 60) + QStringLiteral(" dk");
  }
  if (seconds >= 60) {
    return QString::number(seconds / 60) + QStringLiteral(" dk ") + QString::number(seconds % 60) +
           QStringLiteral(" sn");
  }
  return QString::number(seconds) + QStringLiteral(" sn");
}

}  // namespace

// Empty while the total is unknown. Otherwise gives bytes done of total, then the average rate
// since the start, then the time left at that rate.
QString TransferDetail(std::int64_t done, std::int64_t total, std::chrono::milliseconds elapsed) {
  if (total <= 0) return {};
  // Done is held inside 0..total, so the rate and time left never go negative.
  const std::int64_t shown = std::clamp<std::int64_t>(done, 0, total);
  QString text = FormatByteSize(shown) + QStringLiteral(" / ") + FormatByteSize(total);
  // Under a second the rate says nothing yet.
  if (elapsed < std::chrono::seconds(1) || shown <= 0) return text;
  // Average rate since the operation began. For example, 50 000 000 bytes after 10 000 ms gives 5
  // 000 000 per second; with a total of 100 000 000, time left is ceil(50 000 000 / 5 000 000) =
  // 10, shown as "10 sn".
  const double perSecond =
      static_cast<double>(shown) * 1000.0 / static_cast<double>(elapsed.count());
  text += QStringLiteral("  \u2022  ") + FormatByteSize(static_cast<std::int64_t>(perSecond)) +
          QStringLiteral("/sn");
  const auto left =
      static_cast<std::int64_t>(std::ceil(static_cast<double>(total - shown) / perSecond));
  text += QStringLiteral("  \u2022  kalan ") + DurationText(left);
  return text;
}

// A single pointer to the window, set by the constructor. QPointer turns null by itself when the
// form is destroyed, so readers must check it.
QPointer<TMainForm>& MainForm() {
  static QPointer<TMainForm> form;
  return form;
}

TMainForm::TMainForm(TAppConfig& config, IDesktopBackend& backend, IDesktopDialogs& dialogs,
                     TMainFormOptions options, QWidget* parent)
    : QMainWindow(parent),
      FConfig(config),
      FBackend(backend),
      FDialogs(dialogs),
      FOptions(std::move(options)),
      FClock(FOptions.FClock != nullptr ? *FOptions.FClock : SystemClock()) {
  setObjectName(QStringLiteral("MainForm"));
  // Created first because LoadPlanList below starts worker reads for the service and quota cards.
  FWorkers = std::make_unique<TWorkerPool>(
      this, [this](const std::string& text) { ShowMessage(TMessageKind::Error, Q(text)); });
  InitLogger(FConfig.GetConfigDir());
  FPlanStore = std::make_unique<TBackupPlanStore>(FConfig.GetConfigDir());
  FActivityStore = std::make_unique<TPlanActivityStore>(FConfig.GetConfigDir(), FClock);
  FRunHistory = std::make_unique<TPlanRunHistoryStore>(FConfig.GetConfigDir());
  // -1 means no plan selected; every reader checks the index against FPlans before using it.
  FSelectedPlanIndex = -1;
  // The backend reads the window's cancel flag during transfers; the destructor clears the pointer
  // again.
  FBackend.SetTransferCancelFlag(&FCancelTransfer);

  // The widgets must exist before LoadPlanList and the status bar fill them.
  ApplyLayout();
  // MainForm() now refers to this window.
  MainForm() = this;

  LoadPlanList();
  UpdateStatusBar();
  RefreshBackgroundActivity();

  FActivityTimer = new QTimer(this);
  FActivityTimer->setObjectName(QStringLiteral("FActivityTimer"));
  FActivityTimer->setInterval(kActivityTimerMs);
  connect(FActivityTimer, &QTimer::timeout, this, [this] {
    RunGuarded(
        "Arka plan etkinligi okunamadi", [this] { RefreshBackgroundActivity(); },
        [this](const std::string& text) { ShowMessage(TMessageKind::Error, Q(text)); });
  });
  // The timer always exists, but it ticks only when the options ask for it.
  if (FOptions.FActivityTimer) FActivityTimer->start();

  // Runs on a worker, with empty completion and failure handlers.
  FWorkers->Run("Eski program dosyalari silinemedi", [this] { FBackend.CleanupOldFiles(); }, {},
                {});
  // An automatic check (manual false) speaks only when an update is found or applied.
  if (FOptions.FStartUpdateCheck) StartUpdateCheck(false);
}

TMainForm::~TMainForm() {
  // Steps still queued must find no window; workers end before the members they use.
  FWorkers->BeginClose();
  FWorkers->WaitAll();
  FBackend.SetTransferCancelFlag(nullptr);
}

// --- layout --------------------------------------------------------------------------------

void TMainForm::ApplyLayout() {
  setWindowTitle(QString::fromUtf8(kAppCaption) + QStringLiteral(" v") +
                 Q(FBackend.GetAppVersion()));
  resize(1446, 1132);
  SetBackground(this, kFormBackground);
  setFont(UiFont(12));

  // Menu.
  menuBar()->setObjectName(QStringLiteral("MainMenu1"));
  QMenu* miFile = menuBar()->addMenu(QStringLiteral("Dosya"));
  miFile->setObjectName(QStringLiteral("miFile"));
  QAction* miCheckUpdates = miFile->addAction(QStringLiteral("Güncellemeleri Denetle"));
  miCheckUpdates->setObjectName(QStringLiteral("miCheckUpdates"));
  connect(miCheckUpdates, &QAction::triggered, this, [this] {
    Guarded("Guncelleme kontrolu baslatilamadi", [this] { CheckUpdatesClick(); });
  });
  QAction* miExit = miFile->addAction(QStringLiteral("Çıkış"));
  miExit->setObjectName(QStringLiteral("miExit"));
  // Exit goes through close(), so the busy check in closeEvent applies to it as well.
  connect(miExit, &QAction::triggered, this, [this] { close(); });
  QAction* miSettings = menuBar()->addAction(QStringLiteral("Ayarlar"));
  miSettings->setObjectName(QStringLiteral("miSettings"));
  connect(miSettings, &QAction::triggered, this,
          [this] { Guarded("Ayarlar acilamadi", [this] { SettingsClick(); }); });

  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("ClientArea"));
  SetBackground(central, kFormBackground);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  setCentralWidget(central);

  // 1. Hero.
  PanelHero = new QFrame(central);
  PanelHero->setObjectName(QStringLiteral("PanelHero"));
  // The service panel's height is derived from this 86 px: 86 - 14 - 14 = 58.
  PanelHero->setFixedHeight(86);
  SetBackground(PanelHero, kHeroBackground);
  lblHeroTitle = PlaceLabel(PanelHero, "lblHeroTitle", QString::fromUtf8(kAppCaption), 28, 18,
                            UiFont(24, TFontWeight::Semibold), kWhite);
  lblHeroSubtitle = PlaceLabel(
      PanelHero, "lblHeroSubtitle",
      QStringLiteral("SQL yedekleme planlarini tek yerden yonetin, calistirin ve takip edin."), 30,
      54, UiFont(12), QColor(0xD0, 0xD8, 0xE3));
  column->addWidget(PanelHero);

  // 2. Toolbar.
  ToolBar1 = new QToolBar(central);
  ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
  ToolBar1->setMovable(false);
  ToolBar1->setToolButtonStyle(Qt::ToolButtonTextOnly);
  ToolBar1->setStyleSheet(QStringLiteral("QToolBar { background: #FFFFFF; border: none; }"));
  // Each button's click runs its handler inside RunGuarded with "<caption> islemi tamamlanamadi"
  // as the error context.
  ToolButton1 = AddToolButton("ToolButton1", "+ Yeni", 55, &TMainForm::NewPlanClick);
  ToolButton2 = AddToolButton("ToolButton2", "Duzenle", 55, &TMainForm::EditPlanClick);
  ToolButton3 = AddToolButton("ToolButton3", "Baslat", 55, &TMainForm::RunPlanClick);
  ToolButton4 = AddToolButton("ToolButton4", "Yenile", 55, &TMainForm::ReloadClick);
  ToolBar1->addSeparator();
  ToolButton6 = AddToolButton("ToolButton6", "Ayarlar", 55, &TMainForm::SettingsClick);
  ToolButton7 = AddToolButton("ToolButton7", "Monitor", 55, &TMainForm::MonitorClick);
  btnDeletePlan = AddToolButton("btnDeletePlan", "Sil", 70, &TMainForm::DeletePlanClick);
  btnDownloadBackups =
      AddToolButton("btnDownloadBackups", "Indir", 70, &TMainForm::DownloadBackupsClick);
  btnServiceStatus =
      AddToolButton("btnServiceStatus", "Servis", 70, &TMainForm::ServiceStatusClick);
  btnRestore = AddToolButton("btnRestore", "Geri Yükle", 90, &TMainForm::RestoreClick);
  column->addWidget(ToolBar1);

  // 3. Summary cards.
  PanelSummary = new QFrame(central);
  PanelSummary->setObjectName(QStringLiteral("PanelSummary"));
  PanelSummary->setFixedHeight(112);
  SetBackground(PanelSummary, kFormBackground);
  // Cards sit at fixed x with an 18 px gap: 18 + 250 + 18 = 286, 286 + 250 + 18 = 554, and so on.
  CreateCard("CardTotal", "lblCardTotalTitle", "lblCardTotalValue", "Toplam Plan", "0", 18, 250,
             &lblCardTotalValue);
  CreateCard("CardActive", "lblCardActiveTitle", "lblCardActiveValue", "Aktif Plan", "0", 286, 250,
             &lblCardActiveValue);
  CreateCard("CardRunning", "lblCardRunningTitle", "lblCardRunningValue", "Devam Eden Is", "0", 554,
             250, &lblCardRunningValue);
  CreateCard("CardLastRun", "lblCardLastRunTitle", "lblCardLastRunValue", "Son Calisma", "-", 822,
             280, &lblCardLastRunValue);
  QFrame* quotaCard = CreateCard("CardDriveQuota", "lblCardDriveTitle", "lblCardDriveValue",
                                 "Bulut Depolama", "-", 1120, 220, &lblCardDriveValue);
  // The quota card's value label is smaller and higher up than the others, to leave room for the
  // bar at y 62.
  lblCardDriveValue->setFont(UiFont(12, TFontWeight::Semibold));
  lblCardDriveValue->setGeometry(18, 38, 190, 20);
  ProgressDriveQuota = new QProgressBar(quotaCard);
  ProgressDriveQuota->setObjectName(QStringLiteral("ProgressDriveQuota"));
  ProgressDriveQuota->setGeometry(18, 62, 184, 10);
  // Tenths of a percent: UpdateDriveQuotaCard sets percent × 10, so 37.5% becomes 375.
  ProgressDriveQuota->setRange(0, 1000);
  ProgressDriveQuota->setValue(0);
  ProgressDriveQuota->setTextVisible(false);
  column->addWidget(PanelSummary);

  // 4.-6. The two columns.
  Splitter1 = new QSplitter(Qt::Horizontal, central);
  Splitter1->setObjectName(QStringLiteral("Splitter1"));
  Splitter1->setHandleWidth(10);
  Splitter1->setChildrenCollapsible(false);
  Splitter1->setStyleSheet(QStringLiteral("QSplitter::handle { background: #EEEEEE; }"));

  auto* Panel1 = new QFrame(Splitter1);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  SetBackground(Panel1, kWhite);
  auto* leftColumn = new QVBoxLayout(Panel1);
  leftColumn->setContentsMargins(0, 8, 0, 0);
  auto* Label1 = new QLabel(QStringLiteral("Yedekleme Planlari"), Panel1);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setAlignment(Qt::AlignCenter);
  Label1->setFont(UiFont(16, TFontWeight::Semibold));
  SetTextColour(Label1, kCardText);
  leftColumn->addWidget(Label1);
  ListViewFiles = MakeReportList("ListViewFiles", Panel1,
                                 {{"Gorev", 150}, {"Kaynak", 150}, {"Zamanlama", 110}});
  // 150 + 150 + 110 is wider than the 340 px column: the schedule keeps its width and the two
  // names share the rest, so every column shows without scrolling sideways at any width.
  QHeaderView* planHeader = ListViewFiles->header();
  planHeader->setStretchLastSection(false);
  planHeader->setSectionResizeMode(0, QHeaderView::Stretch);
  planHeader->setSectionResizeMode(1, QHeaderView::Stretch);
  planHeader->setSectionResizeMode(2, QHeaderView::Fixed);
  leftColumn->addWidget(ListViewFiles);
  connect(ListViewFiles, &QTreeWidget::itemSelectionChanged, this, [this] {
    RunGuarded(
        "Plan secimi gosterilemedi",
        [this] {
          const auto selected = ListViewFiles->selectedItems();
          // The item's UserRole holds the plan's index in FPlans as set by LoadPlanList, not read
          // from the row position.
          FSelectedPlanIndex =
              selected.isEmpty() ? -1 : selected.front()->data(0, Qt::UserRole).toInt();
          ShowPlanDetails();
          ShowSelectedHeader();
          ShowActivityLog();
        },
        [this](const std::string& text) { ShowMessage(TMessageKind::Error, Q(text)); });
  });
  connect(ListViewFiles, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem*, int) {
    Guarded("Drive dosyalari acilamadi", [this] { PlanDoubleClick(); });
  });

  auto* Panel2 = new QFrame(Splitter1);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  SetBackground(Panel2, kWhite);
  auto* rightColumn = new QVBoxLayout(Panel2);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(0);
  auto* PanelSelectedHero = new QFrame(Panel2);
  PanelSelectedHero->setObjectName(QStringLiteral("PanelSelectedHero"));
  PanelSelectedHero->setFixedHeight(94);
  SetBackground(PanelSelectedHero, kSelectedHeroBackground);
  PlaceLabel(PanelSelectedHero, "Label2", QStringLiteral("Plan Detayi"), 20, 16, UiFont(12),
             QColor(0x55, 0x5F, 0x6D));
  lblSelectedPlan = PlaceLabel(PanelSelectedHero, "lblSelectedPlan", QString(), 20, 36,
                               UiFont(20, TFontWeight::Semibold), kCardText);
  lblSelectedMeta =
      PlaceLabel(PanelSelectedHero, "lblSelectedMeta", QString(), 20, 68, UiFont(12), kCardText);
  rightColumn->addWidget(PanelSelectedHero);
  auto* detailRow = new QHBoxLayout();
  detailRow->setContentsMargins(0, 0, 0, 0);
  detailRow->setSpacing(0);
  ListViewVersions = MakeReportList("ListViewVersions", Panel2, {{"Alan", 180}, {"Deger", 520}});
  detailRow->addWidget(ListViewVersions, 1);
  // The plan's recent runs beside its details.
  ChartRunHistory = new TRunHistoryChart(Panel2);
  // Fixed at 320 px; the details list beside it takes the rest of the width (stretch 1).
  ChartRunHistory->setFixedWidth(320);
  detailRow->addWidget(ChartRunHistory);
  rightColumn->addLayout(detailRow, 1);
  auto* PanelActivity = new QFrame(Panel2);
  PanelActivity->setObjectName(QStringLiteral("PanelActivity"));
  PanelActivity->setFixedHeight(160);
  SetBackground(PanelActivity, kSelectedHeroBackground);
  auto* activityColumn = new QVBoxLayout(PanelActivity);
  activityColumn->setContentsMargins(20, 12, 20, 12);
  activityColumn->setSpacing(6);
  auto* Label3 = new QLabel(QStringLiteral("Son Hareketler"), PanelActivity);
  Label3->setObjectName(QStringLiteral("Label3"));
  Label3->setFont(UiFont(16, TFontWeight::Semibold));
  SetTextColour(Label3, kCardText);
  activityColumn->addWidget(Label3);
  MemoActivity = new QPlainTextEdit(PanelActivity);
  MemoActivity->setObjectName(QStringLiteral("MemoActivity"));
  MemoActivity->setReadOnly(true);
  MemoActivity->setFrameShape(QFrame::NoFrame);
  MemoActivity->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  MemoActivity->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoActivity->setTabChangesFocus(true);
  SetBackground(MemoActivity, kSelectedHeroBackground);
  activityColumn->addWidget(MemoActivity, 1);
  rightColumn->addWidget(PanelActivity);

  Splitter1->addWidget(Panel1);
  Splitter1->addWidget(Panel2);
  // Only the right column grows with the window. 340 + 1096 + the 10 px handle = 1446, the width
  // the window is resized to.
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  Splitter1->setSizes({340, 1096});
  column->addWidget(Splitter1, 1);

  CreateTransferPanel();
  column->addWidget(PanelTransfer);
  CreateServiceStatusPanel();

  // 8. Status bar.
  statusBar()->setObjectName(QStringLiteral("StatusBar1"));
  statusBar()->setFixedHeight(32);
  statusBar()->setSizeGripEnabled(false);
  StatusPanel0 = new QLabel(statusBar());
  StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
  StatusPanel1 = new QLabel(statusBar());
  StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
  StatusPanel2 = new QLabel(statusBar());
  StatusPanel2->setObjectName(QStringLiteral("StatusPanel2"));
  StatusPanel2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  statusBar()->addWidget(StatusPanel0);
  statusBar()->addWidget(StatusPanel1);
  statusBar()->addWidget(StatusPanel2);
  // Placeholder until the first sign-in check answers through ApplySignInStatus.
  FAccountLine = QStringLiteral("Aktif Hesap: -");
  ResizeStatusPanels();
}

QFrame* TMainForm::CreateCard(const char* name, const char* titleName, const char* valueName,
                              const char* title, const char* value, int x, int width,
                              QLabel** valueLabel) {
  auto* card = new QFrame(PanelSummary);
  card->setObjectName(QString::fromLatin1(name));
  // 88 px high at y 12 inside the 112 px summary panel, which leaves 12 px below the card.
  card->setGeometry(x, 12, width, 88);
  SetBackground(card, kWhite);
  // The value label below is then fixed to the card width minus 30, so 220 px on a 250 px card.
  PlaceLabel(card, titleName, QString::fromUtf8(title), 18, 16, UiFont(12),
             QColor(0x6B, 0x6F, 0x7B));
  *valueLabel = PlaceLabel(card, valueName, QString::fromUtf8(value), 18, 40,
                           UiFont(21, TFontWeight::Semibold), kCardText);
  (*valueLabel)->setFixedWidth(width - 30);
  return card;
}

QToolButton* TMainForm::AddToolButton(const char* name, const char* caption, int width,
                                      void (TMainForm::*handler)()) {
  auto* button = new QToolButton(ToolBar1);
  button->setObjectName(QString::fromLatin1(name));
  button->setText(QString::fromUtf8(caption));
  button->setAutoRaise(true);
  button->setMinimumWidth(width);
  ToolBar1->addWidget(button);
  // The caption is captured as a pointer; every call passes a string literal, which lives for the
  // whole program.
  connect(button, &QToolButton::clicked, this, [this, handler, caption] {
    RunGuarded(
        std::string(caption) + " islemi tamamlanamadi", [this, handler] { (this->*handler)(); },
        [this](const std::string& text) { ShowMessage(TMessageKind::Error, Q(text)); });
  });
  return button;
}

void TMainForm::CreateTransferPanel() {
  // A second call does nothing, so the panel and its widgets are built once.
  if (PanelTransfer != nullptr) return;
  PanelTransfer = new QFrame(centralWidget());
  PanelTransfer->setObjectName(QStringLiteral("PanelTransfer"));
  // 35 px high; the bar's 10 px top and bottom margins leave it 15 px.
  PanelTransfer->setFixedHeight(35);
  SetBackground(PanelTransfer, kFormBackground);
  auto* row = new QHBoxLayout(PanelTransfer);
  row->setContentsMargins(20, 0, 0, 0);
  row->setSpacing(0);
  lblTransferProgress = new QLabel(QString::fromLatin1(kIdleTransferText), PanelTransfer);
  lblTransferProgress->setObjectName(QStringLiteral("lblTransferProgress"));
  lblTransferProgress->setFont(UiFont(12, TFontWeight::Bold));
  lblTransferProgress->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  row->addWidget(lblTransferProgress);
  auto* barBox = new QHBoxLayout();
  barBox->setContentsMargins(10, 10, 20, 10);
  ProgressTransfer = new QProgressBar(PanelTransfer);
  ProgressTransfer->setObjectName(QStringLiteral("ProgressTransfer"));
  ProgressTransfer->setRange(0, 1000);
  ProgressTransfer->setValue(0);
  ProgressTransfer->setTextVisible(false);
  barBox->addWidget(ProgressTransfer);
  row->addLayout(barBox, 1);
  // Bytes, speed and time left of the window's own transfer.
  lblTransferDetail = new QLabel(PanelTransfer);
  lblTransferDetail->setObjectName(QStringLiteral("lblTransferDetail"));
  lblTransferDetail->setContentsMargins(0, 0, 20, 0);
  row->addWidget(lblTransferDetail);
  // Shown only while the window's own upload or download runs.
  btnCancelTransfer = new QPushButton(QStringLiteral("Iptal"), PanelTransfer);
  btnCancelTransfer->setObjectName(QStringLiteral("btnCancelTransfer"));
  btnCancelTransfer->setToolTip(QStringLiteral("Aktarimi bir sonraki parcada durdur"));
  // Hidden until BeginOperation shows it for a transfer.
  btnCancelTransfer->hide();
  connect(btnCancelTransfer, &QPushButton::clicked, this,
          [this] { Guarded("Aktarim iptal edilemedi", [this] { CancelTransferClick(); }); });
  row->addWidget(btnCancelTransfer);
  row->addSpacing(12);
  // Shown by BeginOperation, or by RefreshBackgroundActivity while a plan runs in the background.
  PanelTransfer->hide();
}

void TMainForm::CreateServiceStatusPanel() {
  if (PanelServiceStatus != nullptr) return;
  // Parented to the hero band.
  PanelServiceStatus = new QFrame(PanelHero);
  // Right-aligned with its margins whatever the hero's width; the hero's labels keep their
  // fixed places outside the layout.
  auto* heroRow = new QHBoxLayout(PanelHero);
  heroRow->setContentsMargins(0, 14, 18, 14);
  heroRow->addStretch(1);
  heroRow->addWidget(PanelServiceStatus);
  PanelServiceStatus->setObjectName(QStringLiteral("PanelServiceStatus"));
  // 58 px high, filling the band between the row's 14 px margins.
  PanelServiceStatus->setFixedSize(300, 86 - 14 - 14);
  SetBackground(PanelServiceStatus, QColor(0x37, 0x46, 0x57));
  lblServiceStatusTitle =
      PlaceLabel(PanelServiceStatus, "lblServiceStatusTitle", QStringLiteral("Servis Durumu"), 16,
                 10, UiFont(12), QColor(0xC3, 0xCC, 0xD8));
  lblServiceStatusValue =
      PlaceLabel(PanelServiceStatus, "lblServiceStatusValue", QStringLiteral("Kontrol ediliyor..."),
                 16, 28, UiFont(16, TFontWeight::Semibold), kWhite);
  // 270 = 300 - 16 px left offset - 14 px, so long state texts stay inside the panel.
  lblServiceStatusValue->setFixedWidth(270);
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // Only the widths: a resize never reaches the directory.
  ResizeStatusPanels();
}

void TMainForm::ResizeStatusPanels() {
  if (StatusPanel0 == nullptr) return;
  StatusPanel0->setFixedWidth(280);
  // The middle panel gets whatever the other two leave. On a 1446 px bar that is 1446 - 640 = 806
  // px, and never less than 220.
  StatusPanel1->setFixedWidth(std::max(220, statusBar()->width() - 640));
  StatusPanel2->setFixedWidth(340);
}

// RunGuarded with the standard handler, which shows the failure as an error box.
void TMainForm::Guarded(const std::string& context, const std::function<void()>& step) {
  RunGuarded(context, step,
             [this](const std::string& text) { ShowMessage(TMessageKind::Error, Q(text)); });
}

void TMainForm::ShowMessage(TMessageKind kind, const QString& text) {
  FDialogs.ShowMessage(this, kind, text);
}

// --- views ---------------------------------------------------------------------------------

void TMainForm::LoadPlanList() {
  // A failing load leaves FPlans empty rather than stale, and the rest of the method still redraws
  // every view.
  try {
    FPlans = FPlanStore->LoadPlans();
  } catch (const std::exception& e) {
    // A damaged record: the window stays usable and says why the list is empty.
    LogException("Plan listesi okunamadi", &e);
    FPlans.clear();
    ShowMessage(TMessageKind::Error, QStringLiteral("Plan listesi okunamadi: ") + Q(e.what()));
  }
  // Without blocking, clear() would fire itemSelectionChanged and the handler would set
  // FSelectedPlanIndex to -1 before the old selection could be restored below. The views are
  // redrawn once at the end instead.
  ListViewFiles->blockSignals(true);
  ListViewFiles->setUpdatesEnabled(false);
  ListViewFiles->clear();
  for (size_t i = 0; i < FPlans.size(); ++i) {
    const TBackupPlan& plan = FPlans[i];
    auto* item = new QTreeWidgetItem(ListViewFiles);
    item->setText(0, Q(plan.Enabled ? plan.Name : plan.Name + " (Pasif)"));
    item->setText(1, Q(GetPlanBaseName(plan)));
    item->setText(2, Q(GetScheduleText(plan)));
    // Rows are added in FPlans order, so this index and the row number agree after each reload.
    item->setData(0, Qt::UserRole, static_cast<int>(i));
  }
  // The selection is restored by position, not by plan ID. If the list shrank, for example index 3
  // with three plans left, nothing stays selected.
  if (FSelectedPlanIndex >= 0 && FSelectedPlanIndex < ListViewFiles->topLevelItemCount()) {
    ListViewFiles->topLevelItem(FSelectedPlanIndex)->setSelected(true);
    ListViewFiles->setCurrentItem(ListViewFiles->topLevelItem(FSelectedPlanIndex));
  } else {
    FSelectedPlanIndex = -1;
  }
  ListViewFiles->setUpdatesEnabled(true);
  ListViewFiles->blockSignals(false);
  ShowPlanDetails();
  UpdateSummaryCards();
  ShowSelectedHeader();
  ShowActivityLog();
}

void TMainForm::SelectPlanIndex(int index) {
  // Signals are not blocked here, so clearing or selecting runs the selection handler, which
  // updates FSelectedPlanIndex and the detail views.
  if (index < 0 || index >= ListViewFiles->topLevelItemCount()) {
    ListViewFiles->clearSelection();
    return;
  }
  ListViewFiles->setCurrentItem(ListViewFiles->topLevelItem(index));
  ListViewFiles->topLevelItem(index)->setSelected(true);
}

std::string TMainForm::GetScheduleText(const TBackupPlan& plan) const {
  if (!plan.AutoRun) return "Manuel";
  // The type is compared with SameText.
  if (SameText(plan.ScheduleType, "daily")) return "Gunluk " + plan.ScheduleTime;
  if (SameText(plan.ScheduleType, "weekly")) return "Haftalik " + plan.ScheduleTime;
  // Any other type shows the interval, for example 60 as "60 dk".
  return fmt::sprintf("%d dk", plan.IntervalMinutes);
}

bool TMainForm::TryGetSelectedPlan(TBackupPlan& plan) const {
  // Copies the plan out, so a caller may change its copy freely.
  if (FSelectedPlanIndex < 0 || FSelectedPlanIndex >= static_cast<int>(FPlans.size())) {
    return false;
  }
  plan = FPlans[static_cast<size_t>(FSelectedPlanIndex)];
  return true;
}

bool TMainForm::TryGetSelectedActivity(TPlanActivitySnapshot& snapshot) const {
  TBackupPlan plan;
  if (!TryGetSelectedPlan(plan)) return false;
  // False when the activity store has nothing for this plan ID.
  return FActivityStore->TryGetPlanActivity(plan.ID, snapshot);
}

void TMainForm::ShowPlanDetails() {
  ListViewVersions->setUpdatesEnabled(false);
  ListViewVersions->clear();
  auto add = [this](const char* field, const std::string& value) {
    auto* item = new QTreeWidgetItem(ListViewVersions);
    item->setText(0, QString::fromUtf8(field));
    item->setText(1, Q(value));
  };
  TBackupPlan plan;
  if (!TryGetSelectedPlan(plan)) {
    // With no selection the list gets a single hint row.
    add("Durum", "Bir gorev secin veya + Yeni ile gorev olusturun.");
    ListViewVersions->setUpdatesEnabled(true);
    return;
  }
  // Folder plans show their source folder and "-" for RAR encryption; SQL plans show the temporary
  // folder instead.
  const bool folder = IsFolderPlan(plan);
  auto onOff = [](bool value) { return std::string(value ? "Acik" : "Kapali"); };
  auto yesNo = [](bool value) { return std::string(value ? "Evet" : "Hayir"); };
  add("Gorev Adi", plan.Name);
  add("Backup Turu", GetPlanTypeText(plan));
  add("Aciklama", plan.Description);
  add("Kaynak", GetPlanSourceText(plan));
  if (folder) {
    add("Kaynak Klasor", plan.SourceFolder);
  } else {
    add("Gecici Klasor",
        plan.TempDirectory.empty() ? "(Genel ayar / SQL varsayilani)" : plan.TempDirectory);
  }
  add("Bulut Alt Klasoru", plan.DriveSubFolder);
  add("Zamanlama", GetScheduleText(plan));
  add("Servis Acilisinda", yesNo(plan.RunOnServiceStart));
  add("Compression", onOff(plan.UseCompression));
  add("RAR Sifreleme", folder ? "-" : onOff(plan.UseRarEncryption));
  add("Rapor Mail Alicilari",
      plan.ReportEmailAddresses.empty() ? "(Tanimli degil)" : plan.ReportEmailAddresses);
  add("Yereli Sil", yesNo(plan.DeleteLocalAfterUpload));
  // Values below 1 mean retention is off; 7 becomes "7 gun".
  add("Yerel Saklama", plan.LocalBackupRetentionDays < 1
                           ? "Kapali"
                           : fmt::sprintf("%d gun", plan.LocalBackupRetentionDays));
  add("Upload Retry", std::to_string(plan.UploadRetryCount));
  add("Basarisiz Dosya Temizligi",
      plan.CleanupFailedFiles ? fmt::sprintf("Acik (%d saat)", plan.FailedFileRetentionHours)
                              : "Kapali");
  // LastRunAt 0 means the plan has never run.
  add("Son Calisma", plan.LastRunAt == 0 ? "-" : ToStd(FormatRegionalDateTime(plan.LastRunAt)));
  add("Son Durum", plan.LastStatus);
  add("Son Dosya", plan.LastBackupFile);
  add("Mesaj", plan.LastMessage);
  ListViewVersions->setUpdatesEnabled(true);
}

void TMainForm::ShowSelectedHeader() {
  TBackupPlan plan;
  if (!TryGetSelectedPlan(plan)) {
    lblSelectedPlan->setText(QStringLiteral("Plan secilmedi"));
    lblSelectedMeta->setText(
        QStringLiteral("Soldaki listeden bir plan secerek ayrintilari gorebilirsiniz."));
  } else {
    lblSelectedPlan->setText(Q(plan.Name));
    std::string meta = GetPlanTypeText(plan) + "  \xE2\x80\xA2  " + GetPlanBaseName(plan) +
                       "  \xE2\x80\xA2  " + GetScheduleText(plan);
    TPlanActivitySnapshot snapshot;
    // The current stage is appended only when the activity store has one.
    if (TryGetSelectedActivity(snapshot) && !snapshot.CurrentStage.empty()) {
      meta += "  \xE2\x80\xA2  " + snapshot.CurrentStage;
    }
    lblSelectedMeta->setText(Q(meta));
  }
  // No layout sizes these labels, so they are resized to their new text.
  lblSelectedPlan->adjustSize();
  lblSelectedMeta->adjustSize();
}

void TMainForm::ShowActivityLog() {
  TPlanActivitySnapshot snapshot;
  const bool haveActivity = TryGetSelectedActivity(snapshot);
  // The run history keeps more runs than the activity's few events; those stand in for a plan
  // that ran only before the history was kept.
  std::vector<TPlanRun> runs;
  TBackupPlan plan;
  if (TryGetSelectedPlan(plan)) runs = PlanRunsFromHistory(FRunHistory->LoadRuns(plan.ID));
  if (runs.empty() && haveActivity) runs = ExtractPlanRuns(snapshot);
  // The chart is updated even when no plan is selected; it then gets an empty list.
  ChartRunHistory->SetRuns(std::move(runs));
  if (!haveActivity) {
    MemoActivity->setPlainText(QStringLiteral("Bu plan icin henuz izleme verisi yok."));
    return;
  }
  QStringList lines;
  // Walks the events from the end of the list, so the last stored event is the first line.
  for (auto it = snapshot.RecentEvents.rbegin(); it != snapshot.RecentEvents.rend(); ++it) {
    lines << FormatDateTime(it->Timestamp, "dd.MM hh:nn") + QStringLiteral("  ") + Q(it->Title) +
                 QStringLiteral("  ") + Q(it->Details);
  }
  MemoActivity->setPlainText(lines.isEmpty()
                                 ? QStringLiteral("Bu plan icin henuz hareket kaydi yok.")
                                 : lines.join(QLatin1Char('\n')));
}

bool TMainForm::IsStale(const TPlanActivitySnapshot& snapshot) const {
  // Only a running plan can be stale.
  if (!snapshot.IsRunning) return false;
  const TDateTime last = std::max(snapshot.LastUpdatedAt, snapshot.LastStartedAt);
  if (last == 0) return false;
  // TDateTime differences are in days, so × 24 × 60 gives minutes; 0.01 days is 14.4 minutes.
  const double ageMinutes = (FClock.Now() - last) * 24.0 * 60.0;
  // The count of kNotRespondingAfter is compared as minutes: the plan counts as not responding
  // once the minutes since its last update or start reach it.
  return ageMinutes >= static_cast<double>(kNotRespondingAfter.count());
}

void TMainForm::UpdateSummaryCards() {
  lblCardTotalValue->setText(QString::number(FPlans.size()));
  lblCardActiveValue->setText(QString::number(
      std::count_if(FPlans.begin(), FPlans.end(), [](const auto& plan) { return plan.Enabled; })));
  const auto snapshots = FActivityStore->LoadPlanActivities();
  // Running plans that count as not responding are left out of this figure.
  lblCardRunningValue->setText(
      QString::number(std::count_if(snapshots.begin(), snapshots.end(),
                                    [this](const auto& s) { return s.IsRunning && !IsStale(s); })));
  TDateTime lastRun = 0;
  // The newest LastRunAt across all plans; 0 (never) shows as "-".
  for (const auto& plan : FPlans) lastRun = std::max(lastRun, plan.LastRunAt);
  lblCardLastRunValue->setText(lastRun == 0 ? QStringLiteral("-")
                                            : FormatDateTime(lastRun, "dd.MM.yyyy hh:nn"));
  UpdateServiceStatusCard();
  UpdateDriveQuotaCard();
}

void TMainForm::UpdateServiceStatusCard() {
  // A request that arrives while a query is running is dropped, not queued as the quota card does.
  if (PanelServiceStatus == nullptr || FServiceQueryRunning) return;
  FServiceQueryRunning = true;
  struct TAnswer {
    bool Ok = false;
    TBackupServiceState State = TBackupServiceState::bssUnknown;
    std::string Text;
  };
  // The colour follows the answer's state. An unknown state or a failed query keeps the neutral
  // grey, and a failed query shows "Okunamadi".
  auto apply = [this](const TAnswer& answer) {
    FServiceQueryRunning = false;
    QColor background(0x37, 0x46, 0x57);
    QColor title(0xC3, 0xCC, 0xD8);
    if (answer.Ok) {
      switch (answer.State) {
        case TBackupServiceState::bssNotInstalled:
        case TBackupServiceState::bssStopped:
          background = QColor(0x8A, 0x44, 0x42);
          title = QColor(0xF2, 0xD9, 0xD7);
          break;
        case TBackupServiceState::bssStartPending:
        case TBackupServiceState::bssStopPending:
          background = QColor(0xC8, 0x81, 0x00);
          title = QColor(0xFA, 0xEC, 0xD8);
          break;
        case TBackupServiceState::bssRunning:
          background = QColor(0x2C, 0x6B, 0x3A);
          title = QColor(0xCF, 0xE8, 0xD7);
          break;
        default:
          break;
      }
    }
    SetBackground(PanelServiceStatus, background);
    SetTextColour(lblServiceStatusTitle, title);
    lblServiceStatusValue->setText(answer.Ok ? Q(answer.Text) : QStringLiteral("Okunamadi"));
  };
  // On error, apply receives a default answer whose Ok is false, so the flag still clears and the
  // card reads as unreadable.
  FWorkers->Run<TAnswer>(
      "Servis durumu okunamadi",
      [this] {
        TAnswer answer;
        answer.Ok = FBackend.QueryServiceState(answer.State, answer.Text);
        return answer;
      },
      apply, [apply](const std::string&) { apply(TAnswer{}); });
}

void TMainForm::UpdateDriveQuotaCard() {
  // Requests that arrive during a read collapse into one: the flag only records that another read
  // is wanted.
  if (FDriveQuotaReading) {
    // One read at a time; the newest request is served once the running one is back.
    FDriveQuotaAgain = true;
    return;
  }
  FDriveQuotaReading = true;
  FDriveQuotaAgain = false;
  lblCardDriveValue->setText(QStringLiteral("Okunuyor..."));
  ProgressDriveQuota->setValue(0);
  struct TAnswer {
    TStorageRead Read = TStorageRead::Failed;
    TAccountStorageInfo Info;
    std::string Error;
  };
  // After each answer, one more read starts if any request came in while this one ran.
  auto finish = [this] {
    FDriveQuotaReading = false;
    if (FDriveQuotaAgain) UpdateDriveQuotaCard();
  };
  FWorkers->Run<TAnswer>(
      "Drive kota karti guncellenemedi",
      [this] {
        TAnswer answer;
        answer.Read = FBackend.ReadDriveStorage(answer.Info, answer.Error);
        return answer;
      },
      [this, finish](TAnswer answer) {
        switch (answer.Read) {
          case TStorageRead::NotConnected:
            lblCardDriveValue->setText(QStringLiteral("Bagli degil"));
            break;
          case TStorageRead::Failed:
            lblCardDriveValue->setText(QStringLiteral("Okunamadi"));
            break;
          case TStorageRead::Ok: {
            const auto& info = answer.Info;
            // With no limit there is no bar, only the used bytes.
            if (info.LimitBytes > 0) {
              const double percent = std::clamp(static_cast<double>(info.UsedBytes) * 100.0 /
                                                    static_cast<double>(info.LimitBytes),
                                                0.0, 100.0);
              // For example, 3 GB used of 15 GB gives 20%, and the bar is set to 200 of 1000.
              ProgressDriveQuota->setValue(static_cast<int>(std::lround(percent * 10.0)));
              lblCardDriveValue->setText(FormatByteSize(info.UsedBytes) + QStringLiteral(" / ") +
                                         FormatByteSize(info.LimitBytes));
            } else {
              ProgressDriveQuota->setValue(0);
              lblCardDriveValue->setText(FormatByteSize(info.UsedBytes) +
                                         QStringLiteral(" kullaniliyor"));
            }
            break;
          }
        }
        finish();
      },
      [this, finish](const std::string&) {
        lblCardDriveValue->setText(QStringLiteral("Okunamadi"));
        finish();
      });
}

void TMainForm::UpdateStatusBar() {
  const auto enabled =
      std::count_if(FPlans.begin(), FPlans.end(), [](const auto& plan) { return plan.Enabled; });
  ResizeStatusPanels();
  // During an operation the middle panel keeps the operation's text instead of the plan counts.
  StatusPanel1->setText(FOperationRunning ? FOperationText
                                          : Q(fmt::sprintf("Toplam %d gorev, aktif %d gorev",
                                                           static_cast<int>(FPlans.size()),
                                                           static_cast<int>(enabled))));
  ShowAccountLine();

  // Taken before the worker starts, and stored as the check time when the answer arrives.
  const auto now = FClock.UtcNow();
  // A running check, or a window that is closing, starts no new one.
  if (FSignInChecking || FTerminating) return;
  // After a successful check, the next one waits for kSignInRecheckInterval; until then each
  // update only redraws the account line.
  if (FSignInChecked && now - FSignInCheckedAt < kSignInRecheckInterval) return;
  FSignInChecking = true;
  FWorkers->Run<TSignInStatus>(
      "Oturum kontrol edilemedi",
      [this] {
        TSignInStatus status = FBackend.VerifySavedSignIn();
        // A rejected sign-in is cleared on the worker, before the window learns of it.
        if (status.Check == TSignInCheck::Rejected) FBackend.ClearSavedSignIn();
        return status;
      },
      [this, now](TSignInStatus status) {
        FSignInChecking = false;
        FSignInChecked = true;
        // A worker error skips this, so FSignInChecked and the time stay as they were and the next
        // update asks again.
        FSignInCheckedAt = now;
        ApplySignInStatus(status);
      },
      [this](const std::string&) {
        // Nothing was decided: the next status-bar update asks again.
        FSignInChecking = false;
      });
}

void TMainForm::ApplySignInStatus(const TSignInStatus& status) {
  switch (status.Check) {
    case TSignInCheck::Valid:
      // A valid answer shows, for example, "Aktif Hesap: Display (login)", or just the login name
      // when there is no display name.
      FAccountLine =
          status.DisplayName.empty()
              ? QStringLiteral("Aktif Hesap: ") + Q(status.LoginName)
              : Q(fmt::sprintf("Aktif Hesap: %s (%s)", status.DisplayName, status.LoginName));
      break;
    case TSignInCheck::NoSignIn:
      FAccountLine = QStringLiteral("Aktif Hesap: -");
      break;
    case TSignInCheck::Unreachable:
      // The directory may be back in a minute; the user keeps working.
      LogWarnFmt("Oturum dogrulanamadi, dizine ulasilamiyor: %s", status.Message);
      break;
    // A rejected sign-in ends the program after the message; the return skips redrawing the
    // account line.
    case TSignInCheck::Rejected:
      ShowMessage(TMessageKind::Error, Q(status.Message));
      Terminate();
      return;
  }
  ShowAccountLine();
}

void TMainForm::ShowAccountLine() {
  StatusPanel2->setText(FAccountLine);
  // Repainted now, so the text also shows during a long step on the window thread.
  statusBar()->repaint();
}

void TMainForm::Terminate() {
  // Set first so closeEvent skips its busy question and UpdateStatusBar starts no more sign-in
  // checks.
  FTerminating = true;
  if (FOptions.FTerminate) {
    FOptions.FTerminate();
  } else {
    QApplication::exit(0);
  }
}

void TMainForm::RefreshBackgroundActivity() {
  // While the window's own operation owns the transfer panel, background activity does not
  // overwrite it.
  if (FOperationRunning) return;
  const auto snapshots = FActivityStore->LoadPlanActivities();
  // Only the first running plan is described, even if several run.
  const auto running =
      std::find_if(snapshots.begin(), snapshots.end(), [](const auto& s) { return s.IsRunning; });
  if (running != snapshots.end()) {
    QString text;
    if (IsStale(*running)) {
      const TDateTime last = std::max(running->LastUpdatedAt, running->LastStartedAt);
      text = QStringLiteral("Yanit vermiyor: ") + Q(running->PlanName) +
             QStringLiteral(" (son hareket ") + FormatDateTime(last, "dd.MM hh:nn") +
             QLatin1Char(')');
    } else {
      text = QStringLiteral("Arka planda calisiyor: ") + Q(running->PlanName);
      if (!running->CurrentStage.empty()) text += QStringLiteral(" - ") + Q(running->CurrentStage);
    }
    PanelTransfer->setVisible(true);
    lblTransferProgress->setText(text);
  } else {
    PanelTransfer->setVisible(false);
    lblTransferProgress->setText(QString::fromLatin1(kIdleTransferText));
  }
  // The bar stays empty for background runs; only the text reports them.
  ProgressTransfer->setValue(0);
}

// --- operations ----------------------------------------------------------------------------

void TMainForm::BeginOperation(const QString& text, bool transfer) {
  FOperationRunning = true;
  // Each operation starts uncancelled, including after an earlier cancel.
  FCancelTransfer = false;
  btnCancelTransfer->setEnabled(true);
  // The cancel button appears only for transfers, that is, runs and downloads.
  btnCancelTransfer->setVisible(transfer);
  FOperationText = text;
  // Start time for the rate and time-left figures of TransferDetail.
  FOperationStartedAt = FClock.UtcNow();
  lblTransferDetail->clear();
  // Only these six buttons are turned off. Sil, Indir, Servis and Geri Yükle stay on; Indir and
  // Baslat check FOperationRunning themselves through CheckIdleAndSelected.
  for (QToolButton* button :
       {ToolButton1, ToolButton2, ToolButton3, ToolButton4, ToolButton6, ToolButton7}) {
    button->setEnabled(false);
  }
  PanelTransfer->setVisible(true);
  lblTransferProgress->setText(text);
  ProgressTransfer->setValue(0);
  StatusPanel1->setText(text);
  statusBar()->repaint();
}

void TMainForm::EndOperation() {
  FOperationRunning = false;
  FOperationText.clear();
  for (QToolButton* button :
       {ToolButton1, ToolButton2, ToolButton3, ToolButton4, ToolButton6, ToolButton7}) {
    button->setEnabled(true);
  }
  btnCancelTransfer->setVisible(false);
  PanelTransfer->setVisible(false);
  lblTransferProgress->setText(QString::fromLatin1(kIdleTransferText));
  ProgressTransfer->setValue(0);
  lblTransferDetail->clear();
  // Brings back the plan-count text, and may start a sign-in check that was due.
  UpdateStatusBar();
}

void TMainForm::CancelTransferClick() {
  if (!FOperationRunning) return;
  // The worker sees it at its next chunk or file and ends the operation as failed.
  FCancelTransfer = true;
  // Turned off so the request is sent once; BeginOperation turns it on again.
  btnCancelTransfer->setEnabled(false);
  StatusPanel1->setText(QStringLiteral("Iptal ediliyor: ") + FOperationText);
}

void TMainForm::ShowTransferProgress(const QString& prefix, std::int64_t done, std::int64_t total) {
  const TTransferFigure figure = TransferFigure(done, total);
  ProgressTransfer->setValue(figure.Bar);
  lblTransferProgress->setText(prefix + QStringLiteral(": ") + figure.Figure);
  // Elapsed time since BeginOperation, on the window's clock.
  lblTransferDetail->setText(TransferDetail(done, total,
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                FClock.UtcNow() - FOperationStartedAt)));
}

TUploadProgress TMainForm::QueuedProgress(const char* prefix) {
  TWorkerPool* workers = FWorkers.get();
  // The callback is called on the worker. Each call posts one step to the window rather than
  // touching widgets there.
  return [this, workers, prefix](std::int64_t done, std::int64_t total) {
    // The prefix is captured as a pointer; the callers pass string literals.
    workers->Post("Aktarim durumu gosterilemedi", [this, prefix, done, total] {
      // A step queued before the end of the operation arrives after it: the panel is idle then.
      if (FOperationRunning) ShowTransferProgress(QString::fromLatin1(prefix), done, total);
    });
  };
}

// The busy check comes before the selection check, so a busy window says so even with no plan
// selected.
bool TMainForm::CheckIdleAndSelected(const char* noSelectionText, TBackupPlan& plan) {
  if (FOperationRunning) {
    ShowMessage(TMessageKind::Information, QString::fromLatin1(kBusyText));
    return false;
  }
  if (!TryGetSelectedPlan(plan)) {
    ShowMessage(TMessageKind::Information, QString::fromUtf8(noSelectionText));
    return false;
  }
  return true;
}

bool TMainForm::ChangeStoredPlans(
    const std::string& id, const std::function<void(std::vector<TBackupPlan>&, size_t)>& change) {
  // Works on a fresh load of the store rather than FPlans, so changes made by other processes
  // since the last reload are kept. An exception from the load or the save goes to the caller.
  std::vector<TBackupPlan> plans = FPlanStore->LoadPlans();
  // An empty id leaves at equal to the size, which is the append position, and skips the search.
  size_t at = plans.size();
  if (!id.empty()) {
    at = static_cast<size_t>(std::find_if(plans.begin(), plans.end(),
                                          [&](const auto& p) { return SameText(p.ID, id); }) -
                             plans.begin());
    // An unknown ID changes and saves nothing.
    if (at == plans.size()) return false;
  }
  change(plans, at);
  // The whole list is written back after the change.
  FPlanStore->SavePlans(plans);
  return true;
}

void TMainForm::NewPlanClick() {
  // The new plan's starting settings, which the editor then shows.
  TBackupPlan plan{};
  plan.Enabled = true;
  plan.BackupType = "sql";
  plan.AutoRun = true;
  plan.RunOnServiceStart = true;
  plan.UseCompression = true;
  plan.DeleteLocalAfterUpload = true;
  plan.UseRarEncryption = false;
  plan.RarPassword.clear();
  plan.LocalBackupRetentionDays = 0;
  plan.UploadRetryCount = 2;
  plan.CleanupFailedFiles = true;
  plan.FailedFileRetentionHours = 24;
  plan.IntervalMinutes = 60;
  plan.ScheduleType = "periodic";
  plan.ScheduleTime = "02:00";
  plan.RarSplitVolumeMB = 0;
  plan.FullBackupIntervalMinutes = 0;
  if (!FOptions.FWindows.FEditPlan) {
    ShowMessage(TMessageKind::Information, QString::fromLatin1(kNotAvailableText));
    return;
  }
  if (!FOptions.FWindows.FEditPlan(this, plan)) return;
  // The ID is given only after the editor accepts, so the editor always sees an empty ID and a
  // cancelled new plan takes none.
  plan.ID = TBackupPlanStore::GeneratePlanID();
  ChangeStoredPlans({}, [&](std::vector<TBackupPlan>& plans, size_t) { plans.push_back(plan); });
  // The first reload brings the new plan into FPlans so its index can be found by ID; the second
  // one selects that row and redraws the views.
  LoadPlanList();
  // The new plan is the last one of the reloaded store.
  FSelectedPlanIndex = -1;
  for (size_t i = 0; i < FPlans.size(); ++i) {
    if (FPlans[i].ID == plan.ID) FSelectedPlanIndex = static_cast<int>(i);
  }
  LoadPlanList();
  UpdateStatusBar();
}

void TMainForm::EditPlanClick() {
  TBackupPlan plan;
  if (!TryGetSelectedPlan(plan)) {
    ShowMessage(TMessageKind::Information, QStringLiteral("Duzenlemek icin bir gorev secin."));
    return;
  }
  if (!FOptions.FWindows.FEditPlan) {
    ShowMessage(TMessageKind::Information, QString::fromLatin1(kNotAvailableText));
    return;
  }
  if (!FOptions.FWindows.FEditPlan(this, plan)) return;
  // Written by ID against the stored list, not by the list position the editor started from.
  const bool stored = ChangeStoredPlans(plan.ID, [&](std::vector<TBackupPlan>& plans, size_t at) {
    // The editor owns the settings; the outcome fields are the runs' and stay as stored.
    const TBackupPlan& current = plans[at];
    TBackupPlan edited = plan;
    edited.LastRunAt = current.LastRunAt;
    edited.LastStatus = current.LastStatus;
    edited.LastMessage = current.LastMessage;
    edited.LastBackupFile = current.LastBackupFile;
    edited.LastFullBackupAt = current.LastFullBackupAt;
    plans[at] = edited;
  });
  // The plan was removed from the store while it was being edited; the reload below then shows the
  // list without it.
  if (!stored) ShowMessage(TMessageKind::Warning, Q(std::string(kPlanNotFoundText)));
  LoadPlanList();
}

void TMainForm::RunPlanClick() {
  TBackupPlan plan;
  if (!CheckIdleAndSelected("Calistirmak icin bir gorev secin.", plan)) return;
  // Only the ID goes to the worker; the backend runs the plan as stored.
  const std::string id = plan.ID;
  RunTransfer(
      QStringLiteral("Manuel yedekleme baslatildi: ") + Q(plan.Name), "Yukleme", "Manuel yedekleme",
      [this, id](std::string& message, const TUploadProgress& progress) {
        return FBackend.RunPlanById(id, message, progress);
      },
      [this](bool success, const QString& message) {
        LoadPlanList();
        UpdateStatusBar();
        ShowMessage(success ? TMessageKind::Information : TMessageKind::Error,
                    success ? message : QStringLiteral("Gorev calistirilamadi: ") + message);
      });
}

void TMainForm::RunTransfer(
    const QString& beginText, const char* progressPrefix, const std::string& context,
    std::function<bool(std::string& message, const TUploadProgress& progress)> work,
    std::function<void(bool success, const QString& message)> finish) {
  // Begin runs on the window thread before the work is queued.
  BeginOperation(beginText, true);
  struct TResult {
    bool Success = false;
    std::string Message;
  };
  // EndOperation comes before finish, so progress steps still queued after the end find
  // FOperationRunning false and are dropped.
  auto end = [this, finish = std::move(finish)](bool success, const QString& message) {
    EndOperation();
    finish(success, message);
  };
  FWorkers->Run<TResult>(
      context,
      [work = std::move(work), progress = QueuedProgress(progressPrefix)] {
        TResult result;
        result.Success = work(result.Message, progress);
        return result;
      },
      [end](TResult result) { end(result.Success, Q(result.Message)); },
      [end](const std::string& text) { end(false, Q(text)); });
}

void TMainForm::ReloadClick() {
  LoadPlanList();
  UpdateStatusBar();
}

void TMainForm::SettingsClick() {
  if (!FOptions.FWindows.FOpenSettings) {
    ShowMessage(TMessageKind::Information, QString::fromLatin1(kNotAvailableText));
  } else {
    FOptions.FWindows.FOpenSettings(this);
  }
  // Reloads after the settings window whether or not it exists, since it may have changed plans.
  LoadPlanList();
  UpdateStatusBar();
}

void TMainForm::MonitorClick() {
  TBackupPlan plan;
  // With nothing selected the monitor is opened with an empty ID.
  const std::string id = TryGetSelectedPlan(plan) ? plan.ID : std::string();
  if (!FOptions.FWindows.FOpenMonitor) {
    ShowMessage(TMessageKind::Information, QString::fromLatin1(kNotAvailableText));
    return;
  }
  FOptions.FWindows.FOpenMonitor(this, id);
}

void TMainForm::DeletePlanClick() {
  TBackupPlan plan;
  if (!TryGetSelectedPlan(plan)) {
    ShowMessage(TMessageKind::Information, QStringLiteral("Silmek icin bir gorev secin."));
    return;
  }
  if (!FDialogs.Confirm(this, QStringLiteral("Secili SQL yedekleme gorevi silinsin mi?"))) return;
  // By ID: the list may be older than the store.
  (void)ChangeStoredPlans(plan.ID, [](std::vector<TBackupPlan>& plans, size_t at) {
    // at always points into plans here, because ChangeStoredPlans returns before calling this when
    // the ID is not found.
    plans.erase(plans.begin() + static_cast<std::ptrdiff_t>(at));
  });
  // The deleted plan's position is not kept as the selection.
  FSelectedPlanIndex = -1;
  LoadPlanList();
  UpdateStatusBar();
}

void TMainForm::DownloadBackupsClick() {
  TBackupPlan plan;
  if (!CheckIdleAndSelected("Indirmek icin bir gorev secin.", plan)) return;
  if (IsFolderPlan(plan)) {
    ShowMessage(TMessageKind::Information,
                QStringLiteral("Indirme ozelligi simdilik SQL yedek dosyalari icin kullanilir."));
    return;
  }
  const QString folder =
      FDialogs.PickFolder(this, QStringLiteral("Yedeklerin indirilecegi klasoru secin"));
  // An empty or blank choice means the folder pick was cancelled.
  if (folder.trimmed().isEmpty()) return;
  RunTransfer(
      QStringLiteral("Yedek indirme baslatildi: ") + Q(plan.Name), "Indirme", "Yedek indirme",
      [this, plan, dir = ToStd(folder)](std::string& message, const TUploadProgress& progress) {
        return FBackend.DownloadPlanBackups(plan, dir, message, progress);
      },
      [this](bool success, const QString& message) {
        LoadPlanList();
        ShowActivityLog();
        // A cancel is recognised by the message text matching kTransferCancelledText and reported
        // as information, not as an error.
        if (!success && message == Q(std::string(kTransferCancelledText))) {
          ShowMessage(TMessageKind::Information, QString::fromUtf8(kDownloadCancelledText));
          return;
        }
        ShowMessage(success ? TMessageKind::Information : TMessageKind::Error,
                    success ? message : QStringLiteral("Yedek indirme tamamlanamadi: ") + message);
      });
}

void TMainForm::ServiceStatusClick() {
  // Refreshes the card (skipped if a query is already running) and runs a query of its own for the
  // message box.
  UpdateServiceStatusCard();
  struct TAnswer {
    bool Ok = false;
    TBackupServiceState State = TBackupServiceState::bssUnknown;
    std::string Text;
  };
  FWorkers->Run<TAnswer>(
      "Servis durumu okunamadi",
      [this] {
        TAnswer answer;
        answer.Ok = FBackend.QueryServiceState(answer.State, answer.Text);
        return answer;
      },
      [this](TAnswer answer) {
        if (answer.Ok) {
          ShowMessage(TMessageKind::Information,
                      QStringLiteral("Windows Service durumu: ") + Q(answer.Text) +
                          QStringLiteral("\r\nKurulum ve baslatma islemlerini Ayarlar ekranindaki "
                                         "Windows Service sekmesinden yonetebilirsiniz."));
        } else {
          ShowMessage(TMessageKind::Error,
                      QStringLiteral("Servis durumu okunamadi: ") + Q(answer.Text));
        }
      },
      [this](const std::string& text) {
        ShowMessage(TMessageKind::Error, QStringLiteral("Servis durumu okunamadi: ") + Q(text));
      });
}

void TMainForm::RestoreClick() {
  // The restore tool is looked for in the program's folder.
  const std::filesystem::path tool = FBackend.ProgramDir() / kRestoreToolName;
  std::error_code ec;
  // An error while checking counts as not found.
  if (!std::filesystem::is_regular_file(tool, ec)) {
    ShowMessage(TMessageKind::Warning,
                QStringLiteral("Geri yükleme uygulaması bulunamadı:\r\n") + Q(PathToUtf8(tool)));
    return;
  }
  if (!FBackend.StartDetached(tool)) {
    ShowMessage(TMessageKind::Error,
                QStringLiteral("Geri yükleme uygulaması başlatılamadı:\r\n") + Q(PathToUtf8(tool)));
  }
}

void TMainForm::PlanDoubleClick() {
  TBackupPlan plan;
  if (!TryGetSelectedPlan(plan)) return;
  if (!FOptions.FWindows.FOpenDriveFiles) {
    ShowMessage(TMessageKind::Information, QString::fromLatin1(kNotAvailableText));
    return;
  }
  FOptions.FWindows.FOpenDriveFiles(this, plan);
}

void TMainForm::CheckUpdatesClick() {
  StartUpdateCheck(true);
}

void TMainForm::StartUpdateCheck(bool manual) {
  if (FUpdateCheckRunning) {
    // One check at a time: a second one would ask the same question twice.
    if (manual) {
      ShowMessage(TMessageKind::Information,
                  QStringLiteral("Guncelleme kontrolu zaten devam ediyor."));
    }
    return;
  }
  // Cleared again by both the success and the error handler.
  FUpdateCheckRunning = true;
  FWorkers->Run(
      "Guncelleme kontrolu", [this, manual] { RunUpdateCheck(manual); },
      [this] { FUpdateCheckRunning = false; },
      [this, manual](const std::string& text) {
        FUpdateCheckRunning = false;
        if (manual) {
          ShowMessage(TMessageKind::Warning,
                      QStringLiteral("Güncelleme kontrolü yapılamadı:\r\n") + Q(text));
        }
      });
}

// On the worker; every box through the window thread.
void TMainForm::RunUpdateCheck(bool manual) {
  // Message boxes from the worker are posted to the window through FWorkers.
  auto show = [this](TMessageKind kind, QString text) {
    FWorkers->Post("Guncelleme mesaji gosterilemedi",
                   [this, kind, text] { ShowMessage(kind, text); });
  };
  // An automatic check runs only when the backend says one is due. It is marked as done before the
  // network is asked, so a failing check is not retried at once.
  if (!manual) {
    if (!FBackend.ShouldCheckForUpdate()) return;
    FBackend.MarkUpdateChecked();
  }
  TUpdateInfo info;
  std::string error;
  if (!FBackend.GetUpdateInfo(info, error)) {
    LogWarnFmt("Guncelleme kontrolu yapilamadi: %s", error);
    if (manual) {
      show(TMessageKind::Warning, QStringLiteral("Güncelleme kontrolü yapılamadı:\r\n") + Q(error));
    }
    return;
  }
  if (!FBackend.IsUpdateAvailable(info)) {
    if (manual) {
      show(TMessageKind::Information,
           QStringLiteral("Uygulama güncel. (v") + Q(FBackend.GetAppVersion()) + QLatin1Char(')'));
    }
    return;
  }
  QString question = QStringLiteral("Yeni sürüm bulundu: ") + Q(info.Version);
  if (!info.Notes.empty()) question += QStringLiteral("\r\n") + Q(info.Notes);
  question += QStringLiteral("\r\n\r\nŞimdi güncellensin mi? Uygulama yeniden başlatılacak.");
  // The answer is the return value of the lambda given to Ask: false while the window runs an
  // operation, otherwise the user's confirmation.
  const bool yes = FWorkers->Ask([this, question, version = Q(info.Version)] {
    if (FOperationRunning) {
      // A restart now would end the run or download of this window halfway.
      ShowMessage(TMessageKind::Information,
                  QStringLiteral("Yeni sürüm bulundu: ") + version +
                      QStringLiteral("\r\nDevam eden islem bittikten sonra Dosya menusunden "
                                     "Güncellemeleri Denetle ile güncelleyebilirsiniz."));
      return false;
    }
    return FDialogs.Confirm(this, question);
  });
  // A refusal, or a busy window, ends the check without downloading anything.
  if (!yes) return;
  const TUpdateOutcome outcome = FBackend.UpdateProgramFile(info, error);
  // Any outcome but Replaced ends here; only Failed is logged and shown.
  if (outcome != TUpdateOutcome::Replaced) {
    if (outcome == TUpdateOutcome::Failed) {
      LogWarnFmt("Guncelleme uygulanamadi: %s", error);
      show(TMessageKind::Error, QStringLiteral("Güncelleme uygulanamadı:\r\n") + Q(error));
    }
    return;
  }
  LogInfoFmt("Kontrol uygulamasi %s surumune guncellendi, yeniden baslatiliyor.", info.Version);
  // Posted to the window thread. If an operation started meanwhile, the user is told to restart
  // later; otherwise a new copy of the program starts and this one ends.
  FWorkers->Post("Program yeniden baslatilamadi", [this] {
    if (FOperationRunning) {
      ShowMessage(TMessageKind::Information,
                  QStringLiteral("Güncelleme yüklendi. Devam eden islem bittikten sonra programi "
                                 "yeniden baslatin."));
      return;
    }
    (void)FBackend.StartDetached(
        std::filesystem::path(QApplication::applicationFilePath().toUtf8().toStdString()));
    // Terminate sets FTerminating, so the close that follows asks nothing more.
    Terminate();
  });
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // Only the user's own close of a busy window asks; a close after Terminate goes straight
  // through.
  if (FOperationRunning && !FTerminating) {
    if (!FDialogs.Confirm(this, QStringLiteral("Devam eden bir islem var. Islem bitene kadar "
                                               "beklenip program kapatilsin mi?"))) {
      event->ignore();
      return;
    }
    StatusPanel1->setText(QStringLiteral("Devam eden islemin bitmesi bekleniyor..."));
    statusBar()->repaint();
  }
  // Stops the activity timer and ends the workers before the window closes. WaitAll blocks until a
  // running operation finishes, which is what the user agreed to wait for.
  FActivityTimer->stop();
  FWorkers->BeginClose();
  FWorkers->WaitAll();
  QMainWindow::closeEvent(event);
}

}  // namespace brevanto
