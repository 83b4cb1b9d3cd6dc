#pragma once
// The blob-key record, shared by BlobKeyIO's reader and writer. Fields, in
// order: SHA-1 text (String), stretched flag (Boolean, tree version 14 and
// later), storage type (UInt32), archive identifier (String), archive size
// (UInt64) and upload date (Date), the last four from tree version 17. The
// compression type is never stored here: the enclosing record supplies it.
#include <cstdint>

namespace BlobKeyFormat {
// First tree version whose blob-key records carry the stretched flag.
inline constexpr int32_t kFirstVersionWithStretchFlag = 14;
// First tree version whose blob-key records carry the storage type and the
// archive fields.
inline constexpr int32_t kFirstVersionWithStorageFields = 17;
// The version whose layout the writer writes (all six fields).
inline constexpr int32_t kCurrentVersion = 22;
}  // namespace BlobKeyFormat
