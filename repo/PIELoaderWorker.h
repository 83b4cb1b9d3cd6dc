#pragma once
// One worker of a PIELoader: takes packs from the loader until none is left
// or an error has been recorded, loads each pack's index (rebuilding a
// missing one for storage type 1), delivers the entries through the loader
// and skips packs without an index (-33) or with corrupt data (-40).
//
// Runs on its own thread; the loader, the Depot and the encryptor must
// outlive it.
#include <cstdint>

#include "keelson/shared/Error.h"
#include "repo/PackId.h"

class Depot;
class ObjectEncryptor;
class PIELoader;

class PIELoaderWorker {
 public:
  // "PIELoaderWorkerErrorDomain"
  static const char* errorDomain();

  PIELoaderWorker(PIELoader& pieLoader, Depot& depot, uint32_t storageType,
                  const ObjectEncryptor& objectEncryptor);

  // The worker's loop; returns when the loader hands out no more packs.
  void run();
  // Fetches, parses and delivers one pack's index entries.
  bool loadPackId(const PackId& packId, Error* error);

 private:
  PIELoader& pieLoader_;
  Depot& depot_;
  const uint32_t storageType_;
  const ObjectEncryptor& objectEncryptor_;
};
