/*
 * Reads the backup plans and their activity snapshots from the config folder, lists the plans on
 * the left and shows the selected plan's four cards, detail fields and recent events on the right.
 * ReloadMonitor drives each refresh: it reloads both stores, starts a service-state query on a
 * worker, rebuilds the plan list and redraws the details. The constructor calls it, OpenMonitor
 * calls it again, and a timer calls it every kRefreshIntervalMs. The selection is kept as a plan
 * ID in FSelectedPlanID and matched case-insensitively, so it survives each rebuild of the list.
 * FFilling silences the selection handler while the list is refilled, and the service answer is
 * kept in FServiceText for the cards.
 */
#include "desktop/frmPlanMonitor.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>

#include "common/Strings.h"
#include "desktop/DesktopStyle.h"
#include "foundation/uLogger.h"
#include "unattended/uBackupPlanRunner.h"

namespace brevanto {

namespace {

const QColor kPageColour(0xF8, 0xF5, 0xF3);
const QColor kHeaderColour(0x22, 0x2F, 0x3E);
const QColor kHeaderTextColour(0xD1, 0xD8, 0xE1);
const QColor kMutedColour(0x62, 0x6E, 0x80);
const QColor kValueColour(0x2B, 0x31, 0x3A);
const QString kSubtitle = QStringLiteral(
    "Secili planin son calisma bilgisi, upload durumu ve son hareketleri tek "
    "ekranda izlenir.");

// Builds a read-only list with whole-row, single selection and no tree indent. It takes one header
// title and one width per column, in the given order, and the last column stretches.
QTreeWidget* ReportView(QWidget* parent, const char* name,
                        std::initializer_list<std::pair<const char*, int>> columns) {
  auto* view = new QTreeWidget(parent);
  view->setObjectName(QString::fromLatin1(name));
  view->setRootIsDecorated(false);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setUniformRowHeights(true);
  view->setFont(UiFont(12));
  QStringList titles;
  for (const auto& column : columns) titles.push_back(QString::fromUtf8(column.first));
  view->setHeaderLabels(titles);
  int i = 0;
  // i is the column index, so each width goes to the column whose title has the same position in
  // the list.
  for (const auto& column : columns) view->setColumnWidth(i++, column.second);
  view->header()->setStretchLastSection(true);
  // The panels paint their own colour; a list stays white on any of them.
  QPalette palette = view->palette();
  palette.setColor(QPalette::Base, Qt::white);
  view->setPalette(palette);
  return view;
}

// Both lastIndexOf calls return -1 when there is no separator, so cut + 1 is 0 and the whole text
// is kept. For example, "C:\b/x.zip" gives "x.zip".
QString FileNameOf(const std::string& path) {
  // Backup paths may come from Windows: both separators end a folder.
  const QString text = ToQ(path);
  const qsizetype cut =
      std::max(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\')));
  return text.mid(cut + 1);
}

QString OrDash(const std::string& text) {
  return text.empty() ? QStringLiteral("-") : ToQ(text);
}

}  // namespace

// Both stores are created over configDir. FServiceText shows "Okunuyor..." until the first service
// answer or failure arrives.
TPlanMonitorForm::TPlanMonitorForm(IDesktopBackend& backend, std::filesystem::path configDir,
                                   const IClock& clock, IDesktopDialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window),
      FBackend(backend),
      FClock(clock),
      FDialogs(dialogs),
      FPlanStore(std::make_unique<TBackupPlanStore>(configDir)),
      FActivityStore(std::make_unique<TPlanActivityStore>(configDir, clock)),
      FServiceText(QStringLiteral("Okunuyor...")) {
  setObjectName(QStringLiteral("TPlanMonitorForm"));
  setAttribute(Qt::WA_DeleteOnClose);
  // The pool is given ShowError as its error callback, so worker failures can open an error dialog
  // on this window.
  FWorkers =
      std::make_unique<TWorkerPool>(this, [this](const std::string& text) { ShowError(text); });
  setWindowTitle(QStringLiteral("Zelvo Bulut Yedekleme Monitoru"));
  setFont(UiFont(12));
  SetBackground(this, kPageColour);
  resize(1280, 820);
  BuildLayout();
  FRefreshTimer = new QTimer(this);
  FRefreshTimer->setObjectName(QStringLiteral("FRefreshTimer"));
  FRefreshTimer->setInterval(kRefreshIntervalMs);
  // Each tick reloads through RunGuarded with the message "Monitor yenilenemedi", so a failing
  // reload is handled there instead of escaping the timer slot.
  connect(FRefreshTimer, &QTimer::timeout, this,
          [this] { RunGuarded("Monitor yenilenemedi", [this] { ReloadMonitor(); }, {}); });
  FRefreshTimer->start();
  // Fills the window at once instead of leaving it empty until the first tick.
  ReloadMonitor();
}

// The timer is stopped first so that no tick starts a reload during destruction. The pool is
// released next, while the labels and stores its callbacks touch still exist.
TPlanMonitorForm::~TPlanMonitorForm() {
  FRefreshTimer->stop();
  FWorkers.reset();
}

TPlanMonitorForm* TPlanMonitorForm::OpenMonitor(const QString& initialPlanID,
                                                IDesktopBackend& backend,
                                                const std::filesystem::path& configDir,
                                                const IClock& clock, IDesktopDialogs& dialogs) {
  // The constructor has already reloaded with an empty FSelectedPlanID, and that reload picked the
  // first row. Setting the ID and reloading again selects the requested plan when it exists. While
  // the first service query is unanswered, the second reload only checks its time-out.
  auto* monitor = new TPlanMonitorForm(backend, configDir, clock, dialogs);
  monitor->FSelectedPlanID = initialPlanID;
  monitor->ReloadMonitor();
  // Centres the window on the primary screen when there is one; otherwise it keeps its default
  // position.
  if (const QScreen* screen = QApplication::primaryScreen()) {
    QRect frame = monitor->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    monitor->move(frame.topLeft());
  }
  monitor->show();
  return monitor;
}

void TPlanMonitorForm::BuildLayout() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  FHeaderPanel = new QWidget(this);
  FHeaderPanel->setObjectName(QStringLiteral("FHeaderPanel"));
  FHeaderPanel->setFixedHeight(84);
  SetBackground(FHeaderPanel, kHeaderColour);
  auto* title = new QLabel(windowTitle(), FHeaderPanel);
  title->setFont(UiFont(24, TFontWeight::Semibold));
  SetTextColour(title, Qt::white);
  title->adjustSize();
  title->move(28, 18);
  auto* subtitle = new QLabel(kSubtitle, FHeaderPanel);
  subtitle->setObjectName(QStringLiteral("FSubtitle"));
  SetTextColour(subtitle, kHeaderTextColour);
  subtitle->setGeometry(30, 52, 1200, 22);
  root->addWidget(FHeaderPanel);

