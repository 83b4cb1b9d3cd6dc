/*
 * Collects small writes in a buffer and hands them to the stream below in larger pieces. Bytes
 * keep their order because a request that does not fit first sends out what waits. Both flush and
 * oversized writes go through writeAllBelow, which turns partial acceptance into all or failure.
 * pos_ counts the waiting bytes at the front of buf_, and buflen_ always matches the size of buf_.
 */
#include "keelson/io/BufferedOutputStream.h"

#include <string.h>

#include "keelson/io/DataOutputStream.h"
#include "keelson/io/FDOutputStream.h"
#include "keelson/io/FileOutputStream.h"
#include "keelson/shared/Log.h"

const char* BufferedOutputStream::errorDomain() { return "BufferedOutputStreamErrorDomain"; }

BufferedOutputStream::BufferedOutputStream(std::shared_ptr<OutputStream> os)
    : os_(std::move(os)), buf_(kDefaultBufferSize) {}

BufferedOutputStream::BufferedOutputStream(Data* mutableData)
    : BufferedOutputStream(std::make_shared<DataOutputStream>(mutableData)) {}

BufferedOutputStream::BufferedOutputStream(int fd)
    : BufferedOutputStream(std::make_shared<FDOutputStream>(fd)) {}

BufferedOutputStream::BufferedOutputStream(std::string path, uint32_t targetUID, uint32_t targetGID,
                                           bool append)
    : BufferedOutputStream(std::make_shared<FileOutputStream>(std::move(path), targetUID, targetGID, append)) {}

BufferedOutputStream::~BufferedOutputStream() {
  // After a failure the caller has already been told, so leftover bytes draw no warning.
  if (pos_ > 0 && !errorOccurred_) VTLogWarn("BufferedOutputStream pos > 0 -- flush wasn't called?!");
}

// Hands bytes to the stream below until all are accepted. `naming` selects
// the flush form of the zero-bytes text, which names the stream below.
bool BufferedOutputStream::writeAllBelow(const uint8_t* bytes, uint64_t length, bool naming, Error* error) {
  uint64_t done = 0;
  while (done < length) {
    int64_t n = os_->write(bytes + done, length - done, error);
    if (n < 0) {
      errorOccurred_ = true;
      return false;
    }
    // A stream that accepts nothing counts as failed; otherwise the loop would repeat the same
    // request without progress.
    if (n == 0) {
      errorOccurred_ = true;
      if (naming) {
        setError(error, Error::make(errorDomain(), kErrorZeroBytesWritten, "0 bytes written to underlying stream %@",
                                    os_->description()));
      } else {
        setError(error, Error::make(errorDomain(), kErrorZeroBytesWritten, "0 bytes written to underlying stream"));
      }
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

int64_t BufferedOutputStream::write(const uint8_t* bytes, uint64_t length, Error* error) {
  // With 4000 bytes waiting and 200 arriving, 4200 exceeds 4096, so the 4000 go out and the 200
  // start an empty buffer. Exactly 4096 bytes into an empty buffer still fit and wait there.
  if (pos_ + length > buflen_ && !flush(error)) return -1;
  if (length <= buflen_) {
    memcpy(buf_.data() + pos_, bytes, static_cast<size_t>(length));
    pos_ += length;
    totalBytesWritten_ += length;
    return static_cast<int64_t>(length);
  }
  // Reached only with an empty buffer: a length above buflen_ made the first condition true
  // whatever pos_ was, so these bytes cannot overtake earlier ones.
  if (!writeAllBelow(bytes, length, false, error)) return -1;
  totalBytesWritten_ += length;
  return static_cast<int64_t>(length);
}

bool BufferedOutputStream::flush(Error* error) {
  if (pos_ == 0) return true;
  if (!writeAllBelow(buf_.data(), pos_, true, error)) return false;
  pos_ = 0;
  return true;
}

bool BufferedOutputStream::writeFully(const uint8_t* bytes, uint64_t length, Error* error) {
  uint64_t done = 0;
  while (done < length) {
    int64_t n = write(bytes + done, length - done, error);
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

bool BufferedOutputStream::setBufferSize(uint64_t size, Error* error) {
  // The flush must come first because assign overwrites the buffer; if it fails, the old buffer
  // and size stay in use.
  if (!flush(error)) return false;
  buflen_ = size == 0 ? 1 : size;
  buf_.assign(static_cast<size_t>(buflen_), 0);
  return true;
}

std::string BufferedOutputStream::description() const {
  return stringWithFormat("<BufferedOutputStream underlying=%@>", os_->description());
}
