#pragma once
// The main window: the plan list with the selected plan's details and activity, the summary
// cards (plan counts, last run, cloud storage), the service badge, the transfer panel, the
// status bar, and the actions of the toolbar and the menu.
//
// Differences from a window that does everything on its own thread, each for a reason:
// - The storage card, the service badge, the sign-in check, runs, downloads and the update check
//   run on the window's TWorkerPool; the window paints "Okunuyor..." meanwhile.
// - The status bar re-checks the saved sign-in at most every kSignInRecheckInterval and never on
//   a resize. Only a directory that rejects the sign-in clears it and ends the program; a
//   directory that cannot be reached leaves everything as it is.
// - A plan shown as running whose activity has not moved for kNotRespondingAfter shows as not
//   responding (its process died) and does not count as running.
// - Every plan-store write of this window reloads the store, applies its one change by plan ID
//   and saves, so a run's outcome written meanwhile is kept.
// - A worker that raises ends the busy state with the failure text. Closing the window while a
//   run or download works asks, then waits for it; queued steps reach a closed window never.
// - One update check at a time, and no restart while a run or download of this window works.

#include <QMainWindow>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "desktop/DesktopBackend.h"
#include "desktop/DesktopDialogs.h"
#include "desktop/DesktopWorker.h"
#include "foundation/uAppConfig.h"
#include "foundation/uBackupPlans.h"
#include "foundation/uPlanActivityStore.h"
#include "foundation/uPlanRunHistory.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QFrame;
class QAction;
class QMenu;
class QCloseEvent;
class QResizeEvent;

namespace brevanto {
class TRunHistoryChart;
}

namespace brevanto {

inline constexpr std::chrono::minutes kSignInRecheckInterval{5};
inline constexpr std::chrono::minutes kNotRespondingAfter{30};
inline constexpr int kActivityTimerMs = 4000;
inline constexpr const char* kRestoreToolName = "BrevantoRestore.exe";

// The other windows the main window opens. Each is set by the program; an empty one answers
// with a notice that the window is not available in this build.
struct TMainFormWindows {
  // The plan editor: true when the user confirmed the (changed) plan.
  std::function<bool(QWidget* parent, TBackupPlan& plan)> FEditPlan;
  std::function<void(QWidget* parent, const std::string& planId)> FOpenMonitor;
  std::function<void(QWidget* parent, const TBackupPlan& plan)> FOpenDriveFiles;
  std::function<void(QWidget* parent)> FOpenSettings;
};

struct TMainFormOptions {
  TMainFormWindows FWindows;
  // Time of the sign-in re-check and of the not-responding rule; nullptr: SystemClock().
  const IClock* FClock = nullptr;
  // The automatic update check after start (tests of other states turn it off).
  bool FStartUpdateCheck = true;
  // The 4 s activity timer (tests call RefreshBackgroundActivity themselves).
  bool FActivityTimer = true;
  // Ends the program after a rejected sign-in or a successful update; empty: QApplication::exit.
  std::function<void()> FTerminate;
};

class TMainForm final : public QMainWindow {
  Q_OBJECT

 public:
  TMainForm(TAppConfig& config, IDesktopBackend& backend, IDesktopDialogs& dialogs,
            TMainFormOptions options = {}, QWidget* parent = nullptr);
  ~TMainForm() override;

  // --- views (window thread) ---
  void LoadPlanList();
  [[nodiscard]] std::string GetScheduleText(const TBackupPlan& plan) const;
  [[nodiscard]] bool TryGetSelectedPlan(TBackupPlan& plan) const;
  [[nodiscard]] bool TryGetSelectedActivity(TPlanActivitySnapshot& snapshot) const;
  void ShowPlanDetails();
  void ShowSelectedHeader();
  void ShowActivityLog();
  void UpdateSummaryCards();
  void UpdateServiceStatusCard();
  void UpdateDriveQuotaCard();
  void UpdateStatusBar();
  void RefreshBackgroundActivity();
  void SelectPlanIndex(int index);

  // --- actions ---
  void NewPlanClick();
  void EditPlanClick();
  void RunPlanClick();
  void ReloadClick();
  void SettingsClick();
  void MonitorClick();
  void DeletePlanClick();
  void DownloadBackupsClick();
  void ServiceStatusClick();
  void RestoreClick();
  void PlanDoubleClick();
  void CheckUpdatesClick();
  void StartUpdateCheck(bool manual);

  // `transfer`: an upload or download the Cancel button of the transfer panel can stop.
  void BeginOperation(const QString& text, bool transfer = false);
  void CancelTransferClick();
  void EndOperation();
  void ShowTransferProgress(const QString& prefix, std::int64_t done, std::int64_t total);

