// One large file through TGoogleDrive: UploadFileResumable and DownloadFile, each run once per
// measurement (a backup archive goes up once), reported in bytes per second.
//
// scripts/bench.sh runs this program against a separate brevanto-devcloud, next to curl talking
// to the same emulator, and reads our peak RSS with /usr/bin/time. Run by hand without its
// environment, it starts the emulator in-process with a smaller file.
//   BREVANTO_BENCH_API_URL   Drive base of a running emulator (".../google")
//   BREVANTO_BENCH_TOKEN     an access token of that emulator
//   BREVANTO_BENCH_FILE      the file to upload (written with random bytes when missing)
//   BREVANTO_BENCH_SIZE_MB   its size when it has to be written (default 256)
//   BREVANTO_BENCH_FILE_ID   the Drive file to download (default: the one uploaded here)
//   BREVANTO_BENCH_DEST      where the download goes (default: beside the upload file)

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "common/DateTime.h"
#include "devcloud/DevCloud.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"

namespace brevanto {
namespace {

std::string Env(const char* name, const std::string& fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

struct TBenchSetup {
  std::unique_ptr<devcloud::TDevCloud> Cloud;  // only when no emulator was given
  std::string ApiUrl;
  std::string Token;
  std::filesystem::path WorkDir;
  std::filesystem::path File;
  std::int64_t Size = 0;
  std::string UploadedId;
};

void WriteRandomFile(const std::filesystem::path& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(20240501);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::int64_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    const auto n = std::min<std::int64_t>(size - written, 1 << 20);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

TBenchSetup MakeSetup() {
  TBenchSetup setup;
  setup.WorkDir = std::filesystem::temp_directory_path() / "brevanto-drive-bench";
  std::filesystem::create_directories(setup.WorkDir);
  setup.ApiUrl = Env("BREVANTO_BENCH_API_URL");
  setup.Token = Env("BREVANTO_BENCH_TOKEN");
  if (setup.ApiUrl.empty()) {
    setup.Cloud = std::make_unique<devcloud::TDevCloud>();
    setup.Cloud->Start(0);
    setup.Cloud->CreateDriveUser("bench@devcloud.test");
    setup.ApiUrl = setup.Cloud->GoogleApiUrl();
    setup.Token = setup.Cloud->IssueAccessToken("bench@devcloud.test");
  }
  setup.File = Env("BREVANTO_BENCH_FILE", (setup.WorkDir / "payload.bin").string());
  if (!std::filesystem::exists(setup.File))
    WriteRandomFile(setup.File, std::stoll(Env("BREVANTO_BENCH_SIZE_MB", "256")) << 20);
  setup.Size = static_cast<std::int64_t>(std::filesystem::file_size(setup.File));
  return setup;
}

TBenchSetup& Setup() {
  static TBenchSetup setup = MakeSetup();
  return setup;
}

// A Drive client as a backup run makes one: its own HTTP client, a token valid for a day.
struct TClient {
  explicit TClient(const TBenchSetup& setup)
      : Auth("bench-client", "bench-secret", 0, false), Drive(Auth, Options(setup)) {
    Auth.SetTokenData({setup.Token, "", IncSeconds(SystemClock().Now(), 86400)});
  }
  static TGoogleDriveOptions Options(const TBenchSetup& setup) {
    TGoogleDriveOptions options;
    options.FApiUrl = setup.ApiUrl;
    return options;
  }
  TGoogleAuth Auth;
  TGoogleDrive Drive;
};

void BM_UploadFileResumable(benchmark::State& state) {
  TBenchSetup& setup = Setup();
  for (auto _ : state) {
    TClient client(setup);
    const TDriveFileInfo file = client.Drive.UploadFileResumable(setup.File, "root");
    if (file.FileID.empty() || file.Size != setup.Size) {
      state.SkipWithError("upload failed");
      return;
    }
    setup.UploadedId = file.FileID;
  }
  state.SetBytesProcessed(setup.Size * static_cast<std::int64_t>(state.iterations()));
}

void BM_DownloadFile(benchmark::State& state) {
  TBenchSetup& setup = Setup();
  std::string fileId = Env("BREVANTO_BENCH_FILE_ID", setup.UploadedId);
  if (fileId.empty()) {
    TClient client(setup);
    fileId = client.Drive.UploadFileResumable(setup.File, "root").FileID;
  }
  const std::filesystem::path dest =
      Env("BREVANTO_BENCH_DEST", (setup.WorkDir / "download.bin").string());
  for (auto _ : state) {
    TClient client(setup);
    if (!client.Drive.DownloadFile(fileId, dest)) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(std::filesystem::file_size(dest)) *
                          static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_UploadFileResumable)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevanto

BENCHMARK_MAIN();
