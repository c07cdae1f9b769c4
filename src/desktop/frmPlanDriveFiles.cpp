/*
 * Two top-level windows for a plan's cloud backups: one lists the plan's files and downloads one
 * or all of them into a chosen folder, the other lists one file's revisions and saves a chosen
 * revision. Each window owns a TWorkerPool; listings and downloads run on it, and their results
 * come back to the window, which fills the list and the status line. FBusy (a download) and
 * FListing (a listing) gate every action, and UpdateButtons turns them into button states. Closing
 * while a download works is refused until it ends; FCloseWhenDone then makes the finish step close
 * the window. Each download path goes through MakeUniqueTargetPath, which refuses any relative
 * path whose parts are not plain names.
 */
#include "desktop/frmPlanDriveFiles.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "common/Files.h"
#include "common/Strings.h"
#include "desktop/DesktopStyle.h"
#include "desktop/frmRestoreBrowser.h"
#include "engine/uCloudBackup.h"
#include "foundation/uLogger.h"

namespace brevanto {

namespace {

const QColor kPageColour(0xF8, 0xF5, 0xF3);
const QColor kHeaderColour(0x22, 0x2F, 0x3E);
const QColor kHeaderTextColour(0xD1, 0xD8, 0xE1);
// Asked by the files window's closeEvent, once per pending close, while a download works.
const QString kCloseQuestion =
    QStringLiteral("Indirme suruyor. Kalan dosyalar iptal edilip pencere kapatilsin mi?");

// The widgets BuildFrame creates, handed back so each window can store them in its own fields; all
// are children of the window and live as long as it does.
struct TWindowParts {
  QWidget* Header;
  QLabel* Info;
  QLabel* Status;
  QTreeWidget* List;
  QWidget* Bottom;
};

// The common frame of both windows: dark header with two lines, the list, the button strip.
TWindowParts BuildFrame(QWidget* window, const QString& info,
                        std::initializer_list<std::pair<const char*, int>> columns) {
  SetBackground(window, kPageColour);
  window->setFont(UiFont(13));
  auto* root = new QVBoxLayout(window);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // The header has no layout: the title and status line sit at fixed positions inside its 86 px
  // height (status at y 54, 22 high, so it ends at 76).
  auto* header = new QWidget(window);
  header->setObjectName(QStringLiteral("FHeaderPanel"));
  header->setFixedHeight(86);
  SetBackground(header, kHeaderColour);
  auto* infoLabel = new QLabel(info, header);
  infoLabel->setObjectName(QStringLiteral("FInfoLabel"));
  infoLabel->setFont(UiFont(25, TFontWeight::Semibold));
  SetTextColour(infoLabel, Qt::white);
  // Sized to its text because it is placed with move() rather than by a layout.
  infoLabel->adjustSize();
  infoLabel->move(24, 18);
  auto* status = new QLabel(header);
  status->setObjectName(QStringLiteral("FStatusLabel"));
  status->setFont(UiFont(14));
  SetTextColour(status, kHeaderTextColour);
  status->setGeometry(26, 54, 1000, 22);
  root->addWidget(header);

  auto* list = new QTreeWidget(window);
  list->setObjectName(QStringLiteral("FListView"));
  list->setRootIsDecorated(false);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list->setUniformRowHeights(true);
  list->setFont(UiFont(15));
  QPalette palette = list->palette();
  palette.setColor(QPalette::Base, Qt::white);
  list->setPalette(palette);
  QStringList titles;
  // The column pairs are walked twice in the same order, so column i gets the title and width of
  // the i-th pair.
  for (const auto& column : columns) titles.push_back(QString::fromUtf8(column.first));
  list->setHeaderLabels(titles);
  int i = 0;
  for (const auto& column : columns) list->setColumnWidth(i++, column.second);
  // Stretch 1 gives the list all the height the fixed 86 px header and 76 px bottom strip leave.
  root->addWidget(list, 1);

  auto* bottom = new QWidget(window);
  bottom->setObjectName(QStringLiteral("FBottomPanel"));
  bottom->setFixedHeight(76);
  SetBackground(bottom, Qt::white);
  root->addWidget(bottom);
  return {header, infoLabel, status, list, bottom};
}

// Placed by absolute geometry in the 76 px strip: y 18 and height 36 leave 22 px below the button.
QPushButton* BottomButton(QWidget* bottom, const char* name, const QString& text, int left,
                          int width) {
  auto* button = new QPushButton(text, bottom);
  button->setObjectName(QString::fromLatin1(name));
  button->setFont(UiFont(14));
  button->setGeometry(left, 18, width, 36);
  return button;
}

// Keeps "Kapat" at its distance from the right edge when the window is resized.
class TRightAnchor final : public QObject {
 public:
  // Parented to the panel, so the filter is deleted with it; only resize events of the panel are
  // acted on.
  TRightAnchor(QWidget* panel, QWidget* button, int fromRight)
      : QObject(panel), FButton(button), FFromRight(fromRight) {
    panel->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The button's left edge stays fFromRight px from the right edge, for example 1040 - 160 =
    // 880; y is kept as it is.
    if (event->type() == QEvent::Resize)
      FButton->move(static_cast<QWidget*>(watched)->width() - FFromRight, FButton->y());
    // Returning false lets the panel handle the resize as usual.
    return false;
  }

