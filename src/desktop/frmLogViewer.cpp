/*
 * Reads the older and the current log file from the configuration folder on a worker, joins them,
 * and parses the result into lines that each carry a level. The window shows the lines that pass a
 * level and search filter in a read-only text box that does not wrap. ReloadLog fills FLines and
 * records the current file's size. ApplyFilter rebuilds the whole shown text from FLines whenever
 * the level, the search text or the data changes. A timer calls FollowTick, which reloads only
 * when following is on, no read is running, and the current file's size differs from the last
 * read. FReading allows one read at a time.
 */
#include "desktop/frmLogViewer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <system_error>

#include "common/Files.h"
#include "desktop/DesktopStyle.h"

namespace brevanto {

namespace {

// The level tag right after the time stamp: "<stamp> [WARN ] message".
bool ReadLevelTag(std::string_view line, TLogLevel& level) {
  // The tag is five characters between " [" and "]": in "12:00:01 [WARN ] x", " [" is at 8 and "]"
  // at 15 = open + 7. Only the first " [" of the line is tried; the size check keeps index open +
  // 7 inside the line.
  const size_t open = line.find(" [");
  if (open == std::string_view::npos || open + 8 > line.size() || line[open + 7] != ']')
    return false;
  // Shorter level names are padded with a space to five characters, which is why "INFO " and "WARN
  // " carry a trailing blank.
  const std::string_view tag = line.substr(open + 2, 5);
  if (tag == "DEBUG")
    level = TLogLevel::llDebug;
  else if (tag == "INFO ")
    level = TLogLevel::llInfo;
  else if (tag == "WARN ")
    level = TLogLevel::llWarn;
  else if (tag == "ERROR")
    level = TLogLevel::llError;
  else
    return false;
  return true;
}

std::string ReadIfPresent(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing file reads as empty text, and so does an error from exists(), which then returns
  // false. A folder that holds only the current log still loads.
  if (!std::filesystem::exists(path, ec)) return {};
  return ReadFileBytes(path);
}

}  // namespace

std::vector<TLogViewLine> ParseLogText(std::string_view text) {
  std::vector<TLogViewLine> lines;
  // Untagged lines before the first tag count as information.
  TLogLevel current = TLogLevel::llInfo;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Drops the carriage return of CRLF line ends, so a file written with either ending parses the
    // same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    // Empty lines are dropped; they neither show nor count in the status line's total.
    if (line.empty()) continue;
    TLogLevel level = current;
    // For "10:00 [ERROR] x" followed by "  at y", both lines get llError, and the second line
    // leaves current unchanged.
    if (ReadLevelTag(line, level)) current = level;
    lines.push_back({level, std::string(line)});
  }
  return lines;
}

std::vector<const TLogViewLine*> FilterLogLines(const std::vector<TLogViewLine>& lines,
                                                TLogLevel minimum, const QString& search) {
  std::vector<const TLogViewLine*> shown;
  const QString needle = search.trimmed();
  for (const TLogViewLine& line : lines) {
    // Compares enum values, so the order of TLogLevel is taken as the order of severity, the same
    // order the level combo's index follows.
    if (static_cast<int>(line.Level) < static_cast<int>(minimum)) continue;
    // The search text is trimmed first, so a search of only spaces shows every line.
    if (!needle.isEmpty() && !ToQ(line.Text).contains(needle, Qt::CaseInsensitive)) continue;
    // The pointers point into `lines` and stay valid only while that vector is unchanged;
    // ApplyFilter uses them before FLines can be replaced.
    shown.push_back(&line);
  }
  return shown;
}

TLogViewerForm::TLogViewerForm(std::filesystem::path configDir, IDesktopDialogs& dialogs,
                               QWidget* parent)
    : QWidget(parent, Qt::Window), FConfigDir(std::move(configDir)), FDialogs(dialogs) {
  setObjectName(QStringLiteral("TLogViewerForm"));
  // OpenViewer keeps no pointer of its own, so closing the window is what frees it.
  setAttribute(Qt::WA_DeleteOnClose);
  FWorkers = std::make_unique<TWorkerPool>(this, [this](const std::string& text) {
    FDialogs.ShowMessage(this, TMessageKind::Error, ToQ(text));
  });
  setWindowTitle(QStringLiteral("Log Kayitlari"));
  setFont(UiFont(13));
  resize(1000, 640);
  BuildLayout();
  FFollowTimer = new QTimer(this);
  // Two seconds between size checks.
  FFollowTimer->setInterval(kFollowIntervalMs);
  connect(FFollowTimer, &QTimer::timeout, this, [this] { FollowTick(); });
  FFollowTimer->start();
  // The first read starts at once rather than waiting for the first timer tick.
  ReloadLog();
}

TLogViewerForm::~TLogViewerForm() {
  // The pool is reset before the implicit member destruction. Declared before FLines, it would
  // otherwise be destroyed after FLines and the other later members.
  FFollowTimer->stop();
  FWorkers.reset();
}

TLogViewerForm* TLogViewerForm::OpenViewer(const std::filesystem::path& configDir,
                                           IDesktopDialogs& dialogs) {
  // No parent: the viewer is a top-level window and deletes itself on close.
  auto* viewer = new TLogViewerForm(configDir, dialogs);
  if (const QScreen* screen = QApplication::primaryScreen()) {
    // Centres the window on the primary screen's usable area; with no primary screen it opens
    // where the system places it.
    QRect frame = viewer->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    viewer->move(frame.topLeft());
  }
  viewer->show();
  return viewer;
}

