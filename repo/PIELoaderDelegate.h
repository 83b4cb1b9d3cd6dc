#pragma once
// Receives the index entries of each pack a PIELoader has loaded, one pack
// at a time (the loader's lock serialises the calls, which come from its
// worker threads).
#include <cstdint>
#include <vector>

#include "keelson/shared/Error.h"
#include "repo/PackId.h"
#include "repo/PackIndexEntry.h"

class PIELoaderDelegate {
 public:
  virtual ~PIELoaderDelegate() = default;

  // `index` counts the deliveries (1 for the first, up to `total`). False
  // with an error stops the load.
  virtual bool pieLoaderDidLoadPackIndexEntries(const std::vector<PackIndexEntry>& entries,
                                                const PackId& packId, uint64_t index,
                                                uint64_t total, Error* error) = 0;
};
