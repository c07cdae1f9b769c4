// The Drive windows: target paths of downloads (repeats, sub-folders, refused names), the lists
// and their buttons, the batch (a fault on the second file against the emulated Drive, hostile
// names, closing during it) and the revisions window (numbering, names, download).
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <future>

#include "desktop/DesktopTestSupport.h"
#include "desktop/FakeDesktopBackend.h"
#include "desktop/frmPlanDriveFiles.h"
#include "drive/DriveTestSupport.h"
#include "engine/EngineTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::SaveScreenshot;
using testing::TFakeDesktopBackend;
using testing::TScriptedDialogs;
using testing::TTempDir;
using testing::WaitFor;
using testing::WriteTextFile;

// Builds a Drive listing entry with a fixed modified time, so the date column is predictable; an
// empty relative path means the form has only the name to show.
TDriveFileInfo File(const std::string& id, const std::string& name, std::int64_t size,
                    const std::string& relative = {}) {
  TDriveFileInfo file;
  file.FileID = id;
  file.Name = name;
  file.RelativePath = relative;
  file.Size = size;
  file.ModifiedTime = EncodeDateTime(2026, 11, 2, 3, 4, 5);
  return file;
}

// findChild looks up the form's widgets by object name, so these helpers rely on the forms keeping
// these exact names; a renamed widget makes the lookup return null.
QString Status(QWidget& window) {
  return window.findChild<QLabel*>("FStatusLabel")->text();
}
QPushButton* Button(QWidget& window, const char* name) {
  return window.findChild<QPushButton*>(QString::fromLatin1(name));
}
QTreeWidget* List(QWidget& window) {
  return window.findChild<QTreeWidget*>("FListView");
}
// Reads one column from each top-level row in display order, so a comparison checks both the texts
// and the order the form sorted them in.
QStringList Column(QWidget& window, int column) {
  QStringList texts;
  QTreeWidget* list = List(window);
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    texts.push_back(list->topLevelItem(i)->text(column));
  return texts;
}
// A window made by the test, kept alive by it rather than deleted on close.
template <typename W, typename... A>
std::unique_ptr<W> Window(A&&... args) {
  auto window = std::make_unique<W>(std::forward<A>(args)...);
  // The unique_ptr owns the window, so delete-on-close has to be off; otherwise closing would
  // delete the widget and the pointer would later delete it a second time.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  // Waits for any work the constructor started, so lists and status are final before the test
  // reads them; EXPECT rather than ASSERT still returns the window after a timeout.
  EXPECT_TRUE(WaitFor([&] { return !window->IsBusy(); }));
  return window;
}

TEST(DriveTargetPaths, RepeatsSubFoldersAndRefusedNames) {
  TTempDir dir;
  const fs::path root = dir.Path() / "hedef";
  fs::create_directories(root);
  auto target = [&](const std::string& relative) {
    return TPlanDriveFilesForm::MakeUniqueTargetPath(root, relative);
  };
  EXPECT_EQ(target("Sales_.bak"), root / "Sales_.bak");
  WriteTextFile(root / "Sales_.bak", "1");
  // With Sales_.bak taken, "_1" goes before the last extension, which gives Sales__1.bak; once
  // that exists too, the counter moves on to _2.
  EXPECT_EQ(target("Sales_.bak"), root / "Sales__1.bak");
  WriteTextFile(root / "Sales__1.bak", "2");
  EXPECT_EQ(target("Sales_.bak"), root / "Sales__2.bak");
  WriteTextFile(root / "README", "x");
  // A name with no extension gets the suffix at its very end, and for a.tar.gz only the part after
  // the last dot would count as the extension.
  EXPECT_EQ(target("README"), root / "README_1");
  EXPECT_EQ(target("a.tar.gz"), root / "a.tar.gz");

  // Sub-folders named in the relative path are created as a side effect of asking for the target.
  EXPECT_EQ(target("Gece/Sales_.bak"), root / "Gece" / "Sales_.bak");
  EXPECT_TRUE(fs::is_directory(root / "Gece"));
  // Backslashes count as separators like forward slashes, so a relative path in either style, or a
  // mix of both, maps to the same nested folders.
  EXPECT_EQ(target("Gece\\Alt\\Sales_.bak"), root / "Gece" / "Alt" / "Sales_.bak");
  EXPECT_TRUE(fs::is_directory(root / "Gece" / "Alt"));
  WriteTextFile(root / "Gece" / "Alt" / "Sales_.bak", "3");
  EXPECT_EQ(target("Gece/Alt\\Sales_.bak"), root / "Gece" / "Alt" / "Sales__1.bak");

  // Every entry must give nullopt: the empty path, "." and ".." segments anywhere, rooted,
  // network-share and drive-letter paths (including drive-relative C:x.bak), empty segments from a
  // double or trailing slash, and a control character in the name.
  for (const char* refused :
       {"", "..", "../Sales_.bak", "..\\Sales_.bak", "Gece/../../Sales_.bak", "Gece\\..\\x.bak",
        "/etc/cron.d/x", "\\\\sunucu\\pay\\x.bak", "\\x.bak", "C:\\x.bak", "C:x.bak", ".",
        "./x.bak", "Gece//x.bak", "Gece/", "x\n.bak"}) {
    EXPECT_EQ(target(refused), std::nullopt) << refused;
  }
  // Nothing was made outside the chosen folder.
  for (const auto& entry : fs::directory_iterator(dir.Path()))
    EXPECT_EQ(entry.path().filename(), "hedef");
}

