/*
 * Decodes a pack index held in memory into a list of entries. The length is checked in two steps,
 * first for the header and one entry, then for the number of entries the header claims, and the
 * decoding loop relies on both checks to stay inside the data.
 */
#include "repo/PackIndex.h"

#include <utility>

#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"
#include "repo/PackFormat.h"

namespace {

// Reads `length` bytes, highest first: 00 00 01 02 gives 258. At most 8 bytes fit the result.
uint64_t bigEndian(const uint8_t* p, int length) {
  uint64_t v = 0;
  for (int i = 0; i < length; i++) v = (v << 8) | p[i];
  return v;
}

}  // namespace

const char* PackIndex::errorDomain() { return "PackIndexErrorDomain"; }

PackIndex::PackIndex(PackId packId, Data indexData)
    : packId_(std::move(packId)), indexData_(std::move(indexData)) {}

std::optional<std::vector<PackIndexEntry>> PackIndex::packIndexEntries(Error* error) const {
  using namespace PackFormat;
  const uint64_t length = indexData_.size();
  if (length == 0) {
    VTLogWarn("encounted a 0-length pack index file for %@; ignoring", packId_);
    return std::vector<PackIndexEntry>();
  }
  if (length < kIndexMinimumLength) {
    setError(error, Error::make(errorDomain(), -1,
                                "pack index data length %ld is smaller than size of pack_index",
                                length));
    return std::nullopt;
  }
  // Safe to read only after the minimum length check above, since the count ends at byte 1032.
  const uint64_t count = bigEndian(indexData_.data() + kIndexCountOffset, 4);
  // count < 2^32, so the product cannot overflow 64 bits.
  if (count == 0 || length < kIndexHeaderLength + kIndexEntryLength * count) {
    setError(error,
             Error::make(errorDomain(), -1,
                         "pack index data length %ld is smaller than size of pack_index + index_objects",
                         length));
    return std::nullopt;
  }
  std::vector<PackIndexEntry> entries;
  entries.reserve(count);
  const uint8_t* entry = indexData_.data() + kIndexHeaderLength;
  for (uint64_t i = 0; i < count; i++, entry += kIndexEntryLength) {
    // The entry's last 4 bytes, after the SHA-1, are not read.
    entries.emplace_back(packId_, bigEndian(entry + kIndexEntryOffsetField, 8),
                         bigEndian(entry + kIndexEntryLengthField, 8),
                         hexStringWithBytes(entry + kIndexEntrySHA1Field, kSHA1Length));
  }
  return entries;
}

std::string PackIndex::description() const {
  return stringWithFormat("<PackIndex: %@>", packId_);
}
