#include "keelson/shared/DataGZip.h"

#include <algorithm>
#include <climits>
#include <new>

#include <zlib.h>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// Window bits: 15-bit window with a gzip header and trailer (deflate), or
// with gzip or zlib header detected (inflate).
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kDetectHeaderWindowBits = 15 + 32;
constexpr int kMemoryLevel = 8;
constexpr size_t kDeflateGrowth = 16384;
// No stored object holds more plaintext than its format's signed 32-bit
// length allows.
constexpr size_t kMaxInflatedSize = INT_MAX;

Error gunzipError(const char* description) {
  return Error(kGunzipErrorDomain, -1, std::string(description));
}

// Hands zlib the next part of the `length` bytes at `data` (zlib counts in
// 32 bits).
void feed(z_stream& strm, const uint8_t* data, size_t length, size_t& offered) {
  if (strm.avail_in != 0 || offered >= length) return;
  const size_t n = std::min<size_t>(length - offered, UINT_MAX);
  strm.next_in = const_cast<Bytef*>(data + offered);
  strm.avail_in = static_cast<uInt>(n);
  offered += n;
}

// Makes output space after the `produced` bytes already written.
void giveOutput(z_stream& strm, Data& out, size_t produced) {
  strm.next_out = out.data() + produced;
  strm.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
}

}  // namespace

bool gzipDeflateIntoBuffer(const Data& data, Data& out) {
  out.clear();
  if (data.empty()) return true;
  z_stream strm{};
  if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    VTLogError("deflateInit2 failed");
    return false;
  }
  // deflateBound covers the whole member in one go for inputs zlib can
  // size; the loop grows the buffer should it not.
  out.resize(deflateBound(&strm, static_cast<uLong>(data.size())));
  size_t offered = 0, produced = 0;
  int ret;
  do {
    feed(strm, data.data(), data.size(), offered);
    if (produced == out.size()) out.resize(out.size() + kDeflateGrowth);
    giveOutput(strm, out, produced);
    const uInt before = strm.avail_out;
    const int flush = (offered == data.size()) ? Z_FINISH : Z_NO_FLUSH;
    ret = deflate(&strm, flush);
    produced += before - strm.avail_out;
  } while (ret == Z_OK || ret == Z_BUF_ERROR);
  deflateEnd(&strm);
  if (ret != Z_STREAM_END) {  // cannot happen with a well-formed stream state
    VTLogError("deflate failed: %d", ret);
    out.clear();
    return false;
  }
  out.resize(produced);
  return true;
}

Data gzipDeflate(const Data& data) {
  Data out;
  gzipDeflateIntoBuffer(data, out);
  return out;
}

std::optional<Data> gzipInflate(const Data& data, Error* error) {
  return gzipInflate(data, kMaxInflatedSize, error);
}

std::optional<Data> gzipInflate(const Data& data, uint64_t maxLength, Error* error) {
  Data out;
  if (!gzipInflate(data.data(), data.size(), maxLength, out, error)) return std::nullopt;
  return out;
}

bool gzipInflate(const uint8_t* data, size_t length, uint64_t maxLength, Data& out, Error* error) {
  if (length == 0) {
    out.clear();
    return true;
  }
  const bool callerLimit = maxLength < kMaxInflatedSize;
  const size_t cap = callerLimit ? static_cast<size_t>(maxLength) : kMaxInflatedSize;
  // One byte of room beyond the cap shows that the stream goes past it.
  const size_t room = cap + 1;
  z_stream strm{};
  if (inflateInit2(&strm, kDetectHeaderWindowBits) != Z_OK) {
    setError(error, gunzipError("inflateinit2 failed"));
    return false;
  }
  try {
    // A buffer kept from earlier calls is used as far as it goes (never
    // beyond the room allowed); a new one starts at half again the input.
    const size_t start = std::max<size_t>(1, std::min(length + length / 2, room));
    if (out.size() < start) {
      out.resize(start);
    } else if (out.size() > room) {
      out.resize(room);
    }
    size_t offered = 0, produced = 0;
    int ret = Z_OK;
    bool tooLarge = false;
    do {
      if (produced == out.size()) {
        if (out.size() >= room) {
          tooLarge = true;
          break;
        }
        // Grow geometrically: the output is copied O(log n) times at most.
        out.resize(std::min(out.size() * 2, room));
      }
      feed(strm, data, length, offered);
      giveOutput(strm, out, produced);
      const uInt before = strm.avail_out;
      ret = inflate(&strm, Z_SYNC_FLUSH);
      produced += before - strm.avail_out;
    } while (ret == Z_OK);
    if (produced > cap) tooLarge = true;
    if (inflateEnd(&strm) != Z_OK) {
      setError(error, gunzipError("inflateEnd failed"));
      return false;
    }
    if (tooLarge && callerLimit) {
      setError(error, Error::make(kGunzipErrorDomain, kErrorAbsurdLength, "uncompressed data exceed %llu bytes",
                                  static_cast<unsigned long long>(maxLength)));
      return false;
    }
    if (tooLarge || ret != Z_STREAM_END) {
      if (tooLarge) VTLogDebug("inflated data exceeds %lu bytes", static_cast<unsigned long>(kMaxInflatedSize));
      setError(error, gunzipError("inflate failed"));
      return false;
    }
    out.resize(produced);
    return true;
  } catch (const std::bad_alloc&) {
    inflateEnd(&strm);
    setError(error, gunzipError("out of memory while inflating data"));
    return false;
  }
}