 private:
  QWidget* FButton;
  int FFromRight;
};

// Moves the window's frame to the centre of the primary screen's usable area; with no primary
// screen the window stays where it is.
void CentreOnScreen(QWidget* window) {
  if (const QScreen* screen = QApplication::primaryScreen()) {
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
}

// Uppercased text after the last dot, empty without a dot: "a.tar.gz" gives "GZ", and ".env" gives
// "ENV" because a dot at 0 still counts.
QString ExtensionText(const std::string& name) {
  const QString text = ToQ(name);
  const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : text.mid(dot + 1).toUpper();
}

// Relative path of a listed file as the list shows it and the download uses it.
std::string RelativeOrName(const TDriveFileInfo& file) {
  // A RelativePath of only blanks counts as empty and falls back to the bare Name.
  const std::string relative = Trim(file.RelativePath);
  return relative.empty() ? file.Name : relative;
}

// Target stays empty when the path was refused or making it raised.
struct TDownloadAnswer {
  bool Ok = false;
  std::string Message;
  std::filesystem::path Target;
};

// One file into the folder: a refused path or an exception counts as a failure with its text.
TDownloadAnswer DownloadInto(IDesktopBackend& backend, const TDriveFileInfo& file,
                             const std::filesystem::path& folder) {
  TDownloadAnswer answer;
  const std::string relative = RelativeOrName(file);
  try {
    // Inside the try because making the path can create folders, which can throw; that failure is
    // reported like a failed download.
    const auto target = TPlanDriveFilesForm::MakeUniqueTargetPath(folder, relative);
    // No path means some part of the relative path was refused; it is logged and the message names
    // the path.
    if (!target) {
      LogWarnFmt("Guvenli olmayan Drive yolu reddedildi: %s", relative);
      answer.Message = "Guvenli olmayan dosya yolu reddedildi: " + relative;
      return answer;
    }
    answer.Target = *target;
    // Runs to its end: a batch is cancelled between files.
    answer.Ok =
        backend.DownloadDriveBackupFile(file, PathToUtf8(*target), answer.Message, {}, nullptr);
  } catch (const std::exception& e) {
    LogException("Drive dosyasi indirilemedi", &e);
    answer.Ok = false;
    answer.Message = e.what();
  }
  return answer;
}

// One listing of either window on its worker; `listing`, set by the caller, is cleared when it
// is back. The status line then shows the listing's own message, else `found` with the count, or
// the failure; `fill` shows the items (none after a failure).
template <typename TItem>
void RunListing(TWorkerPool& workers, const std::string& task, bool& listing, QLabel* status,
                std::vector<TItem>& items, const QString& found,
                std::function<bool(std::vector<TItem>&, std::string&)> list,
                std::function<void()> fill) {
  // What the worker hands back: the backend's verdict, its items and its message.
  struct TListing {
    bool Ok = false;
    std::vector<TItem> Items;
    std::string Message;
  };
  // The work lambda captures only `list`, so the worker touches no window state; the other two
  // lambdas hold references into the window whose pool runs them.
  workers.Run<TListing>(
      task,
      [list = std::move(list)] {
        TListing result;
        result.Ok = list(result.Items, result.Message);
        return result;
      },
      [&listing, status, &items, found, fill](TListing result) {
        listing = false;
        // On failure the list is emptied, so buttons that need files or a selection turn off after
        // `fill`.
        if (!result.Ok) {
          status->setText(ToQ(result.Message));
          items.clear();
        } else {
          items = std::move(result.Items);
          // The backend's own message wins; with none, `found` gets the count, for example 3 gives
          // "3 dosya bulundu...".
          status->setText(!result.Message.empty() ? ToQ(result.Message) : found.arg(items.size()));
        }
        fill();
      },
      [&listing, status, &items, fill](const std::string& error) {
        listing = false;
        status->setText(ToQ(error));
        items.clear();
        fill();
      });
}

}  // namespace

// 1024-based units with one decimal in the locale's decimal mark and no group separator. 1536
// gives "1.5 KB", 1048576 gives "1.0 MB", 1000 gives "1000 B"; a negative size falls into the byte
// case, as "-5 B".
QString DriveSizeText(std::int64_t bytes, const QLocale& locale) {
  constexpr double kK = 1024.0;
  const auto value = static_cast<double>(bytes);
  QLocale plain = locale;
  plain.setNumberOptions(QLocale::OmitGroupSeparator);
  if (value >= kK * kK * kK) return plain.toString(value / (kK * kK * kK), 'f', 1) + " GB";
  if (value >= kK * kK) return plain.toString(value / (kK * kK), 'f', 1) + " MB";
  // Bytes are compared as the integer, so 1023 stays in bytes and 1024 becomes "1.0 KB".
  if (bytes < 1024) return QString::number(bytes) + " B";
  return plain.toString(value / kK, 'f', 1) + " KB";
}

// --- files window ---

TPlanDriveFilesForm::TPlanDriveFilesForm(const TBackupPlan& plan, IDesktopBackend& backend,
                                         IDesktopDialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window),
      FPlan(plan),
      FBackend(backend),
      FDialogs(dialogs),
      FCancel(std::make_shared<std::atomic<bool>>(false)) {
  setObjectName(QStringLiteral("TPlanDriveFilesForm"));
  // The window deletes itself once a close is accepted, so OpenForPlan's pointer is only good
  // while it is open.
  setAttribute(Qt::WA_DeleteOnClose);
  // Texts the pool reports are shown by ShowError as error messages.
  FWorkers =
      std::make_unique<TWorkerPool>(this, [this](const std::string& text) { ShowError(text); });
  setWindowTitle(QStringLiteral("Bulut Yedek Dosyalari - ") + ToQ(FPlan.Name));
  resize(1040, 700);
  // BuildLayout creates FStatusLabel, so it must run before the status text is set; LoadFiles then
  // starts the first listing at once.
  BuildLayout();
  FStatusLabel->setText(ToQ(GetPlanBaseName(FPlan)) +
                        QStringLiteral(" icin bulut yedekleri listeleniyor."));
  LoadFiles();
}

TPlanDriveFilesForm::~TPlanDriveFilesForm() {
  // A running batch sees the flag before its next file; the flag is shared, so the worker can
  // still read it after this window is gone.
  FCancel->store(true);
  // The pool is reset here, while the fields its callbacks reference still exist.
  FWorkers.reset();
}

TPlanDriveFilesForm* TPlanDriveFilesForm::OpenForPlan(const TBackupPlan& plan,
                                                      IDesktopBackend& backend,
                                                      IDesktopDialogs& dialogs,
                                                      const std::filesystem::path& configDir) {
  auto* window = new TPlanDriveFilesForm(plan, backend, dialogs);
  // Without a config dir the Restore button stays hidden.
  if (!configDir.empty()) window->SetRestoreConfigDir(configDir);
  CentreOnScreen(window);
  window->show();
  return window;
}

// Buttons sit at fixed x positions in the bottom strip (20, 180, 330, 480, and 600 for Restore).
// Only Close follows the right edge, 160 px from it.
void TPlanDriveFilesForm::BuildLayout() {
  const TWindowParts parts =
      BuildFrame(this, QStringLiteral("Bulut Yedek Dosyalari"),
                 {{"Dosya", 520}, {"Boyut", 130}, {"Degistirilme", 190}, {"Tip", 110}});
  FHeaderPanel = parts.Header;
  FInfoLabel = parts.Info;
  FStatusLabel = parts.Status;
  FListView = parts.List;
  FBottomPanel = parts.Bottom;
  FDownloadButton =
      BottomButton(FBottomPanel, "FDownloadButton", QStringLiteral("Secileni Indir"), 20, 150);
  FDownloadAllButton =
      BottomButton(FBottomPanel, "FDownloadAllButton", QStringLiteral("Tumunu Indir"), 180, 140);
  FRevisionsButton =
      BottomButton(FBottomPanel, "FRevisionsButton", QStringLiteral("Surumler..."), 330, 140);
  FRefreshButton = BottomButton(FBottomPanel, "FRefreshButton", QStringLiteral("Yenile"), 480, 110);
  FCloseButton =
      BottomButton(FBottomPanel, "FCloseButton", QStringLiteral("Kapat"), width() - 160, 110);
  new TRightAnchor(FBottomPanel, FCloseButton, 160);
  // Download, Download All and Revisions stay off until a listing and a selection turn them on
  // through UpdateButtons.
  FDownloadButton->setEnabled(false);
  FDownloadAllButton->setEnabled(false);
  FRevisionsButton->setEnabled(false);
  FRestoreButton =
      BottomButton(FBottomPanel, "FRestoreButton", QStringLiteral("Geri Yukleme..."), 600, 150);
  FRestoreButton->hide();
  connect(FRestoreButton, &QPushButton::clicked, this,
          [this] { TRestoreBrowserForm::OpenForPlan(FPlan, FBackend, FConfigDir, FDialogs); });

  // Each guarded handler gets a context name and ShowError as the way its error text is shown.
  auto show = [this](const std::string& text) { ShowError(text); };
  const auto download = [this] { DownloadSelectedFile(); };
  ConnectGuarded(FDownloadButton, &QPushButton::clicked, this, "Indirme", download, show);
  ConnectGuarded(
      FDownloadAllButton, &QPushButton::clicked, this, "Toplu indirme",
      [this] { DownloadAllFiles(); }, show);
  ConnectGuarded(
      FRevisionsButton, &QPushButton::clicked, this, "Surumler", [this] { ShowRevisions(); }, show);
  ConnectGuarded(
      FRefreshButton, &QPushButton::clicked, this, "Listeleme", [this] { LoadFiles(); }, show);
  connect(FCloseButton, &QPushButton::clicked, this, [this] { close(); });
  connect(FListView, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  // A double click runs the same download as the button, with the same busy checks.
  ConnectGuarded(FListView, &QTreeWidget::itemDoubleClicked, this, "Indirme", download, show);
}

// A row's UserRole holds its index into FFiles, set by FillFileList; an index outside FFiles gives
// -1, the same as no selection.
int TPlanDriveFilesForm::SelectedIndex() const {
  const QList<QTreeWidgetItem*> rows = FListView->selectedItems();
  if (rows.isEmpty()) return -1;
  const int index = rows.front()->data(0, Qt::UserRole).toInt();
  return index >= 0 && static_cast<size_t>(index) < FFiles.size() ? index : -1;
}

// Revisions needs only a selection, since it opens a separate window, so it stays usable during a
// download; the others also need no download or listing to be working.
void TPlanDriveFilesForm::UpdateButtons() {
  const bool selected = SelectedIndex() >= 0;
  const bool idle = !FBusy && !FListing;
  FDownloadButton->setEnabled(idle && selected);
  FRevisionsButton->setEnabled(selected);
  FDownloadAllButton->setEnabled(idle && !FFiles.empty());
  FRefreshButton->setEnabled(idle);
}

void TPlanDriveFilesForm::SetBusy(bool busy) {
  FBusy = busy;
  // The wait cursor covers this window only.
  if (busy)
    setCursor(Qt::WaitCursor);
  else
    unsetCursor();
  UpdateButtons();
}

void TPlanDriveFilesForm::LoadFiles() {
  // Only one listing at a time, and none while a download works, since a listing replaces FFiles.
  if (FBusy || FListing) return;
  FListing = true;
  FStatusLabel->setText(QStringLiteral("Bulut dosyalari okunuyor..."));
  UpdateButtons();
  // The backend pointer and a copy of the plan go to the worker, so it reads nothing of the
  // window.
  IDesktopBackend* backend = &FBackend;
  const TBackupPlan plan = FPlan;
  RunListing<TDriveFileInfo>(
      *FWorkers, "Bulut dosyalari", FListing, FStatusLabel, FFiles,
      QStringLiteral("%1 dosya bulundu. Cift tiklayarak indirebilirsiniz."),
      [backend, plan](std::vector<TDriveFileInfo>& files, std::string& message) {
        return backend->ListPlanDriveBackups(plan, files, message);
      },
      [this] { FillFileList(); });
}

void TPlanDriveFilesForm::FillFileList() {
  // Repainting is off while every row is rebuilt and comes back on after the last one.
  FListView->setUpdatesEnabled(false);
  FListView->clear();
  const QLocale locale;
  for (size_t i = 0; i < FFiles.size(); ++i) {
    const TDriveFileInfo& file = FFiles[i];
    auto* row = new QTreeWidgetItem(FListView);
    row->setText(0, ToQ(RelativeOrName(file)));
    row->setText(1, DriveSizeText(file.Size, locale));
    // A time of 0 or less shows "-".
    row->setText(2, file.ModifiedTime > 0 ? FormatDateTime(file.ModifiedTime, "dd.MM.yyyy hh:nn")
                                          : QStringLiteral("-"));
    // The type comes from Name, not from the relative path the first column shows.
    row->setText(3, ExtensionText(file.Name));
    // Stores i so SelectedIndex can map the row back to FFiles.
    row->setData(0, Qt::UserRole, static_cast<int>(i));
  }
  FListView->setUpdatesEnabled(true);
  UpdateButtons();
}

QString TPlanDriveFilesForm::ChooseTargetFolder() {
  // Trimmed, so a blank answer counts as empty and the callers treat it as cancelled.
  return FDialogs.PickFolder(this, QStringLiteral("Dosyalarin indirilecegi klasoru secin"))
      .trimmed();
}

// Builds the target below `folder` from a relative path, creating its subfolders; nullopt for an
// empty path, a rooted path, or any part SafeLocalFileName would change or empty.
std::optional<std::filesystem::path> TPlanDriveFilesForm::MakeUniqueTargetPath(
    const std::filesystem::path& folder, const std::string& relativePath) {
  if (relativePath.empty()) return std::nullopt;
  // A leading separator is a root ("/etc", "\\server\share"): never below the chosen folder.
  if (relativePath.front() == '/' || relativePath.front() == '\\') return std::nullopt;
  std::vector<std::string> parts;
  std::string part;
  // The added "/" closes the last part too; "a//b" and "dir/" both yield an empty part and are
  // refused.
  for (const char c : relativePath + "/") {
    if (c != '/' && c != '\\') {
      part += c;
      continue;
    }
    // Each part must name one entry inside its parent: no "..", ".", drive or empty part.
    const std::string safe = SafeLocalFileName(part);
    if (safe.empty() || safe != part) return std::nullopt;
    parts.push_back(part);
    part.clear();
  }
  std::filesystem::path dir = folder;
  // Every part but the last is a folder: "sub/f.txt" creates folder/sub and asks
  // GetUniqueLocalPath for "f.txt" there.
  for (size_t i = 0; i + 1 < parts.size(); ++i) dir /= Utf8ToPath(parts[i]);
  // Nothing is created when the path is a bare file name.
  if (dir != folder) std::filesystem::create_directories(dir);
  return GetUniqueLocalPath(dir, parts.back());
}

void TPlanDriveFilesForm::DownloadSelectedFile() {
  if (FBusy || FListing) return;
  const int index = SelectedIndex();
  if (index < 0) {
    FDialogs.ShowMessage(this, TMessageKind::Information,
                         QStringLiteral("Indirmek icin bir dosya secin."));
    return;
  }
  const QString folder = ChooseTargetFolder();
  if (folder.isEmpty()) return;
  // The worker gets its own copy of the file entry, not a reference into FFiles.
  const TDriveFileInfo file = FFiles[static_cast<size_t>(index)];
  FStatusLabel->setText(QStringLiteral("Indiriliyor: ") + ToQ(file.Name));
  SetBusy(true);
  IDesktopBackend* backend = &FBackend;
  const std::filesystem::path target = Utf8ToPath(ToStd(folder));
  auto finish = [this](const TDownloadAnswer& answer) {
    // Busy ends first so the close() below reaches a closeEvent that accepts.
    SetBusy(false);
    if (FCloseWhenDone) {
      close();
      return;
    }
    FStatusLabel->setText(answer.Ok ? QStringLiteral("Indirildi: ") +
                                          ToQ(PathToUtf8(answer.Target.filename()))
                                    : QStringLiteral("Indirme basarisiz."));
    FDialogs.ShowMessage(this, answer.Ok ? TMessageKind::Information : TMessageKind::Error,
                         ToQ(answer.Message));
  };
  FWorkers->Run<TDownloadAnswer>(
      "Drive dosyasi indirme",
      [backend, file, target] { return DownloadInto(*backend, file, target); }, finish,
      [finish](const std::string& error) {
        TDownloadAnswer answer;
        answer.Message = error;
        finish(answer);
      });
}

void TPlanDriveFilesForm::DownloadAllFiles() {
  if (FBusy || FListing) return;
  if (FFiles.empty()) {
    FDialogs.ShowMessage(this, TMessageKind::Information,
                         QStringLiteral("Indirilecek dosya bulunamadi."));
    return;
  }
  const QString folder = ChooseTargetFolder();
  if (folder.isEmpty()) return;
  // Cleared so an earlier cancel does not stop this batch before its first file.
  FCancel->store(false);
  SetBusy(true);

  struct TBatch {
    int Done = 0;
    int Failed = 0;
    bool Cancelled = false;
    std::string LastFailure;
  };
  IDesktopBackend* backend = &FBackend;
  TWorkerPool* workers = FWorkers.get();
  // The batch works on a copy of the list taken now, and reads nothing of the window afterwards.
  const std::vector<TDriveFileInfo> files = FFiles;
  const std::filesystem::path target = Utf8ToPath(ToStd(folder));
  const std::shared_ptr<std::atomic<bool>> cancel = FCancel;
  // QPointer, so a status line posted after the label is gone is dropped.
  QPointer<QLabel> status = FStatusLabel;
  auto finish = [this](const TBatch& batch) {
    SetBusy(false);
    if (FCloseWhenDone) {
      close();
      return;
    }
    QString text;
    // A cancelled batch only updates the status line and shows no message box.
    if (batch.Cancelled) {
      text = QStringLiteral("%1 dosya indirildi, indirme iptal edildi.").arg(batch.Done);
      FStatusLabel->setText(text);
      return;
    }
    // Only the last failure's text is shown, after the counts, for example "4 dosya indirildi, 1
    // dosya basarisiz."
    if (batch.Failed > 0) {
      text = QStringLiteral("%1 dosya indirildi, %2 dosya basarisiz.")
                 .arg(batch.Done)
                 .arg(batch.Failed);
      FStatusLabel->setText(text);
      FDialogs.ShowMessage(this, TMessageKind::Warning,
                           batch.LastFailure.empty()
                               ? text
                               : text + QStringLiteral("\r\n") + ToQ(batch.LastFailure));
      return;
    }
    FStatusLabel->setText(QStringLiteral("%1 dosya indirildi.").arg(batch.Done));
    FDialogs.ShowMessage(this, TMessageKind::Information,
                         QStringLiteral("%1 dosya basariyla indirildi.").arg(batch.Done));
  };
  FWorkers->Run<TBatch>(
      "Toplu indirme",
      [backend, workers, files, target, cancel, status] {
        TBatch batch;
        for (size_t i = 0; i < files.size(); ++i) {
          // Cancelled between files: the one in progress is always finished.
          if (cancel->load()) {
            batch.Cancelled = true;
            break;
          }
          // The position is 1-based: the second of five files shows "(2/5)".
          const QString line = QStringLiteral("Indiriliyor (%1/%2): %3")
                                   .arg(i + 1)
                                   .arg(files.size())
                                   .arg(ToQ(files[i].Name));
          // Posted rather than set here, so the label is changed on the window thread.
          workers->Post("Toplu indirme", [status, line] {
            if (status) status->setText(line);
          });
          // A failed file does not stop the batch; the next file is tried.
          const TDownloadAnswer answer = DownloadInto(*backend, files[i], target);
          if (answer.Ok) {
            ++batch.Done;
          } else {
            ++batch.Failed;
            batch.LastFailure = answer.Message;
          }
        }
        return batch;
      },
      finish,
      [finish](const std::string& error) {
        // A raising batch counts as one failure and zero downloads, even if some files finished
        // before the error.
        TBatch batch;
        batch.Failed = 1;
        batch.LastFailure = error;
        finish(batch);
      });
}

void TPlanDriveFilesForm::SetRestoreConfigDir(const std::filesystem::path& configDir) {
  FConfigDir = configDir;
  // Restore is offered only when a config dir is set.
  FRestoreButton->setVisible(!FConfigDir.empty());
}

void TPlanDriveFilesForm::ShowRevisions() {
  const int index = SelectedIndex();
  if (index < 0) {
    FDialogs.ShowMessage(this, TMessageKind::Information,
                         QStringLiteral("Surumlerini gormek icin bir dosya secin."));
    return;
  }
  // Opens a separate self-deleting revisions window, not parented to this one.
  TDriveFileRevisionsForm::OpenForFile(FFiles[static_cast<size_t>(index)], FBackend, FDialogs);
}

void TPlanDriveFilesForm::closeEvent(QCloseEvent* event) {
  // Idle: close at once.
  if (!FBusy) {
    event->accept();
    return;
  }
  // While busy the close is refused; the finish step closes the window once the download ends.
  event->ignore();
  // A second close while waiting is refused without asking again.
  if (FCloseWhenDone) return;  // asked already; closes when the current file is done
  if (!FDialogs.Confirm(this, kCloseQuestion)) return;
  FCloseWhenDone = true;
  // The batch stops before its next file; a single download does not read this flag and runs to
  // its end.
  FCancel->store(true);
  FStatusLabel->setText(QStringLiteral("Indirme iptal ediliyor..."));
}

void TPlanDriveFilesForm::ShowError(const std::string& text) {
  // Shows a worker error as an error message box.
  FDialogs.ShowMessage(this, TMessageKind::Error, ToQ(text));
}

// --- revisions window ---

TDriveFileRevisionsForm::TDriveFileRevisionsForm(const TDriveFileInfo& file,
                                                 IDesktopBackend& backend, IDesktopDialogs& dialogs,
                                                 QWidget* parent)
    : QWidget(parent, Qt::Window), FFileInfo(file), FBackend(backend), FDialogs(dialogs) {
  setObjectName(QStringLiteral("TDriveFileRevisionsForm"));
  // Deletes itself once closed; unlike the files window it keeps no cancel flag, so a revision
  // download always runs to its end.
  setAttribute(Qt::WA_DeleteOnClose);
  FWorkers =
      std::make_unique<TWorkerPool>(this, [this](const std::string& text) { ShowError(text); });
  setWindowTitle(QStringLiteral("Bulut Surumleri - ") + ToQ(FFileInfo.Name));
  resize(820, 540);
  // BuildLayout creates FStatusLabel, so it must run first; LoadRevisions then starts the first
  // listing.
  BuildLayout();
  FStatusLabel->setText(ToQ(FFileInfo.Name) + QStringLiteral(" icin sürümler listeleniyor."));
  LoadRevisions();
}

TDriveFileRevisionsForm::~TDriveFileRevisionsForm() {
  // The pool is reset here, while the fields its callbacks reference still exist.
  FWorkers.reset();
}

TDriveFileRevisionsForm* TDriveFileRevisionsForm::OpenForFile(const TDriveFileInfo& file,
                                                              IDesktopBackend& backend,
                                                              IDesktopDialogs& dialogs) {
  // Parentless top-level window that deletes itself on close, so the returned pointer is only good
  // while it is open.
  auto* window = new TDriveFileRevisionsForm(file, backend, dialogs);
  CentreOnScreen(window);
  window->show();
  return window;
}

void TDriveFileRevisionsForm::BuildLayout() {
  const TWindowParts parts = BuildFrame(
      this, QStringLiteral("Dosya Surumleri"),
      {{"#", 50}, {"Tarih", 200}, {"Boyut", 130}, {"Surum Kimligi", 220}, {"Saklanan", 100}});
  FHeaderPanel = parts.Header;
  FInfoLabel = parts.Info;
  FStatusLabel = parts.Status;
  FListView = parts.List;
  FBottomPanel = parts.Bottom;
  FDownloadButton =
      BottomButton(FBottomPanel, "FDownloadButton", QStringLiteral("Bu Surumu Indir"), 20, 170);
  FRefreshButton = BottomButton(FBottomPanel, "FRefreshButton", QStringLiteral("Yenile"), 200, 110);
  FCloseButton =
      BottomButton(FBottomPanel, "FCloseButton", QStringLiteral("Kapat"), width() - 140, 110);
  // Close follows the right edge at 140 px: 820 - 140 = 680 for the initial size.
  new TRightAnchor(FBottomPanel, FCloseButton, 140);
  FDownloadButton->setEnabled(false);
  auto show = [this](const std::string& text) { ShowError(text); };
  const auto download = [this] { DownloadSelectedRevision(); };
  ConnectGuarded(FDownloadButton, &QPushButton::clicked, this, "Surum indirme", download, show);
  ConnectGuarded(FListView, &QTreeWidget::itemDoubleClicked, this, "Surum indirme", download, show);
  ConnectGuarded(
      FRefreshButton, &QPushButton::clicked, this, "Surumler", [this] { LoadRevisions(); }, show);
  connect(FCloseButton, &QPushButton::clicked, this, [this] { close(); });
  connect(FListView, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
}

void TDriveFileRevisionsForm::UpdateButtons() {
  const bool idle = !FBusy && !FListing;
  // Reads the list's own selection rather than an index, since each row's data is always an index
  // set by FillRevisionList.
  FDownloadButton->setEnabled(idle && !FListView->selectedItems().isEmpty());
  FRefreshButton->setEnabled(idle);
}

void TDriveFileRevisionsForm::LoadRevisions() {
  // Only one listing at a time, and none during a download, since a listing replaces FRevisions.
  if (FBusy || FListing) return;
  FListing = true;
  FStatusLabel->setText(QStringLiteral("Surumler okunuyor..."));
  UpdateButtons();
  IDesktopBackend* backend = &FBackend;
  const std::string fileID = FFileInfo.FileID;
  RunListing<TDriveRevisionInfo>(
      *FWorkers, "Surum listesi", FListing, FStatusLabel, FRevisions,
      QStringLiteral("%1 surum bulundu. En yenisi en uste yerlestirildi."),
      [backend, fileID](std::vector<TDriveRevisionInfo>& revisions, std::string& message) {
        return backend->ListDriveFileRevisions(fileID, revisions, message);
      },
      [this] { FillRevisionList(); });
}

void TDriveFileRevisionsForm::FillRevisionList() {
  // Newest first by ModifiedTime; stable, so equal times keep the backend's order. Runs before the
  // rows are built, so row data indexes the sorted list.
  std::stable_sort(FRevisions.begin(), FRevisions.end(),
                   [](const TDriveRevisionInfo& a, const TDriveRevisionInfo& b) {
                     return a.ModifiedTime > b.ModifiedTime;
                   });
  FListView->setUpdatesEnabled(false);
  FListView->clear();
  const QLocale locale;
  const int count = static_cast<int>(FRevisions.size());
  for (int k = 0; k < count; ++k) {
    const TDriveRevisionInfo& revision = FRevisions[static_cast<size_t>(k)];
    auto* row = new QTreeWidgetItem(FListView);
    // The # column counts down from the total, so with three revisions the newest shows 3 and the
    // oldest 1.
    row->setText(0, QString::number(count - k));
    row->setText(1, revision.ModifiedTime > 0
                        ? FormatDateTime(revision.ModifiedTime, "dd.MM.yyyy hh:nn:ss")
                        : QStringLiteral("-"));
    row->setText(2, DriveSizeText(revision.Size, locale));
    row->setText(3, ToQ(revision.RevisionID));
    row->setText(4, revision.KeepForever ? QStringLiteral("Evet") : QStringLiteral("Hayir"));
    row->setData(0, Qt::UserRole, k);
  }
  FListView->setUpdatesEnabled(true);
  UpdateButtons();
}

QString TDriveFileRevisionsForm::SuggestedFileName(int row) const {
  // at() throws on a row outside FRevisions.
  const TDriveRevisionInfo& revision = FRevisions.at(static_cast<size_t>(row));
  // The Drive name only suggests a name; one that is not a plain file name is not offered.
  std::string name = SafeLocalFileName(FFileInfo.Name);
  // A name SafeLocalFileName empties is replaced with "dosya".
  if (name.empty()) name = "dosya";
  const QString text = ToQ(name);
  const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
  // A dot at 0 counts as no extension: ".env" keeps ".env" as its base. "report.pdf" gives base
  // "report" and extension ".pdf".
  const QString base = dot <= 0 ? text : text.left(dot);
  const QString extension = dot <= 0 ? QString() : text.mid(dot);
  // Without a time the stamp is the row's # number, count - row, matching the list's first column.
  const QString stamp = revision.ModifiedTime > 0
                            ? FormatDateTime(revision.ModifiedTime, "yyyymmdd_hhnnss")
                            : QString::number(static_cast<int>(FRevisions.size()) - row);
  return QStringLiteral("%1_rev_%2%3").arg(base, stamp, extension);
}

void TDriveFileRevisionsForm::DownloadSelectedRevision() {
  if (FBusy || FListing) return;
  const QList<QTreeWidgetItem*> rows = FListView->selectedItems();
  if (rows.isEmpty()) {
    FDialogs.ShowMessage(this, TMessageKind::Information,
                         QStringLiteral("Indirmek icin bir surum secin."));
    return;
  }
  const int row = rows.front()->data(0, Qt::UserRole).toInt();
  const QString suggested = SuggestedFileName(row);
  const qsizetype dot = suggested.lastIndexOf(QLatin1Char('.'));
  // The save dialog's filter follows the suggested extension, ".pdf" giving "*.pdf (*.pdf)"; with
  // no extension it offers all files.
  const QString filter = dot > 0 ? QStringLiteral("*%1 (*%1)").arg(suggested.mid(dot))
                                 : QStringLiteral("Tum dosyalar (*)");
  const QString path = FDialogs.PickSaveFile(
      this, QStringLiteral("Surumun kaydedilecegi konumu secin"), suggested, filter);
  if (path.isEmpty()) return;
  FStatusLabel->setText(QStringLiteral("Surum indiriliyor..."));
  // This class has no SetBusy, so the busy state is set here by hand and undone in `finish`.
  FBusy = true;
  setCursor(Qt::WaitCursor);
  UpdateButtons();
  struct TAnswer {
    bool Ok = false;
    std::string Message;
  };
  IDesktopBackend* backend = &FBackend;
  const std::string fileID = FFileInfo.FileID;
  const std::string revisionID = FRevisions[static_cast<size_t>(row)].RevisionID;
  const std::string target = ToStd(path);
  // Only the file name is shown in the status line after success.
  const QString fileName = ToQ(PathToUtf8(Utf8ToPath(target).filename()));
  auto finish = [this, fileName](const TAnswer& answer) {
    // Busy ends first so the close() below reaches a closeEvent that accepts.
    FBusy = false;
    unsetCursor();
    UpdateButtons();
    if (FCloseWhenDone) {
      close();
      return;
    }
    FStatusLabel->setText(answer.Ok ? QStringLiteral("Surum indirildi: ") + fileName
                                    : QStringLiteral("Surum indirilemedi."));
    FDialogs.ShowMessage(this, answer.Ok ? TMessageKind::Information : TMessageKind::Error,
                         ToQ(answer.Message));
  };
  FWorkers->Run<TAnswer>(
      "Surum indirme",
      [backend, fileID, revisionID, target] {
        TAnswer answer;
        // Runs to its end: closing the window waits for it.
        answer.Ok = backend->DownloadDriveFileRevision(fileID, revisionID, target, answer.Message,
                                                       {}, nullptr);
        return answer;
      },
      finish,
      [finish](const std::string& error) {
        TAnswer answer;
        answer.Message = error;
        finish(answer);
      });
}

void TDriveFileRevisionsForm::closeEvent(QCloseEvent* event) {
  if (!FBusy) {
    event->accept();
    return;
  }
  // While busy the close is refused; the download is not stopped, and on confirmation the window
  // closes when it ends.
  event->ignore();
  // A second close while waiting is refused without asking again.
  if (FCloseWhenDone) return;
  if (!FDialogs.Confirm(this,
                        QStringLiteral("Surum indiriliyor. Bittiginde pencere kapatilsin mi?")))
    return;
  FCloseWhenDone = true;
}

void TDriveFileRevisionsForm::ShowError(const std::string& text) {
  // Shows a worker error as an error message box.
  FDialogs.ShowMessage(this, TMessageKind::Error, ToQ(text));
}

}  // namespace brevanto
