// Readable copies: their paths, the CopyLockedFile script through the bridge (the real script
// and a double), their removal, and the upload that falls back to one when the backup file is
// held by another program.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Errors.h"
#include "common/Strings.h"
#include "drive/DriveTestSupport.h"
#include "engine/EngineTestSupport.h"
#include "engine/uReadableCopy.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testing::TScriptAnswer;
using testing::TScriptCall;

// 9 MiB backups are used for the locked-file uploads.
constexpr std::int64_t kMiB = 1024 * 1024;

// The seed shifts every byte, so seeds 0 and 1 give different contents of the same size and a new
// revision can be told from the old.
std::string Pattern(std::int64_t size, int seed = 0) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 131 + i / 7 + static_cast<size_t>(seed)) & 0xFF);
  return bytes;
}

// Makes the parent folders first, since the copy paths point into folders that do not exist yet.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  testing::WriteTextFile(path, bytes);
}

// Entries of a folder (none when it is missing).
std::vector<std::string> Entries(const fs::path& folder) {
  // The error_code overload makes a missing folder give an empty list instead of throwing; entries
  // come in directory order, which is unspecified.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(PathToUtf8(entry.path().filename()));
  return names;
}

// Each test starts signed in with a "Sales" database; the engine may send its Drive requests
// through FTransport.
class ReadableCopy : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FServer.Databases["Sales"] = {};
  }
  void TearDown() override {
    // The engine goes first, so it is destroyed while the transport it points at still exists.
    FEngine.reset();
    FTransport.Close();
    TEngineTest::TearDown();
  }

  [[nodiscard]] fs::path CopiesRoot() const { return FTemp / "BrevantoReadableCopies"; }

  // The script double of "copy": `write` decides what it leaves at the destination and answers.
  void CopyScriptAnswers(std::function<TScriptAnswer(const TScriptCall&)> copy) {
    // Only "copy" calls go to the double and every other mode to the server; BackupProduces wraps
    // this answer, so it has to be called after this.
    FRunner.Answer = [this, copy](const TScriptCall& call) {
      return call.Mode == "copy" ? copy(call) : FServer.Answer(call);
    };
  }
  // A copy script that works: it copies the source as the real one does.
  void CopyScriptWorks() {
    CopyScriptAnswers([](const TScriptCall& call) {
      TScriptAnswer answer;
      const std::string source = JsonText(call.Payload.value("sourcePath", TJson()));
      const std::string dest = JsonText(call.Payload.value("destinationPath", TJson()));
      answer.Before = [source, dest](const TScriptCall&) {
        // fs::copy_file needs the destination folder to exist already and fails if the file is
        // there.
        fs::copy_file(Utf8ToPath(source), Utf8ToPath(dest));
      };
      // The answer reports success and names the destination as backupFilePath.
      answer.ResultText = WriteStoredJson(
          TJson{{"success", true}, {"message", "Dosya kopyalandi"}, {"backupFilePath", dest}});
      return answer;
    });
  }

  // The engine whose Drive requests go through FTransport; sending `locked` from its own path
  // fails as Windows fails a read of a file another program has locked.
  TCloudBackupService& EngineWithLockedFile(const fs::path& locked) {
    // Throws only when a request body is streamed from exactly the locked path, so a body sent
    // from a readable copy elsewhere passes.
    FTransport.BeforeSend([locked](const THttpRequest& request) {
      if (request.BodyFile && request.BodyFile->Path == locked)
        throw EFileStreamError(
            "The process cannot access the file because another process has locked a portion "
            "of the file.");
    });
    TCloudBackupOptions options = Options(&FRunner);
    options.FDriveOptions.FTransport = &FTransport;
    FEngine = std::make_unique<TCloudBackupService>(SqlConfig(), std::move(options));
    return *FEngine;
  }

  // The backup script writes `bytes` as the backup file.
  void BackupProduces(std::string bytes) {
    // Keeps the current answer and wraps it, so a copy double set up earlier stays in place.
    const auto inner = FRunner.Answer;
    FRunner.Answer = [inner, bytes](const TScriptCall& call) {
      TScriptAnswer answer = inner(call);
      if (call.Mode == "backup") {
        const fs::path file = Utf8ToPath(JsonText(call.Payload.value("backupDirectory", TJson()))) /
                              Utf8ToPath(JsonText(call.Payload.value("backupFileName", TJson())));
        answer.Before = [file, bytes](const TScriptCall&) { testing::WriteTextFile(file, bytes); };
      }
      return answer;
    };
  }

  [[nodiscard]] std::string DriveContent(const std::string& name) const {
    for (const auto& f : FCloud.DriveChildren(AccountFolder()))
      if (f.FName == name && !f.FTrashed) return FCloud.DriveFileContent(f.FId).value_or("");
    return "<none>";
  }

  testing::TRecordingTransport FTransport;
};

