/*
 * Shares a list of packs among worker threads that pull the next id when they are ready, and
 * passes their results to the delegate under one lock. The first recorded error ends the hand-out,
 * and waitForCompletion collects one semaphore release per worker before it reports.
 */
#include "repo/PIELoader.h"

#include <algorithm>

#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/ThreadStart.h"
#include "keelson/shared/WaitScope.h"
#include "repo/PIELoaderWorker.h"

PIELoader::PIELoader(PIELoaderDelegate& delegate, std::vector<PackId> packIds, Depot& depot,
                     uint32_t storageType, const ObjectEncryptor& objectEncryptor)
    : delegate_(delegate),
      packIds_(std::move(packIds)),
      depot_(depot),
      storageType_(storageType),
      objectEncryptor_(objectEncryptor) {
  VTLogDetail("saving entries from %ld packs to database", static_cast<long>(packIds_.size()));
  // With the room reserved, push_back can't fail and destroy a running thread, which would end the
  // process. Delegate calls may begin before this constructor returns.
  workers_.reserve(kWorkerCount);
  // The loaders' waits (their reads, the pack-set database's lock) answer
  // to whoever asked for the load.
  for (int i = 0; i < kWorkerCount; ++i) {
    std::thread worker;
    if (!ThreadStart::start(&worker, "the pack-index loader", WaitScope::carrying([this] { runWorker(); }),
                            nullptr)) {
      break;
    }
    workers_.push_back(std::move(worker));
  }
  if (workers_.size() < static_cast<size_t>(kWorkerCount)) {
    VTLogInfo("pack-index loader: %d of %d threads started", static_cast<int>(workers_.size()), kWorkerCount);
  }
}

void PIELoader::runWorker() {
  try {
    // A normal return skips the release below, so run() has to call workerDidFinish() itself;
    // otherwise the waiter blocks forever.
    PIELoaderWorker(*this, depot_, storageType_, objectEncryptor_).run();
    return;
  } catch (...) {
    // Making the error may find no memory either; the load fails anyway.
    Error failure;
    try {
      failure = ExceptionError::fromCurrentException("loading pack indexes");
      VTLogError("PIELoader: load error occurred: %@", failure);
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(lock_);
    loadErrorOccurred_ = true;
    loadError_ = std::move(failure);
  }
  // Comes after the error is stored and the lock released, so the waiter finds the error.
  workerDidFinish();
}

// Without a prior wait, this blocks until the workers run out of packs.
PIELoader::~PIELoader() { joinWorkers(); }

void PIELoader::joinWorkers() {
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

bool PIELoader::waitForCompletion(Error* error) {
  // Without a thread of its own the work is done here.
  if (workers_.empty()) runWorker();
  // Three started threads need three acquires; the run on the calling thread needs one. The
  // releases are used up, so call this once per loader.
  for (size_t i = 0; i < std::max<size_t>(workers_.size(), 1); ++i) workerThreadSemaphore_.acquire();
  joinWorkers();
  std::lock_guard<std::mutex> lock(lock_);
  if (!loadErrorOccurred_) return true;
  setError(error, loadError_);
  return false;
}

std::optional<PackId> PIELoader::nextPackId() {
  std::lock_guard<std::mutex> lock(lock_);
  if (loadErrorOccurred_ || packIdIndex_ >= packIds_.size()) return std::nullopt;
  return packIds_[packIdIndex_++];
}

// The delegate must not call back into the loader, as the lock isn't recursive. Packs already
// handed out are still delivered after an error.
void PIELoader::packIndexEntriesWereLoaded(const std::vector<PackIndexEntry>& entries,
                                           const PackId& packId) {
  std::lock_guard<std::mutex> lock(lock_);
  ++loadedCount_;
  Error error;
  if (!delegate_.pieLoaderDidLoadPackIndexEntries(entries, packId, loadedCount_, packIds_.size(),
                                                  &error)) {
    loadErrorOccurred_ = true;
    loadError_ = std::move(error);
  }
}

// A later error replaces an earlier one.
void PIELoader::errorDidOccur(const Error& error) {
  std::lock_guard<std::mutex> lock(lock_);
  loadErrorOccurred_ = true;
  loadError_ = error;
  VTLogError("PIELoader: load error occurred: %@", error);
}

void PIELoader::workerDidFinish() { workerThreadSemaphore_.release(); }
