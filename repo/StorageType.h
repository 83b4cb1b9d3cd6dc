#pragma once
// How a stored object is kept at the target. Stored as UInt32 in blob-key
// records.
#include <cstdint>

// A standalone object or pack entry under the computer's folder.
inline constexpr uint32_t kStorageTypeS3 = 1;
// An archive in a vault; the key carries the archive identifier, size and
// upload date.
inline constexpr uint32_t kStorageTypeGlacier = 2;
// An object under a "glacier/" path part, which must be restored from
// archival storage before it can be downloaded.
inline constexpr uint32_t kStorageTypeS3Glacier = 3;
