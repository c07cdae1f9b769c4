#pragma once
// What the window tests share: boxes answered from a script, a backend whose answers the test
// sets, screenshots into the build folder, and waiting for queued steps.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/DesktopBackend.h"
#include "desktop/DesktopDialogs.h"
#include "desktop/DesktopStyle.h"

namespace brevanto::testing {

// The boxes a test expects, in order, with their answers. A box nobody expected fails the test;
// so does an expected box that never came.
class TScriptedDialogs final : public IDesktopDialogs {
 public:
  struct TShown {
    std::string Kind;  // "info", "warning", "error", "confirm", "folder", "open", "save"
    QString Text;
  };

  ~TScriptedDialogs() override {
    for (const auto& left : FExpected) ADD_FAILURE() << "expected box never shown: " << left.Kind;
  }

  // The next box is of this kind; Yes answers a confirmation, Path a picker. OnShow runs while
  // the box is "open" (on the window thread).
  TScriptedDialogs& Expect(std::string kind, bool yes = false, QString path = {},
                           std::function<void()> onShow = {}) {
    FExpected.push_back({std::move(kind), yes, std::move(path), std::move(onShow)});
    return *this;
  }

  [[nodiscard]] const std::vector<TShown>& Shown() const { return FShown; }
  [[nodiscard]] QString LastText() const { return FShown.empty() ? QString() : FShown.back().Text; }
  [[nodiscard]] size_t Pending() const { return FExpected.size(); }

  void ShowMessage(QWidget*, TMessageKind kind, const QString& text) override {
    const char* name = kind == TMessageKind::Information ? "info"
                       : kind == TMessageKind::Warning   ? "warning"
                                                         : "error";
    (void)Next(name, text);
  }
  bool Confirm(QWidget*, const QString& text) override { return Next("confirm", text).Yes; }
  QString PickFolder(QWidget*, const QString& title) override { return Next("folder", title).Path; }
  QString PickOpenFile(QWidget*, const QString& title, const QString&) override {
    return Next("open", title).Path;
  }
  QString PickSaveFile(QWidget*, const QString& title, const QString&, const QString&) override {
    return Next("save", title).Path;
  }

 private:
  struct TExpected {
    std::string Kind;
    bool Yes = false;
    QString Path;
    std::function<void()> OnShow;
  };

  TExpected Next(const std::string& kind, const QString& text) {
    FShown.push_back({kind, text});
    if (FExpected.empty()) {
      ADD_FAILURE() << "unexpected " << kind << " box: " << text.toStdString();
      return {};
    }
    TExpected next = std::move(FExpected.front());
    FExpected.pop_front();
    EXPECT_EQ(next.Kind, kind) << "box text: " << text.toStdString();
    if (next.OnShow) next.OnShow();
    return next;
  }

  std::deque<TExpected> FExpected;
  std::vector<TShown> FShown;
};

// Saves what the widget shows now as SCREENSHOT_DIR/<name>.png for review.
inline void SaveScreenshot(QWidget& widget, const std::string& name) {
  widget.ensurePolished();
  const QString path =
      QStringLiteral(SCREENSHOT_DIR "/") + QString::fromStdString(name) + QStringLiteral(".png");
  EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
}

// Runs the event loop until the condition holds. The bound only keeps a broken test from
// hanging; passing never depends on it.
inline bool WaitFor(const std::function<bool()>& condition, int boundMs = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > boundMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace brevanto::testing
