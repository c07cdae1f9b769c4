/*
 * Runs window work on worker threads and brings results, failures and questions back to the window
 * thread through calls queued on the application object. Start counts and keeps each thread and
 * joins finished ones lazily. Post and Ask check the owner pointer and the shared TState's closing
 * flag when the queued call runs. BeginClose sets that flag and answers every pending question
 * false; WaitAll then joins the remaining threads. The destructor calls both, in that order.
 */
#include "desktop/DesktopWorker.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "foundation/uLogger.h"

namespace brevanto {

void RunGuarded(const std::string& context, const std::function<void()>& step,
                const TErrorPresenter& showError) noexcept {
  // The failure text is kept outside the catch blocks, so the presenter runs after the exception
  // is gone.
  std::string failure;
  try {
    step();
    return;
  } catch (const std::exception& e) {
    LogException(context, &e);
    failure = e.what();
  } catch (...) {
    LogException(context, nullptr);
    failure = "Beklenmeyen hata";
  }
  if (!showError) return;
  // A presenter that throws is only logged, because the function is noexcept.
  try {
    showError(context + ": " + failure);
  } catch (...) {
    LogException("Hata mesaji gosterilemedi", nullptr);
  }
}

// Only a promise still in FPending gets a value. The queued answer and BeginClose's false
// therefore never both call set_value, which would throw if called a second time.
bool TWorkerPool::TState::Answer(const std::shared_ptr<std::promise<bool>>& question, bool answer) {
  std::lock_guard lock(FMutex);
  for (auto it = FPending.begin(); it != FPending.end(); ++it) {
    if (*it != question) continue;
    FPending.erase(it);
    question->set_value(answer);
    return true;
  }
  return false;
}

TWorkerPool::TWorkerPool(QObject* owner, TErrorPresenter showError)
    : FOwner(owner), FShowError(std::move(showError)), FState(std::make_shared<TState>()) {}

TWorkerPool::~TWorkerPool() {
  BeginClose();
  WaitAll();
}

void TWorkerPool::Run(std::string context, std::function<void()> work, std::function<void()> done,
                      std::function<void(const std::string&)> failed) {
  // Adapts work without a result to the templated Run by returning a dummy true. An empty done is
  // skipped.
  Run<bool>(
      std::move(context),
      [work = std::move(work)] {
        work();
        return true;
      },
      [done = std::move(done)](bool) {
        if (done) done();
      },
      std::move(failed));
}

void TWorkerPool::Post(const std::string& context, std::function<void()> step) {
  // The application object outlives every window: the step is queued there and looks for the
  // window only when it runs, on the window thread.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [owner = FOwner, state = FState, showError = FShowError, context, step = std::move(step)] {
        // state is a shared copy, so its flag can still be read after the pool is gone. A null
        // owner means the window was destroyed.
        if (owner.isNull() || state->FClosing.load()) return;
        RunGuarded(context, step, showError);
      },
      Qt::QueuedConnection);
}

bool TWorkerPool::Ask(std::function<bool()> question) {
  auto pending = std::make_shared<std::promise<bool>>();
  auto answer = pending->get_future();
  {
    std::lock_guard lock(FState->FMutex);
    // Checked under the lock that BeginClose takes, so a question is either refused here or
    // registered before BeginClose answers it.
    if (FState->FClosing.load()) return false;
    FState->FPending.push_back(pending);
  }
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [owner = FOwner, state = FState, pending, question = std::move(question),
       showError = FShowError] {
        bool result = false;
        if (!owner.isNull() && !state->FClosing.load()) {
          RunGuarded(
              "Soru gosterilemedi", [&] { result = question(); }, showError);
        }
        // Answer is reached on every path, including when the question is skipped or throws, so
        // the waiting worker is always released.
        state->Answer(pending, result);
      },
      Qt::QueuedConnection);
  return answer.get();
}

void TWorkerPool::BeginClose() {
  std::lock_guard lock(FState->FMutex);
  FState->FClosing = true;
  for (auto& pending : FState->FPending) pending->set_value(false);
  FState->FPending.clear();
}

void TWorkerPool::WaitAll() {
  std::vector<TWorkerThread> threads;
  {
    std::lock_guard lock(FThreadsMutex);
    // The threads are swapped out under the lock and joined outside it, so a Start meanwhile does
    // not wait for the joins.
    threads.swap(FThreads);
  }
  for (auto& worker : threads) {
    if (worker.FThread.joinable()) worker.FThread.join();
  }
}

void TWorkerPool::Start(std::function<void()> body) {
  // Counted before the thread exists, so RunningCount is already non-zero when Start returns.
  FState->FRunning.fetch_add(1);
  std::lock_guard lock(FThreadsMutex);
  // Finished threads are joined when the next one starts, so the list stays short.
  for (auto it = FThreads.begin(); it != FThreads.end();) {
    if (!it->FDone->load()) {
      ++it;
      continue;
    }
    it->FThread.join();
    it = FThreads.erase(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread lowers the count and then sets its done flag, which lets a later Start join it.
  TWorkerThread worker{std::thread([state = FState, done, body = std::move(body)] {
                         body();
                         state->FRunning.fetch_sub(1);
                         done->store(true);
                       }),
                       done};
  FThreads.push_back(std::move(worker));
}

void TWorkerPool::PostFailure(const std::string& context, const std::exception* e,
                              const std::function<void(const std::string&)>& failed) {
  LogException(context, e);
  // Without an exception object, the failure step gets a fixed text.
  const std::string text = e != nullptr ? e->what() : "Beklenmeyen hata";
  Post(context, [failed, text] {
    if (failed) failed(text);
  });
}

}  // namespace brevanto
