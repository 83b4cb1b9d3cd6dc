#pragma once
// The largest objects of each kind that the repository format lets an
// honest writer make, and the stored size such an object may reach. The
// readers bound what they take from a target by these (where no listing
// gives an object's size), so each bound admits every object a writer
// makes and no more than the format allows.
//
// Plaintext limits:
//   a tree record        kMaxTreeRecordLength (trees go into the trees pack
//                        set whatever their size)
//   an extended-attribute set   kMaxXAttrSetLength (one blob per file)
//   a data chunk         kMaxDataChunkLength (the chunker's largest cut)
// and of a pack of each pack set: kMaxBlobsPackLength, kMaxTreesPackLength.
//
// Stored form: the plaintext compressed (gzip or LZ4, or as it is), then
// encrypted. storedLengthBound() is above the worst case of both
// compressions (LZ4 adds a 4-byte length and at most n/255 + 16 bytes;
// deflate at most 9 bits a byte in fixed-code blocks, with block and gzip
// framing) and of either encryption (the 116-byte header of versions 2 and 3
// and up to one block of padding).
#include <algorithm>
#include <cstdint>

#include "repo/ObjectFormat.h"
#include "repo/PackFormat.h"

namespace ObjectLimits {

inline constexpr uint64_t kMaxTreeRecordLength = 256ull * 1024 * 1024;
inline constexpr uint64_t kMaxXAttrSetLength = 64ull * 1024 * 1024;
inline constexpr uint64_t kMaxDataChunkLength = 15000000;

// Compression framing and the encryption header and padding, besides the
// part that grows with the plaintext.
inline constexpr uint64_t kFixedStoredOverhead = 1024 + ObjectFormat::kMinimumObjectLength;

// The most bytes the stored form of `plaintextLength` bytes may take. Never
// wraps: lengths beyond what any object may have give UINT64_MAX.
constexpr uint64_t storedLengthBound(uint64_t plaintextLength) {
  constexpr uint64_t kLargest = (UINT64_MAX - kFixedStoredOverhead) / 2;
  if (plaintextLength > kLargest) return UINT64_MAX;
  return plaintextLength + plaintextLength / 8 + plaintextLength / 64 + kFixedStoredOverhead;
}

// Data blobs whose stored form is shorter than this go into the blobs pack
// set, the others are standalone objects (PackSet::maxPackItemSizeBytes).
inline constexpr uint64_t kStandaloneObjectThreshold = 65536;
// A pack is written once its builder holds more than this many bytes of
// objects (PackSet::maxPackFileSizeMB million).
inline constexpr uint64_t kPackFullLength = 5 * 1000000;

// A standalone object is a data chunk or an extended-attribute set (trees
// and commits are always packed).
inline constexpr uint64_t kMaxStandaloneObjectLength =
    storedLengthBound(std::max(kMaxXAttrSetLength, kMaxDataChunkLength));

// The stored bytes a read of one standalone object may take when the
// reader knows that its plaintext has at most `plaintextLimit` bytes (a
// file's remaining recorded size, a set's limit).
constexpr uint64_t standaloneObjectBound(uint64_t plaintextLimit) {
  return std::min(kMaxStandaloneObjectLength, storedLengthBound(plaintextLimit));
}

// The most one pack may hold, for a read whose listing gives no size.
// Before its last object a pack holds at most kPackFullLength bytes of
// objects, each but one empty one at least an encryption block long, and
// each with its record's framing. The last object is as large as its pack
// set takes: shorter than kStandaloneObjectThreshold in the blobs pack set;
// in the trees pack set a tree of any size up to the tree record limit.
inline constexpr uint64_t kMaxPackRecords = kPackFullLength / ObjectFormat::kBlockLength + 2;
constexpr uint64_t maxPackLengthWithLastObject(uint64_t lastObjectLength) {
  return PackFormat::kPackHeaderLength + kPackFullLength + lastObjectLength +
         kMaxPackRecords * PackFormat::kObjectRecordOverhead + PackFormat::kSHA1Length;
}
inline constexpr uint64_t kMaxBlobsPackLength = maxPackLengthWithLastObject(kStandaloneObjectThreshold - 1);
inline constexpr uint64_t kMaxTreesPackLength = maxPackLengthWithLastObject(storedLengthBound(kMaxTreeRecordLength));

}  // namespace ObjectLimits
