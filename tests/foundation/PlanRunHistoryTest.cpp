// The run history store: the runs a plan keeps, in order, capped, apart from other plans, and a
// damaged or hostile file that reads as no runs instead of stopping the program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FoundationTestSupport.h"
#include "common/DateTime.h"
#include "common/Files.h"
#include "foundation/StoreFile.h"
#include "foundation/uPlanRunHistory.h"

namespace brevanto {
namespace {

using testing::ReadTextFile;
using testing::WriteTextFile;

class PlanRunHistory : public testing::TFoundationTest {
 protected:
  static TPlanRunRecord Run(int day, bool success, std::optional<std::int64_t> size,
                            std::string message = "Tamam") {
    return {EncodeDateTime(2026, 3, day, 10, 0, 0), EncodeDateTime(2026, 3, day, 10, 5, 0), success,
            size, std::move(message)};
  }
  [[nodiscard]] std::filesystem::path File() const { return FDir.Path() / kPlanRunHistoryFileName; }
  TPlanRunHistoryStore FStore{FDir.Path()};
};

TEST_F(PlanRunHistory, RunsComeBackInOrderAndApartFromOtherPlans) {
  EXPECT_TRUE(FStore.LoadRuns("{PLAN-1}").empty());
  const std::vector<TPlanRunRecord> mine{Run(1, true, 5'000'000'123),
                                         Run(2, false, std::nullopt, "Sunucuya ulaşılamadı"),
                                         Run(3, true, 0)};
  for (const TPlanRunRecord& run : mine) FStore.AddRun("{PLAN-1}", run);
  FStore.AddRun("{PLAN-2}", Run(4, true, 42));
  EXPECT_EQ(FStore.LoadRuns("{PLAN-1}"), mine);
  EXPECT_EQ(FStore.LoadRuns("{plan-1}"), mine) << "IDs match as the other stores match them";
  EXPECT_EQ(FStore.LoadRuns("{PLAN-2}"), std::vector<TPlanRunRecord>{Run(4, true, 42)});
  // Protected at rest like the other stores: no message in the clear.
  EXPECT_EQ(ReadTextFile(File()).find("Sunucuya"), std::string::npos);
}

TEST_F(PlanRunHistory, APlanKeepsItsNewestRunsOnly) {
  for (int i = 0; i < static_cast<int>(kMaxPlanRunRecords) + 5; ++i)
    FStore.AddRun("{PLAN-1}", Run(1 + i % 28, true, i));
  const auto runs = FStore.LoadRuns("{PLAN-1}");
  ASSERT_EQ(runs.size(), kMaxPlanRunRecords);
  EXPECT_EQ(runs.front().BackupSize, 5);
  EXPECT_EQ(runs.back().BackupSize, static_cast<std::int64_t>(kMaxPlanRunRecords) + 4);
}

TEST_F(PlanRunHistory, DamagedOrHostileFilesReadAsNoRunsAndTakeNewOnes) {
  struct TCase {
    const char* Why;
    std::string Text;
    std::size_t Runs;  // of {PLAN-1} that still read
  };
  const std::vector<TCase> cases = {
      {"not JSON", "{\"{PLAN-1}\": [", 0},
      {"an array, not an object", "[1, 2, 3]", 0},
      {"runs not a list", R"({"{PLAN-1}": "yok"})", 0},
      {"entries of every wrong kind",
       R"({"{PLAN-1}": [1, "x", null, [], {"FinishedAt": "2026-03-01 10:00:00"},
           {"StartedAt": "2026-03-02 10:00:00", "BackupSize": "-5", "Success": "true"},
           {"StartedAt": "2026-03-03 10:00:00", "BackupSize": {"a": 1}}]})",
       2},
  };
  for (const TCase& c : cases) {
    WriteProtectedStore(File(), c.Text);
    const auto runs = FStore.LoadRuns("{PLAN-1}");
    EXPECT_EQ(runs.size(), c.Runs) << c.Why;
    for (const auto& run : runs) EXPECT_FALSE(run.BackupSize.has_value()) << c.Why;
    FStore.AddRun("{PLAN-1}", Run(9, true, 7));
    EXPECT_EQ(FStore.LoadRuns("{PLAN-1}").back(), Run(9, true, 7)) << c.Why;
  }
  // A file that cannot be unprotected (another machine's, or garbage) is moved aside.
  WriteTextFile(File(), "bozuk veri");
  EXPECT_TRUE(FStore.LoadRuns("{PLAN-1}").empty());
  FStore.AddRun("{PLAN-1}", Run(10, false, std::nullopt));
  EXPECT_EQ(FStore.LoadRuns("{PLAN-1}").size(), 1u);
}

}  // namespace
}  // namespace brevanto