  auto* body = new QHBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  root->addLayout(body, 1);

  FLeftPanel = new QWidget(this);
  FLeftPanel->setObjectName(QStringLiteral("FLeftPanel"));
  FLeftPanel->setFixedWidth(340);
  SetBackground(FLeftPanel, Qt::white);
  auto* left = new QVBoxLayout(FLeftPanel);
  left->setContentsMargins(20, 18, 16, 18);
  FListTitle = new QLabel(QStringLiteral("Planlar"), FLeftPanel);
  FListTitle->setObjectName(QStringLiteral("FListTitle"));
  FListTitle->setFont(UiFont(18, TFontWeight::Semibold));
  left->addWidget(FListTitle);
  FPlansView =
      ReportView(FLeftPanel, "FPlansView", {{"Plan", 150}, {"Durum", 90}, {"Guncelleme", 90}});
  // 150 + 90 + 90 does not fit the 304 pixels inside the panel's margins: the plan name takes
  // what the two short columns leave, so no column is cut off.
  FPlansView->header()->setStretchLastSection(false);
  FPlansView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  left->addWidget(FPlansView, 1);
  body->addWidget(FLeftPanel);

  FRightPanel = new QWidget(this);
  FRightPanel->setObjectName(QStringLiteral("FRightPanel"));
  SetBackground(FRightPanel, kPageColour);
  auto* right = new QVBoxLayout(FRightPanel);
  right->setContentsMargins(18, 18, 18, 18);
  right->setSpacing(8);
  body->addWidget(FRightPanel, 1);

