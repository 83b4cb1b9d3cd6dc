/*
 * Loads pack indexes one after another for a shared loader until it hands out no more packs. run()
 * drives the loop and decides what a failure means, while loadPackId() gets the index bytes,
 * rebuilds them when they are missing and the storage type allows it, parses them and passes the
 * entries on. The error code links the two: it decides whether a pack is skipped or the failure is
 * reported to the loader.
 */
#include "repo/PIELoaderWorker.h"

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "repo/Depot.h"
#include "repo/PIELoader.h"
#include "repo/PackIndex.h"
#include "repo/StorageType.h"

const char* PIELoaderWorker::errorDomain() { return "PIELoaderWorkerErrorDomain"; }

PIELoaderWorker::PIELoaderWorker(PIELoader& pieLoader, Depot& depot, uint32_t storageType,
                                 const ObjectEncryptor& objectEncryptor)
    : pieLoader_(pieLoader),
      depot_(depot),
      storageType_(storageType),
      objectEncryptor_(objectEncryptor) {}

void PIELoaderWorker::run() {
  while (std::optional<PackId> packId = pieLoader_.nextPackId()) {
    // A fresh Error for each pack, so the code tested below cannot come from a pack skipped
    // earlier.
    Error error;
    if (loadPackId(*packId, &error)) continue;
    VTLogDetail("failed to load %@: %@", *packId, error);
    if (error.code() == kErrorNoIndex) {
      VTLogInfo("skipping pack %@ because there is no index", *packId);
    } else if (error.code() == kErrorInvalidObject) {
      VTLogInfo("skipping pack %@ because it's corrupt", *packId);
    } else {
      // Any other failure, such as the -1 of a malformed index, is handed to the loader; the loop
      // itself ends only when nextPackId() returns nothing.
      pieLoader_.errorDidOccur(error);
    }
  }
  pieLoader_.workerDidFinish();
}

bool PIELoaderWorker::loadPackId(const PackId& packId, Error* error) {
  // Kept apart from the caller's error, because a missing index is no failure if the rebuild
  // succeeds.
  Error indexError;
  std::optional<Data> indexData = depot_.indexDataForPackId(packId, &indexError);
  if (!indexData) {
    if (indexError.code() != kErrorNotFound) {
      VTLogDebug("failed to get index data for %@: %@", packId, indexError);
      setError(error, std::move(indexError));
      return false;
    }
    if (storageType_ != kStorageTypeS3) {
      VTLogDebug("index not found for %@ and can't rebuild it", packId);
      setError(error, Error::make(errorDomain(), kErrorNoIndex, "no index for %@", packId));
      return false;
    }
    VTLogDebug("index not found for %@; attempting to rebuild it", packId);
    indexData = depot_.recreateIndexForPack(packId, kStorageTypeS3, objectEncryptor_, error);
    if (!indexData) return false;
  }
  Error parseError;
  std::optional<std::vector<PackIndexEntry>> entries =
      PackIndex(packId, std::move(*indexData)).packIndexEntries(&parseError);
  if (!entries) {
    VTLogDebug("failed to read pack index entries from index data for %@: %@", packId, parseError);
    setError(error, std::move(parseError));
    return false;
  }
  pieLoader_.packIndexEntriesWereLoaded(*entries, packId);
  VTLogDebug("successfully loaded pack index entries for %@", packId);
  return true;
}
