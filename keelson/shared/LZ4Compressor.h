#pragma once
// The process-wide LZ4 codec for stored chunks (see CompressionType.h for the
// chunk layout). Made once on first use; lives until the process exits.
//
// Thread-safety: any thread, at the same time as others. LZ4's block
// functions keep no state between calls (compression works in a table on
// the caller's stack, decompression in the caller's buffers), so the codec
// takes no lock and the restore workers decode their chunks in parallel.
//
// Failures are errors in "LZ4ErrorDomain" with code -1; the input is never
// changed.
#include <optional>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class LZ4Compressor {
 public:
  static LZ4Compressor& sharedLZ4Compressor();
  static const char* errorDomain() { return "LZ4ErrorDomain"; }

  // Empty data gives empty data. Input of 2147483648 bytes or more fails
  // ("length larger than INT_MAX"), and so does input that LZ4 cannot take
  // ("LZ4_compress_default failed").
  std::optional<Data> lz4Deflate(const Data& data, Error* error);

  // Empty data, and a chunk of only a zero length field, give empty data.
  // Fails when the chunk is shorter than its length field ("not enough bytes
  // for an lz4-compressed buffer"), when the length field is negative or
  // larger than a block of this size can decode to ("invalid size for
  // LZ4-compressed %d-byte data chunk: %d"; checked before anything is
  // allocated), and when the block does not decode to exactly that many
  // bytes ("LZ4_decompress failed"). Never reads outside the input.
  std::optional<Data> lz4Inflate(const Data& data, Error* error);
  // The same, but a chunk whose length field is above `maxLength` fails
  // with code kErrorAbsurdLength (-28) "uncompressed data exceed %llu
  // bytes" before anything is allocated.
  std::optional<Data> lz4Inflate(const Data& data, uint64_t maxLength, Error* error);
  // The same from the `length` bytes at `data` into `out`, whose earlier
  // contents are replaced and whose memory is reused: a reader that keeps
  // one buffer for a file's chunks allocates nothing once it is large
  // enough. After a failure `out` holds nothing of worth.
  bool lz4Inflate(const uint8_t* data, size_t length, uint64_t maxLength, Data& out, Error* error);

  LZ4Compressor(const LZ4Compressor&) = delete;
  LZ4Compressor& operator=(const LZ4Compressor&) = delete;

 private:
  LZ4Compressor() = default;
};