  auto* strip = new QWidget(FRightPanel);
  strip->setFixedHeight(132);
  SetBackground(strip, kPageColour);
  // Index i ties together four parallel arrays: the card title, the member that receives the value
  // label, the member that receives the hint label, and their object names. Cards are 220 wide at
  // 235-pixel steps, so they start at x = 0, 235, 470 and 705.
  const char* titles[] = {"Durum", "Son Calisma", "Upload", "Servis"};
  QLabel** values[] = {&FCardStateValue, &FCardLastRunValue, &FCardUploadValue, &FCardServiceValue};
  QLabel** hints[] = {&FCardStateHint, &FCardLastRunHint, &FCardUploadHint, &FCardServiceHint};
  const char* valueNames[] = {"FCardStateValue", "FCardLastRunValue", "FCardUploadValue",
                              "FCardServiceValue"};
  const char* hintNames[] = {"FCardStateHint", "FCardLastRunHint", "FCardUploadHint",
                             "FCardServiceHint"};
  for (int i = 0; i < 4; ++i) {
    auto* card = new QWidget(strip);
    card->setGeometry(235 * i, 0, 220, 112);
    SetBackground(card, Qt::white);
    auto* cardTitle = new QLabel(QString::fromLatin1(titles[i]), card);
    SetTextColour(cardTitle, kMutedColour);
    cardTitle->move(18, 16);
    auto* value = new QLabel(QStringLiteral("-"), card);
    value->setObjectName(QString::fromLatin1(valueNames[i]));
    value->setFont(UiFont(22, TFontWeight::Semibold));
    SetTextColour(value, kValueColour);
    value->setGeometry(18, 40, 196, 32);
    auto* hint = new QLabel(QStringLiteral("-"), card);
    hint->setObjectName(QString::fromLatin1(hintNames[i]));
    SetTextColour(hint, kMutedColour);
    hint->setGeometry(18, 78, 196, 20);
    *values[i] = value;
    *hints[i] = hint;
  }
  right->addWidget(strip);

  FDetailsTitle = new QLabel(QStringLiteral("Plan Detayi"), FRightPanel);
  FDetailsTitle->setObjectName(QStringLiteral("FDetailsTitle"));
  FDetailsTitle->setFont(UiFont(18, TFontWeight::Semibold));
  right->addWidget(FDetailsTitle);
  FDetailsView = ReportView(FRightPanel, "FDetailsView", {{"Alan", 180}, {"Deger", 630}});
  FDetailsView->setFixedHeight(250);
  right->addWidget(FDetailsView);

  auto* events = new QWidget(FRightPanel);
  events->setObjectName(QStringLiteral("FEventsPanel"));
  SetBackground(events, Qt::white);
  auto* eventsLayout = new QVBoxLayout(events);
  eventsLayout->setContentsMargins(16, 14, 16, 16);
  auto* eventsTitle = new QLabel(QStringLiteral("Son Hareketler"), events);
  eventsTitle->setFont(UiFont(16, TFontWeight::Semibold));
  eventsLayout->addWidget(eventsTitle);
  FEventsView = ReportView(events, "FEventsView", {{"Saat", 200}, {"Olay", 190}, {"Detay", 480}});
  eventsLayout->addWidget(FEventsView, 1);
  right->addWidget(events, 1);

