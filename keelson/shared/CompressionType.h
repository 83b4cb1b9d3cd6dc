#pragma once
// How a stored object's plaintext is compressed. Stored as a signed 32-bit
// number in blob keys, tree and commit records; any value not listed here is
// treated as kCompressionTypeNone in both directions.
#include <cstdint>

// The data as is.
inline constexpr int32_t kCompressionTypeNone = 0;
// One gzip member (RFC 1952) as zlib writes it: default level, deflate, 15-bit
// window, memory level 8, default strategy. Readers also accept a zlib stream.
inline constexpr int32_t kCompressionTypeGzip = 1;
// One LZ4 chunk: the uncompressed length as a signed 32-bit big-endian number
// (0 to 2147483647), then one LZ4 block (block format, not frame format)
// holding the uncompressed bytes. Empty data is stored as no bytes at all.
inline constexpr int32_t kCompressionTypeLZ4 = 2;

// The size of the LZ4 chunk's length field.
inline constexpr size_t kLZ4ChunkHeaderSize = 4;
