// Log throughput: lines per second through LogInfo from one thread and from four, against a
// reference in the same run that appends the same bytes with a plain fopen/fputs/fclose per
// line (what a naive per-line logger costs). The ratio printed at the end is ours / reference.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "foundation/uLogger.h"
#include "support/TestSupport.h"

namespace {

using namespace brevanto;

// A typical line of a run: about 90 bytes with the stamp and level.
constexpr std::string_view kMessage =
    "Yedekleme tamamlandi: MUSTERI_DB_2024-03-05_0700.bak (734003200 bayt)";

testing::TTempDir& BenchDir() {
  static testing::TTempDir dir;
  return dir;
}

void BM_LogInfo(benchmark::State& state) {
  // Only the first call of the run starts the log; the real 2 MiB rotation stays in effect.
  InitLogger(BenchDir().Path() / "config");
  for (auto _ : state) LogInfo(kMessage);
  state.SetItemsProcessed(state.iterations());
}

void BM_ReferenceFopenPerLine(benchmark::State& state) {
  const std::string line = FormatLogLine(SystemClock().Now(), TLogLevel::llInfo, kMessage);
  const std::string path = (BenchDir().Path() / "reference.txt").string();
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
      state.SkipWithError("reference file cannot be opened");
      break;
    }
    std::fputs(line.c_str(), file);
    std::fclose(file);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LogInfo)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ReferenceFopenPerLine)->Threads(1)->Threads(4)->UseRealTime();

// Prints as usual and keeps lines per second per benchmark for the ratios: the median when the
// run has repetitions, else the single figure.
class TRatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto found = run.counters.find("items_per_second");
      if (found == run.counters.end()) continue;
      if (run.run_type == Run::RT_Iteration)
        FSingle[run.run_name.str()] = found->second.value;
      else if (run.aggregate_name == "median")
        FMedian[run.run_name.str()] = found->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* threads : {"threads:1", "threads:4"}) {
      const double ours = Rate(std::string("BM_LogInfo/real_time/") + threads);
      const double reference = Rate(std::string("BM_ReferenceFopenPerLine/real_time/") + threads);
      if (ours <= 0 || reference <= 0) continue;
      std::printf("log / fopen-per-line reference, %s: %.0f / %.0f lines/s = %.2f\n", threads, ours,
                  reference, ours / reference);
    }
  }

 private:
  [[nodiscard]] double Rate(const std::string& name) const {
    if (const auto found = FMedian.find(name); found != FMedian.end()) return found->second;
    if (const auto found = FSingle.find(name); found != FSingle.end()) return found->second;
    return 0;
  }

  std::map<std::string, double> FSingle;
  std::map<std::string, double> FMedian;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  ShutdownLogger();
  benchmark::Shutdown();
  return 0;
}
