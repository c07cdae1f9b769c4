#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "desktop/DesktopBackend.h"

namespace brevanto {
namespace {

using TReports = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(CombinedProgress, AMultiFileDownloadIsOneTotalThatNeverGoesBack) {
  TReports shown;
  TCombinedProgress progress(
      [&](std::int64_t done, std::int64_t total) { shown.emplace_back(done, total); });
  // What a download of two backups (300 and 700 bytes) reports: the plan's total first, then
  // each file's own bytes when it is written, then the plan's count after each file.
  const TReports engine = {{0, 1000}, {300, 300}, {300, 1000}, {700, 700}, {1000, 1000}};
  for (const auto& [done, total] : engine) progress(done, total);
  const TReports expected = {{0, 1000}, {300, 1000}, {1000, 1000}};
  EXPECT_EQ(shown, expected);
}

TEST(CombinedProgress, CountsNeverPassTheTotalNorFallBack) {
  TReports shown;
  TCombinedProgress progress(
      [&](std::int64_t done, std::int64_t total) { shown.emplace_back(done, total); });
  for (const auto& [done, total] : TReports{{0, 100}, {60, 100}, {40, 100}, {130, 100}}) {
    progress(done, total);
  }
  const TReports expected = {{0, 100}, {60, 100}, {60, 100}, {100, 100}};
  EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace brevanto
