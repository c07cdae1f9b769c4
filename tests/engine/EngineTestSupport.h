/*
 * Runs TCloudBackupService against the emulated cloud with a fake process runner that sits in
 * place of the SQL script. TFakeScriptRunner decodes each script request into a TScriptCall and
 * asks its Answer callback what to do. The constructor wires that callback to TScriptDouble, which
 * replies per mode from a map of TFakeDatabase states. Requests for the archiver program are
 * recorded and then answered by ArchiverAnswer or run for real. The constructor seeds the license,
 * the Drive user and cached tokens before any Engine() call. SetUp gives each case its own log,
 * and TearDown destroys the engine before the logger shuts down.
 */
#pragma once
// The engine against the emulated cloud in-process: a sandbox configuration with a signed-in
// account and Google tokens, the log in the test's folder, and an in-process script runner that
// records each call and answers it the way the case needs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Files.h"
#include "common/Json.h"
#include "common/Strings.h"
#include "directory/DirectoryTestSupport.h"
#include "directory/uFirebaseAccountStore.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "foundation/uLogger.h"
#include "foundation/uPlanActivityStore.h"
#include "platform/ProcessRunner.h"

namespace brevanto {

// Reaches the engine's private steps.
struct TCloudBackupTestAccess {
  // Each method forwards its arguments and result unchanged to the engine's private member of the
  // same name.
  static bool RunSqlScript(TCloudBackupService& engine, std::string_view mode, const TJson* payload,
                           std::string& path, std::string& message) {
    return engine.RunSqlScript(mode, payload, path, message);
  }
  static std::string GetScriptValue(const TCloudBackupService& engine, std::string_view name) {
    return engine.GetScriptValue(name);
  }
  static bool GetScriptFlag(const TCloudBackupService& engine, std::string_view name) {
    return engine.GetScriptFlag(name);
  }
  static std::string GetPlanDriveFolderID(TCloudBackupService& engine, const TBackupPlan& plan) {
    return engine.GetPlanDriveFolderID(plan);
  }
  static std::string QuoteCommandArg(std::string_view text) {
    return TCloudBackupService::QuoteCommandArg(text);
  }
  static void CleanupLocalBackups(TCloudBackupService& engine, const TBackupPlan& plan) {
    engine.CleanupLocalBackups(plan);
  }
  static void CleanupDriveBackups(TCloudBackupService& engine, const TBackupPlan& plan) {
    engine.CleanupDriveBackups(plan);
  }
  static void CleanupOldFailedFiles(TCloudBackupService& engine, const TBackupPlan& plan,
                                    const std::string& currentFile) {
    engine.CleanupOldFailedFiles(plan, currentFile);
  }
  static bool BackupFolderPlan(TCloudBackupService& engine, const TBackupPlan& plan,
                               std::string& path, std::string& message) {
    return engine.BackupFolderPlan(plan, path, message);
  }
  static void ApplyBackupPolicy(TCloudBackupService& engine, const TBackupPlan& plan,
                                std::vector<std::string>& files) {
    engine.ApplyBackupPolicy(plan, files);
  }
  static bool CreateRarArchive(TCloudBackupService& engine, const TBackupPlan& plan,
                               const std::string& source, std::string& error,
                               std::vector<std::string>& pieces, bool& encrypted) {
    return engine.CreateRarArchive(plan, source, error, pieces, encrypted);
  }
};

namespace testing {

// Why cases skip under Wine (scripts/test-windows.sh), where the process runner starts Windows
// programs only.
inline constexpr const char* kWineShellArchiverReason =
    "the archiver stand-in tests/engine/fakes/rar is a shell script, which Wine cannot start; "
    "the Windows archiver (rar.exe) is checked once on Windows";
inline constexpr const char* kWinePosixScriptHostReason =
    "the case pins the POSIX script host (/bin/sh, the .sh scripts, owner-only file modes); on "
    "Windows the host is PowerShell, which Wine does not have";
inline constexpr const char* kWineRealScriptReason =
    "the real copy script is a shell script here and PowerShell with shadow copies on Windows; "
    "Wine runs neither";

// One script call as the fake runner saw it.
struct TScriptCall {
  TProcessRequest Request;
  std::string Mode;
  std::filesystem::path ConfigPath;
  std::filesystem::path PayloadPath;
  std::filesystem::path ResultPath;
  std::string ConfigBytes;
  std::string PayloadBytes;
  TJson Config;
  TJson Payload;
  // Read from disk when the call arrives. A path that does not exist fails into the shared
  // error_code, and its permissions read back as unknown.
  std::filesystem::perms ConfigPerms = std::filesystem::perms::unknown;
  std::filesystem::perms PayloadPerms = std::filesystem::perms::unknown;
  std::filesystem::perms FolderPerms = std::filesystem::perms::unknown;
};

// What the fake script does.
struct TScriptAnswer {
  std::optional<std::string> ResultText;  // written to -ResultPath when set
  int ExitCode = 0;
  bool Started = true;
  std::string Error;
  bool TimedOut = false;
  bool Stopped = false;
  // Runs after the call is recorded and before the result file is written.
  std::function<void(const TScriptCall&)> Before;  // side effects while "running"
};

// Returns the argument that follows the first exact match of `name`. For {"-Mode", "backup"} and
// "-Mode" this gives "backup". It gives "" when the name is missing or is the last argument.
inline std::string ArgumentAfter(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

// Plays the script in-process, exactly as the case needs it; the archiver (a request for
// `Archiver`) runs for real through the process runner, or is answered by `ArchiverAnswer`.
class TFakeScriptRunner final : public IProcessRunner {
 public:
  // When unset, every script call gets a default TScriptAnswer: started, exit code 0, no result
  // file.
  std::function<TScriptAnswer(const TScriptCall&)> Answer;
  // Left empty, no request is treated as the archiver.
  std::filesystem::path Archiver;
  std::function<std::optional<TProcessResult>(const TProcessRequest&)> ArchiverAnswer;

  [[nodiscard]] TProcessResult Run(const TProcessRequest& request) override {
    // Archiver requests are recorded even when ArchiverAnswer handles them. An answer of nullopt
    // falls through to a real run.
    if (!Archiver.empty() && request.Program == Archiver) {
      {
        std::lock_guard lock(FMutex);
        FArchiverCalls.push_back(request);
      }
      if (ArchiverAnswer)
        if (std::optional<TProcessResult> answer = ArchiverAnswer(request)) return *answer;
      return TProcessRunner().Run(request);
    }
    TScriptCall call;
    call.Request = request;
    call.Mode = ArgumentAfter(request.Arguments, "-Mode");
    call.ConfigPath = Utf8ToPath(ArgumentAfter(request.Arguments, "-ConfigPath"));
    call.PayloadPath = Utf8ToPath(ArgumentAfter(request.Arguments, "-PayloadPath"));
    call.ResultPath = Utf8ToPath(ArgumentAfter(request.Arguments, "-ResultPath"));
    // The files are read before the answer's side effects, so the call shows exactly what the
    // engine wrote. An unreadable or invalid file leaves Config or Payload as an empty TJson.
    call.ConfigBytes = ReadTextFile(call.ConfigPath);
    call.PayloadBytes = ReadTextFile(call.PayloadPath);
    call.Config = TryParseJson(call.ConfigBytes).value_or(TJson());
    call.Payload = TryParseJson(call.PayloadBytes).value_or(TJson());
    std::error_code ec;
    call.ConfigPerms = std::filesystem::status(call.ConfigPath, ec).permissions();
    call.PayloadPerms = std::filesystem::status(call.PayloadPath, ec).permissions();
    call.FolderPerms = std::filesystem::status(call.ConfigPath.parent_path(), ec).permissions();
    // Answer is called outside the lock. The call is recorded before Before runs, so Calls()
    // already includes it during Before.
    TScriptAnswer answer = Answer ? Answer(call) : TScriptAnswer{};
    {
      std::lock_guard lock(FMutex);
      FCalls.push_back(call);
    }
    if (answer.Before) answer.Before(call);
    if (answer.ResultText) WriteTextFile(call.ResultPath, *answer.ResultText);
    TProcessResult result;
    result.Started = answer.Started;
    result.Error = answer.Error;
    result.ExitCode = answer.ExitCode;
    result.TimedOut = answer.TimedOut;
    result.Stopped = answer.Stopped;
    return result;
  }

  // Returns a copy taken under the lock, so a test can read it while engine threads still call
  // Run.
  [[nodiscard]] std::vector<TScriptCall> Calls() const {
    std::lock_guard lock(FMutex);
    return FCalls;
  }
  [[nodiscard]] std::vector<std::string> Modes() const {
    std::vector<std::string> modes;
    for (const TScriptCall& call : Calls()) modes.push_back(call.Mode);
    return modes;
  }
  [[nodiscard]] std::vector<TProcessRequest> ArchiverCalls() const {
    std::lock_guard lock(FMutex);
    return FArchiverCalls;
  }
  void Clear() {
    std::lock_guard lock(FMutex);
    FCalls.clear();
    FArchiverCalls.clear();
  }

 private:
  // Guards both call lists. It is mutable so the const accessors can lock.
  mutable std::mutex FMutex;
  std::vector<TScriptCall> FCalls;
  std::vector<TProcessRequest> FArchiverCalls;
};

// A SQL Server as the backup script reports it: per database its TDE state and what the
// backup header will say.
struct TFakeDatabase {
  bool Encrypted = false;
  std::string Thumbprint;  // pre-check
  std::string Cert;
  // When false, an encrypted database reports tdeDetailAvailable false and an empty tdeThumbprint.
  bool DetailAvailable = true;
  bool TdeStatusFails = false;                  // the script reports failure
  bool TdeUnsupported = false;                  // tdeSupported false
  std::optional<std::string> HeaderThumbprint;  // default: Thumbprint when encrypted
  std::string HeaderError;                      // bakTdeCheckError
  bool BackupFails = false;
  std::string BackupFailure = "Veritabani yedegi alinamadi.";

  // Builds a database whose backup mode fails with `message`.
  [[nodiscard]] static TFakeDatabase FailingBackup(std::string message) {
    TFakeDatabase db;
    db.BackupFails = true;
    db.BackupFailure = std::move(message);
    return db;
  }
  // Builds an encrypted database whose pre-check and backup header both report `thumbprint`.
  [[nodiscard]] static TFakeDatabase EncryptedWith(std::string thumbprint,
                                                   std::string cert = "TDECert") {
    TFakeDatabase db;
    db.Encrypted = true;
    db.Thumbprint = std::move(thumbprint);
    db.Cert = std::move(cert);
    return db;
  }
};

// Plays the SQL script. It reads databaseName from the payload and answers the modes test,
// listDatabases, tdeStatus and backup.
class TScriptDouble final {
 public:
  std::map<std::string, TFakeDatabase> Databases;
  bool ListFails = false;

  [[nodiscard]] TScriptAnswer Answer(const TScriptCall& call) const {
    TScriptAnswer answer;
    TJson result = TJson::object();
    const std::string db = JsonText(call.Payload.value("databaseName", TJson()));
    const auto it = Databases.find(db);
    // A database missing from the map gets the default state: unencrypted, with a successful
    // backup.
    const TFakeDatabase state = it == Databases.end() ? TFakeDatabase{} : it->second;
    if (call.Mode == "test") {
      result = {{"success", true}, {"message", "SQL Server baglantisi basarili."}};
    } else if (call.Mode == "listDatabases") {
      TJson names = TJson::array();
      // Names come out in map order, which is sorted by name.
      for (const auto& [name, _] : Databases) names.push_back(name);
      result = {{"success", !ListFails},
                {"message", ListFails ? "Veritabani listesi alinamadi." : "ok"},
                {"databases", names}};
    } else if (call.Mode == "tdeStatus") {
      if (state.TdeStatusFails) {
        result = {{"success", false}, {"message", "TDE durumu sorgulanamadi: baglanti yok"}};
      } else {
        // Example: EncryptedWith("AB") with DetailAvailable false gives tdeIsEncrypted true,
        // tdeDetailAvailable false and tdeThumbprint "".
        result = {
            {"success", true},
            {"message", "ok"},
            {"tdeSupported", !state.TdeUnsupported},
            {"tdeIsEncrypted", state.Encrypted},
            {"tdeDetailAvailable", state.Encrypted && state.DetailAvailable},
            {"tdeThumbprint", state.Encrypted && state.DetailAvailable ? state.Thumbprint : ""},
            {"tdeCertName", state.Cert},
            {"tdeError", state.TdeUnsupported ? "izin yok" : ""}};
      }
    } else if (call.Mode == "backup") {
      if (state.BackupFails) {
        result = {{"success", false}, {"message", state.BackupFailure}};
      } else {
        const std::filesystem::path file =
            Utf8ToPath(JsonText(call.Payload.value("backupDirectory", TJson()))) /
            Utf8ToPath(JsonText(call.Payload.value("backupFileName", TJson())));
        // The backup file "yedek:<db>" is written during Before, so it exists once the fake
        // process returns.
        answer.Before = [file, db](const TScriptCall&) { WriteTextFile(file, "yedek:" + db); };
        // HeaderThumbprint wins when set. Otherwise the header carries Thumbprint for an encrypted
        // database and "" for a plain one.
        const std::string header = state.HeaderThumbprint
                                       ? *state.HeaderThumbprint
                                       : (state.Encrypted ? state.Thumbprint : std::string());
        result = {{"success", true},
                  {"message", "Veritabani yedegi alindi."},
                  {"backupFilePath", PathToUtf8(file)},
                  {"bakTdeThumbprint", state.HeaderError.empty() ? header : ""},
                  {"bakTdeCheckError", state.HeaderError}};
      }
    }
    // A mode not handled above still gets a result file, holding an empty JSON object.
    answer.ResultText = WriteStoredJson(result);
    return answer;
  }
};

inline constexpr const char* kDriveEmail = "yedek@example.com";
inline constexpr const char* kLogin = "musteri@x";

class TEngineTest : public TDirectoryTest {
 protected:
  // Seeds a license for kLogin with password "1" and a Drive user. It caches that user's tokens
  // where the configuration looks for them, marked to expire 3500 s after the fixture clock.
  TEngineTest() {
    // Keeps the emulated cloud on the fixture clock, so the times it stamps match the engine's.
    FCloud.SetNow(FClock.UtcNow());
    FCloud.WriteNode("Lisanslar", R"({"musteri": {"Email": "musteri@x", "Sifre": "1",
                                      "Musteri": "Musteri A"}})");
    FDriveRoot = FCloud.CreateDriveUser(kDriveEmail);
    const auto tokens = FCloud.IssueDriveTokens(kDriveEmail, FCloud.DefaultClientId());
    TGoogleAuth auth(FCloud.DefaultClientId(), FCloud.DefaultClientSecret(), 8080, false);
    auth.SetTokenData({tokens.FAccessToken, tokens.FRefreshToken, IncSeconds(FClock.Now(), 3500)});
    auth.SaveTokens(FConfig->GetGoogleTokenCachePath());
    FWork = FDir.Path() / "work";
    FTemp = FDir.Path() / "tmp";
    // Only FTemp is created here. FWork, the plans' temporary directory, is not.
    std::filesystem::create_directories(FTemp);
    FRunner.Answer = [this](const TScriptCall& call) { return FServer.Answer(call); };
  }

