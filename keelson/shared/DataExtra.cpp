/*
 * Encodes bytes as Base64, draws random bytes, and turns buffers into and out of their stored
 * form. The compression type is a plain integer compared with the gzip and LZ4 constants; any
 * other value falls through to a copy of the input, so an unknown type is not an error. gzip work
 * goes to the zlib wrappers and LZ4 work to the one shared codec. The forms with a limit pass it
 * on to the decoder, and check it themselves only where no decoder runs.
 */
#include "keelson/shared/DataExtra.h"

#include <cstdlib>

#include "keelson/shared/CompressionType.h"
#include "keelson/shared/DataGZip.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/LZ4Compressor.h"

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string encodeBase64(const Data& data) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form a 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19,
    // 22, 5, 46, or "TWFu".
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits, and data[i + 1] is read only when it exists. The single
    // byte 0x4D gives indexes 19 and 16, so "TQ==".
    uint32_t v = uint32_t{data[i]} << 16 | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Data dataWithRandomBytesOfLength(uint64_t length) {
  Data out(length);
  // Backed by getrandom(2); never fails.
  if (length > 0) arc4random_buf(out.data(), out.size());
  return out;
}

std::optional<Data> lz4Deflate(const Data& data, Error* error) {
  return LZ4Compressor::sharedLZ4Compressor().lz4Deflate(data, error);
}

std::optional<Data> lz4Inflate(const Data& data, Error* error) {
  return LZ4Compressor::sharedLZ4Compressor().lz4Inflate(data, error);
}

std::optional<Data> compress(const Data& data, int32_t compressionType, Error* error) {
  if (compressionType == kCompressionTypeLZ4) return lz4Deflate(data, error);
  if (compressionType == kCompressionTypeGzip) {
    Data out;
    // The bool tells a failure apart from the empty output that empty input rightly gives.
    if (!gzipDeflateIntoBuffer(data, out)) {
      setError(error, Error(kGunzipErrorDomain, -1, std::string("deflateInit2 failed")));
      return std::nullopt;
    }
    return out;
  }
  return data;
}

std::optional<Data> uncompress(const Data& data, int32_t compressionType, Error* error) {
  if (compressionType == kCompressionTypeGzip) return gzipInflate(data, error);
  if (compressionType == kCompressionTypeLZ4) return lz4Inflate(data, error);
  return data;
}

std::optional<Data> uncompress(const Data& data, int32_t compressionType, uint64_t maxLength, Error* error) {
  if (compressionType == kCompressionTypeGzip) return gzipInflate(data, maxLength, error);
  if (compressionType == kCompressionTypeLZ4) {
    return LZ4Compressor::sharedLZ4Compressor().lz4Inflate(data, maxLength, error);
  }
  // Data of exactly maxLength bytes still pass.
  if (data.size() > maxLength) {
    setError(error, Error::make(kDataExtraErrorDomain, kErrorAbsurdLength, "uncompressed data exceed %llu bytes",
                                static_cast<unsigned long long>(maxLength)));
    return std::nullopt;
  }
  return data;
}

bool uncompress(const uint8_t* data, size_t length, int32_t compressionType, uint64_t maxLength, Data& out,
                Error* error) {
  if (compressionType == kCompressionTypeGzip) return gzipInflate(data, length, maxLength, out, error);
  if (compressionType == kCompressionTypeLZ4) {
    return LZ4Compressor::sharedLZ4Compressor().lz4Inflate(data, length, maxLength, out, error);
  }
  if (length > maxLength) {
    setError(error, Error::make(kDataExtraErrorDomain, kErrorAbsurdLength, "uncompressed data exceed %llu bytes",
                                static_cast<unsigned long long>(maxLength)));
    return false;
  }
  // `data` must not point into `out`: vector::assign does not accept its own elements as the
  // source.
  out.assign(data, data + length);
  return true;
}
