// Plan store and activity store against a bare nlohmann parse + dump of the same JSON text.
// Read the figures as ratios: BM_PlanStoreLoad / BM_ReferenceParseDump_Plans and so on.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "common/Files.h"
#include "foundation/uBackupPlans.h"
#include "foundation/uPlanActivityStore.h"
#include "foundation/uSecureString.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

// Dir is declared before Key, so the temp folder exists when Key builds the key path from it, and
// Key is destroyed first.
struct TSandbox {
  testing::TTempDir Dir;
  testing::TScopedEnv Key{"BREVANTO_MACHINE_KEY_FILE", (Dir.Path() / "machine.key").string()};
};

// Built on first use and shared by every benchmark in the run, so all stores write into one folder
// under one machine key file.
TSandbox& Sandbox() {
  static TSandbox sandbox;
  return sandbox;
}

// Each plan gets its own generated ID and a number in its name and password, so no two of the
// plans are alike; the names and passwords also hold multi-byte UTF-8.
std::vector<TBackupPlan> MakePlans(int count) {
  std::vector<TBackupPlan> plans;
  for (int i = 0; i < count; ++i) {
    TBackupPlan p = NewBackupPlan();
    p.ID = TBackupPlanStore::GeneratePlanID();
    p.Name = "G\xC3\xBCnl\xC3\xBCk yedek " + std::to_string(i);
    p.DatabaseName = "Muhasebe;Stok;Personel";
    p.TempDirectory = "D:\\Yedek\\Gecici";
    p.ReportEmailAddresses = "it@example.com;muhasebe@example.com";
    p.RarPassword = "\xC5\x9Fifre" + std::to_string(i);
    p.UseRarEncryption = true;
    p.LastRunAt = EncodeDateTime(2024, 5, 6, 7, 8, 9);
    p.LastMessage = "3 veritabani yedeklendi, 0 hata.";
    plans.push_back(p);
  }
  return plans;
}

// Gives the JSON text the store wrote: the file's bytes with any UTF-8 byte-order mark removed,
// then unprotected.
std::string ClearText(const std::filesystem::path& file) {
  return UnprotectString(std::string(StripUtf8Bom(ReadFileBytes(file))));
}

void BM_PlanStoreSave(benchmark::State& state) {
  const TBackupPlanStore store(Sandbox().Dir.Path());
  const auto plans = MakePlans(1000);
  for (auto _ : state) store.SavePlans(plans);
}
BENCHMARK(BM_PlanStoreSave)->Unit(benchmark::kMillisecond);

// Saving happens once before the loop, so the timed part is only LoadPlans; DoNotOptimize keeps
// the result from being discarded.
void BM_PlanStoreLoad(benchmark::State& state) {
  const TBackupPlanStore store(Sandbox().Dir.Path());
  store.SavePlans(MakePlans(1000));
  for (auto _ : state) benchmark::DoNotOptimize(store.LoadPlans());
}
BENCHMARK(BM_PlanStoreLoad)->Unit(benchmark::kMillisecond);

// Parses and dumps the text of the same 1000 plans that the load and save benchmarks use, which
// gives the figure they are divided by.
void BM_ReferenceParseDump_Plans(benchmark::State& state) {
  const TBackupPlanStore store(Sandbox().Dir.Path());
  store.SavePlans(MakePlans(1000));
  const std::string text = ClearText(store.FilePath());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text).dump());
}
BENCHMARK(BM_ReferenceParseDump_Plans)->Unit(benchmark::kMillisecond);

// Both statics start on the first call only: the store is built, then the lambda fills it with 200
// plans of 18 stage updates each, 3600 updates in all.
TPlanActivityStore& FilledActivityStore() {
  static TPlanActivityStore store(Sandbox().Dir.Path() / "activity");
  static const bool filled = [] {
    std::filesystem::create_directories(Sandbox().Dir.Path() / "activity");
    for (int i = 0; i < 200; ++i) {
      TBackupPlan p;
      p.ID = "plan-" + std::to_string(i);
      p.Name = "Plan " + std::to_string(i);
      for (int e = 0; e < 18; ++e) {
        store.UpdatePlanActivityStage(p, "Yukleniyor",
                                      "Dosya yukleniyor: parca " + std::to_string(e), false,
                                      "D:\\Yedek\\dosya.bak");
      }
    }
    return true;
  }();
  (void)filled;
  return store;
}

// plan-100 is one of the 200 plans already in the store, so each timed update changes a record
// that is already there.
void BM_ActivityUpdate(benchmark::State& state) {
  TPlanActivityStore& store = FilledActivityStore();
  TBackupPlan p;
  p.ID = "plan-100";
  p.Name = "Plan 100";
  for (auto _ : state) store.UpdatePlanActivityStage(p, "Yukleniyor", "parca", false, "x.bak");
}
BENCHMARK(BM_ActivityUpdate)->Unit(benchmark::kMillisecond);

void BM_ReferenceParseDump_Activity(benchmark::State& state) {
  const std::string text = ClearText(FilledActivityStore().FilePath());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text).dump());
}
BENCHMARK(BM_ReferenceParseDump_Activity)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevanto

BENCHMARK_MAIN();
