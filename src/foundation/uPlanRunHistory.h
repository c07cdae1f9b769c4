#pragma once

// The last runs of each plan: start, end, result, size and message. The activity store keeps
// only a plan's few latest events (a single database run fills them), so the main window's run
// history reads this store instead. "planrunhistory.json" in the configuration folder, protected
// like the other stores; the plan runner adds a run when it ends.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTime.h"

namespace brevanto {

inline constexpr const char* kPlanRunHistoryFileName = "planrunhistory.json";
// Runs kept per plan, the newest.
inline constexpr std::size_t kMaxPlanRunRecords = 30;

struct TPlanRunRecord {
  TDateTime StartedAt = 0;
  TDateTime FinishedAt = 0;
  bool Success = false;
  std::optional<std::int64_t> BackupSize;  // bytes stored on Drive; unknown when absent
  std::string Message;

  friend bool operator==(const TPlanRunRecord&, const TPlanRunRecord&) = default;
};

class TPlanRunHistoryStore final {
 public:
  explicit TPlanRunHistoryStore(std::filesystem::path configDir);

  // The plan's runs, oldest first. A missing, unreadable or damaged file reads as no runs (a
  // damaged one is moved aside); records that are no run objects are skipped.
  [[nodiscard]] std::vector<TPlanRunRecord> LoadRuns(std::string_view planId) const;
  // Adds a run of the plan and keeps its newest kMaxPlanRunRecords; other plans' runs stay.
  void AddRun(std::string_view planId, const TPlanRunRecord& run) const;

 private:
  std::filesystem::path FConfigDir;
};

}  // namespace brevanto