  void SetUp() override {
    TLoggerOptions options;
    // The restart option lets InitLogger run again after the previous case's ShutdownLogger.
    options.FRestartAfterShutdown = true;  // each case has a log of its own
    InitLogger(FDir.Path() / "logs", options);
  }
  void TearDown() override {
    // The engine is destroyed first, so anything it logs while shutting down still has a logger.
    FEngine.reset();
    ShutdownLogger();
  }

  // Matches the license node written in the constructor.
  void SignIn() { SaveSavedSignIn({kLogin, "1", ""}, Ctx()); }

  [[nodiscard]] static TMSSQLBackupConfig SqlConfig() {
    TMSSQLBackupConfig config;
    config.Enabled = true;
    config.Server = "SQL01";
    config.UserName = "sa";
    config.Password = "Gizli-Parola-1";
    return config;
  }

  // Drive client waits go to FSleeper and the engine's upload waits to FUploadSleeper. The
  // archiver path is copied from FRunner.Archiver now, so set it before calling Engine().
  [[nodiscard]] TCloudBackupOptions Options(IProcessRunner* runner) {
    TCloudBackupOptions options;
    options.FDirectory = &Ctx();
    options.FProcessRunner = runner;
    options.FScriptDir = BREVANTO_TEST_SQL_DIR;
    options.FTempDir = FTemp;
    options.FAuthOptions.FOAuthUrl = FCloud.OAuthUrl();
    options.FAuthOptions.FClock = &FClock;
    options.FDriveOptions.FApiUrl = FCloud.GoogleApiUrl();
    options.FDriveOptions.FClock = &FClock;
    options.FDriveOptions.FSleeper = &FSleeper;
    options.FClock = &FClock;
    options.FSleeper = &FUploadSleeper;
    options.FRarExecutable = FRunner.Archiver;
    return options;
  }