  // FillPlanList selects a row itself, and FFilling stops that programmatic selection from
  // triggering a redraw while the list is half built.
  connect(FPlansView, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (!FFilling) RunGuarded("Plan gosterilemedi", [this] { PlansViewSelectItem(); }, {});
  });
}

// Both stores are read in one try block. If LoadPlans succeeds and LoadPlanActivities throws,
// FPlans is new while FActivities keeps the previous read. The plan list and details are still
// redrawn after a failure.
void TPlanMonitorForm::ReloadMonitor() {
  // The subtitle label is found by the object name it received in BuildLayout.
  auto* subtitle = FHeaderPanel->findChild<QLabel*>(QStringLiteral("FSubtitle"));
  try {
    FPlans = FPlanStore->LoadPlans();
    FActivities = FActivityStore->LoadPlanActivities();
    subtitle->setText(kSubtitle);
  } catch (const std::exception& e) {
    // The service may be rewriting a store; the next tick reads it again. What was read before
    // stays on the screen.
    LogException("Monitor verileri okunamadi", &e);
    subtitle->setText(QStringLiteral("Veriler okunamadi: ") + ToQ(e.what()));
  }
  QueryServiceState();
  FillPlanList();
  ShowMonitorDetails();
}

// Starts at most one worker query at a time. A new one starts only after the previous query's
// completion or error handler has cleared FServiceQueryRunning. The time-out only changes the text
// and starts no second query.
void TPlanMonitorForm::QueryServiceState() {
  const auto now = FClock.UtcNow();
  if (FServiceQueryRunning) {
    // Still unanswered: after the time-out the state counts as unreadable until it answers.
    if (now - FServiceQueryStarted >= kServiceQueryTimeout)
      FServiceText = QStringLiteral("Okunamadi");
    return;
  }
  FServiceQueryRunning = true;
  FServiceQueryStarted = now;
  ++FServiceQueries;
  struct TServiceAnswer {
    bool Ok = false;
    std::string Text;
  };
  // The worker lambda captures only the backend pointer, so the background thread never reads or
  // writes the form's own fields.
  IDesktopBackend* backend = &FBackend;
  FWorkers->Run<TServiceAnswer>(
      "Servis durumu",
      [backend] {
        TServiceAnswer answer;
        TBackupServiceState state = TBackupServiceState::bssUnknown;
        answer.Ok = backend->QueryServiceState(state, answer.Text);
        // When the backend succeeds without a text of its own, the text is derived from the
        // returned state. That state starts as bssUnknown if the backend leaves it unset.
        if (answer.Ok && answer.Text.empty()) answer.Text = BackupServiceStateText(state);
        return answer;
      },
      [this](TServiceAnswer answer) {
        FServiceQueryRunning = false;
        FServiceText = answer.Ok ? ToQ(answer.Text) : QStringLiteral("Okunamadi");
        ShowMonitorDetails();
      },
      [this](const std::string&) {
        FServiceQueryRunning = false;
        FServiceText = QStringLiteral("Okunamadi");
        ShowMonitorDetails();
      });
}

// Returns the first snapshot whose PlanID matches by SameText, or nullptr when none does. The
// pointer points into FActivities and is valid only until the next load replaces it.
const TPlanActivitySnapshot* TPlanMonitorForm::FindSnapshot(const std::string& planID) const {
  for (const auto& snapshot : FActivities) {
    if (SameText(snapshot.PlanID, planID)) return &snapshot;
  }
  return nullptr;
}

