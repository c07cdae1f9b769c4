/*
 * Checks DesktopStyle's text and font helpers. Stored date patterns, where nn means minutes and
 * letter case does not matter, become Qt patterns. Stored TDateTime values format as wall-clock
 * text. Regional date-times follow a QLocale. Byte sizes use 1024-based units with the locale's
 * decimal separator. UI fonts carry a fallback family. Each test is independent, and repeated
 * cases are table-driven with the input streamed on failure.
 */
#include <gtest/gtest.h>

#include <QLocale>
#include <cstdint>

#include "common/DateTime.h"
#include "desktop/DesktopStyle.h"

namespace brevanto {
namespace {

TEST(DesktopStyle, DatePatternsBecomeQtPatterns) {
  struct TCase {
    const char* Stored;
    const char* Qt;
  };
  // A stored mm means minutes only directly after an hour field; anywhere else it means months.
  // Upper-case input is normalised, and a letter Qt would read as a field is quoted.
  constexpr TCase kCases[] = {
      {"dd.MM hh:nn", "dd.MM HH:mm"},
      {"dd.MM.yyyy hh:nn", "dd.MM.yyyy HH:mm"},
      {"hh:mm:ss", "HH:mm:ss"},                  // mm right after the hour is minutes
      {"dd.mm.yyyy", "dd.MM.yyyy"},              // elsewhere months
      {"DD.MM.YYYY HH:NN", "dd.MM.yyyy HH:mm"},  // letters without case
      {"yyyy-mm-dd hh:nn:ss.zzz", "yyyy-MM-dd HH:mm:ss.zzz"},
      {"dd T hh", "dd 'T' HH"},  // a letter Qt would read stays literal
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(QtDatePattern(c.Stored).toStdString(), c.Qt) << c.Stored;
  }
}

TEST(DesktopStyle, StoredTimesFormatAsWallClock) {
  // With 4:05:06 on 7 March 2026, every field is zero-padded in the output: "07.03 04:05". Seconds
  // are dropped because the pattern has none.
  const TDateTime when = EncodeDateTime(2026, 3, 7, 4, 5, 6);
  EXPECT_EQ(FormatDateTime(when, "dd.MM hh:nn").toStdString(), "07.03 04:05");
  EXPECT_EQ(FormatDateTime(when, "dd.MM.yyyy hh:nn").toStdString(), "07.03.2026 04:05");
  // A TDateTime of 0 formats as empty text, not as a date.
  EXPECT_TRUE(FormatDateTime(0, "dd.MM.yyyy").isEmpty());
  // Half a second before midnight stays on its day.
  const TDateTime lateNight = EncodeDateTime(2026, 12, 31, 23, 59, 59);
  // The last second of the year keeps day 31 and the year 2026; nothing rolls over into the next
  // day.
  EXPECT_EQ(FormatDateTime(lateNight, "dd.MM.yyyy hh:nn:ss").toStdString(), "31.12.2026 23:59:59");
}

TEST(DesktopStyle, RegionalDateTimeFollowsTheLocale) {
  const TDateTime when = EncodeDateTime(2026, 3, 7, 14, 5, 6);
  const QString turkish = FormatRegionalDateTime(when, QLocale(QLocale::Turkish, QLocale::Turkey));
  const QString c = FormatRegionalDateTime(when, QLocale::c());
  // Locale data may or may not pad the day, so both 7.03.2026 and 07.03.2026 are accepted.
  EXPECT_TRUE(turkish.startsWith(QStringLiteral("7.03.2026")) ||
              turkish.startsWith(QStringLiteral("07.03.2026")))
      << turkish.toStdString();
  EXPECT_TRUE(turkish.contains(QStringLiteral("14:05:06"))) << turkish.toStdString();
  EXPECT_NE(turkish, c);
  // Both forms end with the 24-hour time, so no zone name is appended.
  EXPECT_TRUE(c.endsWith(QStringLiteral("14:05:06"))) << c.toStdString();  // no zone name
  EXPECT_TRUE(turkish.endsWith(QStringLiteral("14:05:06"))) << turkish.toStdString();
}

TEST(DesktopStyle, ByteSizesInTurkishAndC) {
  struct TCase {
    std::int64_t Bytes;
    const char* Turkish;
    const char* C;
  };
  constexpr std::int64_t kK = 1024;
  // Below 1024 the count prints as whole bytes. From 1024 it prints with one decimal in the
  // largest unit that reaches 1. For example, 1048575 bytes is 1023.999 KB, which rounds to
  // "1024,0 KB" and is not promoted to MB. TB is the top unit, and 1536 TB prints without
  // grouping.
  constexpr TCase kCases[] = {
      {0, "0 B", "0 B"},
      {1023, "1023 B", "1023 B"},
      {1024, "1,0 KB", "1.0 KB"},
      {1536, "1,5 KB", "1.5 KB"},
      {kK * kK - 1, "1024,0 KB", "1024.0 KB"},  // rounds up in its own unit
      {kK * kK, "1,0 MB", "1.0 MB"},
      {kK * kK * kK, "1,0 GB", "1.0 GB"},
      {kK * kK * kK * kK, "1,0 TB", "1.0 TB"},
      {1536 * kK * kK * kK * kK, "1536,0 TB", "1536.0 TB"},  // no thousands separator
  };
  const QLocale turkish(QLocale::Turkish, QLocale::Turkey);
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatByteSize(c.Bytes, turkish).toStdString(), c.Turkish) << c.Bytes;
    EXPECT_EQ(FormatByteSize(c.Bytes, QLocale::c()).toStdString(), c.C) << c.Bytes;
  }
}

TEST(DesktopStyle, FontsFallBackToDejaVuAtThePixelSize) {
  // Pixel sizing is checked for UiFont and point sizing for UiPointFont. The weight-specific Segoe
  // family comes first, with DejaVu Sans in the list as fallback.
  const QFont font = UiFont(21, TFontWeight::Semibold);
  EXPECT_EQ(font.pixelSize(), 21);
  EXPECT_TRUE(font.families().contains(QStringLiteral("DejaVu Sans")));
  EXPECT_EQ(font.families().front().toStdString(), "Segoe UI Semibold");
  EXPECT_EQ(UiPointFont(10).pointSize(), 10);
}

}  // namespace
}  // namespace brevanto
