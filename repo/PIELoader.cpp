#include "repo/PIELoader.h"

#include "keelson/shared/Log.h"
#include "repo/PIELoaderWorker.h"

PIELoader::PIELoader(PIELoaderDelegate& delegate, std::vector<PackId> packIds, Depot& depot,
                     uint32_t storageType, const ObjectEncryptor& objectEncryptor)
    : delegate_(delegate),
      packIds_(std::move(packIds)),
      depot_(depot),
      storageType_(storageType),
      objectEncryptor_(objectEncryptor) {
  VTLogDetail("saving entries from %ld packs to database", static_cast<long>(packIds_.size()));
  workers_.reserve(kWorkerCount);
  for (int i = 0; i < kWorkerCount; ++i) {
    workers_.emplace_back([this] {
      PIELoaderWorker(*this, depot_, storageType_, objectEncryptor_).run();
    });
  }
}

PIELoader::~PIELoader() { joinWorkers(); }

void PIELoader::joinWorkers() {
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

bool PIELoader::waitForCompletion(Error* error) {
  for (int i = 0; i < kWorkerCount; ++i) workerThreadSemaphore_.acquire();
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

void PIELoader::errorDidOccur(const Error& error) {
  std::lock_guard<std::mutex> lock(lock_);
  loadErrorOccurred_ = true;
  loadError_ = error;
  VTLogError("PIELoader: load error occurred: %@", error);
}

void PIELoader::workerDidFinish() { workerThreadSemaphore_.release(); }
