/*
 * Checks TWorkerPool. Run executes work off the window thread and delivers its result, or the
 * thrown exception's text, to the done or failure step on the window thread. Post queues a step
 * for the window thread, and a step that throws reaches the pool's handler with its label. Ask
 * blocks a worker until the window thread answers. BeginClose makes pending questions answer no
 * without the window thread. WaitFor pumps events so queued steps can run.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "desktop/DesktopTestSupport.h"
#include "desktop/DesktopWorker.h"

namespace brevanto {
namespace {

using testing::WaitFor;

TEST(DesktopWorker, ResultComesBackOnTheWindowThread) {
  QObject window;
  TWorkerPool pool(&window, {});
  const auto windowThread = std::this_thread::get_id();
  std::thread::id workThread;
  std::thread::id doneThread;
  int result = 0;
  // The work returns 42 and result starts at 0, so a non-zero result means the done step has run.
  pool.Run<int>(
      "test",
      [&] {
        workThread = std::this_thread::get_id();
        return 42;
      },
      [&](int value) {
        doneThread = std::this_thread::get_id();
        result = value;
      },
      [](const std::string& text) { ADD_FAILURE() << text; });
  ASSERT_TRUE(WaitFor([&] { return result != 0; }));
  EXPECT_EQ(result, 42);
  EXPECT_NE(workThread, windowThread);
  EXPECT_EQ(doneThread, windowThread);
}

TEST(DesktopWorker, RaisingWorkEndsInTheFailureStepWithItsText) {
  QObject window;
  TWorkerPool pool(&window, {});
  std::string failure;
  bool done = false;
  // The failure step receives the exception's text alone. Unlike a Post step, the "Test isi" label
  // is not prefixed.
  pool.Run<int>(
      "Test isi", []() -> int { throw std::runtime_error("disk dolu"); }, [&](int) { done = true; },
      [&](const std::string& text) { failure = text; });
  ASSERT_TRUE(WaitFor([&] { return !failure.empty(); }));
  EXPECT_EQ(failure, "disk dolu");
  EXPECT_FALSE(done);
}

TEST(DesktopWorker, AWindowGoneMeanwhileReceivesNothing) {
  auto window = std::make_unique<QObject>();
  TWorkerPool pool(window.get(), {});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> progressSteps{0};
  bool done = false;
  // The window is destroyed before the worker posts. Done, failure and the posted progress step
  // must all be dropped, not run on a dead object.
  pool.Run(
      "test",
      [&, released] {
        // Holds the worker until window.reset() has run, so the Post and the work's completion
        // both happen after the window is gone.
        released.wait();
        pool.Post("progress", [&] { ++progressSteps; });
      },
      [&] { done = true; }, [&](const std::string&) { done = true; });
  window.reset();
  release.set_value();
  // WaitAll lets the worker finish. The two processEvents calls then flush anything it queued,
  // including events queued by other queued events.
  pool.WaitAll();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_FALSE(done);
  EXPECT_EQ(progressSteps.load(), 0);
}

TEST(DesktopWorker, AQuestionIsAnsweredOnTheWindowThread) {
  QObject window;
  TWorkerPool pool(&window, {});
  const auto windowThread = std::this_thread::get_id();
  std::thread::id askedOn;
  std::atomic<int> answer{-1};
  pool.Run("test",
           [&] {
             // Ask blocks this worker until the window thread, pumped by WaitFor below, runs the
             // lambda. The answer stays -1 until then.
             answer = pool.Ask([&] {
               askedOn = std::this_thread::get_id();
               return true;
             })
                          ? 1
                          : 0;
           },
           {}, {});
  ASSERT_TRUE(WaitFor([&] { return answer.load() != -1; }));
  EXPECT_EQ(answer.load(), 1);
  EXPECT_EQ(askedOn, windowThread);
}

TEST(DesktopWorker, ClosingAnswersQuestionsNoAndDoesNotWaitForTheWindowThread) {
  QObject window;
  TWorkerPool pool(&window, {});
  std::atomic<bool> asked{false};
  std::atomic<int> answer{-1};
  std::promise<void> started;
  pool.Run("test",
           [&] {
             started.set_value();
             answer = pool.Ask([&] {
               asked = true;
               return true;
             })
                          ? 1
                          : 0;
           },
           {}, {});
  // Waiting on started guarantees the work is running before closing, so BeginClose meets a live
  // worker.
  started.get_future().wait();
  // The window thread never runs its events here: a worker waiting for it would hang WaitAll.
  pool.BeginClose();
  pool.WaitAll();
  EXPECT_EQ(answer.load(), 0);
  QCoreApplication::processEvents();
  // Even after events are pumped, the closed pool never runs the question lambda later.
  EXPECT_FALSE(asked.load());
}

TEST(DesktopWorker, AStepThatRaisesIsShownNotFatal) {
  QObject window;
  std::string shown;
  TWorkerPool pool(&window, [&](const std::string& text) { shown = text; });
  // The handler receives the Post label, a colon and the exception's text. The throw does not
  // escape the event loop.
  pool.Post("Liste yenilenemedi", [] { throw std::runtime_error("bozuk dosya"); });
  ASSERT_TRUE(WaitFor([&] { return !shown.empty(); }));
  EXPECT_EQ(shown, "Liste yenilenemedi: bozuk dosya");
}

}  // namespace
}  // namespace brevanto
