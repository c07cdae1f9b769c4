// The restore record: its stored form, and what a backup run writes locally and to Drive.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Files.h"
#include "common/Strings.h"
#include "drive/DriveTestSupport.h"
#include "engine/EngineTestSupport.h"
#include "engine/uRestoreMetadata.h"
#include "platform/Environment.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testing::TScriptAnswer;
using testing::TScriptCall;

// Returns the keys in the order the TJson object yields them. The expected lists below pin that
// order, not just the set of keys.
std::vector<std::string> Keys(const TJson& json) {
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

TEST(RestoreRecord, StoredFormRoundTrip) {
  TRestoreMetadata m;
  m.PlanID = "{P}";
  m.PlanName = "Gece Satış";
  m.BackupType = "sql";
  m.DatabaseName = "Sales";
  m.Server = "SQL01";
  m.BackupFileName = "Sales_.rar";
  m.RarEncrypted = true;
  m.UseCompression = true;
  m.DbFiles = {{"Sales", "D:\\Data\\Sales.mdf", "D"}, {"Sales_log", "D:\\Data\\Sales.ldf", "L"}};
  m.CreatedAt = EncodeDateTime(2026, 12, 13, 2, 5, 9);
  m.ComputerName = "SRV";
  // SourceFolder and DriveSubFolder are written even though they are unset, so the stored form
  // always has the same keys. CreatedAt is written with zero-padded fields, so 2:05:09 becomes
  // 02:05:09.
  const TJson json = RestoreMetadataToJson(m);
  EXPECT_EQ(Keys(json), (std::vector<std::string>{
                            "PlanID", "PlanName", "BackupType", "DatabaseName", "SourceFolder",
                            "DriveSubFolder", "Server", "BackupFileName", "RarEncrypted",
                            "UseCompression", "CreatedAt", "ComputerName", "DbFiles"}));
  EXPECT_EQ(json["CreatedAt"], "2026-12-13 02:05:09");
  EXPECT_EQ(json["RarEncrypted"], true);
  EXPECT_EQ(Keys(json["DbFiles"][0]),
            (std::vector<std::string>{"LogicalName", "PhysicalName", "FileType"}));
  // Going through WriteStoredJson and then parsing the text tests the stored form itself, not only
  // the in-memory object.
  const TRestoreMetadata back = RestoreMetadataFromJson(*TryParseJson(WriteStoredJson(json)));
  EXPECT_EQ(back.PlanName, m.PlanName);
  EXPECT_EQ(back.BackupFileName, m.BackupFileName);
  EXPECT_TRUE(back.RarEncrypted);
  EXPECT_DOUBLE_EQ(back.CreatedAt, m.CreatedAt);
  ASSERT_EQ(back.DbFiles.size(), 2u);
  EXPECT_EQ(back.DbFiles[1].PhysicalName, "D:\\Data\\Sales.ldf");

  // Reading is lenient. A CreatedAt in another format becomes 0. A non-object entry in DbFiles
  // still counts as an entry, with empty fields. Missing booleans are false.
  const TRestoreMetadata sparse = RestoreMetadataFromJson(*TryParseJson(
      R"({"PlanID": "x", "CreatedAt": "13.12.2026", "DbFiles": [1, {"FileType": "D"}]})"));
  EXPECT_EQ(sparse.PlanID, "x");
  EXPECT_EQ(sparse.CreatedAt, 0);
  EXPECT_FALSE(sparse.RarEncrypted);
  ASSERT_EQ(sparse.DbFiles.size(), 2u);
  EXPECT_EQ(sparse.DbFiles[0].FileType, "");
  EXPECT_EQ(sparse.DbFiles[1].FileType, "D");
  // In the stored form, DbFiles given as a single object instead of an array yields no entries.
  // The script reader on the next lines treats such an object differently.
  EXPECT_TRUE(RestoreMetadataFromJson(*TryParseJson(R"({"DbFiles": {"LogicalName": "a"}})"))
                  .DbFiles.empty());
  // One object from the script counts as one entry.
  EXPECT_EQ(RestoreDbFilesFromScript(*TryParseJson(R"({"logicalName": "a", "type": "D"})")).size(),
            1u);
}

TEST(RestoreRecord, ThePlanListHoldsNoSecrets) {
  TBackupPlan plan;
  plan.ID = "{P}";
  plan.Name = "Gece";
  plan.BackupType = "MSSQL";
  plan.UseRarEncryption = true;
  plan.RarPassword = "Gizli-Rar";
  plan.ReportEmailAddresses = "a@b";
  // The list has exactly these keys, so RarPassword and ReportEmailAddresses never reach it. The
  // second check confirms the password text is absent from the written form.
  const TJson list = PlansToRestoreJson({plan});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Keys(list[0]),
            (std::vector<std::string>{"ID", "Name", "Description", "BackupType", "DatabaseName",
                                      "SourceFolder", "TempDirectory", "DriveSubFolder",
                                      "UseCompression", "UseRarEncryption"}));
  EXPECT_EQ(WriteStoredJson(list).find("Gizli"), std::string::npos);
  // For a Sales plan this gives "Sales_restoreinfo.json", the record name seen in the flow tests.
  EXPECT_EQ(GetRestoreInfoFileName(plan), GetBackupFilePrefix(plan) + "restoreinfo.json");
}