  // Destroys any previous service before building a new one. A reference from an earlier call must
  // not be used afterwards, which is why cases reach the current service through FEngine.
  TCloudBackupService& Engine(TMSSQLBackupConfig config = SqlConfig()) {
    FEngine.reset();
    FEngine = std::make_unique<TCloudBackupService>(config, Options(&FRunner));
    return *FEngine;
  }

  // The ID "{PLAN-1}" is the plan Stages() reads.
  [[nodiscard]] TBackupPlan SqlPlan(const std::string& databases) const {
    TBackupPlan plan;
    plan.ID = "{PLAN-1}";
    plan.Name = "Gece";
    plan.BackupType = "sql";
    plan.DatabaseName = databases;
    plan.TempDirectory = PathToUtf8(FWork);
    return plan;
  }

  // Files left in an exchange folder of the private temporary folder.
  [[nodiscard]] std::vector<std::string> ExchangeLeftovers() const {
    std::vector<std::string> names;
    for (const char* folder : {"BrevantoBackup", "BrevantoSqlBackup"}) {
      std::error_code ec;
      // A missing folder only sets ec and adds no names.
      for (const auto& entry : std::filesystem::directory_iterator(FTemp / folder, ec))
        names.push_back(PathToUtf8(entry.path().filename()));
    }
    return names;
  }

