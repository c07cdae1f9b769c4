#pragma once
// The plan editor: one scrolling page in five sections for a plan of any kind (SQL Server,
// folder, Firebird). It reads a plan into its controls, validates the input and writes it back;
// the caller stores the plan. The SQL Server's database list is read on a worker.
//
// Safeguards: stored database names are trimmed before they fill the list;
// an SQL plan keeps exactly the ticked databases; a folder plan keeps its report addresses; an
// unreadable full-backup period or split size is refused instead of becoming 30 or 1024.

#include <QDialog>
#include <QString>
#include <array>
#include <memory>
#include <string>

#include "desktop/DesktopBackend.h"
#include "desktop/DesktopDialogs.h"
#include "desktop/DesktopWorker.h"
#include "foundation/uAppConfig.h"
#include "foundation/uBackupPlans.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTimeEdit;

namespace brevanto {

class TSQLTaskEditForm final : public QDialog {
  Q_OBJECT

 public:
  TSQLTaskEditForm(IDesktopBackend& backend, const TAppConfig& config,
                   IDesktopDialogs& dialogs = DefaultDialogs(), QWidget* parent = nullptr);
  ~TSQLTaskEditForm() override;

  // Loads the plan, shows the window modally and, when confirmed, writes it back into the plan.
  // Stores nothing.
  static bool Execute(TBackupPlan& plan, IDesktopBackend& backend, const TAppConfig& config,
                      IDesktopDialogs& dialogs = DefaultDialogs(), QWidget* parent = nullptr);

  void LoadPlan(const TBackupPlan& plan);
  // Fields the window does not edit keep the values they had in `plan`.
  void SaveToPlan(TBackupPlan& plan) const;

  // The first failing check's message, empty when the input may be saved.
  [[nodiscard]] QString ValidateInput() const;

  [[nodiscard]] QString GetSelectedDatabases() const;
  void CheckDatabases(const QString& names);
  [[nodiscard]] QString GetWeeklyDaysText() const;
  void SetWeeklyDaysText(const QString& text);

  // The scrolling page with every control, for screenshots of the whole form.
  [[nodiscard]] QWidget* Page() const { return FPage; }
  [[nodiscard]] bool IsListingDatabases() const { return FListing; }

  // Event handlers.
  void BrowseFolderClick();
  void LoadDatabasesClick();
  void SelectAllDatabasesClick();
  void SaveClick();
  void UpdateKindControls();
  void UpdateScheduleControls();

 protected:
  void reject() override;

 private:
  void BuildControls();
  void FillDatabaseList(const QStringList& names);
  void ShowError(const std::string& text);

  IDesktopBackend& FBackend;
  const TAppConfig& FConfig;
  IDesktopDialogs& FDialogs;
  std::unique_ptr<TWorkerPool> FWorkers;
  bool FListing = false;

  QString FPlanID;
  QScrollArea* FScroll = nullptr;
  QWidget* FPage = nullptr;
  QLabel* lblTitle = nullptr;
  QLabel* lblHint = nullptr;
  QLabel* lblBackupType = nullptr;
  QLabel* lblTempDirInfo = nullptr;
  QLabel* lblDataSource = nullptr;
  QLabel* lblRarPassword = nullptr;
  QLabel* lblRarSplitMB = nullptr;
  QLabel* lblReportEmails = nullptr;
  QLineEdit* edtName = nullptr;
  QPlainTextEdit* memDescription = nullptr;
  QLineEdit* edtTempDir = nullptr;
  QPushButton* btnBrowse = nullptr;
  QPushButton* btnLoadDatabases = nullptr;
  QPushButton* btnSelectAllDatabases = nullptr;
  QLineEdit* edtDatabase = nullptr;
  QListWidget* clbDatabases = nullptr;
  QCheckBox* chkAllDatabases = nullptr;
  QLineEdit* edtDriveFolder = nullptr;
  QLineEdit* edtReportEmails = nullptr;
  QComboBox* cmbBackupType = nullptr;
  QCheckBox* chkEnabled = nullptr;
  QCheckBox* chkAutoRun = nullptr;
  QCheckBox* chkRunOnStart = nullptr;
  QCheckBox* chkCompression = nullptr;
  QCheckBox* chkDifferential = nullptr;
  QLineEdit* edtFullInterval = nullptr;
  QComboBox* cmbFullIntervalUnit = nullptr;
  QLabel* lblFullInterval = nullptr;
  QCheckBox* chkRarEncryption = nullptr;
  QCheckBox* chkDeleteLocal = nullptr;
  QCheckBox* chkCleanupFailed = nullptr;
  QComboBox* cmbScheduleType = nullptr;
  QLineEdit* edtInterval = nullptr;
  QLineEdit* edtLocalRetention = nullptr;
  QLineEdit* edtUploadRetry = nullptr;
  QLineEdit* edtFailedRetention = nullptr;
  QLineEdit* edtRarPassword = nullptr;
  QLineEdit* edtRarSplitMB = nullptr;
  QTimeEdit* timePicker = nullptr;
  std::array<QCheckBox*, 7> FDayChecks{};
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;
};

}  // namespace brevanto