TEST(DriveSizes, OneDecimalUpToGigabytes) {
  const QLocale c(QLocale::C);
  const QLocale tr(QLocale::Turkish, QLocale::Turkey);
  EXPECT_EQ(DriveSizeText(0, c), "0 B");
  EXPECT_EQ(DriveSizeText(1023, c), "1023 B");
  // 1536 / 1024 = 1.5, printed with one decimal and the locale's separator, so the Turkish locale
  // gives a comma.
  EXPECT_EQ(DriveSizeText(1536, c), "1.5 KB");
  EXPECT_EQ(DriveSizeText(1536, tr), "1,5 KB");
  EXPECT_EQ(DriveSizeText(5LL * 1024 * 1024, c), "5.0 MB");
  // GB is the largest unit, so 3 TiB stays in GB: 3 × 1024 = 3072.0.
  EXPECT_EQ(DriveSizeText(3LL * 1024 * 1024 * 1024 * 1024, c), "3072.0 GB");
}

class DriveFilesFormTest : public ::testing::Test {
 protected:
  // Each test gets its own empty download folder under a fresh temp dir, plus a new fake backend
  // and new scripted dialogs.
  DriveFilesFormTest() {
    FPlan.ID = "plan-1";
    FPlan.Name = "Muhasebe gece";
    FPlan.DatabaseName = "Muhasebe";
    FTarget = FDir.Path() / "indir";
    fs::create_directories(FTarget);
  }
  TTempDir FDir;
  fs::path FTarget;
  TBackupPlan FPlan;
  TFakeDesktopBackend FBackend;
  TScriptedDialogs FDialogs;
};

TEST_F(DriveFilesFormTest, TheListShowsPathsSizesAndTypes) {
  FBackend.FListFiles = [](const TBackupPlan& plan, std::vector<TDriveFileInfo>& files,
                           std::string&) {
    EXPECT_EQ(plan.ID, "plan-1");
    files = {File("1", "Muhasebe_FULL.bak", 5 * 1024 * 1024, "Gece\\Muhasebe_FULL.bak"),
             File("2", "arsiv.tar.gz", 1536, "  "), File("3", "README", 12)};
    // A zero modified time shows as "-" instead of a formatted time.
    files[2].ModifiedTime = 0;
    return true;
  };
  auto window = Window<TPlanDriveFilesForm>(FPlan, FBackend, FDialogs);
  EXPECT_EQ(window->windowTitle(), "Bulut Yedek Dosyalari - Muhasebe gece");
  EXPECT_EQ(Status(*window), "3 dosya bulundu. Cift tiklayarak indirebilirsiniz.");
  EXPECT_EQ(Column(*window, 0), QStringList({"Gece\\Muhasebe_FULL.bak", "arsiv.tar.gz", "README"}));
  // The type column is the last extension in upper case, so arsiv.tar.gz gives GZ and README gives
  // an empty cell.
  EXPECT_EQ(Column(*window, 3), QStringList({"BAK", "GZ", ""}));
  EXPECT_EQ(Column(*window, 2), QStringList({"02.11.2026 03:04", "02.11.2026 03:04", "-"}));
  // Downloading one file and showing revisions need a selected row; download-all only needs a
  // non-empty list.
  EXPECT_FALSE(Button(*window, "FDownloadButton")->isEnabled());
  EXPECT_FALSE(Button(*window, "FRevisionsButton")->isEnabled());
  EXPECT_TRUE(Button(*window, "FDownloadAllButton")->isEnabled());
  List(*window)->setCurrentItem(List(*window)->topLevelItem(0));
  EXPECT_TRUE(Button(*window, "FDownloadButton")->isEnabled());
  EXPECT_TRUE(Button(*window, "FRevisionsButton")->isEnabled());
  window->show();
  SaveScreenshot(*window, "drive-files-list");
  window->hide();
}