  [[nodiscard]] std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    // Blank lines, including the one after the final newline, are dropped.
    for (std::string& line : Split(ReadTextFile(FDir.Path() / "logs" / "log.txt"), '\n'))
      if (!line.empty()) lines.push_back(std::move(line));
    return lines;
  }
  [[nodiscard]] bool LogHas(std::string_view level, std::string_view text) const {
    // The level is wrapped in brackets. "WARN " matches lines tagged "[WARN ]" that also contain
    // `text`.
    const std::string tag = "[" + std::string(level) + "]";
    for (const std::string& line : LogLines())
      if (line.find(tag) != std::string::npos && line.find(text) != std::string::npos) return true;
    return false;
  }

  // The plan's activity events, oldest first, as "stage: message".
  [[nodiscard]] std::vector<std::string> Stages() const {
    TPlanActivitySnapshot snapshot;
    std::vector<std::string> stages;
    // With no activity record, the list is empty.
    if (!TPlanActivityStore(FDir.Path(), FClock).TryGetPlanActivity("{PLAN-1}", snapshot))
      return stages;
    for (const auto& event : snapshot.RecentEvents) stages.push_back(event.Title);
    return stages;
  }

  // Files (not folders) in a Drive folder, by name.
  [[nodiscard]] std::vector<std::string> DriveFileNames(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& f : FCloud.DriveChildren(folder))
      if (f.FMimeType != kDriveFolderMimeType && !f.FTrashed) names.push_back(f.FName);
    return names;
  }
  [[nodiscard]] std::string DriveFolder(const std::string& parent, const std::string& name) const {
    // Returns the id of the first folder with that name that is not in the trash, or "" when there
    // is none.
    for (const auto& f : FCloud.DriveChildren(parent))
      if (f.FName == name && f.FMimeType == kDriveFolderMimeType && !f.FTrashed) return f.FId;
    return {};
  }

  // One run of the plan with a fresh activity record, so Stages() shows this run only.
  struct TRun {
    bool Ok = false;
    std::string Path;
    std::string Message;
    TBackupRunInfo Info;
  };
  TRun Run(const TBackupPlan& plan) {
    // Removing the activity file first means Stages() shows only this run. An existing engine is
    // reused, so its state carries over between runs.
    std::filesystem::remove(FDir.Path() / "planactivity.json");
    if (!FEngine) Engine();
    TRun run;
    run.Ok = FEngine->BackupPlan(plan, run.Path, run.Message, &run.Info);
    return run;
  }
  // The account's folder on Drive ("Musteri A" below the root).
  [[nodiscard]] std::string AccountFolder() const { return DriveFolder(FDriveRoot, "Musteri A"); }
  // Requests that sent file content to Drive.
  [[nodiscard]] size_t UploadRequests() const {
    size_t count = 0;
    for (const auto& entry : FCloud.Journal())
      if (entry.FPath.rfind("/google/upload/", 0) == 0) ++count;
    return count;
  }
  [[nodiscard]] bool StageBefore(const std::string& first, const std::string& second) const {
    const auto stages = Stages();
    const auto a = std::find(stages.begin(), stages.end(), first);
    const auto b = std::find(stages.begin(), stages.end(), second);
    // Compares the first occurrence of each stage. It is false when either stage is missing.
    return a != stages.end() && b != stages.end() && a < b;
  }
  [[nodiscard]] bool HasStage(const std::string& stage) const {
    const auto stages = Stages();
    return std::find(stages.begin(), stages.end(), stage) != stages.end();
  }
  [[nodiscard]] std::vector<TJson> Payloads(const std::string& mode) const {
    std::vector<TJson> payloads;
    // Payloads of the given mode, in call order.
    for (const TScriptCall& call : FRunner.Calls())
      if (call.Mode == mode) payloads.push_back(call.Payload);
    return payloads;
  }

  std::string FDriveRoot;
  std::filesystem::path FWork;
  std::filesystem::path FTemp;
  TFakeScriptRunner FRunner;
  // Answers every script call through the lambda set in the constructor. Edit its Databases or
  // ListFails to shape a case.
  TScriptDouble FServer;
  // The engine's own waits between upload attempts (the Drive client's go to FSleeper).
  TRecordingSleeper FUploadSleeper;
  std::unique_ptr<TCloudBackupService> FEngine;
};

}  // namespace testing
}  // namespace brevanto