class RestoreMetadataFlow : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FServer.Databases["Sales"] = {};
    FRunner.Archiver = BREVANTO_TEST_ARCHIVER;
  }
  // The backup result carries `bakFileList` (or none).
  void BackupReports(std::optional<std::string> list) {
    FRunner.Answer = [this, list](const TScriptCall& call) {
      TScriptAnswer answer = FServer.Answer(call);
      if (call.Mode == "backup") {
        TJson result = *TryParseJson(*answer.ResultText);
        if (list)
          result["bakFileList"] = *TryParseJson(*list);
        else
          result["bakFileListError"] = "RESTORE FILELISTONLY izni yok";
        answer.ResultText = WriteStoredJson(result);
      }
      return answer;
    };
  }
  // rfind with position 0 tests whether the file starts with the UTF-8 BOM. A record that cannot
  // be parsed becomes an empty TJson, so the later expectations fail instead of crashing.
  [[nodiscard]] TJson Local(const TBackupPlan& plan) const {
    const std::string bytes =
        ReadFileBytes(FDir.Path() / "restoremeta" / GetRestoreInfoFileName(plan));
    EXPECT_EQ(bytes.rfind(std::string(kUtf8Bom), 0), 0u);
    return TryParseJson(bytes).value_or(TJson());
  }
  // The ID of the restoremeta folder inside the account folder, or empty when that folder does not
  // exist.
  [[nodiscard]] std::string DriveMetaFolder() const {
    return DriveFolder(AccountFolder(), "restoremeta");
  }
};

TEST_F(RestoreMetadataFlow, AnEncryptedArchiveIsRecordedLocallyAndOnDrive) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineShellArchiverReason;
  BackupReports(R"([{"logicalName": "Sales", "physicalName": "D:\\Sales.mdf", "type": "D"}])");
  TBackupPlan plan = SqlPlan("Sales");
  plan.UseRarEncryption = true;
  plan.RarPassword = "Gizli-Rar";
  // The plans are saved before the run so that the run also uploads plans.json.
  TBackupPlanStore(FDir.Path()).SavePlans({plan});
  const TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  const TJson local = Local(plan);
  EXPECT_EQ(local["BackupFileName"], "Sales_.rar");
  EXPECT_EQ(local["RarEncrypted"], true);
  EXPECT_EQ(local["Server"], "SQL01");
  EXPECT_EQ(local["BackupType"], "sql");
  EXPECT_EQ(local["ComputerName"], GetComputerName());
  ASSERT_EQ(local["DbFiles"].size(), 1u);
  EXPECT_EQ(local["DbFiles"][0]["PhysicalName"], "D:\\Sales.mdf");

  const std::string folder = DriveMetaFolder();
  ASSERT_FALSE(folder.empty());
  std::vector<std::string> names = DriveFileNames(folder);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Sales_restoreinfo.json", "plans.json"}));
  for (const auto& f : FCloud.DriveChildren(folder)) {
    const std::string content = FCloud.DriveFileContent(f.FId).value_or("");
    if (f.FName == "plans.json") {
      EXPECT_EQ(content.find("Gizli"), std::string::npos);
    }
    if (f.FName == "Sales_restoreinfo.json") {
      // The Drive copy must match the local record byte for byte, BOM included.
      EXPECT_EQ(content, ReadFileBytes(FDir.Path() / "restoremeta" / f.FName));
    }
  }
  EXPECT_TRUE(LogHas("INFO ", "Restore bilgi dosyasi Drive'a yazildi: restoremeta/plans.json"));
  // An empty Drive root shows that no metadata was uploaded there by mistake.
  EXPECT_TRUE(DriveFileNames(FDriveRoot).empty());

  // The next run writes a new revision of the same record (made at another time); the plan
  // list, unchanged, is not sent again, and a changed one is.
  FClock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(Run(plan).Ok);
  // Counts revisions of the named file, or 0 when the folder has no file of that name.
  const auto revisions = [&](const std::string& name) {
    for (const auto& f : FCloud.DriveChildren(folder))
      if (f.FName == name) return f.FRevisionIds.size();
    return std::size_t{0};
  };
  EXPECT_EQ(revisions("Sales_restoreinfo.json"), 2u);
  // plans.json stays at one revision because its content is unchanged; adding the Stock plan below
  // raises it to two.
  EXPECT_EQ(revisions("plans.json"), 1u);
  TBackupPlan other = SqlPlan("Stock");
  other.ID = "{S}";
  TBackupPlanStore(FDir.Path()).SavePlans({plan, other});
  FClock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(Run(plan).Ok);
  EXPECT_EQ(revisions("Sales_restoreinfo.json"), 3u);
  EXPECT_EQ(revisions("plans.json"), 2u);
  for (const auto& f : FCloud.DriveChildren(folder))
    if (f.FName == "plans.json") {
      const std::string content = FCloud.DriveFileContent(f.FId).value_or("");
      EXPECT_NE(content.find("Stock"), std::string::npos) << content;
    }
}

