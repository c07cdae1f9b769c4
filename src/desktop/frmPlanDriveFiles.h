#pragma once
// The Drive windows: the backup files one plan keeps on Drive (download one or all of them into a
// chosen folder) and the stored revisions of one file (save one of them). Listings and downloads
// run on workers; the windows stay usable and repaint meanwhile.
//
// Safeguards: a Drive name or relative path holding "..", a root or an
// absolute path is refused and counted as failed (a download could otherwise land outside the
// chosen folder), and "\" separates sub-folders like "/". Closing a window while it downloads asks
// first; a batch is then cancelled between files and the window closes when the file in progress
// is done.

#include <QLocale>
#include <QString>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/DesktopBackend.h"
#include "desktop/DesktopDialogs.h"
#include "desktop/DesktopWorker.h"
#include "drive/uGoogleDrive.h"
#include "foundation/uBackupPlans.h"

class QCloseEvent;
class QLabel;
class QPushButton;
class QTreeWidget;

namespace brevanto {

// "1023 B", "1.5 KB", "2.0 MB", "3.1 GB" (K = 1024, one decimal with the locale's separator; no
// larger unit).
[[nodiscard]] QString DriveSizeText(std::int64_t bytes, const QLocale& locale = QLocale());

class TPlanDriveFilesForm final : public QWidget {
  Q_OBJECT

 public:
  // CreateForPlan: builds the window on a copy of the plan and starts the listing.
  TPlanDriveFilesForm(const TBackupPlan& plan, IDesktopBackend& backend,
                      IDesktopDialogs& dialogs = DefaultDialogs(), QWidget* parent = nullptr);
  ~TPlanDriveFilesForm() override;

  // A new window on the plan, shown without blocking; it deletes itself when closed.
  // configDir, when given, offers the restore browser over its restore records.
  static TPlanDriveFilesForm* OpenForPlan(const TBackupPlan& plan, IDesktopBackend& backend,
                                          IDesktopDialogs& dialogs = DefaultDialogs(),
                                          const std::filesystem::path& configDir = {});
  // Shows "Geri Yukleme..." (the restore browser over the folder's restore records).
  void SetRestoreConfigDir(const std::filesystem::path& configDir);

  // Where a Drive file with this relative path goes inside `folder`: its sub-folders are created
  // ("/" and "\" both separate them) and an existing file is never overwritten ("name_1.ext",
  // "name_2.ext", ...). Nothing when the path is empty, absolute, rooted, or has a part that is
  // not a plain name ("..", ".", a drive, a control character).
  [[nodiscard]] static std::optional<std::filesystem::path> MakeUniqueTargetPath(
      const std::filesystem::path& folder, const std::string& relativePath);

  void LoadFiles();
  void FillFileList();
  void DownloadSelectedFile();
  void DownloadAllFiles();
  void ShowRevisions();
  [[nodiscard]] QString ChooseTargetFolder();

  [[nodiscard]] bool IsBusy() const { return FBusy || FListing; }
  [[nodiscard]] const std::vector<TDriveFileInfo>& Files() const { return FFiles; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildLayout();
  void UpdateButtons();
  void SetBusy(bool busy);
  void ShowError(const std::string& text);
  [[nodiscard]] int SelectedIndex() const;

  TBackupPlan FPlan;
  std::vector<TDriveFileInfo> FFiles;
  IDesktopBackend& FBackend;
  IDesktopDialogs& FDialogs;
  std::unique_ptr<TWorkerPool> FWorkers;
  std::shared_ptr<std::atomic<bool>> FCancel;
  bool FBusy = false;
  bool FListing = false;
  bool FCloseWhenDone = false;

  QWidget* FHeaderPanel = nullptr;
  QTreeWidget* FListView = nullptr;
  QWidget* FBottomPanel = nullptr;
  QLabel* FInfoLabel = nullptr;
  QLabel* FStatusLabel = nullptr;
  QPushButton* FDownloadButton = nullptr;
  QPushButton* FDownloadAllButton = nullptr;
  QPushButton* FRevisionsButton = nullptr;
  QPushButton* FRefreshButton = nullptr;
  QPushButton* FCloseButton = nullptr;
  QPushButton* FRestoreButton = nullptr;
  std::filesystem::path FConfigDir;
};

class TDriveFileRevisionsForm final : public QWidget {
  Q_OBJECT

 public:
  // CreateForFile: builds the window on a copy of the record and starts the listing.
  TDriveFileRevisionsForm(const TDriveFileInfo& file, IDesktopBackend& backend,
                          IDesktopDialogs& dialogs = DefaultDialogs(), QWidget* parent = nullptr);
  ~TDriveFileRevisionsForm() override;

  static TDriveFileRevisionsForm* OpenForFile(const TDriveFileInfo& file, IDesktopBackend& backend,
                                              IDesktopDialogs& dialogs = DefaultDialogs());

  void LoadRevisions();
  void FillRevisionList();
  void DownloadSelectedRevision();
  // The file name the save dialog suggests for the revision shown in row `row` (0 = newest).
  [[nodiscard]] QString SuggestedFileName(int row) const;

  [[nodiscard]] bool IsBusy() const { return FBusy || FListing; }
  [[nodiscard]] const std::vector<TDriveRevisionInfo>& Revisions() const { return FRevisions; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildLayout();
  void UpdateButtons();
  void ShowError(const std::string& text);

  TDriveFileInfo FFileInfo;
  std::vector<TDriveRevisionInfo> FRevisions;
  IDesktopBackend& FBackend;
  IDesktopDialogs& FDialogs;
  std::unique_ptr<TWorkerPool> FWorkers;
  bool FBusy = false;
  bool FListing = false;
  bool FCloseWhenDone = false;

  QWidget* FHeaderPanel = nullptr;
  QWidget* FBottomPanel = nullptr;
  QTreeWidget* FListView = nullptr;
  QLabel* FInfoLabel = nullptr;
  QLabel* FStatusLabel = nullptr;
  QPushButton* FDownloadButton = nullptr;
  QPushButton* FRefreshButton = nullptr;
  QPushButton* FCloseButton = nullptr;
};

}  // namespace brevanto
