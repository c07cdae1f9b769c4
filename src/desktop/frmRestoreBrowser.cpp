/*
 * Lists a backup plan's files on the cloud drive, groups them by the database or source folder
 * named in local restore records, loads a file's revisions when its row is expanded, and downloads
 * a chosen file or revision into a picked folder. Each backend call runs on the worker pool, and
 * its GUI-thread callback rebuilds the tree or status. FBusy counts running jobs. Every success
 * and error callback decrements it and calls UpdateButtons, so the buttons stay disabled while
 * anything is pending. Rows carry an index into FFiles and FRevisions rather than the data itself,
 * so those vectors must stay aligned with the tree.
 */
#include "desktop/frmRestoreBrowser.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <system_error>

#include "common/Files.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "desktop/DesktopStyle.h"
#include "desktop/frmPlanDriveFiles.h"
#include "engine/uRestoreMetadata.h"
#include "foundation/uLogger.h"

namespace brevanto {

namespace {

// On file rows and revision rows, this role holds the index of the file in FFiles.
constexpr int kFileRole = Qt::UserRole;
constexpr int kRevisionRole = Qt::UserRole + 1;
// Values stored under kRevisionRole. -2 marks a group header and -1 a file row. 0 and up index
// into that file's FRevisions slot, newest first.
constexpr int kGroupRow = -2;
constexpr int kFileRow = -1;

// Lowercases ASCII letters only; other bytes, including UTF-8 sequences, pass through unchanged.
// Both the map keys and the drive names go through it, so matching ignores case for ASCII alone.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

}  // namespace

// Builds a map from the lowercased backup file name to its database name, or to its source folder
// when the database name is empty. An unparsable or non-object file is skipped, and a throwing
// record is logged and skipped, so one bad record never empties the map. When two records name the
// same backup, the one iterated later wins.
std::map<std::string, std::string> ReadRestoreSources(const std::filesystem::path& restoreMetaDir) {
  std::map<std::string, std::string> sources;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(restoreMetaDir, ec)) {
    // plans.json shares the folder but is not a restore record.
    if (entry.path().extension() != ".json" || entry.path().filename() == "plans.json") continue;
    try {
      const auto json = TryParseJson(StripUtf8Bom(ReadFileBytes(entry.path())));
      if (!json || !json->is_object()) continue;
      const TRestoreMetadata record = RestoreMetadataFromJson(*json);
      const std::string source =
          !record.DatabaseName.empty() ? record.DatabaseName : record.SourceFolder;
      // A record without a backup name or any source cannot place a file in a group, so it is
      // dropped.
      if (!record.BackupFileName.empty() && !source.empty())
        sources[Lower(record.BackupFileName)] = source;
    } catch (const std::exception& e) {
      LogException("Restore kaydi okunamadi", &e);
    }
  }
  return sources;
}

TRestoreBrowserForm::TRestoreBrowserForm(const TBackupPlan& plan, IDesktopBackend& backend,
                                         std::filesystem::path configDir, IDesktopDialogs& dialogs,
                                         QWidget* parent)
    : QWidget(parent, Qt::Window),
      FPlan(plan),
      FBackend(backend),
      FConfigDir(std::move(configDir)),
      FDialogs(dialogs) {
  setObjectName(QStringLiteral("TRestoreBrowserForm"));
  // The form deletes itself when closed, so callers must not keep the pointer past that.
  setAttribute(Qt::WA_DeleteOnClose);
  // Errors the pool reports without a job callback are shown as error dialogs.
  FWorkers =
      std::make_unique<TWorkerPool>(this, [this](const std::string& text) { ShowError(text); });
  setWindowTitle(QStringLiteral("Geri Yukleme Noktalari - ") + ToQ(FPlan.Name));
  setFont(UiFont(13));
  resize(900, 600);

  auto* root = new QVBoxLayout(this);
  FStatusLabel = new QLabel(this);
  FStatusLabel->setObjectName(QStringLiteral("FStatusLabel"));
  root->addWidget(FStatusLabel);
  FTree = new QTreeWidget(this);
  FTree->setObjectName(QStringLiteral("FTree"));
  FTree->setHeaderLabels({QStringLiteral("Veritabani / Dosya / Surum"), QStringLiteral("Tarih"),
                          QStringLiteral("Boyut")});
  FTree->setColumnWidth(0, 460);
  FTree->setColumnWidth(1, 200);
  FTree->setSelectionMode(QAbstractItemView::SingleSelection);
  root->addWidget(FTree, 1);
  auto* buttons = new QHBoxLayout;
  FDownloadButton = new QPushButton(QStringLiteral("Bu Noktayi Indir"), this);
  FDownloadButton->setObjectName(QStringLiteral("FDownloadButton"));
  FRefreshButton = new QPushButton(QStringLiteral("Yenile"), this);
  FRefreshButton->setObjectName(QStringLiteral("FRefreshButton"));
  auto* close = new QPushButton(QStringLiteral("Kapat"), this);
  buttons->addWidget(FDownloadButton);
  buttons->addWidget(FRefreshButton);
  buttons->addStretch(1);
  buttons->addWidget(close);
  root->addLayout(buttons);

  auto show = [this](const std::string& text) { ShowError(text); };
  ConnectGuarded(
      FDownloadButton, &QPushButton::clicked, this, "Geri yukleme indirme",
      [this] { DownloadSelectedPoint(); }, show);
  ConnectGuarded(
      FRefreshButton, &QPushButton::clicked, this, "Geri yukleme noktalari",
      [this] { LoadPoints(); }, show);
  connect(close, &QPushButton::clicked, this, [this] { this->close(); });
  // Only file rows load revisions. LoadRevisions returns at once if the row already has children,
  // so expanding again does not query again.
  connect(FTree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* row) {
    if (row->data(0, kRevisionRole).toInt() == kFileRow) LoadRevisions(row);
  });
  connect(FTree, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  LoadPoints();
}

