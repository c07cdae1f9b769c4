#pragma once
// Work off the window thread. A window owns one TWorkerPool; every network, disk-heavy or
// process call of the window runs in it, and its results come back with queued calls that reach
// the window only while it lives (QPointer) and is not closing.
//
// - An exception raised by the work is logged (LogException) and handed to the failure step, so
//   a busy state always ends.
// - An exception raised by a step on the window thread is logged and shown: Qt has no handler
//   of its own and would abort.
// - A worker that needs an answer (the update question) asks through Ask: the question runs on
//   the window thread and the worker waits. Once the window starts closing every question is
//   answered "no" without showing, so closing can wait for the workers without a deadlock.

#include <QObject>
#include <QPointer>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevanto {

// Shows a failure on the window thread (an error box of the window's dialogs).
using TErrorPresenter = std::function<void(const std::string& text)>;

// Runs a step on the window thread: an exception is logged under `context` and shown.
void RunGuarded(const std::string& context, const std::function<void()>& step,
                const TErrorPresenter& showError) noexcept;

// Connects the signal (its arguments unused) to `step`, run guarded as above in `receiver`'s
// thread.
template <typename TSender, typename TSignal>
QMetaObject::Connection ConnectGuarded(TSender* sender, TSignal signal, QObject* receiver,
                                       std::string context, std::function<void()> step,
                                       TErrorPresenter showError) {
  return QObject::connect(
      sender, signal, receiver,
      [context = std::move(context), step = std::move(step), showError = std::move(showError)] {
        RunGuarded(context, step, showError);
      });
}

class TWorkerPool final {
 public:
  // owner: the window; steps are dropped once it is destroyed.
  TWorkerPool(QObject* owner, TErrorPresenter showError);
  // Closes and waits for every worker.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // work runs on a new thread; done (with its result) or failed (with the exception's text) runs
  // on the window thread afterwards. `context` names the work in the log.
  template <typename TResult>
  void Run(std::string context, std::function<TResult()> work, std::function<void(TResult)> done,
           std::function<void(const std::string&)> failed) {
    Start([this, context, work = std::move(work), done = std::move(done),
           failed = std::move(failed)]() mutable {
      try {
        auto result = std::make_shared<TResult>(work());
        Post(context, [done, result] { done(std::move(*result)); });
      } catch (const std::exception& e) {
        PostFailure(context, &e, failed);
      } catch (...) {
        PostFailure(context, nullptr, failed);
      }
    });
  }
  // The same for work without a result.
  void Run(std::string context, std::function<void()> work, std::function<void()> done,
           std::function<void(const std::string&)> failed);

  // From any thread: queues the step to the window thread without waiting.
  void Post(const std::string& context, std::function<void()> step);
  // From a worker: runs the question on the window thread and waits for its answer; false
  // (without asking) once the window is closing or gone.
  [[nodiscard]] bool Ask(std::function<bool()> question);

  [[nodiscard]] int RunningCount() const { return FState->FRunning.load(); }
  [[nodiscard]] bool IsClosing() const { return FState->FClosing.load(); }
  // From now on questions are answered "no" and queued steps are dropped.
  void BeginClose();
  // Waits for every worker to end (call BeginClose first).
  void WaitAll();

 private:
  struct TState {
    std::atomic<bool> FClosing{false};
    std::atomic<int> FRunning{0};
    std::mutex FMutex;
    std::vector<std::shared_ptr<std::promise<bool>>> FPending;
    // Sets the answer of a pending question once; false when it was answered already.
    bool Answer(const std::shared_ptr<std::promise<bool>>& question, bool answer);
  };

  void Start(std::function<void()> body);
  void PostFailure(const std::string& context, const std::exception* e,
                   const std::function<void(const std::string&)>& failed);

  struct TWorkerThread {
    std::thread FThread;
    std::shared_ptr<std::atomic<bool>> FDone;
  };

  QPointer<QObject> FOwner;
  TErrorPresenter FShowError;
  std::shared_ptr<TState> FState;
  std::mutex FThreadsMutex;
  std::vector<TWorkerThread> FThreads;
};

}  // namespace brevanto