// Each row's UserRole holds its index into FPlans. The list is rebuilt after every load, so these
// indexes always refer to the current FPlans. A plan without a snapshot shows "Hazir" or "Pasif"
// according to Enabled, and its age comes from LastRunAt.
void TPlanMonitorForm::FillPlanList() {
  FFilling = true;
  FPlansView->setUpdatesEnabled(false);
  FPlansView->clear();
  QTreeWidgetItem* selected = nullptr;
  for (size_t i = 0; i < FPlans.size(); ++i) {
    const TBackupPlan& plan = FPlans[i];
    auto* row = new QTreeWidgetItem(FPlansView);
    row->setText(0, ToQ(plan.Name));
    if (const TPlanActivitySnapshot* snapshot = FindSnapshot(plan.ID)) {
      row->setText(1, PlanStateText(*snapshot));
      row->setText(2, AgeText(snapshot->LastUpdatedAt));
    } else {
      row->setText(1, plan.Enabled ? QStringLiteral("Hazir") : QStringLiteral("Pasif"));
      row->setText(2, AgeText(plan.LastRunAt));
    }
    row->setData(0, Qt::UserRole, static_cast<int>(i));
    if (selected == nullptr && ToQ(plan.ID).compare(FSelectedPlanID, Qt::CaseInsensitive) == 0)
      selected = row;
  }
  // When the saved ID is empty or names a plan that is no longer listed, the first row is chosen
  // and its ID replaces the saved one. With no plans at all, nothing is selected and the details
  // show "Bir plan secin".
  if (selected == nullptr && FPlansView->topLevelItemCount() > 0) {
    selected = FPlansView->topLevelItem(0);
    FSelectedPlanID = ToQ(FPlans.front().ID);
  }
  if (selected != nullptr) {
    selected->setSelected(true);
    FPlansView->setCurrentItem(selected);
  }
  FPlansView->setUpdatesEnabled(true);
  FFilling = false;
}

// The stored index is checked against FPlans before use. With no selected row, FSelectedPlanID
// stays as it was and the details are still redrawn.
void TPlanMonitorForm::PlansViewSelectItem() {
  const QList<QTreeWidgetItem*> rows = FPlansView->selectedItems();
  if (!rows.isEmpty()) {
    const int index = rows.front()->data(0, Qt::UserRole).toInt();
    if (index >= 0 && static_cast<size_t>(index) < FPlans.size())
      FSelectedPlanID = ToQ(FPlans[static_cast<size_t>(index)].ID);
  }
  ShowMonitorDetails();
}

// The three named states are checked first. Any other state falls back to IsRunning; for example,
// "queued" with IsRunning false gives "Hazir".
QString TPlanMonitorForm::PlanStateText(const TPlanActivitySnapshot& snapshot) {
  if (SameText(snapshot.CurrentState, "running")) return QStringLiteral("Calisiyor");
  if (SameText(snapshot.CurrentState, "success")) return QStringLiteral("Tamam");
  if (SameText(snapshot.CurrentState, "failed")) return QStringLiteral("Hata");
  return snapshot.IsRunning ? QStringLiteral("Calisiyor") : QStringLiteral("Hazir");
}

// The checks run in priority order: completed, uploading, failed, waiting, none. For example, a
// default snapshot with a plan whose LastBackupFile is set and whose LastStatus is not a failure
// gives "Bekleniyor". The stage check requires IsRunning and matches "upload" anywhere in the
// stage, in any case.
QString TPlanMonitorForm::UploadStateText(const TBackupPlan& plan,
                                          const TPlanActivitySnapshot& snapshot) {
  if (snapshot.UploadCompleted) return QStringLiteral("Tamamlandi");
  if (snapshot.IsRunning &&
      ToQ(snapshot.CurrentStage).contains(QStringLiteral("upload"), Qt::CaseInsensitive))
    return QStringLiteral("Suruyor");
  if (plan.LastStatus == kPlanStatusFailure || SameText(snapshot.CurrentState, "failed"))
    return QStringLiteral("Hata");
  if (!plan.LastBackupFile.empty()) return QStringLiteral("Bekleniyor");
  return QStringLiteral("Yok");
}