// Tears down the worker pool in the destructor body, which runs before the QWidget base deletes
// the tree and labels the callbacks write to.
TRestoreBrowserForm::~TRestoreBrowserForm() {
  FWorkers.reset();
}

TRestoreBrowserForm* TRestoreBrowserForm::OpenForPlan(const TBackupPlan& plan,
                                                      IDesktopBackend& backend,
                                                      const std::filesystem::path& configDir,
                                                      IDesktopDialogs& dialogs) {
  auto* window = new TRestoreBrowserForm(plan, backend, configDir, dialogs);
  // With no primary screen the window keeps its default position.
  if (const QScreen* screen = QApplication::primaryScreen()) {
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  window->show();
  return window;
}

// Download needs an idle form and a selected file or revision row; a group header does not count.
// Refresh only needs the form to be idle.
void TRestoreBrowserForm::UpdateButtons() {
  const QList<QTreeWidgetItem*> rows = FTree->selectedItems();
  const bool point = !rows.isEmpty() && rows.front()->data(0, kRevisionRole).toInt() != kGroupRow;
  FDownloadButton->setEnabled(FBusy == 0 && point);
  FRefreshButton->setEnabled(FBusy == 0);
}

void TRestoreBrowserForm::LoadPoints() {
  // Refuses while any job is running, including revision loads and downloads, because rebuilding
  // the tree would orphan their rows.
  if (FBusy > 0) return;
  ++FBusy;
  FStatusLabel->setText(QStringLiteral("Bulut dosyalari okunuyor..."));
  UpdateButtons();
  struct TListing {
    bool Ok = false;
    std::vector<TDriveFileInfo> Files;
    std::string Message;
    std::map<std::string, std::string> Sources;
  };
  // The worker gets the backend pointer, a copy of the plan and the folder path rather than this,
  // so it reads no form state off the GUI thread.
  IDesktopBackend* backend = &FBackend;
  const TBackupPlan plan = FPlan;
  const std::filesystem::path metaDir = FConfigDir / "restoremeta";
  FWorkers->Run<TListing>(
      "Geri yukleme noktalari",
      [backend, plan, metaDir] {
        TListing listing;
        listing.Ok = backend->ListPlanDriveBackups(plan, listing.Files, listing.Message);
        listing.Sources = ReadRestoreSources(metaDir);
        return listing;
      },
      [this](TListing listing) {
        --FBusy;
        FTree->clear();
        // A failed listing clears the tree, and the status then shows the backend message.
        FFiles = listing.Ok ? std::move(listing.Files) : std::vector<TDriveFileInfo>();
        // One empty revision slot per file, reset with the tree, so old revision indexes cannot
        // point into the new list.
        FRevisions.assign(FFiles.size(), {});
        std::map<QString, QTreeWidgetItem*> groups;
        const QLocale locale;
        for (size_t i = 0; i < FFiles.size(); ++i) {
          const TDriveFileInfo& file = FFiles[i];
          const auto source = listing.Sources.find(Lower(file.Name));
          const QString group = source != listing.Sources.end()
                                    ? ToQ(source->second)
                                    : QStringLiteral("Restore kaydi olmayan dosyalar");
          // Groups are created on first use and appended in that order. For example, a.bak and
          // b.bak recorded under database X plus an unrecorded c.bak make two groups: X, then the
          // catch-all group.
          QTreeWidgetItem*& parent = groups[group];
          if (parent == nullptr) {
            parent = new QTreeWidgetItem(FTree, {group});
            parent->setData(0, kRevisionRole, kGroupRow);
            QFont bold = parent->font(0);
            bold.setBold(true);
            parent->setFont(0, bold);
            parent->setExpanded(true);
          }
          auto* row = new QTreeWidgetItem(
              parent, {ToQ(file.Name),
                       file.ModifiedTime > 0 ? FormatDateTime(file.ModifiedTime, "dd.MM.yyyy hh:nn")
                                             : QStringLiteral("-"),
                       DriveSizeText(file.Size, locale)});
          row->setData(0, kFileRole, static_cast<int>(i));
          row->setData(0, kRevisionRole, kFileRow);
          // Forces the expand arrow before any children exist, since revisions load only on
          // expansion.
          row->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        }
        FStatusLabel->setText(
            listing.Ok ? QStringLiteral("%1 dosya, %2 grup. Surumleri gormek icin dosyayi acin.")
                             .arg(FFiles.size())
                             .arg(groups.size())
                       : ToQ(listing.Message));
        UpdateButtons();
      },
      [this](const std::string& error) {
        --FBusy;
        FStatusLabel->setText(ToQ(error));
        UpdateButtons();
      });
}

void TRestoreBrowserForm::LoadRevisions(QTreeWidgetItem* fileRow) {
  const int index = fileRow->data(0, kFileRole).toInt();
  // Skips stale indexes and rows whose revisions are already shown.
  if (index < 0 || static_cast<size_t>(index) >= FFiles.size() || fileRow->childCount() > 0) return;
  // Counting the revision load as busy blocks refresh and download until it answers.
  ++FBusy;
  UpdateButtons();
  struct TListing {
    bool Ok = false;
    std::vector<TDriveRevisionInfo> Revisions;
    std::string Message;
  };
  IDesktopBackend* backend = &FBackend;
  // The ID and name are copied now; the callback uses the name together with the index to find the
  // row again.
  const std::string fileID = FFiles[static_cast<size_t>(index)].FileID;
  const QString fileName = ToQ(FFiles[static_cast<size_t>(index)].Name);
  FWorkers->Run<TListing>(
      "Surum listesi",
      [backend, fileID] {
        TListing listing;
        listing.Ok = backend->ListDriveFileRevisions(fileID, listing.Revisions, listing.Message);
        return listing;
      },
      [this, index, fileName](TListing listing) {
        --FBusy;
        // The list may have been read again meanwhile: find the row by its file anew.
        QTreeWidgetItem* row = nullptr;
        for (QTreeWidgetItemIterator it(FTree); *it != nullptr; ++it)
          if ((*it)->data(0, kRevisionRole).toInt() == kFileRow &&
              (*it)->data(0, kFileRole).toInt() == index && (*it)->text(0) == fileName)
            row = *it;
        // Two requests can be in flight if the row is collapsed and expanded before the first
        // answer arrives. The later answer finds children already added and only updates the
        // buttons.
        if (row == nullptr || row->childCount() > 0) return UpdateButtons();
        if (!listing.Ok) {
          FStatusLabel->setText(ToQ(listing.Message));
          return UpdateButtons();
        }
        // Newest first; the stable sort keeps the backend order for equal times.
        std::stable_sort(listing.Revisions.begin(), listing.Revisions.end(),
                         [](const TDriveRevisionInfo& a, const TDriveRevisionInfo& b) {
                           return a.ModifiedTime > b.ModifiedTime;
                         });
        // Stored in the same order as the child rows, so a child's kRevisionRole value k indexes
        // this vector.
        FRevisions[static_cast<size_t>(index)] = listing.Revisions;
        const QLocale locale;
        const int count = static_cast<int>(listing.Revisions.size());
        for (int k = 0; k < count; ++k) {
          const TDriveRevisionInfo& revision = listing.Revisions[static_cast<size_t>(k)];
          auto* child = new QTreeWidgetItem(
              row, {QStringLiteral("Surum %1").arg(count - k),
                    revision.ModifiedTime > 0
                        ? FormatDateTime(revision.ModifiedTime, "dd.MM.yyyy hh:nn:ss")
                        : QStringLiteral("-"),
                    DriveSizeText(revision.Size, locale)});
          child->setData(0, kFileRole, index);
          child->setData(0, kRevisionRole, k);
        }
        // A file with no revisions loses its expand arrow after loading.
        row->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
        UpdateButtons();
      },
      [this](const std::string& error) {
        --FBusy;
        FStatusLabel->setText(ToQ(error));
        UpdateButtons();
      });
}

void TRestoreBrowserForm::DownloadSelectedPoint() {
  const QList<QTreeWidgetItem*> rows = FTree->selectedItems();
  // An empty selection is treated like a group header, so it falls into the refusal below.
  const int revision = rows.isEmpty() ? kGroupRow : rows.front()->data(0, kRevisionRole).toInt();
  const int index = rows.isEmpty() ? -1 : rows.front()->data(0, kFileRole).toInt();
  if (FBusy > 0 || revision == kGroupRow || index < 0 ||
      static_cast<size_t>(index) >= FFiles.size()) {
    FDialogs.ShowMessage(this, TMessageKind::Information,
                         QStringLiteral("Indirmek icin bir dosya veya surum secin."));
    return;
  }
  const QString folder =
      FDialogs.PickFolder(this, QStringLiteral("Dosyalarin indirilecegi klasoru secin")).trimmed();
  // An empty folder means the picker was cancelled.
  if (folder.isEmpty()) return;
  const TDriveFileInfo file = FFiles[static_cast<size_t>(index)];
  TDriveRevisionInfo chosen;
  std::string localName = file.Name;
  // A revision is saved as name_rev_stamp plus the original extension, for example db.bak as
  // db_rev_<yyyymmdd_hhnnss>.bak. The revision ID replaces the stamp when there is no time. A name
  // with no dot, or only a leading dot, gets the suffix at the end.
  if (revision >= 0) {
    chosen = FRevisions[static_cast<size_t>(index)].at(static_cast<size_t>(revision));
    const QString name = ToQ(file.Name);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stamp = chosen.ModifiedTime > 0
                              ? FormatDateTime(chosen.ModifiedTime, "yyyymmdd_hhnnss")
                              : ToQ(chosen.RevisionID);
    localName = ToStd((dot <= 0 ? name : name.left(dot)) + QStringLiteral("_rev_") + stamp +
                      (dot <= 0 ? QString() : name.mid(dot)));
  }
  ++FBusy;
  UpdateButtons();
  FStatusLabel->setText(QStringLiteral("Indiriliyor: ") + ToQ(localName));
  struct TAnswer {
    bool Ok = false;
    std::string Message;
    std::string Target;
  };
  IDesktopBackend* backend = &FBackend;
  const std::filesystem::path target = Utf8ToPath(ToStd(folder));
  FWorkers->Run<TAnswer>(
      "Geri yukleme indirme",
      [backend, file, chosen, revision, localName, target] {
        TAnswer answer;
        // The name comes from Drive: only a plain file name directly in the folder.
        const auto path = TPlanDriveFilesForm::MakeUniqueTargetPath(target, localName);
        if (!path) {
          answer.Message = "Guvenli olmayan dosya yolu reddedildi: " + localName;
          return answer;
        }
        // Only the file name is reported back, because the path may differ from localName once a
        // unique name is chosen.
        answer.Target = PathToUtf8(path->filename());
        answer.Ok = revision >= 0 ? backend->DownloadDriveFileRevision(
                                        file.FileID, chosen.RevisionID, PathToUtf8(*path),
                                        answer.Message, {}, nullptr)
                                  : backend->DownloadDriveBackupFile(file, PathToUtf8(*path),
                                                                     answer.Message, {}, nullptr);
        return answer;
      },
      [this](TAnswer answer) {
        --FBusy;
        UpdateButtons();
        FStatusLabel->setText(answer.Ok ? QStringLiteral("Indirildi: ") + ToQ(answer.Target)
                                        : QStringLiteral("Indirme basarisiz."));
        // The backend message is shown on both success and failure.
        FDialogs.ShowMessage(this, answer.Ok ? TMessageKind::Information : TMessageKind::Error,
                             ToQ(answer.Message));
      },
      [this](const std::string& error) {
        --FBusy;
        UpdateButtons();
        FStatusLabel->setText(QStringLiteral("Indirme basarisiz."));
        FDialogs.ShowMessage(this, TMessageKind::Error, ToQ(error));
      });
}

// Used by the worker pool and the guarded button handlers to report failures as error dialogs.
void TRestoreBrowserForm::ShowError(const std::string& text) {
  FDialogs.ShowMessage(this, TMessageKind::Error, ToQ(text));
}

}  // namespace brevanto
