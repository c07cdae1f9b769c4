// Every upload is checked against Drive's MD5 of what it stored: a damaged copy is a failed
// attempt, its content is removed, and the next attempt sends the file again.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Crypto.h"
#include "common/Strings.h"
#include "engine/EngineTestSupport.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TScriptAnswer;
using testing::TScriptCall;

constexpr std::int64_t kMiB = 1024 * 1024;

// Repeatable bytes made from the index and the seed. Different seeds change byte 0, so two
// contents and their digests differ.
std::string Pattern(std::int64_t size, int seed = 0) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 7 + static_cast<size_t>(seed)) & 0xFF);
  return bytes;
}

class VerifiedUpload : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FServer.Databases["Sales"] = {};
  }

  void BackupProduces(std::string bytes) {
    // Each backup call writes these bytes as the backup file, in a Before hook.
    FRunner.Answer = [this, bytes](const TScriptCall& call) {
      TScriptAnswer answer = FServer.Answer(call);
      if (call.Mode == "backup") {
        const fs::path file = Utf8ToPath(JsonText(call.Payload.value("backupDirectory", TJson()))) /
                              Utf8ToPath(JsonText(call.Payload.value("backupFileName", TJson())));
        answer.Before = [file, bytes](const TScriptCall&) { testing::WriteTextFile(file, bytes); };
      }
      return answer;
    };
  }

  // The next `count` uploads (by method) finishing on Drive are stored damaged.
  void CorruptUploads(const std::string& method, int count = 1) {
    // Damages what Drive stores for uploads that match the method on upload paths, up to FCount of
    // them.
    devcloud::TFault fault;
    fault.FKind = devcloud::TFaultKind::CorruptContent;
    fault.FMethod = method;
    fault.FPath = "/google/upload/*";
    fault.FCount = count;
    FCloud.AddFault(fault);
  }

  [[nodiscard]] std::vector<devcloud::TDriveFileView> BackupFiles() const {
    std::vector<devcloud::TDriveFileView> files;
    // Only live files are counted, not folders or trashed entries.
    for (const auto& f : FCloud.DriveChildren(AccountFolder()))
      if (f.FMimeType != kDriveFolderMimeType && !f.FTrashed) files.push_back(f);
    return files;
  }

  // MD5 of each revision's content, oldest first (digests keep a failure's output short).
  [[nodiscard]] std::vector<std::string> RevisionDigests(const std::string& fileId) const {
    std::vector<std::string> digests;
    const auto view = FCloud.DriveFile(fileId);
    // An unknown file id gives an empty list.
    if (!view) return digests;
    for (const std::string& id : view->FRevisionIds) {
      const auto content = FCloud.DriveFileContent(fileId, id);
      // A revision without readable content shows as "<yok>".
      digests.push_back(content ? Md5Hex(*content) : "<yok>");
    }
    return digests;
  }
};

TEST_F(VerifiedUpload, ADamagedNewFileIsRemovedAndTheNextAttemptSendsItAgain) {
  const std::string content = Pattern(300000);
  BackupProduces(content);
  // The first POST, the upload that creates the new file, is stored damaged.
  CorruptUploads("POST");
  TBackupPlan plan = SqlPlan("Sales");
  // Two retries give three attempts, hence the "(1/3)" in the log.
  plan.UploadRetryCount = 2;
  const TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message, "Yedek alindi ve Drive'a yuklendi: Sales_.bak (MD5 dogrulandi)");
  EXPECT_TRUE(LogHas("WARN ",
                     "Drive upload denemesi basarisiz (1/3): Drive kopyasi dogrulanamadi "
                     "(MD5 uyusmuyor; yerel " +
                         Md5Hex(content)));
  // Exactly one wait, of 5000 ms, comes before the second attempt.
  EXPECT_EQ(FUploadSleeper.Waits(), (std::vector<std::chrono::milliseconds>{5000ms}));
  const auto files = BackupFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].FName, "Sales_.bak");
  EXPECT_EQ(files[0].FMd5, Md5Hex(content));
  // A single revision means the damaged content was removed before the resend.
  EXPECT_EQ(RevisionDigests(files[0].FId), (std::vector<std::string>{Md5Hex(content)}));
}

