// One large backup file through the engine's upload pipeline (PackAndUpload without packing:
// the space check, the upload with its verification and the revision pins), timed once.
//
// scripts/bench.sh runs this program against a brevanto-devcloud started with the demo seed, with
// a configuration folder holding that emulator's config.ini, and reads our peak RSS with
// /usr/bin/time. It prints the seconds PackAndUpload took, then its message.
//   BREVANTO_CONFIG_DIR         the configuration folder (config.ini of the emulator)
//   BREVANTO_BENCH_LOGIN        account login of the seed (default: demo)
//   BREVANTO_BENCH_PASSWORD     its password (default: Demo1234)
//   BREVANTO_BENCH_FILE         the backup file to send

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "common/Files.h"
#include "directory/uDirectoryContext.h"
#include "directory/uFirebaseAccountStore.h"
#include "engine/uCloudBackup.h"
#include "foundation/uAppConfig.h"
#include "foundation/uBackupPlans.h"

namespace brevanto {

// The pipeline step itself, without a database script before it.
struct TCloudBackupTestAccess {
  static bool PackAndUpload(TCloudBackupService& engine, const TBackupPlan& plan, std::string& path,
                            std::string& message) {
    return engine.PackAndUpload(plan, path, message);
  }
};

namespace {

std::string Env(const char* name, const std::string& fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

int Run() {
  const std::filesystem::path configDir = Utf8ToPath(Env("BREVANTO_CONFIG_DIR"));
  const std::string file = Env("BREVANTO_BENCH_FILE");
  if (configDir.empty() || file.empty()) {
    std::fprintf(stderr, "EngineUploadBench: BREVANTO_CONFIG_DIR and BREVANTO_BENCH_FILE needed\n");
    return 2;
  }
  TAppConfig config(configDir, configDir / "no-legacy");
  TDirectoryContext directory(config);
  // As the command-line sign-in: the account, then the Google token of its pool.
  const TAccountAuthResult signIn = SignInAndRemember(
      Env("BREVANTO_BENCH_LOGIN", "demo"), Env("BREVANTO_BENCH_PASSWORD", "Demo1234"), directory);
  if (!signIn.Success) {
    std::fprintf(stderr, "EngineUploadBench: %s\n", signIn.MessageText.c_str());
    return 1;
  }

  TMSSQLBackupConfig sql;
  sql.Enabled = true;
  sql.Server = "BENCH";
  sql.UserName = "sa";
  TCloudBackupOptions options;
  options.FDirectory = &directory;
  options.FTempDir = configDir / "tmp";
  std::filesystem::create_directories(options.FTempDir);
  TCloudBackupService engine(sql, options);

  TBackupPlan plan;
  plan.ID = "{BENCH-PLAN}";
  plan.Name = "Bench";
  plan.BackupType = "sql";
  plan.DatabaseName = "Bench";
  plan.TempDirectory = PathToUtf8(Utf8ToPath(file).parent_path());
  plan.UploadRetryCount = 0;  // one attempt: a failure shows instead of being retried away

  std::string path = file;
  std::string message;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = TCloudBackupTestAccess::PackAndUpload(engine, plan, path, message);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n%s\n", seconds, message.c_str());
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace brevanto

int main() {
  try {
    return brevanto::Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "EngineUploadBench: %s\n", e.what());
    return 1;
  }
}
