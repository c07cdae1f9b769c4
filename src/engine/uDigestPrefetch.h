#pragma once

// Digests of local files worked out ahead, on worker threads, while the folder backup waits for
// Drive: an unchanged folder run is mostly hashing and listing, and the two need not take turns.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brevanto {

struct TPrefetchedDigest {
  std::string MD5;        // as ComputeFileMD5 answers it
  std::int64_t Size = 0;  // bytes the digest covers, to tell a file changed since
};

class TDigestPrefetch final {
 public:
  // `workers` threads (at least one) started on the first Add.
  explicit TDigestPrefetch(unsigned workers);
  // Queued work is dropped; a digest in progress is finished first.
  ~TDigestPrefetch();
  TDigestPrefetch(const TDigestPrefetch&) = delete;
  TDigestPrefetch& operator=(const TDigestPrefetch&) = delete;

  // Asks for the digest of `path`, known by `key` (each key once).
  void Add(std::size_t key, const std::filesystem::path& path);
  // The digest of `key`, waiting for it when still queued or in progress. Nothing when the key
  // was never added or hashing failed: the caller hashes the file itself and sees the error.
  // Each key can be taken once.
  [[nodiscard]] std::optional<TPrefetchedDigest> Take(std::size_t key);

  // Threads for this machine: one per core, at most four (a folder of small files is read from
  // the cache; more threads only contend).
  [[nodiscard]] static unsigned DefaultWorkers();

 private:
  struct TJob {
    std::size_t Key = 0;
    std::filesystem::path Path;
  };
  enum class TState { Queued, Running, Done, Failed };
  struct TEntry {
    TState State = TState::Queued;
    TPrefetchedDigest Digest;
  };

  void Work();

  unsigned FWorkerCount;
  std::mutex FMutex;
  std::condition_variable FWorkQueued;  // workers wait here
  std::condition_variable FWorkDone;    // Take waits here
  int FTakersWaiting = 0;
  int FWorkersIdle = 0;
  std::deque<TJob> FQueue;
  std::map<std::size_t, TEntry> FEntries;
  bool FStopping = false;
  std::vector<std::thread> FWorkers;
};

}  // namespace brevanto