// A time of zero or below means "never" and shows "-". The difference is treated as days and fabs
// makes it positive, so a time in the future also gets an age. For example, 0.75 days is
// 64,800,000 ms, which is 1080 minutes and shows as "18 sa"; 2.5 days is 3600 minutes and shows as
// "2 gun".
QString TPlanMonitorForm::AgeText(TDateTime time) const {
  if (time <= 0) return QStringLiteral("-");
  // Milliseconds first, so that an hour ago is 60 minutes and not 59.999.
  const long long ms = std::llround(std::fabs(FClock.Now() - time) * 86400000.0);
  const long long minutes = ms / 60000;
  if (minutes == 0) return QStringLiteral("simdi");
  if (minutes < 60) return QString::number(minutes) + QStringLiteral(" dk");
  if (minutes < 1440) return QString::number(minutes / 60) + QStringLiteral(" sa");
  return QString::number(minutes / 1440) + QStringLiteral(" gun");
}

QString TPlanMonitorForm::MonitorDateText(TDateTime time) {
  if (time <= 0) return QStringLiteral("-");
  return FormatRegionalDateTime(time);
}

// The running count covers every snapshot, not only the selected plan's. Both views stay frozen
// until every row is added, and the early-return path re-enables them too.
void TPlanMonitorForm::ShowMonitorDetails() {
  FDetailsView->setUpdatesEnabled(false);
  FEventsView->setUpdatesEnabled(false);
  FDetailsView->clear();
  FEventsView->clear();
  auto addDetail = [this](const QString& field, const QString& value) {
    auto* row = new QTreeWidgetItem(FDetailsView);
    row->setText(0, field);
    row->setText(1, value);
  };
  int running = 0;
  for (const auto& snapshot : FActivities) running += snapshot.IsRunning ? 1 : 0;
  const QString runningText = QStringLiteral("%1 aktif gorev").arg(running);

  const TBackupPlan* plan = nullptr;
  for (const auto& candidate : FPlans) {
    if (ToQ(candidate.ID).compare(FSelectedPlanID, Qt::CaseInsensitive) == 0) {
      plan = &candidate;
      break;
    }
  }
  if (plan == nullptr) {
    FCardStateValue->setText(QStringLiteral("-"));
    FCardStateHint->setText(QStringLiteral("Bir plan secin"));
    FCardLastRunValue->setText(QStringLiteral("-"));
    FCardLastRunHint->setText(QStringLiteral("-"));
    FCardUploadValue->setText(QStringLiteral("-"));
    FCardUploadHint->setText(QStringLiteral("-"));
    FCardServiceValue->setText(FServiceText);
    FCardServiceHint->setText(runningText);
    addDetail(QStringLiteral("Bilgi"), QStringLiteral("Soldaki listeden bir plan secin."));
    FDetailsView->setUpdatesEnabled(true);
    FEventsView->setUpdatesEnabled(true);
    return;
  }

  const TPlanActivitySnapshot* found = FindSnapshot(plan->ID);
  // A plan with no snapshot is shown from a default-constructed one, so its stage, files and
  // events read as empty. The last completion time then falls back to the plan's LastRunAt.
  const TPlanActivitySnapshot snapshot = found != nullptr ? *found : TPlanActivitySnapshot{};
  const TDateTime completed =
      snapshot.LastCompletedAt > 0 ? snapshot.LastCompletedAt : plan->LastRunAt;
  const QString state = PlanStateText(snapshot);
  const QString upload = UploadStateText(*plan, snapshot);

  FCardStateValue->setText(state);
  FCardStateHint->setText(snapshot.CurrentStage.empty() ? QStringLiteral("Beklemede")
                                                        : ToQ(snapshot.CurrentStage));
  FCardLastRunValue->setText(MonitorDateText(completed));
  FCardLastRunHint->setText(AgeText(completed));
  FCardUploadValue->setText(upload);
  // The hint prefers the file being worked on now over the plan's last backup file and shows only
  // the name after the last separator.
  if (!snapshot.ActiveFile.empty())
    FCardUploadHint->setText(FileNameOf(snapshot.ActiveFile));
  else if (!plan->LastBackupFile.empty())
    FCardUploadHint->setText(FileNameOf(plan->LastBackupFile));
  else
    FCardUploadHint->setText(QStringLiteral("-"));
  FCardServiceValue->setText(FServiceText);
  FCardServiceHint->setText(runningText);

  // A plan with AutoRun off shows "Manuel" whatever its schedule type. A periodic plan shows its
  // interval, for example "30 dk", and any other type shows its type followed by its time.
  QString schedule;
  if (!plan->AutoRun)
    schedule = QStringLiteral("Manuel");
  else if (SameText(plan->ScheduleType, "periodic"))
    schedule = QStringLiteral("%1 dk").arg(plan->IntervalMinutes);
  else
    schedule = ToQ(plan->ScheduleType) + QLatin1Char(' ') + ToQ(plan->ScheduleTime);

  addDetail(QStringLiteral("Plan"), ToQ(plan->Name));
  addDetail(QStringLiteral("Backup Turu"), ToQ(GetPlanTypeText(*plan)));
  addDetail(QStringLiteral("Kaynak"), ToQ(GetPlanSourceText(*plan)));
  addDetail(QStringLiteral("Zamanlama"), schedule);
  addDetail(QStringLiteral("Anlik Asama"), OrDash(snapshot.CurrentStage));
  addDetail(QStringLiteral("Son Baslama"), MonitorDateText(snapshot.LastStartedAt));
  addDetail(QStringLiteral("Son Tamamlanma"), MonitorDateText(completed));
  addDetail(QStringLiteral("Upload Durumu"), upload);
  addDetail(QStringLiteral("Aktif Dosya"), OrDash(snapshot.ActiveFile));
  // The two fields pick their sources in opposite orders: the backup file prefers the plan's
  // record, while the message prefers the snapshot's.
  addDetail(QStringLiteral("Son Backup Dosyasi"),
            OrDash(!plan->LastBackupFile.empty() ? plan->LastBackupFile : snapshot.LastBackupFile));
  addDetail(QStringLiteral("Son Sonuc"), plan->LastStatus.empty() ? state : ToQ(plan->LastStatus));
  addDetail(QStringLiteral("Mesaj"),
            OrDash(!snapshot.LastMessage.empty() ? snapshot.LastMessage : plan->LastMessage));
  addDetail(QStringLiteral("Yerel Saklama"),
            plan->LocalBackupRetentionDays > 0
                ? QStringLiteral("%1 gun").arg(plan->LocalBackupRetentionDays)
                : QStringLiteral("Kapali"));
  addDetail(QStringLiteral("Servis Durumu"), FServiceText);
  if (snapshot.RecentEvents.empty())
    addDetail(QStringLiteral("Hareketler"),
              QStringLiteral("Bu plan icin henuz hareket kaydi yok."));

  // Iterates RecentEvents backwards, so its last entry is shown at the top.
  for (auto it = snapshot.RecentEvents.rbegin(); it != snapshot.RecentEvents.rend(); ++it) {
    auto* row = new QTreeWidgetItem(FEventsView);
    row->setText(0, MonitorDateText(it->Timestamp));
    row->setText(1, ToQ(it->Title));
    row->setText(2, ToQ(it->Details));
  }
  FDetailsView->setUpdatesEnabled(true);
  FEventsView->setUpdatesEnabled(true);
}

// Shows the text in an error dialog owned by this window; the worker pool routes its failures
// here.
void TPlanMonitorForm::ShowError(const std::string& text) {
  FDialogs.ShowMessage(this, TMessageKind::Error, ToQ(text));
}

}  // namespace brevanto
