#pragma once
// A source of bytes read in order. Implementations: FDInputStream,
// FileInputStream, DataInputStream, BufferedInputStream, ChunkedInputStream,
// FixedLengthInputStream.
//
// No stream is safe for use by two threads at once; each is driven by the one
// thread that reads the record or pipe it serves. After any failure the
// caller abandons the stream: no position is promised after an error.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class InputStream {
 public:
  virtual ~InputStream() = default;
  InputStream() = default;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Places up to `bufferLength` bytes at `buffer`. Returns the count placed
  // (> 0), 0 at the end of the stream, or -1 with `error` filled.
  virtual int64_t read(uint8_t* buffer, uint64_t bufferLength, Error* error) = 0;

  // All remaining bytes, or nothing with `error` filled. The stream is at its
  // end afterwards.
  virtual std::optional<Data> slurp(Error* error);
  // Empties `buffer` and fills it with all remaining bytes.
  virtual bool slurpIntoBuffer(Data& buffer, Error* error);

  // The count of bytes left before the end, when the stream knows it (bytes
  // in memory); nothing otherwise. Record readers check counts read from the
  // bytes against it before they allocate anything for them.
  virtual std::optional<uint64_t> remainingLength() const { return std::nullopt; }

  // The text that names the stream inside error descriptions.
  virtual std::string description() const;
};
