/*
 * Passes each write to a descriptor as one capped system call, adding up the accepted bytes and
 * leaving the rest of a short write to the caller.
 */
#include "keelson/io/FDOutputStream.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "keelson/shared/Log.h"

FDOutputStream::FDOutputStream(int fd) : fd_(fd) {}

int64_t FDOutputStream::write(const uint8_t* bytes, uint64_t length, Error* error) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(length, 0x7ffff000));
  ssize_t n;
  do {
    n = ::write(fd_, bytes, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // errno is copied first because the logging call may overwrite it.
    int e = errno;
    VTLogError("write(%d) error %d: %s", fd_, e, strerror(e));
    setError(error, Error::make("UnixErrorDomain", e, "failed to write to file descriptor: %s", strerror(e)));
    return -1;
  }
  bytesWritten_ += static_cast<uint64_t>(n);
  return n;
}