TEST_F(DriveFilesFormTest, AnEmptyFolderAndAFailedListing) {
  // With no FListFiles hook, the fake returns success and an empty list.
  auto window = Window<TPlanDriveFilesForm>(FPlan, FBackend, FDialogs);
  EXPECT_EQ(Status(*window), "0 dosya bulundu. Cift tiklayarak indirebilirsiniz.");
  EXPECT_FALSE(Button(*window, "FDownloadAllButton")->isEnabled());
  // Expect queues the kind of dialog the next step must show; both actions stop at an info message
  // before any folder dialog is asked for.
  FDialogs.Expect("info");
  window->DownloadAllFiles();
  EXPECT_EQ(FDialogs.LastText(), "Indirilecek dosya bulunamadi.");
  FDialogs.Expect("info");
  window->DownloadSelectedFile();
  EXPECT_EQ(FDialogs.LastText(), "Indirmek icin bir dosya secin.");

  // The listing fails but still fills the vector; the row count must stay at zero, so on failure
  // the form shows the message and keeps none of the entries.
  FBackend.FListFiles = [](const TBackupPlan&, std::vector<TDriveFileInfo>& files,
                           std::string& message) {
    files = {File("1", "a.bak", 1)};
    message = "Drive klasoru listelenemedi.";
    return false;
  };
  Button(*window, "FRefreshButton")->click();
  ASSERT_TRUE(WaitFor([&] { return !window->IsBusy(); }));
  EXPECT_EQ(Status(*window), "Drive klasoru listelenemedi.");
  EXPECT_EQ(List(*window)->topLevelItemCount(), 0);
}

// Trace: file 1 goes to Muhasebe_.bak; file 2's relative path climbs out and is refused; file 3's
// name is rooted and refused; file 4 goes to Gece/; file 5 repeats file 1's name and so gets _1,
// giving three downloaded and two failed.
TEST_F(DriveFilesFormTest, HostileNamesCountAsFailedAndNothingLandsOutside) {
  FBackend.FListFiles = [](const TBackupPlan&, std::vector<TDriveFileInfo>& files, std::string&) {
    files = {File("1", "Muhasebe_.bak", 10), File("2", "x.bak", 10, "..\\..\\x.bak"),
             File("3", "/etc/x.bak", 10), File("4", "Muhasebe_.bak", 10, "Gece/Muhasebe_.bak"),
             File("5", "Muhasebe_.bak", 10)};
    return true;
  };
  std::vector<std::string> written;
  FBackend.FDownloadFile = [&](const TDriveFileInfo& file, const std::string& dest,
                               std::string& message) {
    // Recording each destination checks both the order and the renaming; writing the file is what
    // makes the later duplicate name take the _1 suffix.
    written.push_back(dest);
    WriteTextFile(Utf8ToPath(dest), file.FileID);
    message = "ok";
    return true;
  };
  auto window = Window<TPlanDriveFilesForm>(FPlan, FBackend, FDialogs);
  // The folder dialog is answered with FTarget; a warning follows because some files failed, and
  // it carries the summary and the /etc/x.bak refusal.
  FDialogs.Expect("folder", false, QString::fromStdString(PathToUtf8(FTarget))).Expect("warning");
  Button(*window, "FDownloadAllButton")->click();
  ASSERT_TRUE(WaitFor([&] { return !window->IsBusy(); }));
  EXPECT_EQ(Status(*window), "3 dosya indirildi, 2 dosya basarisiz.");
  EXPECT_EQ(FDialogs.LastText(),
            "3 dosya indirildi, 2 dosya basarisiz.\r\n"
            "Guvenli olmayan dosya yolu reddedildi: /etc/x.bak");
  EXPECT_EQ(written, (std::vector<std::string>{PathToUtf8(FTarget / "Muhasebe_.bak"),
                                               PathToUtf8(FTarget / "Gece" / "Muhasebe_.bak"),
                                               PathToUtf8(FTarget / "Muhasebe__1.bak")}));
  // A refused entry never reaches the backend, so nothing is written beside the download folder.
  EXPECT_FALSE(fs::exists(FDir.Path() / "x.bak"));
  EXPECT_TRUE(Button(*window, "FRefreshButton")->isEnabled());
}

