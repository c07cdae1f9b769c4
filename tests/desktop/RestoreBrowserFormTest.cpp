// The restore browser: backups grouped by the database their restore record names, revisions as
// points in time, and a chosen point downloaded in one step under a safe, unique name.
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

#include "common/Files.h"
#include "common/Json.h"
#include "desktop/DesktopTestSupport.h"
#include "desktop/FakeDesktopBackend.h"
#include "desktop/frmPlanDriveFiles.h"
#include "desktop/frmRestoreBrowser.h"
#include "engine/uRestoreMetadata.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testing::SaveScreenshot;
using testing::TFakeDesktopBackend;
using testing::TScriptedDialogs;
using testing::TTempDir;
using testing::WaitFor;
using testing::WriteTextFile;

// Every backup has the same size and time, so only the ID and name tell them apart.
TDriveFileInfo Backup(const std::string& id, const std::string& name) {
  TDriveFileInfo file;
  file.FileID = id;
  file.Name = name;
  file.Size = 2048;
  file.ModifiedTime = EncodeDateTime(2026, 11, 3, 2, 0, 0);
  return file;
}

// Writes a restore record as a UTF-8 BOM followed by its JSON, named
// "<database>_restoreinfo.json"; create_directories makes the folder on the first call and does
// nothing on later ones.
void WriteRecord(const fs::path& dir, const std::string& database, const std::string& file) {
  TRestoreMetadata record;
  record.PlanID = "plan-1";
  record.DatabaseName = database;
  record.BackupFileName = file;
  fs::create_directories(dir);
  WriteTextFile(dir / (database + "_restoreinfo.json"),
                std::string(kUtf8Bom) + WriteStoredJson(RestoreMetadataToJson(record)));
}

class RestoreBrowserTest : public ::testing::Test {
 protected:
  // Two readable records plus one that does not parse. The Stok record names "STOK_FULL.bak" while
  // the listed file is "Stok_FULL.bak", and "../Eski.bak" has no record and a name that climbs out
  // of the folder.
  RestoreBrowserTest() {
    FPlan.ID = "plan-1";
    FPlan.Name = "Gece";
    WriteRecord(FDir / "restoremeta", "Muhasebe", "Muhasebe_FULL.bak");
    WriteRecord(FDir / "restoremeta", "Stok", "STOK_FULL.bak");
    WriteTextFile(FDir / "restoremeta" / "bozuk_restoreinfo.json", "{bozuk");
    FBackend.FListFiles = [](const TBackupPlan&, std::vector<TDriveFileInfo>& files, std::string&) {
      files = {Backup("m", "Muhasebe_FULL.bak"), Backup("s", "Stok_FULL.bak"),
               Backup("x", "../Eski.bak")};
      return true;
    };
    // Only file "m" has revisions, r1 and r2 a day apart; every other file lists successfully with
    // none.
    FBackend.FListRevisions = [](const std::string& id, std::vector<TDriveRevisionInfo>& revisions,
                                 std::string&) {
      if (id != "m") return true;
      revisions = {{"r1", EncodeDateTime(2026, 11, 1, 2, 0, 0), 1000, "", false, ""},
                   {"r2", EncodeDateTime(2026, 11, 2, 2, 0, 0), 1500, "", false, ""}};
      return true;
    };
    // The download folder exists beforehand, so the folder dialog's scripted answer names a real
    // directory.
    FTarget = FDir / "indir";
    fs::create_directories(FTarget);
  }
  // Walks the whole tree, children included, and returns the first item whose first column equals
  // text.
  QTreeWidgetItem* Find(TRestoreBrowserForm& form, const QString& text) {
    for (QTreeWidgetItemIterator it(form.Tree()); *it != nullptr; ++it)
      if ((*it)->text(0) == text) return *it;
    return nullptr;
  }
  TTempDir FDir;
  fs::path FTarget;
  TBackupPlan FPlan;
  TFakeDesktopBackend FBackend;
  TScriptedDialogs FDialogs;
};

// Backups fall into three top-level groups: one per readable record plus the group of files
// without a record.
TEST_F(RestoreBrowserTest, BackupsAreGroupedByTheirRecordsDatabase) {
  const auto sources = ReadRestoreSources(FDir / "restoremeta");
  EXPECT_EQ(sources.size(), 2u);  // the damaged record is skipped
  TRestoreBrowserForm form(FPlan, FBackend, FDir.Path(), FDialogs);
  form.setAttribute(Qt::WA_DeleteOnClose, false);
  // The listing runs off the UI thread; nothing in the tree can be read until IsBusy turns false.
  ASSERT_TRUE(WaitFor([&] { return !form.IsBusy(); }));
  QTreeWidget* tree = form.Tree();
  ASSERT_EQ(tree->topLevelItemCount(), 3);
  ASSERT_NE(Find(form, "Muhasebe"), nullptr);
  EXPECT_EQ(Find(form, "Muhasebe")->child(0)->text(0), "Muhasebe_FULL.bak");
  EXPECT_EQ(Find(form, "Stok")->child(0)->text(0), "Stok_FULL.bak");  // letter case ignored
  EXPECT_EQ(Find(form, "Restore kaydi olmayan dosyalar")->child(0)->text(0), "../Eski.bak");
  // With nothing selected, the download button stays disabled.
  EXPECT_FALSE(form.findChild<QPushButton*>("FDownloadButton")->isEnabled());
}

