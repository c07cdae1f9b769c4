#pragma once
// The log viewer: "log.old.txt" and "log.txt" of the configuration folder in one list, filtered by
// level and a search text, optionally following new lines. A server often has no program to open
// the log with, so the desktop program shows it itself. The files are read on a worker.

#include <QString>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/DesktopDialogs.h"
#include "desktop/DesktopWorker.h"
#include "foundation/uLogger.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace brevanto {

struct TLogViewLine {
  TLogLevel Level = TLogLevel::llInfo;
  std::string Text;
};

// Lines of a log text. A line without a level tag (the start banner, a message that went on over
// several lines) takes the level of the line before it.
[[nodiscard]] std::vector<TLogViewLine> ParseLogText(std::string_view text);
// The lines at `minimum` or above whose text holds `search` (letter case ignored; empty: all).
[[nodiscard]] std::vector<const TLogViewLine*> FilterLogLines(
    const std::vector<TLogViewLine>& lines, TLogLevel minimum, const QString& search);

class TLogViewerForm final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kFollowIntervalMs = 2000;

  TLogViewerForm(std::filesystem::path configDir, IDesktopDialogs& dialogs = DefaultDialogs(),
                 QWidget* parent = nullptr);
  ~TLogViewerForm() override;

  // A new viewer, shown without blocking; it deletes itself when closed.
  static TLogViewerForm* OpenViewer(const std::filesystem::path& configDir,
                                    IDesktopDialogs& dialogs = DefaultDialogs());

  // Reads both files again (on a worker) and shows them through the filter.
  void ReloadLog();
  void ApplyFilter();

  // The timer's step: reads again when "log.txt" changed size while following.
  void FollowTick();

  [[nodiscard]] bool IsReading() const { return FReading; }
  [[nodiscard]] QString ShownText() const;

 private:
  void BuildLayout();

  std::filesystem::path FConfigDir;
  IDesktopDialogs& FDialogs;
  std::unique_ptr<TWorkerPool> FWorkers;
  std::vector<TLogViewLine> FLines;
  bool FReading = false;
  std::uintmax_t FLastSize = 0;

  QComboBox* cmbLevel = nullptr;
  QLineEdit* edtSearch = nullptr;
  QCheckBox* chkFollow = nullptr;
  QPushButton* btnReload = nullptr;
  QPlainTextEdit* memLog = nullptr;
  QLabel* lblStatus = nullptr;
  QTimer* FFollowTimer = nullptr;
};

}  // namespace brevanto
