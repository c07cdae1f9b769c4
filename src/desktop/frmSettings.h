#pragma once
// The settings window: the Drive root folder and authorization port, the SQL Server and Firebird
// connections (with connection tests), a compact plan list with a small plan form, and the
// service's install, removal, start and stop. The configuration fields are stored on "Tamam"
// only; the plan page and the service page act at once.
//
// Safeguards: the Firebird test uses the typed values without storing them;
// "Simdi Calistir" runs on a worker through the program's one operation gate; every plan write
// reloads the store, applies its one change by plan ID and saves, so run results written since
// the window opened survive. Tests, service commands and the state query run on workers.

#include <QDialog>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/DesktopBackend.h"
#include "desktop/DesktopDialogs.h"
#include "desktop/DesktopOperationGate.h"
#include "desktop/DesktopWorker.h"
#include "foundation/uAppConfig.h"
#include "foundation/uBackupPlans.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace brevanto {

class TSettingsForm final : public QDialog {
  Q_OBJECT

 public:
  TSettingsForm(IDesktopBackend& backend, TAppConfig& config, TOperationGate& gate,
                IDesktopDialogs& dialogs = DefaultDialogs(), QWidget* parent = nullptr);
  ~TSettingsForm() override;

  // Handlers, named after their controls.
  void btnOpenLogClick();
  void btnOKClick();
  void btnCancelClick();
  void chkEnableBackupClick();
  void btnTestBackupClick();
  void chkEnableFirebirdClick();
  void btnBrowseFBGBackPathClick();
  void btnTestFirebirdClick();
  void lbPlansClick();
  void btnNewPlanClick();
  void btnSavePlanClick();
  void btnDeletePlanClick();
  void btnRunPlanClick();
  void btnServiceRefreshClick();
  void btnServiceInstallClick();
  void btnServiceUninstallClick();
  void btnServiceStartClick();
  void btnServiceStopClick();

  [[nodiscard]] TMSSQLBackupConfig ReadSqlServerSettings() const;
  [[nodiscard]] TFirebirdBackupConfig ReadFirebirdSettings() const;
  // The plan the form describes, or the message of the first failing check.
  [[nodiscard]] bool BuildPlanFromFields(const TBackupPlan& base, TBackupPlan& plan,
                                         QString& error) const;

  [[nodiscard]] const std::vector<TBackupPlan>& Plans() const { return FPlans; }
  [[nodiscard]] int SelectedPlanIndex() const { return FSelectedPlanIndex; }
  // Work on workers still to answer (tests wait for 0).
  [[nodiscard]] int PendingWork() const { return FPending; }

 protected:
  void reject() override;

 private:
  void BuildPages();
  QWidget* BuildCloudPage();
  QWidget* BuildBackupPage();
  QWidget* BuildFirebirdPage();
  QWidget* BuildPlansPage();
  QWidget* BuildServicePage();
  void LoadSqlServerSettings();
  void UpdateSqlServerControls();
  void LoadFirebirdSettings();
  void UpdateFirebirdControls();
  // A connection test on a worker: the button waits, the answer is shown after its prefix.
  void RunConnectionTest(QPushButton* button, const std::string& task, const QString& okPrefix,
                         const QString& failPrefix, std::function<bool(std::string&)> test,
                         void (TSettingsForm::*updateControls)());
  void FillPlanListBox();
  void ClearPlanFields();
  void ShowPlanFields();
  void RefreshServiceStatus();
  void RunServiceCommand(const char* verb, const QString& successPrefix);
  // The five buttons of the service page together: off while an operation runs.
  void SetServiceButtonsEnabled(bool enabled);
  // Reloads the store, applies the change to the fresh list and saves it. The change says false
  // (with a message) when it cannot apply, and nothing is written.
  bool ChangePlans(const std::function<bool(std::vector<TBackupPlan>&, QString&)>& change);
  void ReloadPlans();
  [[nodiscard]] bool CanClose();
  void ShowError(const std::string& text);
  void Inform(const QString& text);

  IDesktopBackend& FBackend;
  TAppConfig& FConfig;
  TOperationGate& FGate;
  IDesktopDialogs& FDialogs;
  std::unique_ptr<TWorkerPool> FWorkers;
  std::unique_ptr<TBackupPlanStore> FPlanStore;
  std::vector<TBackupPlan> FPlans;
  int FSelectedPlanIndex = -1;
  int FPending = 0;
  bool FRunning = false;

  QTabWidget* PageControl1 = nullptr;
  QWidget* TabSheet2 = nullptr;
  QWidget* FBackupTab = nullptr;
  QWidget* FFirebirdTab = nullptr;
  QWidget* FPlansTab = nullptr;
  QWidget* FServiceTab = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

  QLineEdit* edClientID = nullptr;
  QLineEdit* edClientSecret = nullptr;
  QLineEdit* edRootFolderID = nullptr;
  QLineEdit* edAuthPort = nullptr;
  QPushButton* btnOpenLog = nullptr;

  QCheckBox* chkEnableBackup = nullptr;
  QLineEdit* edServer = nullptr;
  QLineEdit* edUserName = nullptr;
  QLineEdit* edPassword = nullptr;
  QLineEdit* edBackupDir = nullptr;
  QPushButton* btnTestBackup = nullptr;

  QCheckBox* chkEnableFirebird = nullptr;
  QLineEdit* edFBServer = nullptr;
  QLineEdit* edFBPort = nullptr;
  QLineEdit* edFBUserName = nullptr;
  QLineEdit* edFBPassword = nullptr;
  QLineEdit* edFBGBackPath = nullptr;
  QPushButton* btnBrowseFBGBackPath = nullptr;
  QLineEdit* edFBBackupDir = nullptr;
  QPushButton* btnTestFirebird = nullptr;

  QListWidget* lbPlans = nullptr;
  QPushButton* btnNewPlan = nullptr;
  QPushButton* btnDeletePlan = nullptr;
  QLabel* lblPlanDb = nullptr;
  QLineEdit* edPlanName = nullptr;
  QLineEdit* edPlanDb = nullptr;
  QLineEdit* edPlanDrive = nullptr;
  QLineEdit* edPlanInterval = nullptr;
  QLineEdit* edPlanRetention = nullptr;
  QCheckBox* chkPlanEnabled = nullptr;
  QCheckBox* chkPlanRunOnStart = nullptr;
  QCheckBox* chkPlanCompression = nullptr;
  QCheckBox* chkPlanDeleteLocal = nullptr;
  QPushButton* btnSavePlan = nullptr;
  QPushButton* btnRunPlan = nullptr;
  QLabel* lblPlanLastRun = nullptr;
  QLabel* lblPlanLastStatus = nullptr;
  QLabel* lblPlanLastFile = nullptr;
  QPlainTextEdit* memPlanMessage = nullptr;

  QLabel* lblServiceStatusValue = nullptr;
  QLabel* lblServicePath = nullptr;
  QPushButton* btnServiceRefresh = nullptr;
  QPushButton* btnServiceInstall = nullptr;
  QPushButton* btnServiceUninstall = nullptr;
  QPushButton* btnServiceStart = nullptr;
  QPushButton* btnServiceStop = nullptr;
};

}  // namespace brevanto