TEST_F(RestoreBrowserTest, ARevisionIsDownloadedInOneStepUnderAUniqueName) {
  std::string downloaded;
  FBackend.FDownloadRevision = [&](const std::string& id, const std::string& revision,
                                   const std::string& dest, std::string& message) {
    downloaded = id + "/" + revision + "->" + dest;
    WriteTextFile(Utf8ToPath(dest), "eski");
    message = "Surum indirildi.";
    return true;
  };
  // A file already exists at the name r1 would get, so the download has to pick the next free
  // name, with the "_1" suffix.
  WriteTextFile(FTarget / "Muhasebe_FULL_rev_20261101_020000.bak", "var olan");
  TRestoreBrowserForm form(FPlan, FBackend, FDir.Path(), FDialogs);
  form.setAttribute(Qt::WA_DeleteOnClose, false);
  ASSERT_TRUE(WaitFor([&] { return !form.IsBusy(); }));
  QTreeWidgetItem* file = Find(form, "Muhasebe_FULL.bak");
  // Expanding a backup loads its revisions in the background; the wait ends once both revisions
  // are added.
  file->setExpanded(true);
  ASSERT_TRUE(WaitFor([&] { return !form.IsBusy() && file->childCount() == 2; }));
  // Revisions are listed newest first: r2 is "Surum 2" at the top and r1, dated 01.11.2026, is
  // second.
  EXPECT_EQ(file->child(0)->text(0), "Surum 2");  // newest first
  EXPECT_EQ(file->child(1)->text(1), "01.11.2026 02:00:00");
  form.Tree()->setCurrentItem(file->child(1));
  // Scripted answers in the order the dialogs appear: the folder picker returns FTarget, then an
  // info message follows the download.
  FDialogs.Expect("folder", false, QString::fromStdString(PathToUtf8(FTarget))).Expect("info");
  form.findChild<QPushButton*>("FDownloadButton")->click();
  ASSERT_TRUE(WaitFor([&] { return !form.IsBusy(); }));
  // The name is the backup's base name plus "_rev_" and r1's time (2026-11-01 02:00:00 gives
  // 20261101_020000), then "_1" because the plain name is taken. A single call downloads revision
  // r1 of file m straight to that path.
  EXPECT_EQ(downloaded, "m/r1->" + PathToUtf8(FTarget / "Muhasebe_FULL_rev_20261101_020000_1.bak"));
  EXPECT_EQ(form.findChild<QLabel*>("FStatusLabel")->text(),
            "Indirildi: Muhasebe_FULL_rev_20261101_020000_1.bak");
  form.show();
  SaveScreenshot(form, "restore-browser");
  form.hide();
}

TEST_F(RestoreBrowserTest, AHostileNameIsRefusedAndTheFilesWindowOffersTheBrowser) {
  int downloads = 0;
  FBackend.FDownloadFile = [&](const TDriveFileInfo&, const std::string&, std::string&) {
    ++downloads;
    return true;
  };
  TRestoreBrowserForm form(FPlan, FBackend, FDir.Path(), FDialogs);
  form.setAttribute(Qt::WA_DeleteOnClose, false);
  ASSERT_TRUE(WaitFor([&] { return !form.IsBusy(); }));
  // "../Eski.bak" is picked as the point to restore; its name would leave the chosen folder.
  form.Tree()->setCurrentItem(Find(form, "../Eski.bak"));
  FDialogs.Expect("folder", false, QString::fromStdString(PathToUtf8(FTarget))).Expect("error");
  form.DownloadSelectedPoint();
  ASSERT_TRUE(WaitFor([&] { return !form.IsBusy(); }));
  // The name is refused before any download: the hook never runs and an error dialog names the
  // file.
  EXPECT_EQ(downloads, 0);
  EXPECT_EQ(FDialogs.LastText(), "Guvenli olmayan dosya yolu reddedildi: ../Eski.bak");

  // The plan's files window shows a restore button; clicking it opens a second browser as its own
  // top-level window, found by scanning the top-level widgets and skipping form.
  QPointer<TPlanDriveFilesForm> files =
      TPlanDriveFilesForm::OpenForPlan(FPlan, FBackend, FDialogs, FDir.Path());
  ASSERT_TRUE(WaitFor([&] { return !files->IsBusy(); }));
  auto* restore = files->findChild<QPushButton*>("FRestoreButton");
  ASSERT_NE(restore, nullptr);
  EXPECT_FALSE(restore->isHidden());
  restore->click();
  QPointer<TRestoreBrowserForm> browser;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<TRestoreBrowserForm*>(window); found && found != &form)
      browser = found;
  ASSERT_FALSE(browser.isNull());
  ASSERT_TRUE(WaitFor([&] { return !browser->IsBusy(); }));
  browser->close();
  files->close();
  // Both windows delete themselves on close, so both QPointers turn null.
  ASSERT_TRUE(WaitFor([&] { return browser.isNull() && files.isNull(); }));
}

}  // namespace
}  // namespace brevanto
