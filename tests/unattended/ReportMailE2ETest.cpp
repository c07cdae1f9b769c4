// The report mail end to end: the real process runner, the mail script built into the program,
// curl, and a real SMTP server (aiosmtpd) on 127.0.0.1. The settings come from the emulated
// directory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/Json.h"
#include "directory/DirectoryTestSupport.h"
#include "foundation/uLogger.h"
#include "platform/ProcessRunner.h"
#include "unattended/uBackupReportMailer.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadTextFile;
using testing::WriteTextFile;

// aiosmtpd in a child process, stopped through the runner's stop flag.
class TSmtpSink final {
 public:
  // Starts the SMTP sink script with the real runner on a background thread. Run blocks until the
  // child exits, so the thread lives until the destructor raises FStop. The constructor then waits
  // for the sink to write its listening port into the "port" file in the folder.
  explicit TSmtpSink(const fs::path& folder) : FFolder(folder) {
    fs::create_directories(FFolder);
    FThread = std::thread([this] {
      TProcessRequest request;
      request.Program = BREVANTO_TEST_PYTHON;
      // The sink gets its script, the tests/sql folder and the folder where it writes the port
      // file, stderr.txt and one mail-N.json per received message.
      request.Arguments = {SOURCE_ROOT_DIR "/tests/unattended/smtp_sink.py",
                           SOURCE_ROOT_DIR "/tests/sql", FFolder.string()};
      request.StdErrFile = FFolder / "stderr.txt";
      // The 300 s bound stops the sink even if the stop flag is never raised. Raising FStop in the
      // destructor is what normally ends it, through this pointer.
      request.Timeout = 300s;
      request.KillGrace = 2s;
      request.StopRequested = &FStop;
      FResult = TProcessRunner().Run(request);
    });
    // Waiting for a server we started to listen, not for time to pass: the deadline only
    // keeps a broken start from hanging the suite.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls in 20 ms steps. If the port file never appears within 60 s, the code falls through to
    // the read below and the tests' ASSERT_GT on Port() reports the failure.
    while (!fs::exists(FFolder / "port") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // atoi yields 0 for text that is not a number, so a broken or partial port file shows up as
    // Port() == 0.
    FPort = std::atoi(ReadTextFile(FFolder / "port").c_str());
  }
  // The flag must be set before join. Joining first would wait for the sink's own 300 s timeout.
  ~TSmtpSink() {
    FStop = true;
    FThread.join();
  }
  TSmtpSink(const TSmtpSink&) = delete;
  TSmtpSink& operator=(const TSmtpSink&) = delete;

  [[nodiscard]] int Port() const { return FPort; }
  [[nodiscard]] std::string StdErr() const { return ReadTextFile(FFolder / "stderr.txt"); }
  // The n-th message received (1-based), as the server parsed it; nullopt when none.
  [[nodiscard]] std::optional<TJson> Mail(int n) const {
    const fs::path file = FFolder / ("mail-" + std::to_string(n) + ".json");
    if (!fs::exists(file)) return std::nullopt;
    return TryParseJson(ReadTextFile(file));
  }

 private:
  fs::path FFolder;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  TProcessResult FResult;
  int FPort = 0;
};

// Each case gets the emulated directory (FCloud, FDir, Ctx) with its own log file in FDir and an
// empty program folder.
class ReportMailE2E : public testing::TDirectoryTest {
 protected:
  ReportMailE2E() {
    InitLogger(FDir.Path());
    fs::create_directories(FProgramDir);
    FPlan.ID = "{E2E}";
    FPlan.Name = "Muhasebe <Gece> & 'Şube'";
    FPlan.BackupType = "firebird";
    FPlan.DatabaseName = "/srv/firebird/MUHASEBE.FDB";
    FPlan.ReportEmailAddresses = "muhasebe@musteri.test";
  }
  ~ReportMailE2E() override { ShutdownLogger(); }

  // Writes the admin mail settings node with the loopback host and the given port, then calls
  // NewContext. Mailer() reads Ctx() when it is called, so it must come after this.
  void PointMailAt(int port) {
    FCloud.WriteNode("MailSettings/Admin",
                     R"({"Enabled": true, "Host": "127.0.0.1", "Port": )" + std::to_string(port) +
                         R"(, "FromAddress": "rapor@zelvo.test", "FromName": "Zelvo Yedek",
                         "DefaultToAddresses": "destek@zelvo.test", "PopBeforeSmtp": false})");
    NewContext();
  }

  // Uses the real process runner. Only the hang case shortens the script bound, to 1500 ms.
  TBackupReportMailer Mailer(std::chrono::milliseconds timeout = kReportScriptTimeout) {
    TReportMailerOptions options;
    options.FContext = &Ctx();
    options.FRunner = &FRunner;
    options.FProgramDir = FProgramDir;
    options.FWorkDir = FWorkDir;
    options.FScriptTimeout = timeout;
    return TBackupReportMailer(options);
  }

  // True when the working folder holds nothing but the runtime script, meaning each per-send
  // exchange file was removed. directory_iterator throws if the folder does not exist.
  [[nodiscard]] bool OnlyTheRuntimeScriptLeft() const {
    for (const auto& entry : fs::directory_iterator(FWorkDir)) {
      if (entry.path().filename() != "SendBackupReport.runtime.sh") return false;
    }
    return true;
  }

