#pragma once
// Reads the objects of a list of packs one after another: each call hands
// out the next object's entry (its pack, the offset of its record, its
// length, and the SHA-1 of its stored bytes) and the stored bytes. Packs
// are fetched whole through the Depot (storage type 1, no local copy) and
// read in the order given.
//
// Errors: "PackErrorDomain" -1 "invalid pack signature" and "invalid pack
// version"; the Depot's transfer errors and the stream readers' errors
// unchanged. Nothing is retried. The Depot is not owned and must outlive
// the stream; one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "repo/PackId.h"
#include "repo/PackIndexEntry.h"

class Depot;

class S3PIEInputStream {
 public:
  // "PackErrorDomain"
  static const char* errorDomain();

  S3PIEInputStream(Depot& depot, std::vector<PackId> packIds);
  S3PIEInputStream(const S3PIEInputStream&) = delete;
  S3PIEInputStream& operator=(const S3PIEInputStream&) = delete;

  // True with an entry and its bytes; true with neither after the last
  // object of the last pack; false with the error.
  bool nextPackIndexEntry(std::optional<PackIndexEntry>* entry, std::optional<Data>* data,
                          Error* error);

 private:
  bool openNextPack(Error* error);

  Depot& depot_;
  const std::vector<PackId> packIds_;
  size_t packIdsIndex_ = 0;
  std::optional<PackId> currentPackId_;
  std::unique_ptr<BufferedInputStream> bis_;
  uint64_t objectCount_ = 0;
  uint64_t objectIndex_ = 0;
};
