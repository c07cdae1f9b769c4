/*
 * Turns a plan's events or stored run records into a list of runs and draws them as a bar chart of
 * durations. ExtractPlanRuns pairs each "Plan Basladi" event with the next "Tamamlandi" or "Hata"
 * event, and PlanRunsFromHistory takes the newest records. Both produce TPlanRun entries, whose
 * texts come from PlanRunText. TRunHistoryChart keeps the runs given to SetRuns, puts all their
 * texts in its tooltip and repaints. paintEvent scales every bar to the longest run and thins the
 * date and size labels so they fit the slots.
 */
#include "desktop/RunHistory.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

#include "desktop/DesktopStyle.h"

namespace brevanto {

namespace {

QString ShortDuration(double seconds) {
  // Seconds are rounded first. From an hour up, minutes are truncated (5430 s is "1 sa 30 dk").
  // Between one minute and an hour they are rounded (90 s gives (90 + 30) / 60 = 2 dk).
  const auto whole = static_cast<long long>(std::lround(seconds));
  if (whole >= 3600) {
    return QString::number(whole / 3600) + QStringLiteral(" sa ") +
           QString::number(whole % 3600 / 60) + QStringLiteral(" dk");
  }
  if (whole >= 60) return QString::number((whole + 30) / 60) + QStringLiteral(" dk");
  return QString::number(whole) + QStringLiteral(" sn");
}

}  // namespace

std::vector<TPlanRun> ExtractPlanRuns(const TPlanActivitySnapshot& snapshot) {
  std::vector<TPlanRun> runs;
  TDateTime started = 0;
  for (const TPlanActivityEvent& event : snapshot.RecentEvents) {
    // A later start replaces an earlier one that never ended, so the unfinished run is dropped.
    if (event.Title == "Plan Basladi") {
      started = event.Timestamp;
      continue;
    }
    const bool success = event.Title == "Tamamlandi";
    // Other titles are skipped, and so is an end event with no start before it. started is reset
    // after each run, so a second end event does not reuse the same start.
    if ((!success && event.Title != "Hata") || started == 0) continue;
    TPlanRun run;
    run.Started = started;
    // Timestamps count days, so the difference times 86400 gives seconds. The result is clamped at
    // 0 when the end is stamped before the start.
    run.DurationSeconds = std::max(0.0, (event.Timestamp - started) * 86400.0);
    run.Success = success;
    run.Message = event.Details;
    run.Size = event.BackupSize;
    runs.push_back(std::move(run));
    started = 0;
  }
  return runs;
}

std::vector<TPlanRun> PlanRunsFromHistory(const std::vector<TPlanRunRecord>& records,
                                          std::size_t newest) {
  std::vector<TPlanRun> runs;
  // Keeps the last `newest` records in their stored order. With 12 records and newest 10, the loop
  // starts at index 2; with fewer records than newest, all are kept.
  const std::size_t first = records.size() > newest ? records.size() - newest : 0;
  for (std::size_t i = first; i < records.size(); ++i) {
    const TPlanRunRecord& record = records[i];
    TPlanRun run;
    run.Started = record.StartedAt;
    run.DurationSeconds = std::max(0.0, (record.FinishedAt - record.StartedAt) * 86400.0);
    run.Success = record.Success;
    run.Message = record.Message;
    run.Size = record.BackupSize;
    runs.push_back(std::move(run));
  }
  return runs;
}

QString PlanRunSizeText(const TPlanRun& run) {
  return run.Size ? FormatByteSize(*run.Size) : QString();
}

QString PlanRunText(const TPlanRun& run) {
  // Gives the start time, duration, size when known, and outcome, separated by two spaces.
  QString text = FormatDateTime(run.Started, "dd.MM.yyyy hh:nn") + QStringLiteral("  ") +
                 ShortDuration(run.DurationSeconds);
  if (run.Size) text += QStringLiteral("  ") + PlanRunSizeText(run);
  return text + QStringLiteral("  ") +
         (run.Success ? QStringLiteral("Basarili") : QStringLiteral("Hatali"));
}

TRunHistoryChart::TRunHistoryChart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ChartRunHistory"));
  setMinimumWidth(260);
}

void TRunHistoryChart::SetRuns(std::vector<TPlanRun> runs) {
  FRuns = std::move(runs);
  QStringList tips;
  for (const TPlanRun& run : FRuns) tips << PlanRunText(run);
  setToolTip(tips.join(QLatin1Char('\n')));
  update();
}

void TRunHistoryChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0xFF, 0xFF, 0xFF));
  painter.setFont(UiFont(12, TFontWeight::Semibold));
  painter.setPen(QColor(0x2B, 0x29, 0x3B));
  painter.drawText(QRect(12, 8, width() - 24, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Son Calismalar"));
  painter.setFont(UiFont(11));
  // The bar area lies below the title and above a 28-pixel row for the date labels.
  const QRect area(12, 36, width() - 24, height() - 36 - 28);
  if (FRuns.empty() || area.width() <= 0 || area.height() <= 0) {
    painter.setPen(QColor(0x6B, 0x6F, 0x7B));
    painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap,
                     QStringLiteral("Bu plan icin kayitli calisma yok."));
    return;
  }
  // Starts at 1 second, so runs that all last 0 seconds still scale without dividing by zero.
  double longest = 1;
  for (const TPlanRun& run : FRuns) longest = std::max(longest, run.DurationSeconds);
  painter.setPen(QColor(0x6B, 0x6F, 0x7B));
  painter.drawText(QRect(area.left(), area.top() - 4, area.width(), 14),
                   Qt::AlignRight | Qt::AlignTop, ShortDuration(longest));
  painter.drawLine(area.bottomLeft(), area.bottomRight());
  // Every run gets an equal slot, and integer division leaves any remainder unused at the right.
  const int slot = area.width() / static_cast<int>(FRuns.size());
  // Bars are the slot minus 8 pixels wide, kept between 4 and 40.
  const int barWidth = std::clamp(slot - 8, 4, 40);
  // Room above the tallest bar for its size, below the longest duration's label.
  const int tallest = std::max(2, area.height() - 30);
  // Labels wider than a bar's slot go on every few bars, counted from the newest, so they never
  // run into each other; the tooltip has them all.
  const auto every = [&](const QString& widest) {
    const int width = painter.fontMetrics().horizontalAdvance(widest) + 6;
    // The label width divided by the slot, rounded up: with slot 30 and a 70-pixel label, (70 +
    // 29) / 30 = 3, so every third bar gets one.
    return std::max(1, (width + slot - 1) / slot);
  };
  const int dateStep = every(QStringLiteral("00.00"));
  const int sizeStep = every(QStringLiteral("000.0 MB"));
  const auto labelled = [&](size_t i, int step) {
    // Counted from the last, newest run, so that run always has its labels: with 7 runs and step
    // 3, indexes 6, 3 and 0.
    return static_cast<int>(FRuns.size() - 1 - i) % step == 0;
  };
  std::vector<int> tops(FRuns.size());
  for (size_t i = 0; i < FRuns.size(); ++i) {
    const TPlanRun& run = FRuns[i];
    const int barHeight =
        std::max(2, static_cast<int>(std::lround(run.DurationSeconds / longest * tallest)));
    const int left = area.left() + static_cast<int>(i) * slot;
    tops[i] = area.bottom() - barHeight;
    painter.fillRect(QRect(left + (slot - barWidth) / 2, tops[i], barWidth, barHeight),
                     run.Success ? QColor(0x2C, 0x6B, 0x3A) : QColor(0x8A, 0x44, 0x42));
  }
  // Labels after the bars, so no later bar paints over one; a size sits above every bar its
  // text spans.
  for (size_t i = 0; i < FRuns.size(); ++i) {
    const TPlanRun& run = FRuns[i];
    const int centre = area.left() + static_cast<int>(i) * slot + slot / 2;
    if (labelled(i, dateStep)) {
      // The label box is step slots wide and centred on its bar.
      const int half = dateStep * slot / 2;
      painter.drawText(QRect(centre - half, area.bottom() + 4, 2 * half, 16),
                       Qt::AlignHCenter | Qt::AlignTop, FormatDateTime(run.Started, "dd.MM"));
    }
    const QString size = PlanRunSizeText(run);
    if (!size.isEmpty() && labelled(i, sizeStep)) {
      const int reach = sizeStep / 2;
      // The size text spans `reach` slots on either side. Its bottom sits above the highest of
      // those bars: with step 3, index 4 looks at bars 3 to 5.
      const size_t from = i > static_cast<size_t>(reach) ? i - reach : 0;
      const size_t to = std::min(FRuns.size() - 1, i + reach);
      const int top = *std::min_element(tops.begin() + static_cast<std::ptrdiff_t>(from),
                                        tops.begin() + static_cast<std::ptrdiff_t>(to) + 1);
      const int half = sizeStep * slot / 2;
      painter.drawText(QRect(centre - half, top - 16, 2 * half, 14),
                       Qt::AlignHCenter | Qt::AlignBottom, size);
    }
  }
}

}  // namespace brevanto
