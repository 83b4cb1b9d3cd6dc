/*
 * Caps a buffered stream at a fixed number of bytes by cutting each request to what is left.
 */
#include "keelson/io/FixedLengthInputStream.h"

#include <algorithm>

FixedLengthInputStream::FixedLengthInputStream(std::shared_ptr<BufferedInputStream> underlyingStream,
                                               uint64_t length)
    : underlyingStream_(std::move(underlyingStream)), fixedLength_(length) {}

int64_t FixedLengthInputStream::read(uint8_t* buffer, uint64_t bufferLength, Error* error) {
  if (totalReceived_ >= fixedLength_) return 0;
  // With 10 allowed and 8 received, a request for 64 becomes 2; an end or error below leaves the
  // count unchanged.
  int64_t n = underlyingStream_->read(buffer, std::min(bufferLength, fixedLength_ - totalReceived_), error);
  if (n > 0) totalReceived_ += static_cast<uint64_t>(n);
  return n;
}

std::string FixedLengthInputStream::description() const {
  return stringWithFormat("<FixedLengthInputStream: length=%qu underlying=%@>", fixedLength_,
                          underlyingStream_->description());
}
