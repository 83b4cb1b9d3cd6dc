/*
 * Computes SHA-1 as hexadecimal text over buffers, streams, files and the image part of JPEG
 * photos. Streams are read in 4096-byte pieces into one digest context, which finalHex() closes.
 * For photos, hashPhotoStream() walks the JPEG segments through a JPEGReader, skips those before
 * the first scan and hashes the scan data, so a change to the skipped segments leaves the hash the
 * same. Input that isn't JPEG is hashed whole, and hashPhoto() falls back to the hash of the whole
 * file when the walk fails.
 */
#include "keelson/crypto/SHA1Hash.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "keelson/io/FileInputStream.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

namespace {

constexpr size_t kReadBufferSize = 4096;

struct MDContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MDContext = std::unique_ptr<EVP_MD_CTX, MDContextFree>;

// A fresh SHA-1 state, or null (logged) when the library cannot make one.
MDContext newSHA1Context() {
  MDContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
    VTLogError("CC_SHA1 failed!");
    return nullptr;
  }
  return ctx;
}

// Ends the digest: the context can't take more data afterwards. The 20 bytes become 40 characters.
std::optional<std::string> finalHex(EVP_MD_CTX* ctx) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  if (EVP_DigestFinal_ex(ctx, md, &mdLength) != 1) {
    VTLogError("CC_SHA1 failed!");
    return std::nullopt;
  }
  return hexStringWithBytes(md, mdLength);
}

bool update(EVP_MD_CTX* ctx, const uint8_t* bytes, size_t length) {
  if (EVP_DigestUpdate(ctx, bytes, length) != 1) {
    VTLogError("CC_SHA1 failed!");
    return false;
  }
  return true;
}

// lstat does not follow a symbolic link, so st then describes the link itself.
bool lstatPath(const std::string& path, struct stat* st, Error* error) {
  if (::lstat(path.c_str(), st) != 0) {
    // Saved at once, because the calls that follow may change errno.
    int errnum = errno;
    VTLogError("lstat(%@) error %d: %s", path, errnum, strerror(errnum));
    setError(error, Error::make("UnixErrorDomain", errnum, "%@: %s", path, strerror(errnum)));
    return false;
  }
  return true;
}

// Reads the JPEG fields of hashPhotoStream, never past `total` bytes.
class JPEGReader {
 public:
  JPEGReader(BufferedInputStream& is, uint64_t total) : is_(is), total_(total) {}

  uint64_t position() const { return position_; }

  bool read(uint8_t* into, uint64_t count, Error* error) {
    // position_ never exceeds total_, so the subtraction can't wrap, whereas position_ + count
    // could for a huge count.
    if (count > total_ - position_) {
      setError(error, Error::make(SHA1Hash::errorDomain(), -4,
                                  "unexpected EOF in %@ after %qu of %qu bytes", is_, position_,
                                  total_));
      return false;
    }
    if (!is_.readExactly(count, into, error)) return false;
    position_ += count;
    return true;
  }
  // JPEG stores its 16-bit fields high byte first: FF D8 reads as 0xFFD8.
  bool readUInt16(uint16_t* value, Error* error) {
    uint8_t b[2];
    if (!read(b, 2, error)) return false;
    *value = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return true;
  }
  // Reads and discards instead of seeking, so it works on any stream and keeps the end check of
  // read().
  bool skip(uint64_t count, Error* error) {
    uint8_t scratch[kReadBufferSize];
    while (count > 0) {
      uint64_t n = count < sizeof(scratch) ? count : sizeof(scratch);
      if (!read(scratch, n, error)) return false;
      count -= n;
    }
    return true;
  }
  // Hashes the bytes from here up to `end`.
  bool hashUpTo(EVP_MD_CTX* sha1, uint64_t end, Error* error) {
    // The first test catches an end already passed. In a 6-byte file whose scan marker is at 2,
    // the length field ends at 6 while the hash should stop at 4.
    if (end < position_ || end > total_) {
      setError(error, Error::make(SHA1Hash::errorDomain(), -4,
                                  "unexpected EOF in %@ after %qu of %qu bytes", is_, position_,
                                  total_));
      return false;
    }
    uint64_t count = end - position_;
    // Needed because updateSHA1() returns false for a length of 0.
    if (count == 0) return true;
    if (!SHA1Hash::updateSHA1(sha1, is_, count, error)) return false;
    // updateSHA1() reads from the stream directly, so the position has to be brought up to date
    // here.
    position_ = end;
    return true;
  }

