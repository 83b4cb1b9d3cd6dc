/*
 * Ties an object's SHA-1 to its place in a pack, as a value that can be compared, hashed and
 * logged. Equality and hash draw on the same four fields, so equal entries hash alike.
 */
#include "repo/PackIndexEntry.h"

#include <functional>
#include <utility>

#include "keelson/shared/StringFormat.h"

PackIndexEntry::PackIndexEntry(PackId packId, uint64_t offset, uint64_t dataLength,
                               std::string objectSHA1)
    : packId_(std::move(packId)),
      offset_(offset),
      dataLength_(dataLength),
      objectSHA1_(std::move(objectSHA1)) {}

bool PackIndexEntry::operator==(const PackIndexEntry& other) const {
  return packId_ == other.packId_ && objectSHA1_ == other.objectSHA1_ &&
         offset_ == other.offset_ && dataLength_ == other.dataLength_;
}

size_t PackIndexEntry::hash() const {
  // Unsigned arithmetic wraps around on overflow, which does no harm to a hash.
  return static_cast<size_t>(dataLength_) + packId_.hash() + std::hash<std::string>()(objectSHA1_) +
         static_cast<size_t>(offset_) + 31;
}

std::string PackIndexEntry::description() const {
  return stringWithFormat("<PackIndexEntry: packId=%@ offset=%qu dataLength=%qu objectSHA1=%@>",
                          packId_, offset_, dataLength_, objectSHA1_);
}
