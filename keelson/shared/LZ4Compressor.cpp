/*
 * Packs data into chunks of a four-byte big-endian uncompressed length followed by a single LZ4
 * block, and unpacks them again. The inflate overloads all end in the one that takes a raw
 * pointer, which checks the stored length against the block's size and the caller's limit before
 * it allocates. Empty data stands for itself in both directions, without a header.
 */
#include "keelson/shared/LZ4Compressor.h"

#include <climits>
#include <new>

#include <lz4.h>

#include "keelson/shared/CompressionType.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

Error lz4Error(const std::string& description) {
  return Error(LZ4Compressor::errorDomain(), -1, description);
}

// The largest length a block of `blockSize` bytes can decode to. Each input
// byte of an LZ4 block yields at most 255 output bytes (a run-length byte of
// 255), and no valid chunk holds more than LZ4 can compress in one block.
uint64_t maxDecodedLength(uint64_t blockSize) {
  // A 10-byte block allows 2550 bytes. From 8289918 bytes on the LZ4 maximum applies, and taking
  // that branch first also keeps the multiplication from overflowing.
  constexpr auto kLargest = static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE);
  return blockSize >= kLargest / 255 ? kLargest : blockSize * 255;
}

}  // namespace

LZ4Compressor& LZ4Compressor::sharedLZ4Compressor() {
  // Because the object is never destroyed, code that runs during static destruction can still use
  // it.
  static LZ4Compressor* shared = new LZ4Compressor();  // never released
  return *shared;
}

std::optional<Data> LZ4Compressor::lz4Deflate(const Data& data, Error* error) {
  // LZ4 takes lengths as int, so this test must come before the cast below.
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    setError(error, lz4Error("length larger than INT_MAX"));
    return std::nullopt;
  }
  if (data.empty()) return Data();
  const int length = static_cast<int>(data.size());
  const int bound = LZ4_compressBound(length);  // 0 above LZ4_MAX_INPUT_SIZE
  Data out(kLZ4ChunkHeaderSize + static_cast<size_t>(bound));
  const int compressed =
      bound > 0 ? LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                       reinterpret_cast<char*>(out.data() + kLZ4ChunkHeaderSize),
                                       length, bound)
                : 0;
  if (compressed <= 0) {
    setError(error, lz4Error("LZ4_compress_default failed"));
    return std::nullopt;
  }
  const auto n = static_cast<uint32_t>(length);
  // A length of 300 is stored as the bytes 0, 0, 1, 44.
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  // The buffer was sized for the worst case; this trims it to the bytes really used.
  out.resize(kLZ4ChunkHeaderSize + static_cast<size_t>(compressed));
  return out;
}

std::optional<Data> LZ4Compressor::lz4Inflate(const Data& data, Error* error) {
  return lz4Inflate(data, UINT64_MAX, error);
}

std::optional<Data> LZ4Compressor::lz4Inflate(const Data& data, uint64_t maxLength, Error* error) {
  Data out;
  if (!lz4Inflate(data.data(), data.size(), maxLength, out, error)) return std::nullopt;
  return out;
}

bool LZ4Compressor::lz4Inflate(const uint8_t* data, size_t size, uint64_t maxLength, Data& out, Error* error) {
  if (size == 0) {
    out.clear();
    return true;
  }
  if (size < kLZ4ChunkHeaderSize) {
    setError(error, lz4Error("not enough bytes for an lz4-compressed buffer"));
    return false;
  }
  // The shifts are done unsigned, so a set top bit comes out as a negative length, which is
  // rejected below.
  const int32_t length = static_cast<int32_t>(uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 |
                                              uint32_t{data[2]} << 8 | uint32_t{data[3]});
  const size_t blockSize = size - kLZ4ChunkHeaderSize;
  // A bare header is valid only when it announces zero bytes.
  if (blockSize == 0) {
    if (length == 0) {
      out.clear();
      return true;
    }
    setError(error, lz4Error("not enough bytes for an lz4-compressed buffer"));
    return false;
  }
  // Comes before the allocation, so a tiny chunk cannot claim a huge buffer: a 10-byte block
  // announcing 3000 bytes fails here.
  if (length < 0 || static_cast<uint64_t>(length) > maxDecodedLength(blockSize)) {
    setError(error, lz4Error(stringWithFormat("invalid size for LZ4-compressed %d-byte data chunk: %d",
                                              size, length)));
    return false;
  }
  // A length equal to the limit passes. The separate error code lets callers tell an exceeded
  // limit from a damaged chunk.
  if (static_cast<uint64_t>(length) > maxLength) {
    setError(error, Error::make(errorDomain(), kErrorAbsurdLength, "uncompressed data exceed %llu bytes",
                                static_cast<unsigned long long>(maxLength)));
    return false;
  }
  if (blockSize > static_cast<size_t>(INT_MAX)) {
    setError(error, lz4Error("LZ4_decompress failed"));
    return false;
  }
  // The length can still be close to 2 GB here, so a failed allocation becomes an ordinary error.
  try {
    out.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    setError(error, lz4Error(stringWithFormat("out of memory while uncompressing a %d-byte LZ4 chunk", length)));
    return false;
  }
  char empty = 0;  // the decoder wants a valid pointer even for no output
  char* dst = out.empty() ? &empty : reinterpret_cast<char*>(out.data());
  const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(data + kLZ4ChunkHeaderSize), dst,
                                          static_cast<int>(blockSize), length);
  // The decoder writes no more than `length` bytes, but it may produce fewer; a short result is an
  // error as well. On this failure `out` has already been resized and its contents must not be
  // used.
  if (decoded != length) {
    VTLogDebug("LZ4_decompress error: returned %d (expected %d)", decoded, length);
    setError(error, lz4Error("LZ4_decompress failed"));
    return false;
  }
  return true;
}