TEST_F(DriveFilesFormTest, ASingleDownloadReportsItsTargetOrTheFailure) {
  FBackend.FListFiles = [](const TBackupPlan&, std::vector<TDriveFileInfo>& files, std::string&) {
    files = {File("1", "Muhasebe_.bak", 10), File("2", "..", 10)};
    return true;
  };
  FBackend.FDownloadFile = [&](const TDriveFileInfo&, const std::string& dest,
                               std::string& message) {
    WriteTextFile(Utf8ToPath(dest), "x");
    message = "Dosya indirildi: " + dest;
    return true;
  };
  // A file already there under the same name must survive the download untouched.
  WriteTextFile(FTarget / "Muhasebe_.bak", "eski");
  auto window = Window<TPlanDriveFilesForm>(FPlan, FBackend, FDialogs);
  List(*window)->setCurrentItem(List(*window)->topLevelItem(0));
  // An empty folder answer counts as cancel, so no download starts and the status stays the
  // listing text.
  FDialogs.Expect("folder", false, "");  // cancelled: nothing happens
  window->DownloadSelectedFile();
  EXPECT_EQ(Status(*window), "2 dosya bulundu. Cift tiklayarak indirebilirsiniz.");
  FDialogs.Expect("folder", false, QString::fromStdString(PathToUtf8(FTarget))).Expect("info");
  window->DownloadSelectedFile();
  ASSERT_TRUE(WaitFor([&] { return !window->IsBusy(); }));
  EXPECT_EQ(Status(*window), "Indirildi: Muhasebe__1.bak");
  EXPECT_EQ(ReadTextFile(FTarget / "Muhasebe_.bak"), "eski");  // never overwritten
  List(*window)->setCurrentItem(List(*window)->topLevelItem(1));
  // The name ".." is refused before the backend is called, so the form shows an error dialog and
  // the status reports the failure.
  FDialogs.Expect("folder", false, QString::fromStdString(PathToUtf8(FTarget))).Expect("error");
  window->DownloadSelectedFile();
  ASSERT_TRUE(WaitFor([&] { return !window->IsBusy(); }));
  EXPECT_EQ(Status(*window), "Indirme basarisiz.");
  EXPECT_EQ(FDialogs.LastText(), "Guvenli olmayan dosya yolu reddedildi: ..");
}

