#pragma once
// A writer with a 4096-byte buffer over another output stream, which it
// keeps alive. Every record writer of the system takes one as its target.
//
// The owner must call flush() before releasing it: destruction does NOT
// flush. Bytes still waiting at destruction are lost, with the warning
// "BufferedOutputStream pos > 0 -- flush wasn't called?!" unless a failure
// already occurred. Not safe for use by two threads at once.
#include <memory>
#include <string>
#include <vector>

#include "keelson/io/OutputStream.h"
#include "keelson/shared/Data.h"

class BufferedOutputStream : public OutputStream {
 public:
  static constexpr uint64_t kDefaultBufferSize = 4096;
  // "BufferedOutputStreamErrorDomain"; code -4 when the stream below accepts
  // no byte.
  static const char* errorDomain();
  static constexpr int64_t kErrorZeroBytesWritten = -4;

  explicit BufferedOutputStream(std::shared_ptr<OutputStream> os);
  // Over a new DataOutputStream appending to `mutableData`, which must
  // outlive this stream.
  explicit BufferedOutputStream(Data* mutableData);
  // Over a new FDOutputStream; the descriptor stays the caller's.
  explicit BufferedOutputStream(int fd);
  // Over a new FileOutputStream (opened at the first byte that reaches it;
  // see FileOutputStream).
  BufferedOutputStream(std::string path, uint32_t targetUID, uint32_t targetGID, bool append);
  ~BufferedOutputStream() override;

  // Buffers the bytes, flushing first when they do not fit with what waits;
  // a request larger than the buffer goes straight to the stream below.
  // Returns the count (all bytes) or -1.
  int64_t write(const uint8_t* bytes, uint64_t length, Error* error) override;
  // Every byte accepted, including those still waiting in the buffer.
  uint64_t bytesWritten() const override { return totalBytesWritten_; }

  // Hands every waiting byte to the stream below. Nothing waiting: success
  // without any call below (a file stream that never got a byte is never
  // opened).
  bool flush(Error* error);
  // Accepts all bytes or fails.
  bool writeFully(const uint8_t* bytes, uint64_t length, Error* error);
  // Flushes, then gives the buffer the new size (at least 1).
  bool setBufferSize(uint64_t size, Error* error);
  // "<BufferedOutputStream underlying=%@>"
  std::string description() const override;

 private:
  bool writeAllBelow(const uint8_t* bytes, uint64_t length, bool naming, Error* error);

  const std::shared_ptr<OutputStream> os_;
  std::vector<uint8_t> buf_;
  uint64_t pos_ = 0;
  uint64_t buflen_ = kDefaultBufferSize;
  uint64_t totalBytesWritten_ = 0;
  bool errorOccurred_ = false;
};