TEST(ReadableCopyPath, EachCopyGetsAFolderOfItsOwnBelowTheCommonFolder) {
  testing::TTempDir dir;
  // Two calls for the same source give different folders: an 11-character alphanumeric token under
  // the canonical common folder.
  const std::string first = GetReadableCopyPath("/data/db/Sales.mdf", dir.Path());
  const std::string second = GetReadableCopyPath("/data/db/Sales.mdf", dir.Path());
  EXPECT_NE(first, second);
  for (const std::string& text : {first, second}) {
    const fs::path path = Utf8ToPath(text);
    EXPECT_EQ(path.filename(), "Sales.mdf");
    const std::string token = PathToUtf8(path.parent_path().filename());
    ASSERT_EQ(token.size(), 11u) << text;
    for (const char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << text;
    EXPECT_EQ(path.parent_path().parent_path(),
              fs::weakly_canonical(dir.Path()) / "BrevantoReadableCopies");
    EXPECT_FALSE(fs::exists(path.parent_path()));  // nothing made yet
  }
}

TEST(ReadableCopyPath, OnlyACopyInItsOwnFolderIsEverDeleted) {
  testing::TTempDir dir;
  const fs::path original = dir.Path() / "data" / "Sales.mdf";
  WriteFile(original, "veri");
  // Neither the original, which is not in a token folder, nor a blank path is touched.
  DeleteReadableCopy(PathToUtf8(original));
  DeleteReadableCopy("   ");
  EXPECT_EQ(testing::ReadTextFile(original), "veri");

  const fs::path copy = Utf8ToPath(GetReadableCopyPath(PathToUtf8(original), dir.Path()));
  WriteFile(copy, "kopya");
  // A file in another folder under the same common folder must survive the deletion.
  const fs::path sibling = copy.parent_path().parent_path() / "Baska" / "x.bak";
  WriteFile(sibling, "baska");
  DeleteReadableCopy(PathToUtf8(copy));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(copy.parent_path()));
  EXPECT_TRUE(fs::is_directory(copy.parent_path().parent_path()));  // the common folder stays
  EXPECT_TRUE(fs::exists(sibling));
  DeleteReadableCopy(PathToUtf8(copy));  // gone already: nothing to do, nothing raised
}

TEST_F(ReadableCopy, TheRealScriptCopiesTheFileIntoAFolderOfItsOwn) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineRealScriptReason;
  const fs::path source = FDir.Path() / "kaynak" / "Sales.mdf";
  WriteFile(source, Pattern(70000));
  // Options(nullptr) leaves the script double out, so the real CopyLockedFile script runs.
  FEngine = std::make_unique<TCloudBackupService>(SqlConfig(), Options(nullptr));
  std::string copy;
  std::string error;
  ASSERT_TRUE(FEngine->CreateReadableCopy(PathToUtf8(source), copy, error)) << error;
  const fs::path copyPath = Utf8ToPath(copy);
  EXPECT_EQ(copyPath.filename(), "Sales.mdf");
  EXPECT_EQ(copyPath.parent_path().parent_path(), fs::weakly_canonical(CopiesRoot()));
  EXPECT_EQ(testing::ReadTextFile(copyPath), Pattern(70000));
  // The script exchange through the bridge leaves no files behind.
  EXPECT_TRUE(ExchangeLeftovers().empty());

  DeleteReadableCopy(copy);
  EXPECT_FALSE(fs::exists(copyPath.parent_path()));
  EXPECT_TRUE(Entries(CopiesRoot()).empty());
  EXPECT_EQ(testing::ReadTextFile(source), Pattern(70000));
}