TEST_F(DriveFilesFormTest, ClosingDuringABatchAsksThenStopsBetweenFiles) {
  FBackend.FListFiles = [](const TBackupPlan&, std::vector<TDriveFileInfo>& files, std::string&) {
    files = {File("1", "a.bak", 1), File("2", "b.bak", 1), File("3", "c.bak", 1)};
    return true;
  };
  // The promise keeps the first download waiting on its worker, so the batch can be closed while a
  // file is in progress.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> downloads{0};
  FBackend.FDownloadFile = [&](const TDriveFileInfo&, const std::string& dest, std::string&) {
    ++downloads;
    released.wait();
    WriteTextFile(Utf8ToPath(dest), "x");
    return true;
  };
  // OpenForPlan gives a window that deletes itself once closed; the QPointer turns null when that
  // happens, which the test uses to see the window go away.
  QPointer<TPlanDriveFilesForm> window =
      TPlanDriveFilesForm::OpenForPlan(FPlan, FBackend, FDialogs);
  ASSERT_TRUE(WaitFor([&] { return !window->IsBusy(); }));
  FDialogs.Expect("folder", false, QString::fromStdString(PathToUtf8(FTarget)));
  window->DownloadAllFiles();
  // Waits until the worker has entered the first download, so the status and disabled buttons
  // reflect a batch that is running.
  ASSERT_TRUE(WaitFor([&] { return downloads.load() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return Status(*window) == "Indiriliyor (1/3): a.bak"; }));
  EXPECT_FALSE(Button(*window, "FDownloadAllButton")->isEnabled());
  EXPECT_FALSE(Button(*window, "FRefreshButton")->isEnabled());
  SaveScreenshot(*window, "drive-files-batch");
  // Answering no to the close confirmation leaves the batch and the window as they were.
  FDialogs.Expect("confirm", false);  // "no": the batch goes on, the window stays
  window->close();
  EXPECT_FALSE(window.isNull());
  // Answering yes asks the batch to stop, but the window stays open until the file in progress
  // returns.
  FDialogs.Expect("confirm", true);
  window->close();
  EXPECT_FALSE(window.isNull());  // still finishing the file in progress
  EXPECT_EQ(Status(*window), "Indirme iptal ediliyor...");
  // Releasing the first download lets it finish; the batch then stops before b.bak, and the window
  // deletes itself.
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return window.isNull(); }));
  EXPECT_EQ(downloads.load(), 1);
  EXPECT_TRUE(fs::exists(FTarget / "a.bak"));
  EXPECT_FALSE(fs::exists(FTarget / "b.bak"));
}

// Revisions arrive as a, c, none, b; the form sorts by modified time with newest first and a zero
// time last, then numbers them downward from the count, so rev-c is 4 and rev-x is 1.
TEST_F(DriveFilesFormTest, RevisionsAreNumberedNewestFirstWhateverTheOrder) {
  FBackend.FListRevisions = [](const std::string& id, std::vector<TDriveRevisionInfo>& revisions,
                               std::string&) {
    EXPECT_EQ(id, "dosya-1");
    TDriveRevisionInfo a{"rev-a", EncodeDateTime(2026, 11, 1, 2, 0, 0), 1024, "", false, ""};
    TDriveRevisionInfo c{"rev-c", EncodeDateTime(2026, 11, 3, 2, 0, 0), 3072, "", true, ""};
    TDriveRevisionInfo b{"rev-b", EncodeDateTime(2026, 11, 2, 2, 30, 15), 2048, "", false, ""};
    TDriveRevisionInfo none{"rev-x", 0, 10, "", false, ""};
    revisions = {a, c, none, b};
    return true;
  };
  std::string savedTo;
  FBackend.FDownloadRevision = [&](const std::string& file, const std::string& revision,
                                   const std::string& dest, std::string& message) {
    savedTo = file + "/" + revision + "->" + dest;
    message = "Surum kaydedildi.";
    return true;
  };
  const TDriveFileInfo file = File("dosya-1", "Muhasebe_FULL.bak", 3072);
  auto window = Window<TDriveFileRevisionsForm>(file, FBackend, FDialogs);
  EXPECT_EQ(window->windowTitle(), "Bulut Surumleri - Muhasebe_FULL.bak");
  EXPECT_EQ(Status(*window), "4 surum bulundu. En yenisi en uste yerlestirildi.");
  EXPECT_EQ(Column(*window, 0), QStringList({"4", "3", "2", "1"}));
  EXPECT_EQ(Column(*window, 3), QStringList({"rev-c", "rev-b", "rev-a", "rev-x"}));
  EXPECT_EQ(Column(*window, 1).at(1), "02.11.2026 02:30:15");
  EXPECT_EQ(Column(*window, 1).at(3), "-");
  // The column shows the revision's boolean field as yes or no; only rev-c sets it.
  EXPECT_EQ(Column(*window, 4), QStringList({"Evet", "Hayir", "Hayir", "Hayir"}));
  // Row 1 is rev-b: the stem without its extension, then "_rev_", then the revision's time as
  // year, month and day, an underscore, and hour, minute and second, then the original extension.
  EXPECT_EQ(window->SuggestedFileName(1), "Muhasebe_FULL_rev_20261102_023015.bak");
  // Row 3 has a zero time, so its revision number (1) takes the place of the time stamp.
  EXPECT_EQ(window->SuggestedFileName(3), "Muhasebe_FULL_rev_1.bak");
  EXPECT_FALSE(Button(*window, "FDownloadButton")->isEnabled());
  FDialogs.Expect("info");
  window->DownloadSelectedRevision();
  EXPECT_EQ(FDialogs.LastText(), "Indirmek icin bir surum secin.");
  List(*window)->setCurrentItem(List(*window)->topLevelItem(1));
  EXPECT_TRUE(Button(*window, "FDownloadButton")->isEnabled());
  // A cancelled save dialog means the backend is never called.
  FDialogs.Expect("save", false, "");  // cancelled
  Button(*window, "FDownloadButton")->click();
  EXPECT_TRUE(savedTo.empty());
  const QString dest = QString::fromStdString(PathToUtf8(FTarget / "eski.bak"));
  FDialogs.Expect("save", false, dest).Expect("info");
  Button(*window, "FDownloadButton")->click();
  ASSERT_TRUE(WaitFor([&] { return !window->IsBusy(); }));
  // The selected row 1 maps to rev-b, which reaches the backend with the file ID and the chosen
  // path.
  EXPECT_EQ(savedTo, "dosya-1/rev-b->" + dest.toStdString());
  EXPECT_EQ(Status(*window), "Surum indirildi: eski.bak");
  window->show();
  SaveScreenshot(*window, "drive-revisions");
  window->hide();
}

