#pragma once
// The restore browser: one plan's backups on Drive grouped by the database (or folder) the local
// restore records name, each file with its stored revisions as points in time. A chosen point
// (the file as it is now, or one revision) is downloaded into a chosen folder in one step, under
// a safe and unique name. Listings and downloads run on workers.

#include <QString>
#include <QWidget>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/DesktopBackend.h"
#include "desktop/DesktopDialogs.h"
#include "desktop/DesktopWorker.h"
#include "foundation/uBackupPlans.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace brevanto {

// Backup file name (lower case) -> the database or folder its restore record names, from the
// "*.json" records of the folder; a record that cannot be read is skipped.
[[nodiscard]] std::map<std::string, std::string> ReadRestoreSources(
    const std::filesystem::path& restoreMetaDir);

class TRestoreBrowserForm final : public QWidget {
  Q_OBJECT

 public:
  TRestoreBrowserForm(const TBackupPlan& plan, IDesktopBackend& backend,
                      std::filesystem::path configDir, IDesktopDialogs& dialogs = DefaultDialogs(),
                      QWidget* parent = nullptr);
  ~TRestoreBrowserForm() override;

  static TRestoreBrowserForm* OpenForPlan(const TBackupPlan& plan, IDesktopBackend& backend,
                                          const std::filesystem::path& configDir,
                                          IDesktopDialogs& dialogs = DefaultDialogs());

  void LoadPoints();
  // Reads the revisions of the file row (once), adding them below it.
  void LoadRevisions(QTreeWidgetItem* fileRow);
  void DownloadSelectedPoint();

  [[nodiscard]] bool IsBusy() const { return FBusy > 0; }
  [[nodiscard]] QTreeWidget* Tree() const { return FTree; }

 private:
  void UpdateButtons();
  void ShowError(const std::string& text);

  TBackupPlan FPlan;
  IDesktopBackend& FBackend;
  std::filesystem::path FConfigDir;
  IDesktopDialogs& FDialogs;
  std::unique_ptr<TWorkerPool> FWorkers;
  std::vector<TDriveFileInfo> FFiles;
  std::vector<std::vector<TDriveRevisionInfo>> FRevisions;  // per file, once read
  int FBusy = 0;

  QLabel* FStatusLabel = nullptr;
  QTreeWidget* FTree = nullptr;
  QPushButton* FDownloadButton = nullptr;
  QPushButton* FRefreshButton = nullptr;
};

}  // namespace brevanto
