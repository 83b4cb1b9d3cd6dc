#pragma once
// Reads the entries of one pack index file (layout in PackFormat.h).
//
// Holds the pack id and the index bytes; immutable, so any thread may read
// it. Only the object count at byte 1028 and the entries are read: magic,
// version, fan-out and trailer are not checked, and bytes after the last
// entry are ignored.
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "repo/PackId.h"
#include "repo/PackIndexEntry.h"

class PackIndex {
 public:
  // "PackIndexErrorDomain"
  static const char* errorDomain();

  PackIndex(PackId packId, Data indexData);

  // The entries in file order, each with this pack id. Empty index bytes give
  // no entries (a warning is logged) and no error. Fails with code -1:
  // "pack index data length %ld is smaller than size of pack_index" below
  // 1072 bytes, and "pack index data length %ld is smaller than size of
  // pack_index + index_objects" when the count is 0 or needs more bytes than
  // there are. The count is checked before anything is allocated for it.
  std::optional<std::vector<PackIndexEntry>> packIndexEntries(Error* error) const;

  const PackId& packId() const { return packId_; }
  // "<PackIndex: %@>" with the pack id.
  std::string description() const;

 private:
  const PackId packId_;
  const Data indexData_;
};
