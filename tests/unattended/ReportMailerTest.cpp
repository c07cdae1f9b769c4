// SendBackupReport with the mail settings from the emulated directory and a recording stand-in
// for the process runner: what the script is handed, which script, and what is left behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Json.h"
#include "directory/DirectoryTestSupport.h"
#include "foundation/uLogger.h"
#include "platform/ProcessRunner.h"
#include "support/LogSupport.h"
#include "unattended/uBackupReportMailer.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::WriteTextFile;

// Admin mail settings. The password must appear only in the private SMTP file. The default list
// uses "; " and mixed case to exercise trimming and case-insensitive merging.
constexpr const char* kAdminNode = R"({"Enabled": true, "Host": "smtp.admin.test", "Port": 2525,
  "UseSsl": false, "UserName": "rapor@admin.test", "Password": "Gizli-Parola-9",
  "FromAddress": "rapor@admin.test", "FromName": "Yedek Raporu",
  "DefaultToAddresses": "destek@admin.test; Ops@Admin.test", "PopBeforeSmtp": false})";

// What the stand-in saw while the script "ran": the request and the files as they were then.
struct TSeenCall {
  // Filled inside Run because the mailer removes the exchange files after the runner returns. This
  // is the only moment their content and modes can be seen.
  TProcessRequest FRequest;
  std::string FSmtpText;
  std::string FPayloadText;
  fs::perms FSmtpMode{};
  fs::perms FPayloadMode{};
  fs::perms FFolderMode{};
  std::string FScriptText;
};

// Records each request and the files it names, then hands the request to FBehaviour. In
// TProcessResult, the cases below use the first field for "started", the second for the exit code
// and the third for a time-out.
class TFakeRunner final : public IProcessRunner {
 public:
  // What the "script" does: writes a result, answers an exit code, times out...
  std::function<TProcessResult(const TProcessRequest&)> FBehaviour =
      [](const TProcessRequest& request) {
        // The default behaviour writes a success result where the script would, and answers exit
        // code 0.
        WriteTextFile(Option(request, "-ResultPath"),
                      R"({"success":true,"message":"Mail gonderildi."})");
        return TProcessResult{true, 0, false, false, {}};
      };
  std::vector<TSeenCall> FCalls;

  // Returns the argument after `name`, or empty when the flag is missing or is the last argument.
  // The i + 1 bound keeps the lookup in range.
  static std::string Option(const TProcessRequest& request, const std::string& name) {
    for (size_t i = 0; i + 1 < request.Arguments.size(); ++i) {
      if (request.Arguments[i] == name) return request.Arguments[i + 1];
    }
    return {};
  }

  TProcessResult Run(const TProcessRequest& request) override {
    TSeenCall seen;
    seen.FRequest = request;
    const fs::path smtp = Option(request, "-ConfigPath");
    const fs::path payload = Option(request, "-PayloadPath");
    seen.FSmtpText = ReadTextFile(smtp);
    seen.FPayloadText = ReadTextFile(payload);
    // status with an error_code does not throw for a missing path, so the recording never throws
    // itself.
    std::error_code ignored;
    seen.FSmtpMode = fs::status(smtp, ignored).permissions();
    seen.FPayloadMode = fs::status(payload, ignored).permissions();
    seen.FFolderMode = fs::status(smtp.parent_path(), ignored).permissions();
    // The first argument is the script path, because the program is /bin/sh.
    if (!request.Arguments.empty()) seen.FScriptText = ReadTextFile(request.Arguments.front());
    // The call is recorded before FBehaviour runs, so a behaviour that throws still leaves its
    // record.
    FCalls.push_back(seen);
    return FBehaviour(request);
  }
};

// Under Wine (scripts/test-windows.sh) the mail script host is the Windows one.
constexpr const char* kWinePosixMailHostReason =
    "the case pins the POSIX mail script host (sh, SendBackupReport.sh, owner-only file modes); "
    "on Windows the host is PowerShell, which Wine does not have";

