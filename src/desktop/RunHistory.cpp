#include "desktop/RunHistory.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "desktop/DesktopStyle.h"

namespace brevanto {

namespace {

QString ShortDuration(double seconds) {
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
    if (event.Title == "Plan Basladi") {
      started = event.Timestamp;
      continue;
    }
    const bool success = event.Title == "Tamamlandi";
    if ((!success && event.Title != "Hata") || started == 0) continue;
    TPlanRun run;
    run.Started = started;
    run.DurationSeconds = std::max(0.0, (event.Timestamp - started) * 86400.0);
    run.Success = success;
    run.Message = event.Details;
    run.Size = event.BackupSize;
    runs.push_back(std::move(run));
    started = 0;
  }
  return runs;
}

QString PlanRunSizeText(const TPlanRun& run) {
  return run.Size ? FormatByteSize(*run.Size) : QString();
}

QString PlanRunText(const TPlanRun& run) {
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
  const QRect area(12, 36, width() - 24, height() - 36 - 28);
  if (FRuns.empty() || area.width() <= 0 || area.height() <= 0) {
    painter.setPen(QColor(0x6B, 0x6F, 0x7B));
    painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap,
                     QStringLiteral("Bu plan icin kayitli calisma yok."));
    return;
  }
  double longest = 1;
  for (const TPlanRun& run : FRuns) longest = std::max(longest, run.DurationSeconds);
  painter.setPen(QColor(0x6B, 0x6F, 0x7B));
  painter.drawText(QRect(area.left(), area.top() - 4, area.width(), 14),
                   Qt::AlignRight | Qt::AlignTop, ShortDuration(longest));
  painter.drawLine(area.bottomLeft(), area.bottomRight());
  const int slot = area.width() / static_cast<int>(FRuns.size());
  const int barWidth = std::clamp(slot - 8, 4, 40);
  // Room above the tallest bar for its size, below the longest duration's label.
  const int tallest = std::max(2, area.height() - 30);
  for (size_t i = 0; i < FRuns.size(); ++i) {
    const TPlanRun& run = FRuns[i];
    const int barHeight =
        std::max(2, static_cast<int>(std::lround(run.DurationSeconds / longest * tallest)));
    const int left = area.left() + static_cast<int>(i) * slot;
    const int x = left + (slot - barWidth) / 2;
    const int top = area.bottom() - barHeight;
    painter.fillRect(QRect(x, top, barWidth, barHeight),
                     run.Success ? QColor(0x2C, 0x6B, 0x3A) : QColor(0x8A, 0x44, 0x42));
    painter.drawText(QRect(left, area.bottom() + 4, slot, 16), Qt::AlignHCenter | Qt::AlignTop,
                     FormatDateTime(run.Started, "dd.MM"));
    // Where the slot is too narrow the tooltip still has it.
    const QString size = PlanRunSizeText(run);
    if (!size.isEmpty() && painter.fontMetrics().horizontalAdvance(size) <= slot) {
      painter.drawText(QRect(left, top - 16, slot, 14), Qt::AlignHCenter | Qt::AlignBottom, size);
    }
  }
}

}  // namespace brevanto
