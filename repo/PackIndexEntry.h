#pragma once
// Where one object lies: its pack, the offset of its record in the pack file,
// the length of the stored object bytes, and the object's SHA-1 text.
//
// An immutable value: copy it freely; any thread.
#include <cstddef>
#include <cstdint>
#include <string>

#include "repo/PackId.h"

class PackIndexEntry {
 public:
  PackIndexEntry(PackId packId, uint64_t offset, uint64_t dataLength, std::string objectSHA1);

  const PackId& packId() const { return packId_; }
  // Offset of the object's record (its two strings, length and bytes).
  uint64_t offset() const { return offset_; }
  // Length of the stored (encrypted) object bytes.
  uint64_t dataLength() const { return dataLength_; }
  const std::string& objectSHA1() const { return objectSHA1_; }

  // Pack id, object SHA-1, offset and data length all equal.
  bool operator==(const PackIndexEntry& other) const;
  // dataLength + hash of the pack id + hash of the SHA-1 + offset + 31.
  size_t hash() const;
  // "<PackIndexEntry: packId=%@ offset=%qu dataLength=%qu objectSHA1=%@>"
  std::string description() const;

 private:
  PackId packId_;
  uint64_t offset_;
  uint64_t dataLength_;
  std::string objectSHA1_;
};

struct PackIndexEntryHash {
  size_t operator()(const PackIndexEntry& e) const { return e.hash(); }
};
