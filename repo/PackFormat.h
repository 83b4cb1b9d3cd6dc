#pragma once
// The pack file and pack index file layouts, shared by the index reader
// (PackIndex), the index rebuild (PackIndexGenerator) and the pack writer.
// All integers are big-endian.
//
// Pack file: "PACK", UInt32 version 2, UInt64 object count (older packs: a
// UInt32 count), the object records in ascending order of their SHA-1 texts,
// then the raw SHA-1 of every byte before it. An object record is a String
// MIME type and a String download name (both absent as written: one 0 byte
// each), a UInt64 length L and the L stored bytes.
//
// Index file: UInt32 magic 0xff744f63, UInt32 version 2, a fan-out of 256
// UInt32 (entry i: objects whose SHA-1 begins with a byte <= i; entry 255 is
// the count N), N entries of 40 bytes (UInt64 record offset, UInt64 length L,
// 20-byte SHA-1, UInt32 0) in ascending SHA-1 order, then the raw SHA-1 of
// every byte before it.
#include <cstddef>
#include <cstdint>

namespace PackFormat {
inline constexpr uint32_t kPackMagic = 0x5041434B;  // "PACK"
inline constexpr uint32_t kPackVersion = 2;
// Magic, version and an 8-byte count.
inline constexpr uint64_t kPackHeaderLength = 16;
// Magic, version and the 4-byte count of older packs.
inline constexpr uint64_t kPackHeaderLengthWith4ByteCount = 12;
// An 8-byte count at or above this value is taken to be an older pack's
// 4-byte count followed by the start of the first record.
inline constexpr uint64_t kAbsurdObjectCount = 16777216;  // 2^24
// Two absent Strings and the UInt64 length: a record as written is L plus
// this many bytes.
inline constexpr uint64_t kObjectRecordOverhead = 10;

inline constexpr uint32_t kIndexMagic = 0xff744f63;
inline constexpr uint32_t kIndexVersion = 2;
inline constexpr size_t kFanoutEntries = 256;
// Magic, version and fan-out.
inline constexpr uint64_t kIndexHeaderLength = 8 + 4 * kFanoutEntries;  // 1032
// Where the fan-out's last entry, the object count, sits.
inline constexpr uint64_t kIndexCountOffset = kIndexHeaderLength - 4;  // 1028
inline constexpr uint64_t kIndexEntryLength = 40;
inline constexpr uint64_t kIndexEntryOffsetField = 0;
inline constexpr uint64_t kIndexEntryLengthField = 8;
inline constexpr uint64_t kIndexEntrySHA1Field = 16;
inline constexpr uint64_t kSHA1Length = 20;
// Header plus one entry: the shortest index the reader accepts (an index
// holds at least one object; the trailer is not needed to read it).
inline constexpr uint64_t kIndexMinimumLength = kIndexHeaderLength + kIndexEntryLength;  // 1072
}  // namespace PackFormat
