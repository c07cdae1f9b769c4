// Firebird plans end to end with the real tools: databases made with isql-fb (Turkish text in
// the rows and in the folder name), backed up by the real sql/BackupFirebird.sh through gbak and
// a private Firebird server the test starts on a loopback port (the settings always name a
// server), uploaded to the emulated Drive, downloaded back through the engine and restored with
// gbak -c; the restored rows must be the original ones.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Strings.h"
#include "devcloud/DevCloud.h"
#include "engine/EngineTestSupport.h"
#include "platform/ProcessRunner.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;
using testing::ReadTextFile;
using testing::WriteTextFile;
namespace fs = std::filesystem;

using TRows = std::vector<std::pair<int, std::string>>;

constexpr const char* kPassword = "Gizli-ğ1";
const fs::path kServerBinary = "/usr/sbin/firebird";

// The Firebird 3 library folder of the Debian packages (below the architecture's folder).
fs::path FirebirdLibDir() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec))
    if (fs::is_directory(entry.path() / "firebird" / "3.0" / "plugins", ec))
      return entry.path() / "firebird" / "3.0";
  return {};
}
// One run of a Firebird tool; its output (both streams) is returned, a failure fails the test.
std::string Tool(const fs::path& output, const std::string& program,
                 std::vector<std::string> arguments,
                 std::map<std::string, std::string> environment = {}, bool mustSucceed = true) {
  TProcessRequest request;
  request.Program = program;
  request.Arguments = std::move(arguments);
  request.Environment = std::move(environment);
  request.StdOutFile = output;
  request.StdErrFile = output;
  request.Timeout = 60s;  // only a bound on a hung tool; never reached by a passing run
  const TProcessResult result = TProcessRunner().Run(request);
  const std::string text = ReadTextFile(output);
  if (mustSucceed) {
    EXPECT_TRUE(result.Started) << program << ": " << result.Error;
    EXPECT_EQ(result.ExitCode, 0) << program << ": " << text;
    EXPECT_EQ(text.find("Statement failed"), std::string::npos) << program << ": " << text;
  }
  return result.Started && result.ExitCode == 0 ? text : "!" + text;
}

// A Firebird server with its own root folder, security database and loopback port, running
// while the object lives.
class TPrivateFirebirdServer final {
 public:
  explicit TPrivateFirebirdServer(const fs::path& root) : FRoot(root) {
    {
      // A port the emulator could bind a moment ago is free for the server.
      devcloud::TDevCloud probe;
      probe.Start();
      FPort = probe.Port();
    }
    fs::create_directories(FRoot / "lock");
    const fs::path lib = FirebirdLibDir();
    for (const char* name : {"plugins", "intl", "UDF", "lib", "firebird.msg"})
      fs::create_symlink(lib / name, FRoot / name);
    const fs::path security = FRoot / "security3.fdb";
    WriteTextFile(FRoot / "firebird.conf",
                  "RemoteServicePort = " + std::to_string(FPort) +
                      "\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = " +
                      PathToUtf8(security) + "\nUserManager = Srp\nAuthServer = Srp\n");
    FEnvironment = {{"FIREBIRD", PathToUtf8(FRoot)}, {"FIREBIRD_LOCK", PathToUtf8(FRoot / "lock")}};
    const fs::path sql = FRoot / "security.sql";
    WriteTextFile(sql, "CREATE DATABASE '" + PathToUtf8(security) + "';\n");
    Tool(FRoot / "isql.out", "isql-fb", {"-q", "-i", PathToUtf8(sql)}, FEnvironment);
    WriteTextFile(sql, std::string("CREATE USER SYSDBA PASSWORD '") + kPassword +
                           "' USING PLUGIN Srp;\nCOMMIT;\n");
    Tool(FRoot / "isql.out", "isql-fb",
         {"-q", "-ch", "UTF8", PathToUtf8(security), "-i", PathToUtf8(sql)}, FEnvironment);

    FThread = std::thread([this] {
      TProcessRequest request;
      request.Program = kServerBinary;
      request.Environment = FEnvironment;
      request.StdOutFile = FRoot / "server.log";
      request.StdErrFile = FRoot / "server.log";
      request.StopRequested = &FStop;
      // The server lingers after a polite stop; its files are this test's own, so it is stopped
      // hard at once.
      request.KillGrace = 0ms;
      (void)TProcessRunner().Run(request);
      FEnded = true;
    });
    WaitUntilServing();
  }
  ~TPrivateFirebirdServer() {
    FStop = true;
    FThread.join();
  }
  TPrivateFirebirdServer(const TPrivateFirebirdServer&) = delete;
  TPrivateFirebirdServer& operator=(const TPrivateFirebirdServer&) = delete;

