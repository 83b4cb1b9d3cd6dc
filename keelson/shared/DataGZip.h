#pragma once
// gzip compression of byte buffers through zlib. Stateless; any thread, also
// concurrently. Failures are errors in "GunzipErrorDomain" with code -1; the
// input is never changed.
#include <optional>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

inline constexpr const char* kGunzipErrorDomain = "GunzipErrorDomain";

// One gzip member (default level, 15-bit window, memory level 8, default
// strategy) written into `out`, whose old contents are discarded; empty
// input leaves it empty. False (logged "deflateInit2 failed", `out` left
// empty) only when zlib cannot be set up.
bool gzipDeflateIntoBuffer(const Data& data, Data& out);

// The same as a new buffer; empty when zlib cannot be set up, so writers
// that must tell that apart use compress() of DataExtra.h instead.
Data gzipDeflate(const Data& data);

// The contents of the first gzip member, or of a zlib stream (the header is
// detected); bytes after the end of the stream are ignored. Empty input gives
// empty data. Fails with "inflate failed" when the stream is damaged or cut
// short, or would grow beyond 2147483647 bytes.
std::optional<Data> gzipInflate(const Data& data, Error* error);
// The same, but never more than `maxLength` bytes of output are held: a
// stream that decodes to more fails with code kErrorAbsurdLength (-28)
// "uncompressed data exceed %llu bytes" as soon as it passes the limit (a
// limit of 2147483647 or more behaves as gzipInflate).
std::optional<Data> gzipInflate(const Data& data, uint64_t maxLength, Error* error);
// The same from the `length` bytes at `data` into `out`, whose earlier
// contents are replaced and whose memory is reused. After a failure `out`
// holds nothing of worth.
bool gzipInflate(const uint8_t* data, size_t length, uint64_t maxLength, Data& out, Error* error);
