#include "engine/uDigestPrefetch.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include "common/Files.h"
#include "engine/uFileHasher.h"
#include "foundation/uLogger.h"

namespace brevanto {
namespace {

// Files a worker claims at a time: one shared counter touched per few files, not per file.
constexpr std::size_t kClaim = 8;
// The run wakes waiting workers every so many files, not at each: a wake-up is a system call.
constexpr std::size_t kWakeEvery = 64;

}  // namespace

TDigestPrefetch::TDigestPrefetch(const std::vector<std::string>& files,
                                 TDigestPrefetchLimits limits)
    : FFiles(files),
      FLimits{std::max(1U, limits.Workers), std::max<std::size_t>(limits.WindowFiles, kClaim),
              limits.MaxFileBytes},
      FSlots(std::make_unique<TSlot[]>(files.size())) {
  if (files.empty()) return;
  const std::size_t workers =
      std::min<std::size_t>(FLimits.Workers, (files.size() + kClaim - 1) / kClaim);
  try {
    for (std::size_t i = 0; i < workers; ++i) FWorkers.emplace_back([this] { Work(); });
  } catch (const std::exception& e) {
    // The workers started do all the work; with none, the run hashes every file itself.
    LogWarnFmt("Ozet hesaplama is parcacigi baslatilamadi: %s", e.what());
  }
}

TDigestPrefetch::~TDigestPrefetch() {
  FStopping.store(true);
  // Workers waiting for the run to move on see a position that lets every file through, and
  // then the stop.
  FPosition.store(std::numeric_limits<std::size_t>::max() / 2);
  {
    std::lock_guard lock(FWaitMutex);
    FPositionMoved.notify_all();
  }
  for (std::thread& worker : FWorkers) worker.join();
}

unsigned TDigestPrefetch::DefaultWorkers() {
  return std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
}

void TDigestPrefetch::MoveTo(std::size_t index) {
  if (index <= FPosition.load(std::memory_order_relaxed)) return;
  FPosition.store(index);
  if (index % kWakeEvery == 0) WakeWorkers();
}

void TDigestPrefetch::WakeWorkers() {
  // Seen as zero only when no worker has begun to wait: one that has holds the mutex until it
  // sleeps, so this wake-up cannot come between its check and its sleep.
  if (FWorkersWaiting.load() == 0) return;
  std::lock_guard lock(FWaitMutex);
  FPositionMoved.notify_all();
}

std::optional<TPrefetchedDigest> TDigestPrefetch::Take(std::size_t index) {
  if (index >= FFiles.size() || FWorkers.empty()) return std::nullopt;
  MoveTo(index);
  TSlot& slot = FSlots[index];
  int state = slot.State.load();
  if (state == kPending) {
    // A worker may be waiting for a wake-up the run has not sent yet.
    WakeWorkers();
    std::unique_lock lock(FWaitMutex);
    ++FTakersWaiting;
    FSlotDone.wait(lock, [&] { return (state = slot.State.load()) != kPending; });
    --FTakersWaiting;
  }
  if (state != kDone) return std::nullopt;
  slot.State.store(kTaken, std::memory_order_relaxed);
  return TPrefetchedDigest{std::string(slot.MD5, sizeof slot.MD5), slot.Size};
}

void TDigestPrefetch::Work() {
  for (;;) {
    const std::size_t begin = FNext.fetch_add(kClaim);
    if (begin >= FFiles.size()) return;
    const std::size_t end = std::min(begin + kClaim, FFiles.size());
    for (std::size_t i = begin; i < end; ++i) {
      // Never further ahead than the window; the run's Take never waits on a file this worker
      // holds back, since that file is always within the window of the run's own position.
      if (i >= FPosition.load() + FLimits.WindowFiles) {
        std::unique_lock lock(FWaitMutex);
        ++FWorkersWaiting;
        FPositionMoved.wait(lock, [&] { return i < FPosition.load() + FLimits.WindowFiles; });
        --FWorkersWaiting;
      }
      if (FStopping.load(std::memory_order_relaxed)) {
        // Nobody waits on the remaining slots: the run is over.
        return;
      }
      HashInto(i);
    }
  }
}

void TDigestPrefetch::HashInto(std::size_t index) {
  TSlot& slot = FSlots[index];
  int state = kNotHashed;
  try {
    std::int64_t size = 0;
    const std::string md5 =
        ComputeSmallFileMD5(Utf8ToPath(FFiles[index]), FLimits.MaxFileBytes, size);
    if (md5.size() == sizeof slot.MD5) {
      std::memcpy(slot.MD5, md5.data(), sizeof slot.MD5);
      slot.Size = size;
      state = kDone;
    }
  } catch (const std::exception& e) {
    // The run hashes the file itself and reports what went wrong there.
    LogDebugFmt("On hesaplanan ozet alinamadi: %s | %s", FFiles[index], e.what());
  }
  slot.State.store(state);
  // As in WakeWorkers: a taker counted has the mutex until it sleeps.
  if (FTakersWaiting.load() == 0) return;
  std::lock_guard lock(FWaitMutex);
  FSlotDone.notify_all();
}

}  // namespace brevanto
