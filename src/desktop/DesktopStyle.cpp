/*
 * Builds fonts and palette colours, and turns stored date patterns, day-count times and byte
 * counts into the texts the windows show. MakeFont picks the family list and weight, which UiFont
 * and UiPointFont then size. QtDatePattern feeds FormatDateTime. Both date formatters go through
 * ToQDateTime, which gives an invalid value for 0, so they return an empty text for an unset time.
 */
#include "desktop/DesktopStyle.h"

#include <QPalette>
#include <QRegularExpression>
#include <QStringList>
#include <QWidget>
#include <cmath>

namespace brevanto {

namespace {

QFont MakeFont(TFontWeight weight) {
  QFont font;
  if (weight == TFontWeight::Semibold) {
    // Qt tries the families in order. The weight is set as well, so the plain faces further down
    // the list still render heavier.
    font.setFamilies({QStringLiteral("Segoe UI Semibold"), QStringLiteral("Segoe UI"),
                      QStringLiteral("DejaVu Sans")});
    font.setWeight(QFont::DemiBold);
  } else {
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
    font.setWeight(weight == TFontWeight::Bold ? QFont::Bold : QFont::Normal);
  }
  return font;
}

}  // namespace

QFont UiFont(int pixelSize, TFontWeight weight) {
  QFont font = MakeFont(weight);
  font.setPixelSize(pixelSize);
  return font;
}

QFont UiPointFont(int pointSize, TFontWeight weight) {
  QFont font = MakeFont(weight);
  font.setPointSize(pointSize);
  return font;
}

void SetBackground(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, colour);
  // Base is set too, so edit and list widgets, which paint with Base, get the same colour.
  palette.setColor(QPalette::Base, colour);
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

void SetTextColour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  widget->setPalette(palette);
}

QString QtDatePattern(std::string_view pattern) {
  QString out;
  bool afterHour = false;
  size_t i = 0;
  // Each pass takes one run of the same letter (case ignored), so a field keeps its length: "yyyy"
  // stays four letters.
  while (i < pattern.size()) {
    // Letters of the stored patterns are read without case ("MM" and "mm" alike).
    auto lower = [](char letter) {
      return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
    };
    const char c = lower(pattern[i]);
    size_t run = 1;
    while (i + run < pattern.size() && lower(pattern[i + run]) == c) ++run;
    auto repeat = [&](char letter) {
      return QString(static_cast<qsizetype>(run), QLatin1Char(letter));
    };
    switch (c) {
      case 'd':
      case 'y':
      case 's':
      case 'z':
        out += repeat(c);
        afterHour = false;
        break;
      case 'h':
        out += repeat('H');
        // afterHour records that the last field was an hour. Separators go through the default
        // branch and leave it unchanged, so the "mm" of "hh:mm" still counts as minutes.
        afterHour = true;
        break;
      case 'n':
        out += repeat('m');
        afterHour = false;
        break;
      case 'm':
        // For example, "dd.mm.yyyy hh:mm" becomes "dd.MM.yyyy HH:mm": the first "mm" has no hour
        // before it, but the second follows "hh" and a colon.
        out += repeat(afterHour ? 'm' : 'M');
        afterHour = false;
        break;
      default:
        // Qt reads letters as fields: any other letter is quoted to stay literal.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
          // The quoted letters are taken from the pattern itself, so they keep their original
          // case.
          out += QLatin1Char('\'') +
                 QString::fromLatin1(pattern.substr(i, run).data(), static_cast<qsizetype>(run)) +
                 QLatin1Char('\'');
        } else {
          // Non-letters are copied as they are, the whole run at once.
          out += repeat(c);
        }
        break;
    }
    i += run;
  }
  return out;
}

QDateTime ToQDateTime(TDateTime value) {
  // 0 marks an unset time and gives an invalid QDateTime.
  if (value == 0) return {};
  const double wholeDays = std::floor(value);
  // floor keeps the fraction positive for negative values, so -0.5 gives the day before the base
  // date at 12:00.
  const QDate date = QDate(1899, 12, 30).addDays(static_cast<qint64>(wholeDays));
  // The day's fraction in milliseconds: 0.25 gives 21600000, which is 06:00. A fraction that
  // rounds up to a full day rolls over into the next date through addMSecs.
  const auto msecs = static_cast<int>(std::llround((value - wholeDays) * 86400000.0));
  return QDateTime(date, QTime(0, 0)).addMSecs(msecs);
}

QString FormatDateTime(TDateTime value, std::string_view pattern) {
  const QDateTime time = ToQDateTime(value);
  return time.isValid() ? time.toString(QtDatePattern(pattern)) : QString();
}

QString FormatRegionalDateTime(TDateTime value, const QLocale& locale) {
  const QDateTime time = ToQDateTime(value);
  if (!time.isValid()) return {};
  // Qt's long time format of some locales ends in the zone ("t"); the stored times are local
  // wall-clock times without one.
  QString timePattern = locale.timeFormat(QLocale::LongFormat);
  // Drops a trailing run of 't' along with the spaces around it, so "HH:mm:ss t" becomes
  // "HH:mm:ss".
  timePattern.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*$")));
  return locale.toString(time.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         locale.toString(time.time(), timePattern.trimmed());
}

QString FormatByteSize(std::int64_t bytes, const QLocale& locale) {
  constexpr double kK = 1024.0;
  const auto value = static_cast<double>(bytes);
  // "0.0" patterns have no thousands separator: 1536 TB is "1536.0 TB".
  QLocale plain = locale;
  plain.setNumberOptions(QLocale::OmitGroupSeparator);
  auto scaled = [&](double unit, const char* suffix) {
    return plain.toString(value / unit, 'f', 1) + QLatin1Char(' ') + QLatin1String(suffix);
  };
  // Checked from the largest unit down: 1536 bytes gives 1536 / 1024 = 1.5 KB, and 1048576 gives
  // 1.0 MB.
  if (value >= kK * kK * kK * kK) return scaled(kK * kK * kK * kK, "TB");
  if (value >= kK * kK * kK) return scaled(kK * kK * kK, "GB");
  if (value >= kK * kK) return scaled(kK * kK, "MB");
  // Below 1024 the exact count is shown with no decimal. Negative counts also end up here.
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
  return scaled(kK, "KB");
}

}  // namespace brevanto