// A name with path parts is not reused: the suggestion falls back to a generic stem plus the
// revision number, and keeps no extension.
TEST_F(DriveFilesFormTest, AHostileNameIsNotSuggestedForARevision) {
  FBackend.FListRevisions = [](const std::string&, std::vector<TDriveRevisionInfo>& revisions,
                               std::string&) {
    revisions = {TDriveRevisionInfo{"r1", 0, 1, "", false, ""}};
    return true;
  };
  auto window =
      Window<TDriveFileRevisionsForm>(File("f", "../../etc/x.bak", 1), FBackend, FDialogs);
  EXPECT_EQ(window->SuggestedFileName(0), "dosya_rev_1");
}

// The same windows over the real engine and the emulated Drive.
class DriveFilesEmulatorTest : public testing::TEngineTest {
 protected:
  // Signs in against the emulated Drive and creates the customer folder; each hook below builds
  // its own TCloudBackupService from the fixture's config and runner, so no engine object is
  // shared between worker calls.
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FAccount = FCloud.CreateDriveFolder(testing::kDriveEmail, FDriveRoot, "Musteri A");
    FBackend.FListFiles = [this](const TBackupPlan& plan, std::vector<TDriveFileInfo>& files,
                                 std::string& message) {
      TCloudBackupService engine(SqlConfig(), Options(&FRunner));
      return engine.ListPlanDriveBackups(plan, files, message);
    };
    FBackend.FDownloadFile = [this](const TDriveFileInfo& file, const std::string& dest,
                                    std::string& message) {
      TCloudBackupService engine(SqlConfig(), Options(&FRunner));
      return engine.DownloadDriveBackupFile(file, dest, message);
    };
    FBackend.FListRevisions = [this](const std::string& id,
                                     std::vector<TDriveRevisionInfo>& revisions,
                                     std::string& message) {
      TCloudBackupService engine(SqlConfig(), Options(&FRunner));
      return engine.ListDriveFileRevisions(id, revisions, message);
    };
    FBackend.FDownloadRevision = [this](const std::string& id, const std::string& revision,
                                        const std::string& dest, std::string& message) {
      TCloudBackupService engine(SqlConfig(), Options(&FRunner));
      return engine.DownloadDriveFileRevision(id, revision, dest, message);
    };
  }
  // Moves the emulator clock back by age while the file is stored, so it gets an older time, then
  // restores the clock; returns the new file's ID.
  std::string Put(const std::string& name, const std::string& content, std::chrono::hours age) {
    FCloud.SetNow(FClock.UtcNow() - age);
    const std::string id = FCloud.PutDriveFile(testing::kDriveEmail, FAccount, name, content);
    FCloud.SetNow(FClock.UtcNow());
    return id;
  }
  std::string FAccount;
  TFakeDesktopBackend FBackend;
  TScriptedDialogs FDialogs;
};