class ReportMailer : public testing::TDirectoryTest {
 protected:
  ReportMailer() {
    FCloud.WriteNode("MailSettings/Admin", kAdminNode);
    // A log of its own for each case, also when all cases run in one process.
    testing::InitTestLogger(FDir.Path());
    fs::create_directories(FProgramDir);
  }
  ~ReportMailer() override { ShutdownLogger(); }

  TBackupReportMailer Mailer() {
    TReportMailerOptions options;
    options.FContext = &Ctx();
    options.FRunner = &FRunner;
    options.FProgramDir = FProgramDir;
    options.FWorkDir = FWorkDir;
    // 90 s here is what the tests expect as 90000 ms in the request and as "90 saniye" in the
    // time-out log line.
    options.FScriptTimeout = std::chrono::seconds(90);
    return TBackupReportMailer(options);
  }

  void Send(bool success, const std::string& message = "Yedek tamam") {
    // The end time comes first, 10 minutes after the start.
    Mailer().SendBackupReport(FPlan, success, message, EncodeDateTime(2026, 3, 8, 2, 10, 0),
                              EncodeDateTime(2026, 3, 8, 2, 0, 0), "/yedek/gece.zip");
  }

  [[nodiscard]] std::string Log() const { return ReadTextFile(FDir / "log.txt"); }
  // Files of the working folder other than the runtime script.
  [[nodiscard]] std::vector<std::string> ExchangeFilesLeft() const {
    std::vector<std::string> left;
    if (!fs::exists(FWorkDir)) return left;
    for (const auto& entry : fs::directory_iterator(FWorkDir)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".runtime.") == std::string::npos) left.push_back(name);
    }
    return left;
  }

  TFakeRunner FRunner;
  fs::path FProgramDir = FDir / "program";
  fs::path FWorkDir = FDir / "private" / "KoraCloudBackupMail";
  TBackupPlan FPlan = [] {
    TBackupPlan plan;
    plan.ID = "{PLAN-1}";
    plan.Name = "Gece <Yedek> & Şube";
    plan.BackupType = "folder";
    plan.SourceFolder = "/srv/veri";
    // Spaces at both ends, and one address that repeats an admin default in other case. The
    // failure test shows that repeat being dropped.
    plan.ReportEmailAddresses = " muhasebe@musteri.test ; OPS@admin.test ";
    return plan;
  }();
};

