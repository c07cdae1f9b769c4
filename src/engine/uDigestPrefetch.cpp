#include "engine/uDigestPrefetch.h"

#include <algorithm>
#include <exception>

#include "common/Files.h"
#include "engine/uFileHasher.h"
#include "foundation/uLogger.h"

namespace brevanto {

TDigestPrefetch::TDigestPrefetch(unsigned workers) : FWorkerCount(std::max(1U, workers)) {}

TDigestPrefetch::~TDigestPrefetch() {
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
    FQueue.clear();
  }
  FWorkQueued.notify_all();
  for (std::thread& worker : FWorkers) worker.join();
}

unsigned TDigestPrefetch::DefaultWorkers() {
  return std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
}

void TDigestPrefetch::Add(std::size_t key, const std::filesystem::path& path) {
  {
    std::lock_guard lock(FMutex);
    if (FStopping || FEntries.count(key) != 0) return;
    FEntries[key];
    FQueue.push_back({key, path});
    if (FWorkers.size() < FWorkerCount) FWorkers.emplace_back([this] { Work(); });
    // A busy worker takes the job when it is done: no wake-up (a system call) per file.
    if (FWorkersIdle == 0) return;
  }
  FWorkQueued.notify_one();
}

std::optional<TPrefetchedDigest> TDigestPrefetch::Take(std::size_t key) {
  std::unique_lock lock(FMutex);
  const auto it = FEntries.find(key);
  if (it == FEntries.end()) return std::nullopt;
  ++FTakersWaiting;
  FWorkDone.wait(
      lock, [&] { return it->second.State == TState::Done || it->second.State == TState::Failed; });
  --FTakersWaiting;
  std::optional<TPrefetchedDigest> digest;
  if (it->second.State == TState::Done) digest = std::move(it->second.Digest);
  FEntries.erase(it);
  return digest;
}

void TDigestPrefetch::Work() {
  std::unique_lock lock(FMutex);
  for (;;) {
    ++FWorkersIdle;
    FWorkQueued.wait(lock, [&] { return FStopping || !FQueue.empty(); });
    --FWorkersIdle;
    if (FQueue.empty()) return;  // stopping
    TJob job = std::move(FQueue.front());
    FQueue.pop_front();
    FEntries[job.Key].State = TState::Running;
    lock.unlock();
    TPrefetchedDigest digest;
    bool ok = false;
    try {
      digest.MD5 = ComputeFileMD5(job.Path, digest.Size);
      ok = true;
    } catch (const std::exception& e) {
      // The caller hashes the file itself and reports what went wrong there.
      LogDebugFmt("On hesaplanan ozet alinamadi: %s | %s", PathToUtf8(job.Path), e.what());
    }
    lock.lock();
    TEntry& entry = FEntries[job.Key];
    entry.State = ok ? TState::Done : TState::Failed;
    if (ok) entry.Digest = std::move(digest);
    // Waking the caller only when it waits spares a system call per file.
    if (FTakersWaiting > 0) FWorkDone.notify_all();
  }
}

}  // namespace brevanto
