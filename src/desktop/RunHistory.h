#pragma once
// The recent runs of a plan, from the run history store (or, before it has any, from the
// activity store's last events), and a small chart of them beside the detail list: one bar per run,
// its height the run's duration, green for a success and red for a failure, the start date below it
// and the backup's size above it where the run recorded one.

#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "foundation/uPlanActivityStore.h"
#include "foundation/uPlanRunHistory.h"

namespace brevanto {

struct TPlanRun {
  TDateTime Started = 0;
  double DurationSeconds = 0;
  bool Success = false;
  std::string Message;
  // Bytes of the backup; unknown for failed runs and runs recorded before sizes were kept.
  std::optional<std::int64_t> Size;
};

// Each "Plan Basladi" event with the next "Tamamlandi" or "Hata" event after it, oldest first.
// A run whose start has dropped out of the event list, and a run still going, are left out.
[[nodiscard]] std::vector<TPlanRun> ExtractPlanRuns(const TPlanActivitySnapshot& snapshot);

// Bars the chart shows: the newest runs; the tooltip lists the same.
inline constexpr std::size_t kChartRuns = 12;

// The newest `newest` runs of the run history store, oldest first.
[[nodiscard]] std::vector<TPlanRun> PlanRunsFromHistory(const std::vector<TPlanRunRecord>& records,
                                                        std::size_t newest = kChartRuns);

// The size above a run's bar: the byte size, or empty when the run recorded none.
[[nodiscard]] QString PlanRunSizeText(const TPlanRun& run);
// One run as its tooltip line: "07.03.2026 10:00  4 dk  1.5 MB  Basarili" (no size when unknown).
[[nodiscard]] QString PlanRunText(const TPlanRun& run);

class TRunHistoryChart final : public QWidget {
  Q_OBJECT

 public:
  explicit TRunHistoryChart(QWidget* parent = nullptr);
  void SetRuns(std::vector<TPlanRun> runs);
  [[nodiscard]] const std::vector<TPlanRun>& Runs() const { return FRuns; }
  [[nodiscard]] QSize sizeHint() const override { return {300, 220}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<TPlanRun> FRuns;
};

}  // namespace brevanto