TEST_F(RestoreMetadataFlow, RarEncryptedSaysWhatTheArchiveReallyIs) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineShellArchiverReason;
  BackupReports(std::nullopt);
  TBackupPlan plan = SqlPlan("Sales");
  plan.UseRarEncryption = true;
  // A password of only spaces counts as none. The archive is still a .rar file, but the record
  // must say it is not encrypted.
  plan.RarPassword = "   ";  // nothing to encrypt with
  ASSERT_TRUE(Run(plan).Ok);
  EXPECT_EQ(Local(plan)["BackupFileName"], "Sales_.rar");
  EXPECT_EQ(Local(plan)["RarEncrypted"], false);
  // No file list from the script: a warning with its reason, an empty list, the record still up.
  EXPECT_TRUE(Local(plan)["DbFiles"].empty());
  EXPECT_TRUE(LogHas("WARN ",
                     "Yedek dosya listesi (MDF/LDF) metadata'ya alinamadi (Sales): RESTORE "
                     "FILELISTONLY izni yok"));
  EXPECT_EQ(DriveFileNames(DriveMetaFolder()),
            (std::vector<std::string>{"Sales_restoreinfo.json"}));

  plan.UseRarEncryption = false;
  ASSERT_TRUE(Run(plan).Ok);
  EXPECT_EQ(Local(plan)["BackupFileName"], "Sales_.bak");
  EXPECT_EQ(Local(plan)["RarEncrypted"], false);
}

TEST_F(RestoreMetadataFlow, AMetadataFailureLeavesTheBackupAlone) {
  BackupReports(std::nullopt);
  // The restoremeta folder cannot be made: the record stays local, the backup succeeds.
  devcloud::TFault fault;
  fault.FMethod = "POST";
  fault.FPath = "/google/drive/v3/files";
  fault.FStatus = 403;
  fault.FSkip = 1;  // the account folder is made; the restoremeta folder is not
  fault.FCount = 100;
  FCloud.AddFault(fault);
  const TRun run = Run(SqlPlan("Sales"));
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_TRUE(LogHas("ERROR", "Geri yukleme metadata kaydi basarisiz (yedek etkilenmedi)"));
  EXPECT_TRUE(fs::exists(FDir.Path() / "restoremeta" / "Sales_restoreinfo.json"));
  // Nothing went to the account folder or the Drive root instead.
  EXPECT_EQ(DriveFileNames(AccountFolder()), (std::vector<std::string>{"Sales_.bak"}));
  EXPECT_TRUE(DriveFileNames(FDriveRoot).empty());
}

TEST_F(RestoreMetadataFlow, TheAccountsRecordsComeBackFromDrive) {
  std::string message;
  // With no records on Drive the call fails with an explanation, yet the restoremeta folder exists
  // afterwards.
  EXPECT_FALSE(Engine().DownloadAccountRestoreData(message));
  EXPECT_EQ(message,
            "Bulutta restoremeta klasorunde bilgi dosyasi bulunamadi. Bilgiler ilk yedek "
            "alindiginda otomatik olusur.");
  EXPECT_FALSE(DriveMetaFolder().empty());

  BackupReports(std::nullopt);
  const TBackupPlan plan = SqlPlan("Sales");
  TBackupPlanStore(FDir.Path()).SavePlans({plan});
  ASSERT_TRUE(Run(plan).Ok);
  (void)FCloud.PutDriveFile(testing::kDriveEmail, DriveMetaFolder(), "../Kacak_restoreinfo.json",
                            "{}");
  (void)FCloud.PutDriveFile(testing::kDriveEmail, DriveMetaFolder(), "Bozuk_restoreinfo.json",
                            "[1]");
  const std::string record = ReadFileBytes(FDir.Path() / "restoremeta" / "Sales_restoreinfo.json");
  // The local folder is removed so the download has to recreate it; the restored record must then
  // equal the original bytes.
  fs::remove_all(FDir.Path() / "restoremeta");
  ASSERT_TRUE(Engine().DownloadAccountRestoreData(message)) << message;
  EXPECT_EQ(message, "Plan listesi ve 1 yedek bilgi dosyasi buluttan alindi.");
  EXPECT_EQ(ReadFileBytes(FDir.Path() / "restoremeta" / "Sales_restoreinfo.json"), record);
  EXPECT_TRUE(fs::exists(FDir.Path() / "restoremeta" / "plans.json"));
  EXPECT_FALSE(fs::exists(FDir.Path() / "Kacak_restoreinfo.json"));
  EXPECT_FALSE(fs::exists(FDir.Path() / "restoremeta" / "Bozuk_restoreinfo.json"));
}

}  // namespace
}  // namespace brevanto
