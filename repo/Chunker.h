#pragma once
// Cuts the contents of a file into chunks, each of which the writer side
// stores under its own blob key.
#include <cstdint>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class Chunker {
 public:
  virtual ~Chunker() = default;

  // The largest chunk the cutter returns.
  virtual uint64_t maxChunkSize() const = 0;
  // Whether another call of nextChunk() yields data.
  virtual bool hasMoreChunks() = 0;
  // Places the next chunk at the start of `chunkBuffer` (grown to
  // maxChunkSize() bytes when it is smaller; never shrunk) and stores its
  // length. `cpuUsagePercent` below 100 throttles the reading. False with
  // the stream's error when the input cannot be read; the bytes already
  // taken are then not reported as a chunk.
  virtual bool nextChunk(int32_t cpuUsagePercent, Data& chunkBuffer, uint64_t* chunkLength,
                         Error* error) = 0;
};
