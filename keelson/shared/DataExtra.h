#pragma once
// Operations on byte buffers that the whole system shares: Base64 text,
// strong random bytes, and compressing and uncompressing by compression type.
// Stateless apart from the process-wide LZ4 codec (see LZ4Compressor.h);
// any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

// Standard Base64 (RFC 4648) with "=" padding and no line breaks; "" for no
// bytes.
std::string encodeBase64(const Data& data);

// `length` bytes from the system's cryptographic random generator.
Data dataWithRandomBytesOfLength(uint64_t length);

// "NSDataLZ4ErrorDomain". No error is made in it: LZ4 failures carry
// "LZ4ErrorDomain" (LZ4Compressor::errorDomain()).
inline constexpr const char* kDataLZ4ErrorDomain = "NSDataLZ4ErrorDomain";
inline const char* lz4ErrorDomain() { return kDataLZ4ErrorDomain; }

// The stored form for a compression type (CompressionType.h): an LZ4 chunk
// for kCompressionTypeLZ4, one gzip member for kCompressionTypeGzip, the
// bytes themselves for any other type. Fails with the LZ4 codec's error, or
// with "GunzipErrorDomain" -1 "deflateInit2 failed" when zlib cannot be set
// up (so that no empty buffer is ever stored for non-empty data).
std::optional<Data> compress(const Data& data, int32_t compressionType, Error* error);

// The plaintext of a stored form: gzip or zlib data for kCompressionTypeGzip
// (DataGZip.h), one LZ4 chunk for kCompressionTypeLZ4 (LZ4Compressor.h), the
// bytes themselves for any other type. Nothing, with the decoder's error,
// when the data do not decode; never a partial result.
std::optional<Data> uncompress(const Data& data, int32_t compressionType, Error* error);
// The same, holding no more than `maxLength` bytes of plaintext: data that
// would give more fail with code kErrorAbsurdLength (-28) "uncompressed data
// exceed %llu bytes", in the codec's domain ("NSDataExtraErrorDomain" for
// uncompressed bytes), before more than the limit is allocated.
inline constexpr const char* kDataExtraErrorDomain = "NSDataExtraErrorDomain";
std::optional<Data> uncompress(const Data& data, int32_t compressionType, uint64_t maxLength, Error* error);
// The same from the `length` bytes at `data` into `out`, whose earlier
// contents are replaced and whose memory is reused, so that a reader that
// keeps one buffer for many chunks does not allocate and zero a new one for
// each. After a failure `out` holds nothing of worth.
bool uncompress(const uint8_t* data, size_t length, int32_t compressionType, uint64_t maxLength, Data& out,
                Error* error);

// The process-wide LZ4 codec's lz4Deflate / lz4Inflate.
std::optional<Data> lz4Deflate(const Data& data, Error* error);
std::optional<Data> lz4Inflate(const Data& data, Error* error);
