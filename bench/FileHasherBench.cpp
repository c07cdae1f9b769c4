// ComputeFileMD5 over one large file, read from the page cache, reported in bytes per second.
// scripts/bench-folder.sh sets the best of three repetitions against md5sum over the same file.
//   BREVANTO_BENCH_FILE   the file to hash (required)
//   BREVANTO_BENCH_MD5    its digest as md5sum gave it; a different answer is an error

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/uFileHasher.h"

namespace brevanto {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

void BM_ComputeFileMD5(benchmark::State& state) {
  const std::filesystem::path file = Env("BREVANTO_BENCH_FILE");
  const std::string expected = Env("BREVANTO_BENCH_MD5");
  if (file.empty()) {
    state.SkipWithError("BREVANTO_BENCH_FILE is not set");
    return;
  }
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
  for (auto _ : state) {
    const std::string digest = ComputeFileMD5(file);
    if (!expected.empty() && digest != expected) {
      state.SkipWithError("digest differs from md5sum");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_ComputeFileMD5)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brevanto

BENCHMARK_MAIN();
