#pragma once
// Reads and writes blob-key records (see BlobKeyFormat.h). The writer always
// writes all six fields; an absent key is written as an absent SHA-1, NO, 0,
// an absent archive identifier, 0 and an absent date (16 bytes). Stateless;
// any thread.
#include <optional>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "repo/BlobKey.h"

class BlobKeyIO {
 public:
  static void write(const std::optional<BlobKey>& key, Data& to);
  // False with the stream's error at the first failed field.
  static bool write(const std::optional<BlobKey>& key, BufferedOutputStream& to, Error* error);
  // Reads one record as `treeVersion` laid it out; fields the version lacks
  // take the defaults (stretched NO, storage type 1, no archive fields). The
  // key gets `compressionType`. An absent SHA-1 gives no key and true, after
  // the version's fields are consumed. A bad SHA-1 text fails with
  // BlobKey's errors; a short stream with the stream's error. *key is reset
  // first.
  static bool read(std::optional<BlobKey>* key, BufferedInputStream& from, int32_t treeVersion,
                   int32_t compressionType, Error* error);
};