TEST_F(VerifiedUpload, ADamagedRevisionIsRemovedAndTheOlderOnesStay) {
  const std::string first = Pattern(200000);
  const std::string second = Pattern(200000, 7);
  BackupProduces(first);
  // The first run creates the file, so the next run's upload is a new revision sent by PATCH.
  ASSERT_TRUE(Run(SqlPlan("Sales")).Ok);
  BackupProduces(second);
  CorruptUploads("PATCH");
  TBackupPlan plan = SqlPlan("Sales");
  // One retry gives two attempts: one damaged and one good.
  plan.UploadRetryCount = 1;
  const TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message,
            "Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: Sales_.bak (MD5 "
            "dogrulandi)");
  const auto files = BackupFiles();
  ASSERT_EQ(files.size(), 1u);
  // The damaged revision is gone and the first run's revision is kept.
  EXPECT_EQ(RevisionDigests(files[0].FId),
            (std::vector<std::string>{Md5Hex(first), Md5Hex(second)}));
}

TEST_F(VerifiedUpload, AResumableUploadIsHashedAsItIsSentEvenWhenChunksAreSentAgain) {
  // Three chunks; the session keeps only part of the first, so bytes are read twice.
  const std::string content = Pattern(17 * kMiB + 123, 3);
  BackupProduces(content);
  devcloud::TFault partial;
  partial.FKind = devcloud::TFaultKind::PartialChunk;
  partial.FMethod = "PUT";
  partial.FPath = "/google/upload/*";
  partial.FKeepBytes = kMiB + 1000;  // the resent range starts inside a read block
  FCloud.AddFault(partial);
  TBackupPlan plan = SqlPlan("Sales");
  plan.UploadRetryCount = 1;
  const TRun run = Run(plan);
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message, "Yedek alindi ve Drive'a yuklendi: Sales_.bak (MD5 dogrulandi)");
  // The partly kept chunk is finished within the same attempt, so there is no retry wait.
  EXPECT_TRUE(FUploadSleeper.Waits().empty());

  // The last chunk stored damaged: caught, and the file sent again.
  FCloud.ClearFaults();
  const std::string second = Pattern(17 * kMiB + 123, 4);
  BackupProduces(second);
  devcloud::TFault corrupt;
  corrupt.FKind = devcloud::TFaultKind::CorruptContent;
  corrupt.FMethod = "PUT";
  corrupt.FPath = "/google/upload/*";
  corrupt.FSkip = 2;  // the first two chunks pass, the one that finishes the upload is damaged
  FCloud.AddFault(corrupt);
  // The plan still has one retry, hence "(1/2)" in the log.
  const TRun again = Run(plan);
  ASSERT_TRUE(again.Ok) << again.Message;
  EXPECT_TRUE(
      LogHas("WARN ", "Drive upload denemesi basarisiz (1/2): Drive kopyasi dogrulanamadi"));
  const auto files = BackupFiles();
  ASSERT_EQ(files.size(), 1u);
  // The first run's content, then the second; the damaged revision is gone.
  EXPECT_EQ(RevisionDigests(files[0].FId),
            (std::vector<std::string>{Md5Hex(content), Md5Hex(second)}));
}

TEST_F(VerifiedUpload, EveryCopyDamagedFailsTheRunAndLeavesNothingDamagedOnDrive) {
  BackupProduces(Pattern(100000));
  // A count of 100 damages every attempt.
  CorruptUploads("POST", 100);
  TBackupPlan plan = SqlPlan("Sales");
  plan.UploadRetryCount = 1;
  const TRun run = Run(plan);
  EXPECT_FALSE(run.Ok);
  // rfind with position 0 returning 0 means the message starts with this text.
  EXPECT_EQ(run.Message.rfind("Drive kopyasi dogrulanamadi (MD5 uyusmuyor; yerel ", 0), 0u)
      << run.Message;
  // No damaged copy is left behind on Drive.
  EXPECT_TRUE(BackupFiles().empty());
  // The run reports the local file kept under the ".failed" name.
  EXPECT_EQ(run.Path, PathToUtf8(FWork / "Sales_.failed.bak"));
  EXPECT_TRUE(fs::exists(FWork / "Sales_.failed.bak"));
}

}  // namespace
}  // namespace brevanto