 private:
  BufferedInputStream& is_;
  const uint64_t total_;
  // Bytes taken from the stream through this reader; it matches the offset in the photo only if
  // the stream was at its start when the reader was made.
  uint64_t position_ = 0;
};

constexpr uint16_t kStartOfImage = 0xFFD8;
constexpr uint16_t kEndOfImage = 0xFFD9;
constexpr uint16_t kStartOfScan = 0xFFDA;

}  // namespace

const char* SHA1Hash::errorDomain() { return "SHA1HashErrorDomain"; }

std::string SHA1Hash::hashData(const Data& data) { return hashBytes(data.data(), data.size()); }

std::string SHA1Hash::hashBytes(const uint8_t* bytes, size_t length) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  if (EVP_Digest(bytes, length, md, &mdLength, EVP_sha1(), nullptr) != 1) {
    VTLogError("CC_SHA1 failed!");
    return std::string();
  }
  return hexStringWithBytes(md, mdLength);
}

std::optional<std::string> SHA1Hash::hashFile(const std::string& path, Error* error) {
  struct stat st;
  if (!lstatPath(path, &st, error)) return std::nullopt;
  // The stream is given the size found by lstat.
  FileInputStream fis(path, 0, static_cast<uint64_t>(st.st_size));
  return hashStream(fis, error);
}

std::optional<std::string> SHA1Hash::hashStream(InputStream& is, Error* error) {
  return hashStream(is, nullptr, error);
}

std::optional<std::string> SHA1Hash::hashStream(InputStream& is, uint64_t* streamLength,
                                                Error* error) {
  MDContext ctx = newSHA1Context();
  if (!ctx) return std::nullopt;
  uint8_t buf[kReadBufferSize];
  uint64_t total = 0;
  for (;;) {
    int64_t received = is.read(buf, sizeof(buf), error);
    if (received < 0) return std::nullopt;
    if (received == 0) break;
    if (!update(ctx.get(), buf, static_cast<size_t>(received))) return std::nullopt;
    total += static_cast<uint64_t>(received);
  }
  // Set only once the stream has been read to its end; after a read error the caller's value is
  // unchanged.
  if (streamLength != nullptr) *streamLength = total;
  return finalHex(ctx.get());
}

std::optional<std::string> SHA1Hash::hashStreamWithLength(InputStream& is, uint64_t length,
                                                          Error* error) {
  MDContext ctx = newSHA1Context();
  if (!ctx) return std::nullopt;
  uint8_t buf[kReadBufferSize];
  uint64_t received = 0;
  while (received < length) {
    // Never asks for more than is left, so the stream isn't read past length: 5000 bytes are
    // requested as 4096 and then 904 if each read is filled.
    uint64_t want = length - received;
    if (want > sizeof(buf)) want = sizeof(buf);
    int64_t n = is.read(buf, want, error);
    if (n < 0) return std::nullopt;
    // A stream that ends early is an error here, whereas hashStream() takes the end as the normal
    // finish.
    if (n == 0) {
      setError(error, Error::make(errorDomain(), -4, "unexpected EOF in %@ after %qu of %qu bytes",
                                  is, received, length));
      return std::nullopt;
    }
    if (!update(ctx.get(), buf, static_cast<size_t>(n))) return std::nullopt;
    received += static_cast<uint64_t>(n);
  }
  return finalHex(ctx.get());
}

std::optional<std::string> SHA1Hash::hashPhoto(const std::string& path, Error* error) {
  struct stat st;
  if (!lstatPath(path, &st, error)) return std::nullopt;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  BufferedInputStream bis(std::make_shared<FileInputStream>(path, 0, size));
  std::optional<std::string> hash = hashPhotoStream(bis, size, error);
  if (hash) return hash;
  // Opens the file anew, since the failed attempt has already consumed part of the first stream.
  return hashFile(path, error);
}