void TLogViewerForm::BuildLayout() {
  auto* root = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  cmbLevel = new QComboBox(this);
  cmbLevel->setObjectName(QStringLiteral("cmbLevel"));
  // Index = lowest level shown (TLogLevel order).
  cmbLevel->addItems({QStringLiteral("Tum kayitlar"), QStringLiteral("Bilgi ve ustu"),
                      QStringLiteral("Uyari ve hatalar"), QStringLiteral("Yalnizca hatalar")});
  // Index 1 starts the view at information and above, which hides debug lines.
  cmbLevel->setCurrentIndex(1);
  edtSearch = new QLineEdit(this);
  edtSearch->setObjectName(QStringLiteral("edtSearch"));
  edtSearch->setPlaceholderText(QStringLiteral("Ara (plan, dosya, hata metni...)"));
  edtSearch->setClearButtonEnabled(true);
  chkFollow = new QCheckBox(QStringLiteral("Canli izle"), this);
  chkFollow->setObjectName(QStringLiteral("chkFollow"));
  chkFollow->setChecked(true);
  btnReload = new QPushButton(QStringLiteral("Yenile"), this);
  btnReload->setObjectName(QStringLiteral("btnReload"));
  bar->addWidget(new QLabel(QStringLiteral("Seviye:"), this));
  bar->addWidget(cmbLevel);
  bar->addWidget(edtSearch, 1);
  bar->addWidget(chkFollow);
  bar->addWidget(btnReload);
  root->addLayout(bar);

  memLog = new QPlainTextEdit(this);
  memLog->setObjectName(QStringLiteral("memLog"));
  memLog->setReadOnly(true);
  // Without wrapping, one log line stays one row, and long lines scroll sideways.
  memLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPixelSize(12);
  memLog->setFont(fixed);
  root->addWidget(memLog, 1);
  lblStatus = new QLabel(this);
  lblStatus->setObjectName(QStringLiteral("lblStatus"));
  root->addWidget(lblStatus);

  // Level and search changes refilter FLines in memory and do not read the files again.
  connect(cmbLevel, &QComboBox::currentIndexChanged, this, [this] { ApplyFilter(); });
  connect(edtSearch, &QLineEdit::textChanged, this, [this] { ApplyFilter(); });
  connect(btnReload, &QPushButton::clicked, this, [this] { ReloadLog(); });
}

void TLogViewerForm::ReloadLog() {
  // A reload asked for during a read is dropped, not queued; the next FollowTick notices a size
  // that changed in the meantime.
  if (FReading) return;
  FReading = true;
  lblStatus->setText(QStringLiteral("Log okunuyor..."));
  struct TRead {
    std::vector<TLogViewLine> Lines;
    std::uintmax_t Size = 0;
  };
  // The worker gets its own copy of the folder path and touches no member of the form.
  const std::filesystem::path dir = FConfigDir;
  FWorkers->Run<TRead>(
      "Log okuma",
      [dir] {
        TRead read;
        // The older generation first: together they are the log in time order.
        const std::string text = ReadIfPresent(dir / std::string(kOldLogFileName)) +
                                 ReadIfPresent(dir / std::string(kLogFileName));
        // The older file's text comes first, so lines without a tag at the start of the current
        // file take the level of the older file's last tagged line.
        read.Lines = ParseLogText(text);
        std::error_code ec;
        // On error, file_size returns the all-ones value, which differs from any real size, so
        // once the file appears the next tick reloads.
        read.Size = std::filesystem::file_size(dir / std::string(kLogFileName), ec);
        return read;
      },
      [this](TRead read) {
        // The flag is cleared on both the success and the error path, or FollowTick and ReloadLog
        // would stay blocked.
        FReading = false;
        FLines = std::move(read.Lines);
        FLastSize = read.Size;
        ApplyFilter();
      },
      [this](const std::string& error) {
        FReading = false;
        lblStatus->setText(QStringLiteral("Log okunamadi: ") + ToQ(error));
      });
}

void TLogViewerForm::ApplyFilter() {
  // A combo with no current item gives -1, which is treated as index 0, every level.
  const auto minimum = static_cast<TLogLevel>(std::max(0, cmbLevel->currentIndex()));
  const std::vector<const TLogViewLine*> shown = FilterLogLines(FLines, minimum, edtSearch->text());
  QString text;
  for (const TLogViewLine* line : shown) {
    text += ToQ(line->Text);
    text += QLatin1Char('\n');
  }
  memLog->setPlainText(text);
  // When following, jumps to the last line after the text has been replaced.
  if (chkFollow->isChecked())
    memLog->verticalScrollBar()->setValue(memLog->verticalScrollBar()->maximum());
  // For example "120 / 800 satir gosteriliyor": the shown count against every parsed line.
  lblStatus->setText(
      QStringLiteral("%1 / %2 satir gosteriliyor").arg(shown.size()).arg(FLines.size()));
}

QString TLogViewerForm::ShownText() const {
  return memLog->toPlainText();
}

void TLogViewerForm::FollowTick() {
  // No size check while a read is running, since its result will set FLastSize anyway.
  if (!chkFollow->isChecked() || FReading) return;
  std::error_code ec;
  const std::uintmax_t size =
      std::filesystem::file_size(FConfigDir / std::string(kLogFileName), ec);
  // A size read that fails on this tick is skipped, and the next tick tries again.
  if (!ec && size != FLastSize) ReloadLog();
}

}  // namespace brevanto
