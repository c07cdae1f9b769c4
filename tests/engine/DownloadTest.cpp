// Listing and downloading a plan's backups and a file's revisions from the emulated Drive.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Strings.h"
#include "drive/DriveTestSupport.h"
#include "engine/EngineTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// SafeLocalFileName returns "" for every name in this list: empty, dots only, containing either
// slash, a drive prefix, a control character or a colon. The names in the second list come back
// unchanged.
TEST(DownloadNames, HostileDriveNamesAreRefused) {
  for (const char* name : {"", ".", "..", "...", "../x.bak", "..\\x.bak", "/etc/x.bak", "C:x.bak",
                           "a/b.bak", "x\n.bak", "x.bak:stream"})
    EXPECT_EQ(SafeLocalFileName(name), "") << name;
  // Leading dots followed by other text, non-ASCII letters and spaces are all accepted, so only
  // dot-only names are refused.
  for (const char* name : {"Sales_.bak", "..Sales_.bak", "Satış_.bak", "a b.rar"})
    EXPECT_EQ(SafeLocalFileName(name), name) << name;
}

// GetUniqueLocalPath checks the disk. It keeps the plain name while it is free, then adds "_N"
// before the extension, counting up from 1: "Sales_.bak" becomes "Sales__1.bak", then
// "Sales__2.bak".
TEST(DownloadNames, UniqueLocalNamesKeepTheExtension) {
  testing::TTempDir dir;
  EXPECT_EQ(GetUniqueLocalPath(dir.Path(), "Sales_.bak"), dir.Path() / "Sales_.bak");
  testing::WriteTextFile(dir.Path() / "Sales_.bak", "1");
  EXPECT_EQ(GetUniqueLocalPath(dir.Path(), "Sales_.bak"), dir.Path() / "Sales__1.bak");
  testing::WriteTextFile(dir.Path() / "Sales__1.bak", "2");
  EXPECT_EQ(GetUniqueLocalPath(dir.Path(), "Sales_.bak"), dir.Path() / "Sales__2.bak");
}

// Each case has a signed-in engine and an account folder "Musteri A" under the Drive root. Put
// uploads into FAccount.
class Downloads : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FAccount = FCloud.CreateDriveFolder(testing::kDriveEmail, FDriveRoot, "Musteri A");
  }
  std::string Put(const std::string& name, const std::string& content, std::chrono::hours age) {
    // Moves the emulated cloud's clock back by `age` for this upload only, then restores it. The
    // "newest first" expectations rely on these ages.
    FCloud.SetNow(FClock.UtcNow() - age);
    const std::string id = FCloud.PutDriveFile(testing::kDriveEmail, FAccount, name, content);
    FCloud.SetNow(FClock.UtcNow());
    return id;
  }
  // Drive folder that Put uploads into. A case may point it at a subfolder.
  std::string FAccount;
};

// Subfolder "Gece" is never created, so the listing falls back to the account folder. Only the
// plan's .bak files ("Sales_…") are listed there, newest (24h) before oldest (48h).
TEST_F(Downloads, AnEmptySubFolderFallsBackToTheAccountFolderNewestFirst) {
  Put("Sales_20261101.bak", "eski", 48h);
  Put("Sales_20261102.bak", "yeni", 24h);
  Put("Other_.bak", "baska", 1h);
  Put("notlar.txt", "x", 1h);
  TBackupPlan plan = SqlPlan("Sales");
  plan.DriveSubFolder = "Gece";
  std::vector<TDriveFileInfo> files;
  std::string message;
  ASSERT_TRUE(Engine().ListPlanDriveBackups(plan, files, message)) << message;
  EXPECT_EQ(message, "Alt klasorde dosya bulunamadi; root klasordeki yedekler listelendi.");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Name, "Sales_20261102.bak");
  EXPECT_EQ(files[1].Name, "Sales_20261101.bak");

  // FEngine is used directly below because Engine() would build a new service.
  plan.DriveSubFolder.clear();
  plan.DatabaseName = "Yok";
  // No file belongs to database "Yok", so every .bak in the folder is listed: three. notlar.txt
  // still stays out.
  ASSERT_TRUE(FEngine->ListPlanDriveBackups(plan, files, message));
  // None of the plan's own: every backup of the folder.
  EXPECT_EQ(files.size(), 3u);
}