std::optional<std::string> SHA1Hash::hashPhotoStream(BufferedInputStream& is, uint64_t totalLength,
                                                     Error* error) {
  MDContext ctx = newSHA1Context();
  if (!ctx) return std::nullopt;
  JPEGReader reader(is, totalLength);
  // Too short for a start marker, a second marker and any content, so the bytes are hashed as they
  // are.
  if (totalLength < 5) {
    if (!reader.hashUpTo(ctx.get(), totalLength, error)) return std::nullopt;
    return finalHex(ctx.get());
  }
  uint16_t soi;
  if (!reader.readUInt16(&soi, error)) return std::nullopt;
  if (soi != kStartOfImage) {
    // These two bytes have already left the stream, so they are hashed first; the result equals
    // the plain SHA-1 of all totalLength bytes.
    uint8_t first[2] = {static_cast<uint8_t>(soi >> 8), static_cast<uint8_t>(soi & 0xff)};
    if (!update(ctx.get(), first, 2)) return std::nullopt;
    if (!reader.hashUpTo(ctx.get(), totalLength, error)) return std::nullopt;
    return finalHex(ctx.get());
  }
  uint64_t markerPosition = reader.position();
  uint16_t marker;
  if (!reader.readUInt16(&marker, error)) return std::nullopt;
  for (;;) {
    // The walk ends when the marker just read fills the last two bytes. With 100 bytes and a scan
    // marker at 2, the length field is at 4, bytes 6 to 97 are hashed, and the marker at 98 ends
    // the loop. An unexpected final marker is only logged.
    if (markerPosition + 2 == totalLength) {
      if (marker != kEndOfImage) VTLogWarn("unexpected end marker in JPEG: 0x%04x", marker);
      break;
    }
    uint16_t segmentLength;
    if (!reader.readUInt16(&segmentLength, error)) return std::nullopt;
    if (marker == kStartOfScan) {
      // The scan header, the entropy-coded data and any later scans, up to
      // the final marker.
      if (!reader.hashUpTo(ctx.get(), totalLength - 2, error)) return std::nullopt;
    } else {
      // The length counts its own two bytes, so 16 means 14 more to skip. Without this test a
      // length of 0 or 1 would wrap in the unsigned subtraction below and ask for about 4 billion
      // bytes.
      if (segmentLength <= 2) {
        setError(error, Error::make(errorDomain(), -1,
                                    "%@: JPEG segment %04x length can't be fewer than 3 bytes long",
                                    is, marker));
        return std::nullopt;
      }
      if (!reader.skip(segmentLength - 2u, error)) return std::nullopt;
    }
    // Each skipped segment moves the position on by at least 5 bytes (length, one byte of content,
    // next marker), so the loop ends at the final marker or with the reader's EOF error.
    markerPosition = reader.position();
    if (!reader.readUInt16(&marker, error)) return std::nullopt;
  }
  return finalHex(ctx.get());
}

// Adds exactly length bytes from the stream to a digest the caller has started and will finish.
// After false the digest may already hold part of the data and should be dropped.
bool SHA1Hash::updateSHA1(EVP_MD_CTX* sha1, InputStream& is, uint64_t length, Error* error) {
  // No error is set in this case, so callers with nothing to hash should not call.
  if (length == 0) return false;
  uint8_t buf[kReadBufferSize];
  uint64_t received = 0;
  while (received < length) {
    uint64_t want = length - received;
    if (want > sizeof(buf)) want = sizeof(buf);
    int64_t n = is.read(buf, want, error);
    if (n < 0) return false;
    if (n == 0) {
      setError(error, Error::make(errorDomain(), -1, "unexpected EOF reading image data from %@", is));
      return false;
    }
    if (!update(sha1, buf, static_cast<size_t>(n))) return false;
    received += static_cast<uint64_t>(n);
  }
  return true;
}
