#pragma once
// The commit record layout, shared by Commit's reader and writer. A record
// starts with the 10 ASCII bytes "CommitV" and three decimal digits of its
// version; versions 2 to 12 are read and version 12 is written. Each
// constant names the first version that carries a field (or the last that
// still has one).
#include <cstddef>
#include <cstdint>

namespace CommitFormat {
inline constexpr const char* kHeaderPrefix = "CommitV";
inline constexpr size_t kHeaderPrefixLength = 7;
inline constexpr size_t kHeaderLength = 10;
// "CommitV%03d"
inline constexpr const char* kHeaderFormat = "CommitV%03d";

inline constexpr int32_t kCurrentVersion = 12;
inline constexpr int32_t kOldestVersion = 2;

// Stretched flags after the parent and root-tree SHA-1 texts (and after the
// obsolete key's).
inline constexpr int32_t kFirstVersionWithStretchFlags = 4;
// Root-tree compression as a Boolean (true = gzip) in versions 8 and 9, as an
// Int32 compression type from 10; 0 before 8.
inline constexpr int32_t kFirstVersionWithCompressionFlag = 8;
inline constexpr int32_t kFirstVersionWithCompressionType = 10;
// An obsolete key (SHA-1 text, from version 4 a Boolean) after the location,
// read and dropped, in versions 2 to 7.
inline constexpr int32_t kLastVersionWithObsoleteKey = 7;
inline constexpr int32_t kFirstVersionWithFailedFiles = 3;
inline constexpr int32_t kFirstVersionWithMissingNodesFlag = 8;
inline constexpr int32_t kFirstVersionWithCompleteFlag = 9;
inline constexpr int32_t kFirstVersionWithBucketXML = 5;
inline constexpr int32_t kFirstVersionWithKivVersion = 12;

// The fewest bytes a parent (a present SHA-1 text) and a failed file (two
// absent Strings) can take; counts are checked against the bytes that
// remain with these before anything is read for them.
inline constexpr uint64_t kMinimumParentLength = 9;
inline constexpr uint64_t kMinimumFailedFileLength = 2;
}  // namespace CommitFormat