TEST_F(ReadableCopy, FailuresGiveTheirTextsAndLeaveNothingBehind) {
  if (testing::UnderWine()) GTEST_SKIP() << testing::kWineRealScriptReason;
  const fs::path source = FDir.Path() / "kaynak" / "Sales.mdf";
  WriteFile(source, "veri");
  struct TCase {
    const char* Name;
    std::function<TScriptAnswer(const TScriptCall&)> Script;
    std::string Expected;
  };
  // Each case's expected text is a prefix of the error; the engine may add details such as a path
  // after it.
  const std::vector<TCase> cases{
      {"failure without a message",
       [](const TScriptCall&) {
         TScriptAnswer a;
         a.ResultText = R"({"success": false, "message": ""})";
         a.ExitCode = 1;
         return a;
       },
       "Snapshot kopyasi olusturulamadi."},
      {"failure with its text",
       [](const TScriptCall&) {
         TScriptAnswer a;
         a.ResultText = R"({"success": false, "message": "Shadow copy alinamadi"})";
         a.ExitCode = 1;
         return a;
       },
       "Shadow copy alinamadi"},
      {"success without the file",
       [](const TScriptCall& call) {
         TScriptAnswer a;
         a.ResultText = WriteStoredJson(TJson{{"success", true}, {"message", "tamam"}});
         (void)call;
         return a;
       },
       "Snapshot kopyasi olustu bildirildi ancak dosya bulunamadi: "},
      {"no result",
       [](const TScriptCall&) {
         TScriptAnswer a;
         a.ExitCode = 3;
         return a;
       },
       "Snapshot script sonucu uretmedi. Cikis kodu: 3"},
      {"interpreter not started",
       [](const TScriptCall&) {
         TScriptAnswer a;
         a.Started = false;
         a.Error = "yok";
         return a;
       },
       "Script yorumlayicisi (/bin/sh) baslatilamadi: yok"},
      // A wrong answer naming the original must never make it a copy (and so never deleted).
      {"the original reported as the copy",
       [source](const TScriptCall& call) {
         TScriptAnswer a;
         const std::string dest = JsonText(call.Payload.value("destinationPath", TJson()));
         a.Before = [dest](const TScriptCall&) { testing::WriteTextFile(Utf8ToPath(dest), "x"); };
         a.ResultText = WriteStoredJson(TJson{
             {"success", true}, {"message", "tamam"}, {"backupFilePath", PathToUtf8(source)}});
         return a;
       },
       "Snapshot kopyasi beklenmeyen bir yerde bildirildi: " + PathToUtf8(source)},
  };
  Engine();
  for (const TCase& c : cases) {
    CopyScriptAnswers(c.Script);
    FRunner.Clear();
    // Starts non-empty so each case proves a failure clears it.
    std::string copy = "onceki";
    std::string error;
    EXPECT_FALSE(FEngine->CreateReadableCopy(PathToUtf8(source), copy, error)) << c.Name;
    // rfind(..., 0) == 0 is a prefix check.
    EXPECT_EQ(error.rfind(c.Expected, 0), 0u) << c.Name << ": " << error;
    EXPECT_TRUE(copy.empty()) << c.Name;
    ASSERT_EQ(FRunner.Calls().size(), 1u) << c.Name;
    const TScriptCall call = FRunner.Calls()[0];
    EXPECT_EQ(call.Mode, "copy");
    // The copy call carries an empty config object and the source path in its payload.
    EXPECT_EQ(call.Config, TJson::object()) << c.Name;
    EXPECT_EQ(JsonText(call.Payload.value("sourcePath", TJson())), PathToUtf8(source));
    // No token folder is left under the common folder after any failure.
    EXPECT_TRUE(Entries(CopiesRoot()).empty()) << c.Name;
    EXPECT_EQ(testing::ReadTextFile(source), "veri") << c.Name;
  }

  FRunner.Clear();
  std::string copy;
  std::string error;
  // A missing source fails before any script is called.
  EXPECT_FALSE(FEngine->CreateReadableCopy(PathToUtf8(FDir.Path() / "yok.mdf"), copy, error));
  EXPECT_EQ(error, "Kaynak dosya bulunamadi: " + PathToUtf8(FDir.Path() / "yok.mdf"));
  EXPECT_TRUE(FRunner.Calls().empty());
}

