#pragma once
// The checksum texts that storage targets report for stored objects: a
// prefix naming the algorithm ("md5:", "sha1:", "dropbox:",
// "quickXorHash:") followed by the hash. The writer side compares such a
// text with the hash of the object it made. Stateless; any thread.
#include <optional>
#include <string>

#include "keelson/shared/Data.h"

class StoredChecksum {
 public:
  StoredChecksum() = delete;

  // Whether the text names the hash of `object`: the prefix must match
  // exactly, the rest is compared ignoring letter case. None for a prefix
  // outside the table.
  static std::optional<bool> matches(const std::string& checksum, const Data& object);
};