  [[nodiscard]] int Port() const { return FPort; }
  [[nodiscard]] bool Serving() const { return FServing; }
  [[nodiscard]] std::string Log() const { return ReadTextFile(FRoot / "server.log"); }

 private:
  // Polls the service manager of the server we started; the bound only ends a failing start.
  void WaitUntilServing() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const std::map<std::string, std::string> login{{"ISC_USER", "SYSDBA"},
                                                   {"ISC_PASSWORD", kPassword}};
    while (!FEnded && std::chrono::steady_clock::now() < deadline) {
      const std::string out =
          Tool(FRoot / "probe.out", "fbsvcmgr",
               {"127.0.0.1/" + std::to_string(FPort) + ":service_mgr", "info_server_version"},
               login, false);
      if (out.empty() || out[0] != '!') {
        FServing = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  fs::path FRoot;
  int FPort = 0;
  std::map<std::string, std::string> FEnvironment;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FEnded{false};
  bool FServing = false;
  std::thread FThread;
};

class FirebirdReal : public testing::TEngineTest {
 protected:
  void SetUp() override {
    TEngineTest::SetUp();
    SignIn();
    FScriptTemp = FDir.Path() / "scripttmp";
    fs::create_directories(FScriptTemp);
    FData = FDir.Path() / "veri-ğüşıöç";
    fs::create_directories(FData);
    FServer = std::make_unique<TPrivateFirebirdServer>(FDir.Path() / "fbroot");
    ASSERT_TRUE(FServer->Serving()) << FServer->Log();
    TFirebirdBackupConfig config;
    config.Enabled = true;
    config.Server = "127.0.0.1";
    config.Port = FServer->Port();
    config.UserName = "SYSDBA";
    config.Password = kPassword;
    FConfig->SetFirebirdBackupConfig(config);
  }
  void TearDown() override {
    FServer.reset();
    TEngineTest::TearDown();
  }

  std::string Isql(const std::string& sql, const fs::path& database = {}) {
    const fs::path input = FDir.Path() / "input.sql";
    WriteTextFile(input, sql);
    std::vector<std::string> arguments{"-q", "-ch", "UTF8", "-user", "SYSDBA"};
    if (!database.empty()) arguments.push_back(PathToUtf8(database));
    arguments.push_back("-i");
    arguments.push_back(PathToUtf8(input));
    return Tool(FDir.Path() / "tool.out", "isql-fb", std::move(arguments));
  }

  static std::string Literal(const std::string& text) {
    return "'" + ReplaceAll(text, "'", "''") + "'";
  }

  void CreateDatabase(const fs::path& path, const TRows& rows) {
    std::string sql = "CREATE DATABASE " + Literal(PathToUtf8(path)) +
                      " DEFAULT CHARACTER SET UTF8;\n"
                      "CREATE TABLE SUBE (ID INTEGER NOT NULL PRIMARY KEY, AD VARCHAR(80));\n";
    for (const auto& [id, name] : rows)
      sql +=
          "INSERT INTO SUBE (ID, AD) VALUES (" + std::to_string(id) + ", " + Literal(name) + ");\n";
    Isql(sql + "COMMIT;\n");
    ASSERT_TRUE(fs::is_regular_file(path)) << PathToUtf8(path);
  }

  // Restores the backup into a new database and reads its rows back.
  TRows RestoreAndRead(const fs::path& fbk) {
    const fs::path restored = FDir.Path() / ("geri-" + PathToUtf8(fbk.stem()) + ".fdb");
    Tool(FDir.Path() / "tool.out", "gbak",
         {"-c", PathToUtf8(fbk), PathToUtf8(restored), "-user", "SYSDBA"});
    const std::string out = Isql("SET LIST ON;\nSELECT ID, AD FROM SUBE ORDER BY ID;\n", restored);
    TRows rows;
    int id = 0;
    for (const std::string& raw : Split(out, '\n')) {
      const std::string line = Trim(raw);
      const auto gap = line.find(' ');
      if (gap == std::string::npos) continue;
      const std::string key = line.substr(0, gap);
      const std::string value = Trim(line.substr(gap));
      if (key == "ID") id = std::stoi(value);
      if (key == "AD") rows.emplace_back(id, value);
    }
    return rows;
  }

  TCloudBackupService& RealEngine() {
    TCloudBackupOptions options = Options(nullptr);
    options.FScriptEnvironment = {{"TMPDIR", PathToUtf8(FScriptTemp)}};
    FEngine.reset();
    FEngine = std::make_unique<TCloudBackupService>(SqlConfig(), std::move(options));
    return *FEngine;
  }

  [[nodiscard]] TBackupPlan FirebirdPlan(const fs::path& source) const {
    TBackupPlan plan;
    plan.ID = "{PLAN-1}";
    plan.Name = "Muhasebe";
    plan.BackupType = "firebird";
    plan.DatabaseName = PathToUtf8(source);
    plan.TempDirectory = PathToUtf8(FWork);
    return plan;
  }

  fs::path FScriptTemp;
  fs::path FData;
  std::unique_ptr<TPrivateFirebirdServer> FServer;
};

TEST_F(FirebirdReal, AFolderOfDatabasesIsBackedUpUploadedDownloadedAndRestored) {
  const TRows muhasebe{{1, "Merkez"}, {2, "Şube Ödeme ğüşıöç ĞÜŞİÖÇ"}, {3, "It's \"tırnak\""}};
  const TRows stok{{7, "Çorum Deposu"}, {8, "İğne ve Şiş"}};
  CreateDatabase(FData / "MUHASEBE.FDB", muhasebe);
  CreateDatabase(FData / "Stok.gdb", stok);

  std::string message;
  ASSERT_TRUE(RealEngine().TestFirebirdConnection(message)) << message;
  EXPECT_TRUE(StartsText("Firebird baglantisi basarili: 127.0.0.1 (sunucu ", message)) << message;

  // The password with a Turkish letter reached the server intact: a wrong one is refused.
  TFirebirdBackupConfig wrong = FConfig->GetFirebirdBackupConfig();
  wrong.Password = "Gizli-g1";
  FConfig->SetFirebirdBackupConfig(wrong);
  TCloudBackupService refused(SqlConfig(), Options(nullptr));
  EXPECT_FALSE(refused.TestFirebirdConnection(message));
  EXPECT_TRUE(StartsText("Firebird sunucusuna baglanilamadi (127.0.0.1/", message)) << message;
  wrong.Password = kPassword;
  FConfig->SetFirebirdBackupConfig(wrong);

  const TRun run = Run(FirebirdPlan(FData));
  ASSERT_TRUE(run.Ok) << run.Message;
  EXPECT_EQ(run.Message,
            "2 veritabani yedeklendi, 0 hata. MUHASEBE.FDB: basarili | Stok.gdb: basarili");
  EXPECT_EQ(run.Path, PathToUtf8(FWork / "MUHASEBE_.fbk") + "; " + PathToUtf8(FWork / "Stok_.fbk"));
  auto names = DriveFileNames(AccountFolder());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"MUHASEBE_.fbk", "Stok_.fbk"}));
  EXPECT_TRUE(DriveFileNames(FDriveRoot).empty());

  // Only Drive holds the backups now.
  fs::remove_all(FWork);
  const fs::path back = FDir.Path() / "indirilen";
  ASSERT_TRUE(FEngine->DownloadPlanBackups(FirebirdPlan(FData), PathToUtf8(back), message))
      << message;
  EXPECT_EQ(RestoreAndRead(back / "MUHASEBE_.fbk"), muhasebe);
  EXPECT_EQ(RestoreAndRead(back / "Stok_.fbk"), stok);
  EXPECT_TRUE(ExchangeLeftovers().empty());
  EXPECT_TRUE(fs::is_empty(FScriptTemp));
}

TEST_F(FirebirdReal, AMissingDatabaseFailsWithGbaksReason) {
  RealEngine();
  const fs::path missing = FData / "YOK.FDB";
  const TRun run = Run(FirebirdPlan(missing));
  EXPECT_FALSE(run.Ok);
  EXPECT_TRUE(StartsText("Firebird yedegi alinamadi (" + PathToUtf8(missing) + "): ", run.Message))
      << run.Message;
  EXPECT_EQ(UploadRequests(), 0u);
  EXPECT_FALSE(fs::exists(FWork / "YOK_.fbk"));
}

}  // namespace
}  // namespace brevanto
