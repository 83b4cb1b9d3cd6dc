#pragma once
// Hands out at most a fixed count of bytes from a buffered stream, which it
// keeps alive; an early end below reads as the end.
#include <memory>

#include "keelson/io/BufferedInputStream.h"

class FixedLengthInputStream : public InputStream {
 public:
  FixedLengthInputStream(std::shared_ptr<BufferedInputStream> underlyingStream, uint64_t length);

  int64_t read(uint8_t* buffer, uint64_t bufferLength, Error* error) override;
  // "<FixedLengthInputStream: length=%qu underlying=%@>"
  std::string description() const override;

 private:
  const std::shared_ptr<BufferedInputStream> underlyingStream_;
  const uint64_t fixedLength_;
  uint64_t totalReceived_ = 0;
};