TEST_F(DriveFilesEmulatorTest, ABatchGoesOnAfterAFaultOnTheSecondFile) {
  // Ages of 48h, 24h and 1h put the files in the order 03, 02, 01 when sorted newest first, so the
  // faulted file is the second one downloaded.
  Put("Sales_20261101.bak", "birinci", 48h);
  const std::string second = Put("Sales_20261102.bak", "ikinci", 24h);
  Put("Sales_20261103.bak", "ucuncu", 1h);
  // Only GET requests for the second file's media content return 404; the listing and the other
  // two downloads go through.
  devcloud::TFault fault;
  fault.FMethod = "GET";
  fault.FPath = "*" + second + "*";
  fault.FQueryContains = "alt=media";
  fault.FStatus = 404;
  fault.FCount = 10;
  FCloud.AddFault(fault);

  const fs::path target = FDir.Path() / "indir";
  fs::create_directories(target);
  auto window = Window<TPlanDriveFilesForm>(SqlPlan("Sales"), FBackend, FDialogs);
  ASSERT_EQ(window->Files().size(), 3u) << Status(*window).toStdString();
  EXPECT_EQ(Column(*window, 0).front(), "Sales_20261103.bak");  // newest first
  FDialogs.Expect("folder", false, QString::fromStdString(PathToUtf8(target))).Expect("warning");
  window->DownloadAllFiles();
  ASSERT_TRUE(WaitFor([&] { return !window->IsBusy(); }));
  EXPECT_EQ(Status(*window), "2 dosya indirildi, 1 dosya basarisiz.");
  EXPECT_TRUE(FDialogs.LastText().startsWith("2 dosya indirildi, 1 dosya basarisiz.\r\n"));
  EXPECT_EQ(ReadTextFile(target / "Sales_20261103.bak"), "ucuncu");
  EXPECT_EQ(ReadTextFile(target / "Sales_20261101.bak"), "birinci");
  // The faulted file either is missing or does not hold its Drive content.
  EXPECT_FALSE(fs::exists(target / "Sales_20261102.bak") &&
               ReadTextFile(target / "Sales_20261102.bak") == "ikinci");
}

TEST_F(DriveFilesEmulatorTest, ARevisionOfTheEmulatedFileIsSaved) {
  const std::string id = Put("Sales_.bak", "ilk icerik", 3h);
  // Rewriting the content an hour back in emulator time makes a second, newer revision.
  FCloud.SetNow(FClock.UtcNow() - 1h);
  FCloud.UpdateDriveFileContent(id, "ikinci icerik");
  FCloud.SetNow(FClock.UtcNow());
  TDriveFileInfo file;
  file.FileID = id;
  file.Name = "Sales_.bak";
  auto window = Window<TDriveFileRevisionsForm>(file, FBackend, FDialogs);
  ASSERT_EQ(window->Revisions().size(), 2u) << Status(*window).toStdString();
  EXPECT_EQ(Column(*window, 0), QStringList({"2", "1"}));
  // Row 1 is revision 1, the older one, whose content is the first upload.
  List(*window)->setCurrentItem(List(*window)->topLevelItem(1));  // the older one
  const fs::path dest = FDir.Path() / "eski.bak";
  FDialogs.Expect("save", false, QString::fromStdString(PathToUtf8(dest))).Expect("info");
  window->DownloadSelectedRevision();
  ASSERT_TRUE(WaitFor([&] { return !window->IsBusy(); }));
  EXPECT_EQ(ReadTextFile(dest), "ilk icerik");
  EXPECT_EQ(Status(*window), "Surum indirildi: eski.bak");
}

}  // namespace
}  // namespace brevanto