  [[nodiscard]] std::string Log() const { return ReadTextFile(FDir / "log.txt"); }

  TProcessRunner FRunner;
  fs::path FProgramDir = FDir / "program";
  fs::path FWorkDir = FDir / "private" / "KoraCloudBackupMail";
  TBackupPlan FPlan;
  // FEnd is 42 min 5 s after FStart. SendBackupReport takes the end time before the start time.
  TDateTime FStart = EncodeDateTime(2026, 12, 13, 1, 0, 0);
  TDateTime FEnd = EncodeDateTime(2026, 12, 13, 1, 42, 5);
};

TEST_F(ReportMailE2E, AFailureReportArrivesWithTheExactHtml) {
  TSmtpSink sink(FDir / "smtp");
  ASSERT_GT(sink.Port(), 0) << sink.StdErr();
  PointMailAt(sink.Port());
  // The message mixes <, &, a double quote and a CR LF, so the delivered body shows the escaping
  // and the line break.
  const std::string message = "Yukleme basarisiz: <kota> & \"izin\"\r\nTekrar denenecek.";
  Mailer().SendBackupReport(FPlan, false, message, FEnd, FStart, "/yedek/MUHASEBE.fbk");

  const auto mail = sink.Mail(1);
  ASSERT_TRUE(mail.has_value()) << Log() << sink.StdErr();
  EXPECT_EQ((*mail)["mailFrom"], "rapor@zelvo.test");
  // On failure the admin defaults come first, then the plan's own address.
  EXPECT_EQ((*mail)["rcptTos"], TJson::parse(R"(["destek@zelvo.test","muhasebe@musteri.test"])"));
  EXPECT_EQ((*mail)["subject"], "[HATALI] Kora Cloud Backup - Muhasebe <Gece> & 'Şube'");
  EXPECT_EQ((*mail)["from"], "Zelvo Yedek <rapor@zelvo.test>");
  EXPECT_EQ((*mail)["contentType"], "text/html");
  // The delivered body must equal BuildReportHtml byte for byte, so neither the script nor curl
  // may alter it on the way.
  EXPECT_EQ((*mail)["body"].get<std::string>(),
            BuildReportHtml(FPlan, false, message, FEnd, FStart, "/yedek/MUHASEBE.fbk"));
  EXPECT_NE((*mail)["body"].get<std::string>().find("&lt;kota&gt; &amp; &quot;izin&quot;<br>"),
            std::string::npos);
  // Exactly one message arrives for one report.
  EXPECT_FALSE(sink.Mail(2).has_value());

  // The log line carries the result JSON the built-in script wrote.
  EXPECT_NE(Log().find(
                R"([INFO ] Mail raporu gonderildi: {"success":true,"message":"Mail gonderildi."})"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(OnlyTheRuntimeScriptLeft());
}

TEST_F(ReportMailE2E, AServerThatIsNotThereIsLoggedAndTheFilesGo) {
  // A port nobody listens on: taken from a sink that has been stopped.
  int port = 0;
  {
    // The sink is destroyed at the closing brace, so the port it held is closed when the mail is
    // sent.
    TSmtpSink gone(FDir / "gone");
    port = gone.Port();
  }
  ASSERT_GT(port, 0);
  PointMailAt(port);
  // An empty backup reference is allowed here.
  Mailer().SendBackupReport(FPlan, false, "Hata", FEnd, FStart, "");
  EXPECT_NE(
      Log().find(
          R"([WARN ] Mail raporu gonderilemedi: {"success":false,"message":"SMTP gonderimi basarisiz: )"),
      std::string::npos)
      << Log();
  EXPECT_TRUE(OnlyTheRuntimeScriptLeft());
}

TEST_F(ReportMailE2E, AScriptThatHangsIsStoppedAtTheBound) {
  // The installed script below never connects, so the port only needs to make the settings count
  // as configured.
  PointMailAt(25);
  // An installed script that never finishes on its own (and what it started with it).
  fs::create_directories(FProgramDir / "sql");
  // An installed script in program/sql is used instead of the built-in one. It waits on a
  // background sleep, and only after that would it write "<script path>.done".
  WriteTextFile(FProgramDir / "sql" / "SendBackupReport.sh",
                "sleep 300 &\nwait\necho bitti > \"$0.done\"\n");
  // The bound is 1500 ms, but the log speaks of whole seconds: 1500 ms is shown as 1.
  Mailer(1500ms).SendBackupReport(FPlan, false, "Hata", FEnd, FStart, "");
  EXPECT_NE(Log().find("[WARN ] Mail raporu gonderilemedi: Mail scripti 1 saniye icinde bitmedi "
                       "ve durduruldu."),
            std::string::npos)
      << Log();
  // The missing .done file shows the script did not go on past the bound.
  EXPECT_FALSE(fs::exists(FProgramDir / "sql" / "SendBackupReport.sh.done"));
  // The three files are gone; the working folder holds nothing else.
  EXPECT_TRUE(fs::is_empty(FWorkDir));
}

}  // namespace
}  // namespace brevanto
