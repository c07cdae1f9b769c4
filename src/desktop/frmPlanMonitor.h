#pragma once
// The plan monitor: a live view beside the main window of every plan's state, and of the chosen
// plan's cards, details and recent events. It reads the plan store, the activity store and the
// service state again every 4 seconds and never writes.
//
// Several monitors may be open; each is destroyed when closed, which ends its polling. The
// service state is asked on a worker, at most once at a time: a query still unanswered after
// kServiceQueryTimeout shows as unreadable instead of holding up the window.

#include <QString>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "desktop/DesktopBackend.h"
#include "desktop/DesktopDialogs.h"
#include "desktop/DesktopWorker.h"
#include "foundation/uBackupPlans.h"
#include "foundation/uPlanActivityStore.h"

class QLabel;
class QTimer;
class QTreeWidget;

namespace brevanto {

class TPlanMonitorForm final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRefreshIntervalMs = 4000;
  static constexpr std::chrono::seconds kServiceQueryTimeout{10};

  TPlanMonitorForm(IDesktopBackend& backend, std::filesystem::path configDir,
                   const IClock& clock = SystemClock(), IDesktopDialogs& dialogs = DefaultDialogs(),
                   QWidget* parent = nullptr);
  ~TPlanMonitorForm() override;

  // A new monitor on the plan (the first plan when it is empty or unknown), shown without
  // blocking; it deletes itself when closed.
  static TPlanMonitorForm* OpenMonitor(const QString& initialPlanID, IDesktopBackend& backend,
                                       const std::filesystem::path& configDir,
                                       const IClock& clock = SystemClock(),
                                       IDesktopDialogs& dialogs = DefaultDialogs());

  void ReloadMonitor();
  void FillPlanList();
  void ShowMonitorDetails();
  void PlansViewSelectItem();

  [[nodiscard]] static QString PlanStateText(const TPlanActivitySnapshot& snapshot);
  [[nodiscard]] static QString UploadStateText(const TBackupPlan& plan,
                                               const TPlanActivitySnapshot& snapshot);
  [[nodiscard]] QString AgeText(TDateTime time) const;
  [[nodiscard]] static QString MonitorDateText(TDateTime time);

  [[nodiscard]] const QString& SelectedPlanID() const { return FSelectedPlanID; }
  void SetSelectedPlanID(const QString& id) { FSelectedPlanID = id; }
  // The service text the cards show now ("Okunuyor..." before the first answer).
  [[nodiscard]] const QString& ServiceText() const { return FServiceText; }
  [[nodiscard]] int ServiceQueries() const { return FServiceQueries; }
  [[nodiscard]] QTimer* RefreshTimer() const { return FRefreshTimer; }

 private:
  void BuildLayout();
  void QueryServiceState();
  void ShowError(const std::string& text);
  [[nodiscard]] const TPlanActivitySnapshot* FindSnapshot(const std::string& planID) const;

  IDesktopBackend& FBackend;
  const IClock& FClock;
  IDesktopDialogs& FDialogs;
  std::unique_ptr<TWorkerPool> FWorkers;
  std::unique_ptr<TBackupPlanStore> FPlanStore;
  std::unique_ptr<TPlanActivityStore> FActivityStore;
  std::vector<TBackupPlan> FPlans;
  std::vector<TPlanActivitySnapshot> FActivities;
  QString FSelectedPlanID;

  QString FServiceText;
  bool FServiceQueryRunning = false;
  std::chrono::system_clock::time_point FServiceQueryStarted;
  int FServiceQueries = 0;
  bool FFilling = false;

  QWidget* FHeaderPanel = nullptr;
  QWidget* FLeftPanel = nullptr;
  QWidget* FRightPanel = nullptr;
  QLabel* FListTitle = nullptr;
  QLabel* FDetailsTitle = nullptr;
  QTreeWidget* FPlansView = nullptr;
  QTreeWidget* FDetailsView = nullptr;
  QTreeWidget* FEventsView = nullptr;
  QTimer* FRefreshTimer = nullptr;
  QLabel* FCardStateValue = nullptr;
  QLabel* FCardStateHint = nullptr;
  QLabel* FCardLastRunValue = nullptr;
  QLabel* FCardLastRunHint = nullptr;
  QLabel* FCardUploadValue = nullptr;
  QLabel* FCardUploadHint = nullptr;
  QLabel* FCardServiceValue = nullptr;
  QLabel* FCardServiceHint = nullptr;
};

}  // namespace brevanto