// Both uploads share one name. The newer ("ikinci") takes the plain name and the older gets "_1",
// so downloads run newest first. The nested destination folder does not exist beforehand.
TEST_F(Downloads, SameNamesGetUniqueLocalNamesAndHostileNamesStayOutside) {
  Put("Sales_.bak", "ilk", 2h);
  Put("Sales_.bak", "ikinci", 1h);
  const fs::path dest = FDir.Path() / "indir" / "hedef";
  std::string message;
  ASSERT_TRUE(Engine().DownloadPlanBackups(SqlPlan("Sales"), PathToUtf8(dest), message)) << message;
  EXPECT_EQ(message, "2 yedek indirildi, 0 hata. Klasor: " + PathToUtf8(dest));
  EXPECT_EQ(testing::ReadTextFile(dest / "Sales_.bak"), "ikinci");
  EXPECT_EQ(testing::ReadTextFile(dest / "Sales__1.bak"), "ilk");

  // A folder with hostile names only (none is the plan's own, so all are listed).
  const fs::path other = FDir.Path() / "indir" / "diger";
  // Later Puts go into subfolder "Kotu" of the account folder.
  FAccount = FCloud.CreateDriveFolder(testing::kDriveEmail, FAccount, "Kotu");
  Put("../kacak.bak", "x", 1h);
  // This Drive name is an absolute local path.
  Put(PathToUtf8(FDir.Path() / "kacak2.bak"), "x", 1h);
  Put("..", "x", 1h);
  Put("iyi.bak", "iyi", 2h);
  TBackupPlan plan = SqlPlan("Sales");
  plan.DriveSubFolder = "Kotu";
  // One success and two errors make the call return false. The checks below confirm that nothing
  // was written above the destination or at the absolute path.
  EXPECT_FALSE(FEngine->DownloadPlanBackups(plan, PathToUtf8(other), message));
  EXPECT_EQ(message, "1 yedek indirildi, 2 hata. Klasor: " + PathToUtf8(other));
  EXPECT_EQ(testing::ReadTextFile(other / "iyi.bak"), "iyi");
  EXPECT_FALSE(fs::exists(FDir.Path() / "indir" / "kacak.bak"));
  EXPECT_FALSE(fs::exists(FDir.Path() / "kacak2.bak"));
  EXPECT_TRUE(LogHas("WARN ", "Drive yedegi indirilemedi: ../kacak.bak"));
}

// UpdateDriveFileContent adds a second revision. revisions[0] holds the first content, so
// revisions are listed oldest first.
TEST_F(Downloads, RevisionsAreListedAndDownloadedAndBlankIdsSendNothing) {
  const std::string id = Put("Sales_.bak", "birinci", 2h);
  FCloud.UpdateDriveFileContent(id, "ikinci");
  std::vector<TDriveRevisionInfo> revisions;
  std::string message;
  ASSERT_TRUE(Engine().ListDriveFileRevisions(id, revisions, message)) << message;
  ASSERT_EQ(revisions.size(), 2u);
  const fs::path dest = FDir.Path() / "rev.bak";
  ASSERT_TRUE(
      FEngine->DownloadDriveFileRevision(id, revisions[0].RevisionID, PathToUtf8(dest), message))
      << message;
  EXPECT_EQ(message, "Surum indirildi: " + PathToUtf8(dest));
  EXPECT_EQ(testing::ReadTextFile(dest), "birinci");

  const size_t requests = FCloud.Journal().size();
  EXPECT_FALSE(FEngine->DownloadDriveFileRevision(id, " ", PathToUtf8(dest), message));
  EXPECT_EQ(message, "Indirilecek surum kimligi bos.");
  EXPECT_FALSE(FEngine->DownloadDriveFileRevision("", "", "", message));
  EXPECT_EQ(message, "Indirilecek Drive dosya kimligi bos.");
  EXPECT_FALSE(FEngine->ListDriveFileRevisions(" ", revisions, message));
  EXPECT_EQ(message, "Drive dosya kimligi bos.");
  EXPECT_FALSE(FEngine->DownloadDriveBackupFile({}, PathToUtf8(dest), message));
  EXPECT_EQ(message, "Indirilecek Drive dosya ID bos.");
  EXPECT_EQ(FCloud.Journal().size(), requests);
}

}  // namespace
}  // namespace brevanto
