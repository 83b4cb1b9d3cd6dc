#pragma once
// SHA-1 digests as 40 lowercase hexadecimal characters: of bytes, of a file,
// of a stream, and the JPEG content hash that ignores a photo's metadata
// segments. Class operations only; no state, callable from any thread.
//
// Stream and file hashes read through one 4096-byte buffer whatever the
// size of the input.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/InputStream.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

class SHA1Hash {
 public:
  SHA1Hash() = delete;

  // "SHA1HashErrorDomain".
  static const char* errorDomain();

  // Hex SHA-1 of the bytes. Logs "CC_SHA1 failed!" and returns "" if the
  // library fails.
  static std::string hashData(const Data& data);
  static std::string hashBytes(const uint8_t* bytes, size_t length);

  // Hex SHA-1 of the file's contents. The path is examined with lstat, so a
  // symbolic link is not followed (its size is taken and the open refuses
  // it). Failure: "UnixErrorDomain" errno "%@: %s", or the stream's error.
  static std::optional<std::string> hashFile(const std::string& path, Error* error);

  // Hex SHA-1 of everything up to the stream's end; fails with the stream's
  // own error. The second form also stores the number of bytes hashed.
  static std::optional<std::string> hashStream(InputStream& is, Error* error);
  static std::optional<std::string> hashStream(InputStream& is, uint64_t* streamLength, Error* error);
  // Hex SHA-1 of exactly `length` bytes of the stream. A stream that ends
  // first fails with -4 "unexpected EOF in %@ after %qu of %qu bytes".
  static std::optional<std::string> hashStreamWithLength(InputStream& is, uint64_t length, Error* error);

  // The JPEG content hash of the file (see hashPhotoStream); when that gives
  // no result, the plain hashFile() of the same path.
  static std::optional<std::string> hashPhoto(const std::string& path, Error* error);
  // The JPEG content hash of a stream of exactly `totalLength` bytes: only
  // the compressed image data from the first start-of-scan segment on is
  // hashed, so edits to metadata segments leave it unchanged. Data that does
  // not start with FF D8, and anything shorter than 5 bytes, is hashed as it
  // is. A segment length below 3 fails with -1 "%@: JPEG segment %04x
  // length can't be fewer than 3 bytes long"; a segment that reaches past
  // `totalLength` fails with -4 "unexpected EOF in %@ after %qu of %qu bytes".
  static std::optional<std::string> hashPhotoStream(BufferedInputStream& is, uint64_t totalLength,
                                                    Error* error);

  // Adds exactly `length` bytes of the stream to the running SHA-1 state.
  // False without an error for a length of 0; -1 "unexpected EOF reading
  // image data from %@" when the stream ends first; else the stream's error.
  static bool updateSHA1(EVP_MD_CTX* sha1, InputStream& is, uint64_t length, Error* error);
};
