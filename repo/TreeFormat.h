#pragma once
// The tree and node record layouts, shared by Tree and Node's readers and
// writers. A tree record starts with the 8 ASCII bytes "TreeV" and three
// decimal digits of its version; every version from 10 up except 13 is
// read (a version above 22 with the version-22 layout), and version 22 is
// written. Each constant names the versions that carry a field.
#include <cstddef>
#include <cstdint>

namespace TreeFormat {
inline constexpr const char* kHeaderPrefix = "TreeV";
inline constexpr size_t kHeaderPrefixLength = 5;
inline constexpr size_t kHeaderLength = 8;
// "TreeV%03d"
inline constexpr const char* kHeaderFormat = "TreeV%03d";

inline constexpr int32_t kCurrentVersion = 22;
inline constexpr int32_t kOldestVersion = 10;
inline constexpr int32_t kRejectedVersion = 13;

// Tree and node: compression as Booleans (true = gzip) in versions 12 to 18,
// as Int32 compression types from 19; none at all (type 0) before 12.
inline constexpr int32_t kFirstVersionWithCompressionFlags = 12;
inline constexpr int32_t kFirstVersionWithCompressionTypes = 19;
// Tree: an obsolete UInt64 after st_blksize in versions 11 to 16.
inline constexpr int32_t kFirstVersionWithObsoleteValue = 11;
inline constexpr int32_t kLastVersionWithObsoleteValue = 16;
// Tree: creation time after st_blksize from version 15.
inline constexpr int32_t kFirstVersionWithTreeCreateTime = 15;
// Tree: missing entries; node: treeContainsMissingItems; from version 18.
inline constexpr int32_t kFirstVersionWithMissingNodes = 18;
// Node: two obsolete blob keys after uncompressedDataSize up to version 17.
inline constexpr int32_t kLastVersionWithObsoleteNodeKeys = 17;

// The fewest bytes an entry (a present name, then a node record) or a data
// blob key record (a present SHA-1 text) can take; counts are checked
// against the bytes that remain with these before anything is read for them.
inline constexpr uint64_t kMinimumEntryLength = 9 + 1;
inline constexpr uint64_t kMinimumDataKeyLength = 9;
}  // namespace TreeFormat