  // --- state for tests and the program ---
  [[nodiscard]] bool OperationRunning() const { return FOperationRunning; }
  [[nodiscard]] int SelectedPlanIndex() const { return FSelectedPlanIndex; }
  [[nodiscard]] const std::vector<TBackupPlan>& Plans() const { return FPlans; }
  [[nodiscard]] bool DriveQuotaReading() const { return FDriveQuotaReading; }
  [[nodiscard]] bool SignInChecking() const { return FSignInChecking; }
  [[nodiscard]] bool UpdateCheckRunning() const { return FUpdateCheckRunning; }
  [[nodiscard]] bool ServiceQueryRunning() const { return FServiceQueryRunning; }
  [[nodiscard]] TWorkerPool& Workers() { return *FWorkers; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ApplyLayout();
  void CreateTransferPanel();
  void CreateServiceStatusPanel();
  QFrame* CreateCard(const char* name, const char* titleName, const char* valueName,
                     const char* title, const char* value, int x, int width, QLabel** valueLabel);
  QToolButton* AddToolButton(const char* name, const char* caption, int width,
                             void (TMainForm::*handler)());
  void ResizeStatusPanels();
  void ShowAccountLine();
  void ApplySignInStatus(const TSignInStatus& status);
  void Terminate();
  void ShowMessage(TMessageKind kind, const QString& text);
  // Runs a handler of a signal: an exception is logged and shown instead of ending the program.
  void Guarded(const std::string& context, const std::function<void()>& step);
  [[nodiscard]] bool IsStale(const TPlanActivitySnapshot& snapshot) const;
  [[nodiscard]] bool CheckIdleAndSelected(const char* noSelectionText, TBackupPlan& plan);
  // Reloads the store, applies the change to the plan with the ID (or to the list when the ID is
  // empty) and saves; false when no plan has the ID.
  bool ChangeStoredPlans(const std::string& id,
                         const std::function<void(std::vector<TBackupPlan>&, size_t)>& change);
  [[nodiscard]] TUploadProgress QueuedProgress(const char* prefix);
  // A run or download on the window's worker: the busy state with the Cancel button, progress
  // under `progressPrefix`, then EndOperation and `finish` with the outcome on the window thread
  // (a raising worker's text as a failure).
  void RunTransfer(const QString& beginText, const char* progressPrefix, const std::string& context,
                   std::function<bool(std::string& message, const TUploadProgress& progress)> work,
                   std::function<void(bool success, const QString& message)> finish);
  void RunUpdateCheck(bool manual);

  TAppConfig& FConfig;
  IDesktopBackend& FBackend;
  IDesktopDialogs& FDialogs;
  TMainFormOptions FOptions;
  const IClock& FClock;
  std::unique_ptr<TBackupPlanStore> FPlanStore;
  std::unique_ptr<TPlanActivityStore> FActivityStore;
  std::unique_ptr<TPlanRunHistoryStore> FRunHistory;
  std::vector<TBackupPlan> FPlans;
  int FSelectedPlanIndex = -1;
  bool FOperationRunning = false;
  bool FDriveQuotaReading = false;
  bool FDriveQuotaAgain = false;
  bool FServiceQueryRunning = false;
  bool FSignInChecking = false;
  bool FSignInChecked = false;
  std::chrono::system_clock::time_point FSignInCheckedAt{};
  bool FUpdateCheckRunning = false;
  bool FTerminating = false;
  QString FAccountLine;
  QString FOperationText;
  std::chrono::system_clock::time_point FOperationStartedAt{};

  // controls, by their documented names
  QFrame* PanelHero = nullptr;
  QLabel* lblHeroTitle = nullptr;
  QLabel* lblHeroSubtitle = nullptr;
  QFrame* PanelServiceStatus = nullptr;
  QLabel* lblServiceStatusTitle = nullptr;
  QLabel* lblServiceStatusValue = nullptr;
  QToolBar* ToolBar1 = nullptr;
  QToolButton* ToolButton1 = nullptr;
  QToolButton* ToolButton2 = nullptr;
  QToolButton* ToolButton3 = nullptr;
  QToolButton* ToolButton4 = nullptr;
  QToolButton* ToolButton6 = nullptr;
  QToolButton* ToolButton7 = nullptr;
  QToolButton* btnDeletePlan = nullptr;
  QToolButton* btnDownloadBackups = nullptr;
  QToolButton* btnServiceStatus = nullptr;
  QToolButton* btnRestore = nullptr;
  QFrame* PanelSummary = nullptr;
  QLabel* lblCardTotalValue = nullptr;
  QLabel* lblCardActiveValue = nullptr;
  QLabel* lblCardRunningValue = nullptr;
  QLabel* lblCardLastRunValue = nullptr;
  QLabel* lblCardDriveValue = nullptr;
  QProgressBar* ProgressDriveQuota = nullptr;
  QSplitter* Splitter1 = nullptr;
  QTreeWidget* ListViewFiles = nullptr;
  QTreeWidget* ListViewVersions = nullptr;
  TRunHistoryChart* ChartRunHistory = nullptr;
  QLabel* lblSelectedPlan = nullptr;
  QLabel* lblSelectedMeta = nullptr;
  QPlainTextEdit* MemoActivity = nullptr;
  QFrame* PanelTransfer = nullptr;
  QLabel* lblTransferProgress = nullptr;
  QProgressBar* ProgressTransfer = nullptr;
  QLabel* lblTransferDetail = nullptr;
  QPushButton* btnCancelTransfer = nullptr;
  QLabel* StatusPanel0 = nullptr;
  QLabel* StatusPanel1 = nullptr;
  QLabel* StatusPanel2 = nullptr;
  QTimer* FActivityTimer = nullptr;

  std::unique_ptr<TWorkerPool> FWorkers;
  // Watched by the backend's transfers; set by the Cancel button, cleared when one begins.
  std::atomic<bool> FCancelTransfer{false};
};

// "1.0 MB / 3.0 MB  •  512.0 KB/sn  •  kalan 4 sn"; bytes only during the first second.
[[nodiscard]] QString TransferDetail(std::int64_t done, std::int64_t total,
                                     std::chrono::milliseconds elapsed);

// The program-wide main window; empty before it exists and after it is gone.
[[nodiscard]] QPointer<TMainForm>& MainForm();

}  // namespace brevanto
