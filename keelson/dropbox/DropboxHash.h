#pragma once
// The Dropbox content hash: the SHA-256 of each 4,194,304-byte block of the
// bytes, then the SHA-256 of those block digests put together, as 64
// lowercase hexadecimal characters. Dropbox reports it as a file's
// checksum; the repository's writer side compares it with the hash of the
// object it made. Class operations only; no state, callable from any thread.
#include <cstddef>
#include <string>

#include "keelson/shared/Data.h"

class DropboxHash {
 public:
  DropboxHash() = delete;

  static constexpr size_t kBlockSize = 4194304;

  // The content hash of the bytes. No bytes have no block, so their hash is
  // the SHA-256 of nothing. "" if the library fails (logged by SHA256Hash).
  static std::string hashData(const Data& data);
};
