#pragma once
// The SHA-256 tree hash of archive uploads: SHA-256 of each 1 MiB chunk,
// then, level by level, SHA-256 of each adjacent pair of digests, an odd last
// digest carried up unchanged, until one digest remains. Class operation only;
// keeps one 32-byte digest per MiB of input.
#include <cstddef>

#include "keelson/shared/Data.h"

class SHA256TreeHash {
 public:
  SHA256TreeHash() = delete;

  static constexpr size_t kChunkSize = 1048576;

  // 32 bytes; the SHA-256 of the empty input for empty data.
  static Data treeHashOfData(const Data& data);
};
