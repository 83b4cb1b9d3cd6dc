#pragma once
// A sink of bytes written in order. Implementations: FDOutputStream,
// FileOutputStream, DataOutputStream, BufferedOutputStream.
//
// Not safe for use by two threads at once. After a failure the caller
// abandons the stream.
#include <cstdint>
#include <string>

#include "keelson/shared/Error.h"

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Offers `length` bytes; returns the count accepted (a descriptor stream may
  // accept fewer than offered), or -1 with `error` filled.
  virtual int64_t write(const uint8_t* bytes, uint64_t length, Error* error) = 0;
  // Total count of bytes accepted so far.
  virtual uint64_t bytesWritten() const = 0;

  // The text that names the stream inside error descriptions.
  virtual std::string description() const;
};
