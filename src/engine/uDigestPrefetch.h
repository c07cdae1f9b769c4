#pragma once

// Digests of a run's local files worked out ahead, in the run's order, on worker threads, while
// the folder backup waits for Drive: an unchanged folder run is mostly hashing and listing, and
// the two need not take turns.
//
// Files are hashed before the run knows whether Drive holds a copy of them (its listing may
// still be on the way); a file that turns out to be new was read once for nothing and is read
// again for sending, from the cache by then. The workers never run more than a window of files
// ahead of the file the run has come to, so a run that stops early has wasted little.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brevanto {

struct TPrefetchedDigest {
  std::string MD5;        // as ComputeFileMD5 answers it
  std::int64_t Size = 0;  // bytes the digest covers: the file's size when it was opened
};

struct TDigestPrefetchLimits {
  unsigned Workers = 1;              // threads (at least one)
  std::size_t WindowFiles = 2048;    // how far ahead of the run they may go
  std::int64_t MaxFileBytes = 16 << 20;  // bigger files are left to the run: hashed side by side
                                         // they would make a disk seek between them
};

class TDigestPrefetch final {
 public:
  // `files`: UTF-8 paths, in the run's order; the list must outlive this object. The workers
  // start at once.
  TDigestPrefetch(const std::vector<std::string>& files, TDigestPrefetchLimits limits);
  // A digest in progress is finished first; nothing else is started.
  ~TDigestPrefetch();
  TDigestPrefetch(const TDigestPrefetch&) = delete;
  TDigestPrefetch& operator=(const TDigestPrefetch&) = delete;

  // The run has come to file `index`: the workers may go up to a window past it.
  void MoveTo(std::size_t index);
  // The digest of file `index` (the run moves there), waiting while a worker is at it. Nothing
  // when it could not be worked out ahead (too big, unreadable, gone): the caller hashes the file
  // itself and sees the error. A digest is handed out once.
  [[nodiscard]] std::optional<TPrefetchedDigest> Take(std::size_t index);

  // Threads for this machine: one per core, at most four (a folder of small files is read from
  // the cache; more threads only contend).
  [[nodiscard]] static unsigned DefaultWorkers();

 private:
  enum TSlotState : int { kPending = 0, kDone = 1, kNotHashed = 2, kTaken = 3 };
  struct TSlot {
    std::atomic<int> State{kPending};
    char MD5[32] = {};
    std::int64_t Size = 0;
  };

  void Work();
  void HashInto(std::size_t index);
  void WakeWorkers();

  const std::vector<std::string>& FFiles;
  const TDigestPrefetchLimits FLimits;
  std::unique_ptr<TSlot[]> FSlots;
  std::atomic<std::size_t> FNext{0};      // the first file no worker has claimed
  std::atomic<std::size_t> FPosition{0};  // the file the run has come to
  std::atomic<bool> FStopping{false};
  // Waiting goes through a mutex and condition variables, entered only when there is nothing to
  // take: std::atomic's own wait can miss a wake-up in some standard libraries (MinGW's).
  std::mutex FWaitMutex;
  std::condition_variable FSlotDone;       // the run waits here for a digest
  std::condition_variable FPositionMoved;  // workers wait here for the run to move on
  std::atomic<int> FTakersWaiting{0};
  std::atomic<int> FWorkersWaiting{0};
  std::vector<std::thread> FWorkers;
};

}  // namespace brevanto
