// The log viewer: level tags and continuation lines, the level and search filter, both log
// generations in time order, and following new lines.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "desktop/DesktopTestSupport.h"
#include "desktop/FakeDesktopBackend.h"
#include "desktop/frmLogViewer.h"
#include "desktop/frmSettings.h"
#include "support/TestSupport.h"

namespace brevanto {
namespace {

using testing::SaveScreenshot;
using testing::TScriptedDialogs;
using testing::TTempDir;
using testing::WaitFor;
using testing::WriteTextFile;

// A banner line with no level tag, then one INFO line; it is written as the older log generation.
constexpr const char* kOldLog =
    "=== Uygulama basladi: 01.11.2026 08:00:00 ===\r\n"
    "01.11.2026 08:00:01 [INFO ] Servis basladi\r\n";
// The untagged "  ayrinti" line right after the ERROR line is a continuation and must share that
// line's level.
constexpr const char* kLog =
    "02.11.2026 02:00:00 [INFO ] Plan calistirildi: Muhasebe\r\n"
    "02.11.2026 02:00:05 [WARN ] Drive yavas cevap verdi\r\n"
    "02.11.2026 02:01:00 [ERROR] Yukleme basarisiz: Muhasebe_FULL.bak\r\n"
    "  ayrinti: 503\r\n"
    "02.11.2026 02:02:00 [DEBUG] parca 3/4\r\n";

TEST(LogViewerText, LevelsAndContinuationLines) {
  // Seven lines: the banner and the old INFO line, then five from kLog; the banner takes INFO
  // because no tag came before it.
  const auto lines = ParseLogText(std::string(kOldLog) + kLog);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].Level, TLogLevel::llInfo);  // the banner before any tag
  EXPECT_EQ(lines[3].Level, TLogLevel::llWarn);
  EXPECT_EQ(lines[4].Level, TLogLevel::llError);
  EXPECT_EQ(lines[5].Level, TLogLevel::llError);  // "ayrinti" belongs to the error
  EXPECT_EQ(lines[5].Text, "  ayrinti: 503");
  EXPECT_EQ(lines[6].Level, TLogLevel::llDebug);
  // Trace: a minimum of Warn keeps WARN, ERROR and the continuation (3); " basladi " matches two
  // lines only if the search is trimmed and case is ignored, since the banner has "basladi:" with
  // no space after it.
  const struct {
    TLogLevel Minimum;
    const char* Search;
    size_t Count;
  } cases[] = {{TLogLevel::llDebug, "", 7},         {TLogLevel::llInfo, "", 6},
               {TLogLevel::llWarn, "", 3},          {TLogLevel::llError, "", 2},
               {TLogLevel::llDebug, "MUHASEBE", 2}, {TLogLevel::llError, "muhasebe", 1},
               {TLogLevel::llDebug, "  yok  ", 0},  {TLogLevel::llInfo, " basladi ", 2}};
  for (const auto& c : cases)
    EXPECT_EQ(FilterLogLines(lines, c.Minimum, QString::fromUtf8(c.Search)).size(), c.Count)
        << static_cast<int>(c.Minimum) << " " << c.Search;
}

TEST(LogViewerWindow, ShowsBothGenerationsFiltersAndFollows) {
  TTempDir dir;
  TScriptedDialogs dialogs;
  WriteTextFile(dir / "log.old.txt", kOldLog);
  WriteTextFile(dir / "log.txt", kLog);
  // The viewer reads both generations in the background, so the test waits for IsReading to clear.
  TLogViewerForm viewer(dir.Path(), dialogs);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);
  ASSERT_TRUE(WaitFor([&] { return !viewer.IsReading(); }));
  EXPECT_TRUE(viewer.ShownText().startsWith("=== Uygulama basladi"));
  EXPECT_FALSE(viewer.ShownText().contains("DEBUG"));
  // The default minimum hides DEBUG, so 6 of the 7 lines are shown.
  EXPECT_EQ(viewer.findChild<QLabel*>("lblStatus")->text(), "6 / 7 satir gosteriliyor");
  // Index 3 leaves only the ERROR line and its continuation, and the shown text uses "\n" line
  // ends instead of the file's "\r\n".
  viewer.findChild<QComboBox*>("cmbLevel")->setCurrentIndex(3);
  EXPECT_EQ(viewer.ShownText(),
            "02.11.2026 02:01:00 [ERROR] Yukleme basarisiz: Muhasebe_FULL.bak\n  ayrinti: 503\n");
  viewer.findChild<QComboBox*>("cmbLevel")->setCurrentIndex(0);
  viewer.findChild<QLineEdit*>("edtSearch")->setText("drive");
  EXPECT_EQ(viewer.ShownText(), "02.11.2026 02:00:05 [WARN ] Drive yavas cevap verdi\n");

  // Appending a line and calling FollowTick rereads the log, and the current search filter is
  // applied to the new line as well.
  WriteTextFile(dir / "log.txt",
                std::string(kLog) + "02.11.2026 02:03:00 [WARN ] Drive kota %95\r\n");
  viewer.FollowTick();
  ASSERT_TRUE(WaitFor([&] { return !viewer.IsReading(); }));
  EXPECT_TRUE(viewer.ShownText().contains("Drive kota %95"));
  viewer.findChild<QLineEdit*>("edtSearch")->clear();
  viewer.show();
  SaveScreenshot(viewer, "log-viewer");
  viewer.hide();
}

TEST(LogViewerWindow, SettingsOpensAViewerThatGoesAwayWhenClosed) {
  TTempDir dir;
  TScriptedDialogs dialogs;
  TAppConfig config(dir.Path(), dir.Path() / "no-legacy");
  testing::TFakeDesktopBackend backend;
  TOperationGate gate;
  WriteTextFile(dir / "log.txt", kLog);
  TSettingsForm settings(backend, config, gate, dialogs);
  // The viewer is not returned to the test, so it is found by scanning the top-level widgets.
  settings.findChild<QPushButton*>("btnViewLog")->click();
  QPointer<TLogViewerForm> viewer;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<TLogViewerForm*>(window)) viewer = found;
  ASSERT_FALSE(viewer.isNull());
  ASSERT_TRUE(WaitFor([&] { return !viewer->IsReading(); }));
  EXPECT_TRUE(viewer->ShownText().contains("Plan calistirildi"));
  viewer->close();
  // Closing deletes the viewer; the settings form must then report no pending work.
  ASSERT_TRUE(WaitFor([&] { return viewer.isNull(); }));
  ASSERT_TRUE(WaitFor([&] { return settings.PendingWork() == 0; }));
}

}  // namespace
}  // namespace brevanto
