#pragma once
// Looks and regional texts shared by the windows: the fonts the layouts name (with a fallback
// that exists on Linux), colours, the date patterns of the stored texts in Qt's notation, and
// numbers and dates in the user's regional format (QLocale).

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/DateTime.h"

class QWidget;

namespace brevanto {

inline constexpr const char* kAppCaption = "Zelvo Bulut Yedekleme";

[[nodiscard]] inline QString ToQ(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
[[nodiscard]] inline std::string ToStd(const QString& text) {
  return text.toUtf8().toStdString();
}

enum class TFontWeight { Regular, Semibold, Bold };

// "Segoe UI" (or "Segoe UI Semibold") at a pixel size; DejaVu Sans where Segoe is missing.
[[nodiscard]] QFont UiFont(int pixelSize, TFontWeight weight = TFontWeight::Regular);
// The same at a point size (the sign-in window gives its sizes in points).
[[nodiscard]] QFont UiPointFont(int pointSize, TFontWeight weight = TFontWeight::Regular);

// Fills the widget's background with the colour (palette and auto-fill, no style sheet, so child
// widgets keep their own looks).
void SetBackground(QWidget* widget, const QColor& colour);
void SetTextColour(QWidget* widget, const QColor& colour);

// A date-time pattern of the stored texts ("dd.MM.yyyy hh:nn": nn minutes, hh 24-hour hours,
// mm minutes right after an hour, else months; letters without case) in QDateTime's notation
// ("dd.MM.yyyy HH:mm").
[[nodiscard]] QString QtDatePattern(std::string_view pattern);

// Days since 1899-12-30 as local wall-clock time; invalid for 0 (never).
[[nodiscard]] QDateTime ToQDateTime(TDateTime value);
[[nodiscard]] QString FormatDateTime(TDateTime value, std::string_view pattern);
// The locale's short date and long time, as the detail lists show a time.
[[nodiscard]] QString FormatRegionalDateTime(TDateTime value, const QLocale& locale = QLocale());

// 1023 B, 1.0 KB, 1.0 MB, 1.0 GB, 1.0 TB (K = 1024, one decimal with the locale's separator).
[[nodiscard]] QString FormatByteSize(std::int64_t bytes, const QLocale& locale = QLocale());

}  // namespace brevanto
