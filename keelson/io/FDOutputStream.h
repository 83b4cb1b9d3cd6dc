#pragma once
// An output stream over a file descriptor. The descriptor stays owned by the
// caller: the stream never closes it.
#include "keelson/io/OutputStream.h"

class FDOutputStream : public OutputStream {
 public:
  explicit FDOutputStream(int fd);

  // One write(2) of the whole request (repeated while interrupted); may
  // accept fewer bytes than offered.
  int64_t write(const uint8_t* bytes, uint64_t length, Error* error) override;
  uint64_t bytesWritten() const override { return bytesWritten_; }

 private:
  const int fd_;
  uint64_t bytesWritten_ = 0;
};
