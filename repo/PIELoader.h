#pragma once
// Loads the index entries of a list of packs on 5 worker threads
// (PIELoaderWorker) and hands each pack's entries to the delegate, one pack
// at a time. The caller blocks in waitForCompletion() until every worker has
// ended. Threads that cannot start leave their share to the ones that did
// (the log says how many); when none starts, waitForCompletion() runs the
// one worker on the calling thread. An exception that escapes a worker
// (out of memory) is recorded as its error. A missing index is rebuilt from its pack for storage type 1; packs
// without a usable index (-33) or with corrupt data (-40) are skipped; any
// other failure stops the hand-out, and the packs delivered before stay
// delivered.
//
// Locking: the lock "PIELoader" guards the hand-out, the counters, the
// error fields and every delegate call, so delegate calls never overlap;
// index downloads, rebuilds and parsing run in parallel outside it. The
// loader is made inside a pack set's lock and never takes that lock.
//
// Ownership: the delegate, the Depot and the encryptor are not owned and
// must outlive the loader; the Depot and the encryptor are shared by the
// workers and tolerate concurrent calls. The loader joins its threads
// before it is destroyed.
#include <cstdint>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "keelson/shared/Error.h"
#include "repo/PIELoaderDelegate.h"
#include "repo/PackId.h"
#include "repo/PackIndexEntry.h"

class Depot;
class ObjectEncryptor;

class PIELoader {
 public:
  static constexpr int kWorkerCount = 5;

  // Starts the 5 workers at once, or as many as can start.
  PIELoader(PIELoaderDelegate& delegate, std::vector<PackId> packIds, Depot& depot,
            uint32_t storageType, const ObjectEncryptor& objectEncryptor);
  ~PIELoader();
  PIELoader(const PIELoader&) = delete;
  PIELoader& operator=(const PIELoader&) = delete;

  // Waits for every worker (no time-out); false with the last recorded
  // error when one was recorded.
  bool waitForCompletion(Error* error);

  // Worker side.
  // The next pack to load; none once an error was recorded or every pack
  // was handed out.
  std::optional<PackId> nextPackId();
  // Delivers a pack's entries to the delegate; a refusal is recorded.
  void packIndexEntriesWereLoaded(const std::vector<PackIndexEntry>& entries,
                                  const PackId& packId);
  // Records the error and stops the hand-out.
  void errorDidOccur(const Error& error);
  void workerDidFinish();

 private:
  void joinWorkers();
  // One worker's run, its exceptions recorded as its error.
  void runWorker();

  PIELoaderDelegate& delegate_;
  const std::vector<PackId> packIds_;
  Depot& depot_;
  const uint32_t storageType_;
  const ObjectEncryptor& objectEncryptor_;

  std::mutex lock_;  // "PIELoader"
  size_t packIdIndex_ = 0;
  uint64_t loadedCount_ = 0;
  bool loadErrorOccurred_ = false;
  Error loadError_;

  std::counting_semaphore<kWorkerCount> workerThreadSemaphore_{0};
  std::vector<std::thread> workers_;
};