TEST_F(ReadableCopy, ALockedBackupIsSentFromACopyThatIsRemovedAfterwards) {
  const std::string content = Pattern(9 * kMiB);
  CopyScriptWorks();
  BackupProduces(content);
  // Set up after both doubles; the raw backup in FWork is the locked file, while the copy
  // elsewhere can be read.
  EngineWithLockedFile(FWork / "Sales_.bak");
  const TRun run = Run(SqlPlan("Sales"));
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message.rfind("Yedek alindi ve Drive'a yuklendi: Sales_.bak", 0), 0u)
      << run.Message;
  EXPECT_TRUE(LogHas("WARN ", "Drive upload icin snapshot kopyasi kullaniliyor: " +
                                  PathToUtf8(FWork / "Sales_.bak")));
  EXPECT_EQ(DriveContent("Sales_.bak"), content);
  // One copy call for the run; the folder it used is gone afterwards.
  EXPECT_EQ(Payloads("copy").size(), 1u);
  EXPECT_TRUE(Entries(CopiesRoot()).empty());

  // The same name again: a new revision, sent from a new copy.
  const std::string second = Pattern(9 * kMiB, 1);
  BackupProduces(second);
  const TRun again = Run(SqlPlan("Sales"));
  ASSERT_TRUE(again.Ok) << again.Message;
  EXPECT_EQ(again.Message.rfind("Yedek alindi ve Drive uzerinde yeni surum olarak kaydedildi: "
                                "Sales_.bak",
                                0),
            0u)
      << again.Message;
  // The revision path logs its own warning, distinct from the one for a first upload.
  EXPECT_TRUE(LogHas("WARN ", "Drive guncelleme icin snapshot kopyasi kullaniliyor: " +
                                  PathToUtf8(FWork / "Sales_.bak")));
  EXPECT_EQ(DriveContent("Sales_.bak"), second);
  EXPECT_TRUE(Entries(CopiesRoot()).empty());
}

TEST_F(ReadableCopy, ALockedBackupWithoutACopyEndsTheRunWithTheLockText) {
  CopyScriptAnswers([](const TScriptCall&) {
    TScriptAnswer a;
    a.ResultText = R"({"success": false, "message": "VSS kullanilamiyor"})";
    a.ExitCode = 1;
    return a;
  });
  BackupProduces(Pattern(9 * kMiB));
  EngineWithLockedFile(FWork / "Sales_.bak");
  TBackupPlan plan = SqlPlan("Sales");
  // Despite three retries, no wait and one copy call: the lock error is not retried.
  plan.UploadRetryCount = 3;
  const TRun run = Run(plan);
  EXPECT_FALSE(run.Ok);
  // The run ends with the lock exception's text, not with the script's message.
  EXPECT_NE(run.Message.find("locked a portion of the file"), std::string::npos) << run.Message;
  EXPECT_EQ(Payloads("copy").size(), 1u);  // the exception is not an attempt to retry
  EXPECT_TRUE(FUploadSleeper.Waits().empty());
  EXPECT_TRUE(DriveFileNames(AccountFolder()).empty());
  EXPECT_TRUE(Entries(CopiesRoot()).empty());
}

}  // namespace
}  // namespace brevanto