TEST_F(ReportMailer, SuccessHandsTheScriptPrivateFilesInTheDocumentedForm) {
  if (testing::UnderWine()) GTEST_SKIP() << kWinePosixMailHostReason;
  Send(true);
  ASSERT_EQ(FRunner.FCalls.size(), 1u);
  const TSeenCall& call = FRunner.FCalls[0];

  // The built-in script, run by /bin/sh from the private folder, with the three files.
  const auto& args = call.FRequest.Arguments;
  // Seven arguments: the script path, then three flag and value pairs.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(call.FRequest.Program, fs::path("/bin/sh"));
  EXPECT_EQ(fs::path(args[0]), FWorkDir / "SendBackupReport.runtime.sh");
  EXPECT_EQ(call.FScriptText, std::string(BuiltInReportScript()));
  EXPECT_EQ(args[1], "-ConfigPath");
  EXPECT_EQ(args[3], "-PayloadPath");
  EXPECT_EQ(args[5], "-ResultPath");
  // The id is the 11 characters after "smtp_". All three file names must share it, and it may hold
  // only lower-case letters and digits.
  const std::string id = fs::path(args[2]).filename().string().substr(5, 11);
  EXPECT_EQ(fs::path(args[2]), FWorkDir / ("smtp_" + id + ".json"));
  EXPECT_EQ(fs::path(args[4]), FWorkDir / ("payload_" + id + ".json"));
  EXPECT_EQ(fs::path(args[6]), FWorkDir / ("result_" + id + ".json"));
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  // Bounded, and the password only in the private file.
  ASSERT_TRUE(call.FRequest.Timeout.has_value());
  EXPECT_EQ(*call.FRequest.Timeout, std::chrono::milliseconds(90000));
  // The password may not appear in any argument or environment value.
  for (const auto& arg : args) EXPECT_EQ(arg.find("Gizli-Parola-9"), std::string::npos) << arg;
  for (const auto& [name, value] : call.FRequest.Environment) {
    EXPECT_EQ(value.find("Gizli-Parola-9"), std::string::npos) << name;
  }

  // The folder is owner-only (0700) and each file is owner read/write (0600).
  EXPECT_EQ(call.FFolderMode, fs::perms::owner_all);
  EXPECT_EQ(call.FSmtpMode, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(call.FPayloadMode, fs::perms::owner_read | fs::perms::owner_write);

  // Success goes to the plan's own list only, as written there (trimmed).
  EXPECT_EQ(call.FSmtpText,
            "\xEF\xBB\xBF"
            R"({"host":"smtp.admin.test","port":2525,"useSSL":false,)"
            R"("userName":"rapor@admin.test","password":"Gizli-Parola-9",)"
            R"("fromAddress":"rapor@admin.test","fromName":"Yedek Raporu",)"
            R"("toAddresses":"muhasebe@musteri.test ; OPS@admin.test","popBeforeSmtp":false,)"
            R"("pop3Host":"","pop3Port":110})");
  ASSERT_EQ(call.FPayloadText.rfind("\xEF\xBB\xBF", 0), 0u);
  const auto payload = TryParseJson(call.FPayloadText);
  ASSERT_TRUE(payload.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload->items()) keys.push_back(key);
  // Key order in the stored payload is subject, body, isHtml.
  EXPECT_EQ(keys, (std::vector<std::string>{"subject", "body", "isHtml"}));
  EXPECT_EQ((*payload)["subject"], "[BAŞARILI] Kora Cloud Backup - Gece <Yedek> & Şube");
  EXPECT_EQ((*payload)["body"],
            BuildReportHtml(FPlan, true, "Yedek tamam", EncodeDateTime(2026, 3, 8, 2, 10, 0),
                            EncodeDateTime(2026, 3, 8, 2, 0, 0), "/yedek/gece.zip"));
  EXPECT_EQ((*payload)["isHtml"], true);
  // Stored form: nothing above 127 raw.
  for (unsigned char c : call.FPayloadText.substr(3)) EXPECT_LT(c, 128);

  EXPECT_TRUE(ExchangeFilesLeft().empty());
  EXPECT_NE(Log().find(
                R"([INFO ] Mail raporu gonderildi: {"success":true,"message":"Mail gonderildi."})"),
            std::string::npos)
      << Log();
}

TEST_F(ReportMailer, FailureGoesToDefaultsAndPlanListWithoutRepeats) {
  Send(false, "Kota doldu");
  ASSERT_EQ(FRunner.FCalls.size(), 1u);
  const auto smtp = TryParseJson(FRunner.FCalls[0].FSmtpText);
  ASSERT_TRUE(smtp.has_value());
  EXPECT_EQ((*smtp)["toAddresses"], "destek@admin.test;Ops@Admin.test;muhasebe@musteri.test");
  const auto payload = TryParseJson(FRunner.FCalls[0].FPayloadText);
  EXPECT_EQ((*payload)["subject"], "[HATALI] Kora Cloud Backup - Gece <Yedek> & Şube");
}

TEST_F(ReportMailer, SuccessWithoutPlanAddressesSendsNothing) {
  FPlan.ReportEmailAddresses = "   ";
  // The journal is cleared so the check below sees only the reads this send makes.
  FCloud.ClearJournal();
  Send(true);
  EXPECT_TRUE(FRunner.FCalls.empty());
  EXPECT_TRUE(FCloud.Journal().empty()) << "nothing to send: the directory is not asked";
  EXPECT_NE(Log().find("[INFO ] Mail raporu atlandi; basarili yedek icin plan mail adresi tanimli "
                       "degil: Gece <Yedek> & Şube"),
            std::string::npos);
  EXPECT_TRUE(ExchangeFilesLeft().empty());
  // The same plan failing still reports, to the default addresses.
  Send(false);
  ASSERT_EQ(FRunner.FCalls.size(), 1u);
  EXPECT_EQ((*TryParseJson(FRunner.FCalls[0].FSmtpText))["toAddresses"],
            "destek@admin.test;Ops@Admin.test");
}

TEST_F(ReportMailer, ScriptOutcomesAreLoggedAndTheFilesGoOnEveryPath) {
  if (testing::UnderWine()) GTEST_SKIP() << kWinePosixMailHostReason;
  struct TCase {
    const char* FWhy;
    std::function<TProcessResult(const TProcessRequest&)> FBehaviour;
    std::string FLogLine;
  };
  // A result file's message is logged when present. Otherwise the exit code, or a generic success
  // text, is used. A time-out is logged as such even though a result file exists.
  const std::vector<TCase> cases{
      {"failure with a result file",
       [](const TProcessRequest& r) {
         WriteTextFile(TFakeRunner::Option(r, "-ResultPath"),
                       R"({"success":false,"message":"SMTP gonderimi basarisiz: 550"})");
         return TProcessResult{true, 1, false, false, {}};
       },
       R"([WARN ] Mail raporu gonderilemedi: {"success":false,"message":"SMTP gonderimi basarisiz: 550"})"},
      {"failure without a result file",
       [](const TProcessRequest&) {
         return TProcessResult{true, 3, false, false, {}};
       },
       "[WARN ] Mail raporu gonderilemedi: sh cikis kodu: 3"},
      {"success without a result file",
       [](const TProcessRequest&) {
         return TProcessResult{true, 0, false, false, {}};
       },
       "[INFO ] Mail raporu gonderildi: Mail raporu gonderildi."},
      {"time-out",
       [](const TProcessRequest& r) {
         WriteTextFile(TFakeRunner::Option(r, "-ResultPath"),
                       R"({"success":false,"message":"Script bir sinyal ile durduruldu."})");
         return TProcessResult{true, -1, true, false, {}};
       },
       "[WARN ] Mail raporu gonderilemedi: Mail scripti 90 saniye icinde bitmedi ve "
       "durduruldu."},
      {"start failure",
       [](const TProcessRequest&) {
         return TProcessResult{false, -1, false, false, "No such file or directory"};
       },
       "Mail raporu gonderme hatasi"},
      {"runner raises",
       [](const TProcessRequest&) -> TProcessResult { throw std::runtime_error("fork bozuk"); },
       "fork bozuk"},
  };
  for (const auto& c : cases) {
    FRunner.FBehaviour = c.FBehaviour;
    // Only log text written after this point is searched, so each case matches its own line.
    const size_t logBefore = Log().size();
    // Neither a failed start nor a throwing runner may escape SendBackupReport.
    EXPECT_NO_THROW(Send(false)) << c.FWhy;
    const std::string log = Log().substr(logBefore);
    EXPECT_NE(log.find(c.FLogLine), std::string::npos) << c.FWhy << "\n" << log;
    EXPECT_TRUE(ExchangeFilesLeft().empty()) << c.FWhy;
  }
  // The start failure also logs the runner's error text in a line of its own.
  EXPECT_NE(Log().find("Mail raporu icin sh baslatilamadi: No such file or directory"),
            std::string::npos);
}

TEST_F(ReportMailer, AnInstalledScriptBesideTheProgramIsUsed) {
  if (testing::UnderWine()) GTEST_SKIP() << kWinePosixMailHostReason;
  fs::create_directories(FProgramDir / "sql");
  WriteTextFile(FProgramDir / "sql" / "SendBackupReport.sh", "# kurulu\n");
  Send(true);
  ASSERT_EQ(FRunner.FCalls.size(), 1u);
  EXPECT_EQ(fs::path(FRunner.FCalls[0].FRequest.Arguments[0]),
            FProgramDir / "sql" / "SendBackupReport.sh");
  // With an installed script, no runtime copy is written.
  EXPECT_FALSE(fs::exists(FWorkDir / "SendBackupReport.runtime.sh"));
}

TEST_F(ReportMailer, TheCurrentFolderNeverSuppliesTheScript) {
  if (testing::UnderWine()) GTEST_SKIP() << kWinePosixMailHostReason;
  const fs::path planted = FDir / "planted";
  fs::create_directories(planted / "sql");
  WriteTextFile(planted / "sql" / "SendBackupReport.sh", "# baskasinin scripti\n");
  const fs::path before = fs::current_path();
  fs::current_path(planted);
  Send(true);
  // The old folder is restored before the ASSERT, so an early return cannot leave the process in
  // the planted folder.
  fs::current_path(before);
  ASSERT_EQ(FRunner.FCalls.size(), 1u);
  EXPECT_EQ(fs::path(FRunner.FCalls[0].FRequest.Arguments[0]),
            FWorkDir / "SendBackupReport.runtime.sh");
  // The script path comes from the program folder, never the current one: the built-in text is
  // used.
  EXPECT_EQ(FRunner.FCalls[0].FScriptText, std::string(BuiltInReportScript()));
}

TEST_F(ReportMailer, TheRuntimeScriptIsWrittenOnceAndRestoredWhenChanged) {
  if (testing::UnderWine()) GTEST_SKIP() << kWinePosixMailHostReason;
  auto mailer = Mailer();
  // The first call writes the runtime script with mode 0600 and logs a warning. It needs no
  // execute bit because /bin/sh runs it by path.
  const fs::path first = mailer.GetReportScriptPath();
  EXPECT_EQ(first, FWorkDir / "SendBackupReport.runtime.sh");
  EXPECT_EQ(fs::status(first).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(Log().find("[WARN ] Mail scripti uygulama klasorunde bulunamadi. Gecici script "
                       "kullaniliyor: " +
                       first.string()),
            std::string::npos);
  // Unchanged: left alone (its old time stays).
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(first, old);
  EXPECT_EQ(mailer.GetReportScriptPath(), first);
  EXPECT_EQ(fs::last_write_time(first), old);
  // Changed: written again with the built-in text.
  WriteTextFile(first, "echo degistirildi\n");
  EXPECT_EQ(mailer.GetReportScriptPath(), first);
  EXPECT_EQ(ReadTextFile(first), std::string(BuiltInReportScript()));
  EXPECT_EQ(fs::status(first).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReportMailer, TheBuiltInScriptIsTheShippedOne) {
  // The embedded script must equal the shipped file, and its size guards against an empty embed.
  EXPECT_EQ(std::string(BuiltInReportScript()), ReadTextFile(BREVANTO_REPORT_SCRIPT));
  EXPECT_GT(BuiltInReportScript().size(), 1000u);
}

TEST_F(ReportMailer, AWorkingFolderOfTheWrongKindIsRefusedBeforeAnythingIsWritten) {
  if (testing::UnderWine()) GTEST_SKIP() << "Wine makes no symbolic links to folders";
  fs::create_directories(FDir / "elsewhere");
  fs::create_directories(FWorkDir.parent_path());
  // The working folder is a symbolic link to another folder. Send throws EFileStreamError before
  // the runner is called or anything is written through the link. Unlike runner failures, this
  // error is not caught.
  fs::create_directory_symlink(FDir / "elsewhere", FWorkDir);
  EXPECT_THROW(Send(true), EFileStreamError);
  EXPECT_TRUE(FRunner.FCalls.empty());
  EXPECT_TRUE(fs::is_empty(FDir / "elsewhere"));
}

}  // namespace
}  // namespace brevanto
