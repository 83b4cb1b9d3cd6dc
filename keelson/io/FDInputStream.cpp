/*
 * Reads from a file descriptor, optionally from a given offset up to a length, or with a time
 * limit on the wait for data. read settles a pending seek, cuts the request to what the length
 * still allows, then either reads directly or waits in poll first. bytesReceived_ grows with each
 * successful read and bounds both later reads and remainingLength.
 */
#include "keelson/io/FDInputStream.h"

#include <sys/stat.h>

#include <errno.h>
#include <algorithm>
#include <string.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include "keelson/shared/Log.h"

namespace {
constexpr int64_t kErrorTimeout = -11;
}

FDInputStream::FDInputStream(int fd, std::string label) : fd_(fd), label_(std::move(label)) {}

FDInputStream::FDInputStream(int fd, uint64_t timeoutSeconds, std::string label)
    : fd_(fd), label_(std::move(label)), timeoutSeconds_(timeoutSeconds) {}

// Seeking is left to the first read; until then the descriptor may stand at some other position.
FDInputStream::FDInputStream(int fd, uint64_t offset, uint64_t length, std::string label)
    : fd_(fd),
      offset_(offset),
      length_(length),
      label_(std::move(label)),
      needsSeek_(true),
      hasLength_(true) {}

std::optional<uint64_t> FDInputStream::remainingLength() const {
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // While the seek is pending, the offset stands in for the position. A file of 100 bytes at
  // position 40 leaves 60; a length of 50 with 10 received cuts that to 40.
  off_t pos = needsSeek_ ? static_cast<off_t>(offset_) : lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return std::nullopt;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t left = size > static_cast<uint64_t>(pos) ? size - static_cast<uint64_t>(pos) : 0;
  if (hasLength_) left = std::min(left, length_ > bytesReceived_ ? length_ - bytesReceived_ : 0);
  return left;
}

// Takes the errno value as an argument because logging may change errno before the error text is
// made.
int64_t FDInputStream::readFailed(int e, uint64_t want, Error* error) const {
  VTLogError("read from %@ (fd=%d, buffer length=%ld) error %d: %s", label_, fd_, static_cast<long>(want), e,
             strerror(e));
  setError(error, Error::make("UnixErrorDomain", e, "failed to read from %@: %s", label_, strerror(e)));
  return -1;
}

int64_t FDInputStream::read(uint8_t* buffer, uint64_t bufferLength, Error* error) {
  if (needsSeek_) {
    if (lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) {
      int e = errno;
      VTLogError("lseek(%d) error %d: %s", fd_, e, strerror(e));
      setError(error, Error::make("UnixErrorDomain", e, "failed to seek to %qu in file descriptor %d: %s",
                                  offset_, fd_, strerror(e)));
      return -1;
    }
    // Cleared only after success, so a failed seek is tried again on the next read.
    needsSeek_ = false;
  }
  uint64_t want = bufferLength;
  if (hasLength_) {
    if (bytesReceived_ >= length_) return 0;
    want = std::min(want, length_ - bytesReceived_);
  }
  // read(2) takes at most SSIZE_MAX; larger requests are served in parts.
  want = std::min<uint64_t>(want, 0x7ffff000);

  // Without a time limit a blocking descriptor's read does the waiting (one
  // system call per read: the parent's answers arrive this way, one per
  // message); a non-blocking one waits in poll like a timed read.
  if (timeoutSeconds_ == 0) {
    ssize_t n;
    do {
      n = ::read(fd_, buffer, static_cast<size_t>(want));
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      bytesReceived_ += static_cast<uint64_t>(n);
      return n;
    }
    // Having nothing to read yet on a non-blocking descriptor is no failure; control falls through
    // to the poll below.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return readFailed(errno, want, error);
  }

  // poll rather than select: select cannot watch descriptors at or above
  // FD_SETSIZE. The log and error texts keep the name of the wait.
  for (;;) {
    struct pollfd pfd;
    pfd.fd = fd_;
    pfd.events = POLLIN | POLLPRI;
    pfd.revents = 0;
    int timeoutMs = -1;
    if (timeoutSeconds_ != 0) {
      // Seconds become milliseconds, 30 giving 30000; above 2147483 the product might not fit in
      // an int, so the longest finite wait is used.
      timeoutMs = timeoutSeconds_ > static_cast<uint64_t>(INT_MAX / 1000)
                      ? INT_MAX
                      : static_cast<int>(timeoutSeconds_ * 1000);
    }
    int ret = poll(&pfd, 1, timeoutMs);
    if (ret < 0) {
      int e = errno;
      if (e == EINTR) continue;
      VTLogError("select on %@ (fd=%d) error %d: %s", label_, fd_, e, strerror(e));
      setError(error, Error::make("UnixErrorDomain", e, "select: %s", strerror(e)));
      return -1;
    }
    if (ret == 0) {
      setError(error, Error::make("InputStreamErrorDomain", kErrorTimeout, "read timeout"));
      return -1;
    }
    // Any reported event ends the wait, including a hang-up or an error; the read below then
    // yields the data, the end of the stream or the failure.
    break;
  }

  ssize_t n;
  do {
    n = ::read(fd_, buffer, static_cast<size_t>(want));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return readFailed(errno, want, error);
  bytesReceived_ += static_cast<uint64_t>(n);
  return n;
}

std::string FDInputStream::description() const {
  std::string s = stringWithFormat("<FDInputStream fd=%d", fd_);
  if (hasLength_) s += stringWithFormat(" offset=%qu length=%qu", offset_, length_);
  if (!label_.empty()) s += " " + label_;
  s += ">";
  return s;
}
