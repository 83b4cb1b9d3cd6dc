/*
 * Reads a byte range of a file through a descriptor that the first read opens. The constructor
 * turns offset and length into a current and an end position; each read asks for at most the gap
 * between them and moves the current one forward. That position outlives close(), so a read after
 * close() opens the path again and seeks to where reading stopped.
 */
#include "keelson/io/FileInputStream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "keelson/shared/Log.h"

FileInputStream::FileInputStream(std::string path, uint64_t offset, uint64_t length)
    : path_(std::move(path)), offset_(offset) {
  // A range whose end would overflow reads to the end of the file.
  fileLength_ = length > std::numeric_limits<uint64_t>::max() - offset
                    ? std::numeric_limits<uint64_t>::max()
                    : offset + length;
}

FileInputStream::~FileInputStream() { close(); }

void FileInputStream::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int64_t FileInputStream::read(uint8_t* buffer, uint64_t bufferLength, Error* error) {
  if (fd_ < 0) {
    int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      VTLogError("open(%@) error %d: %s", path_, e, strerror(e));
      setError(error, Error::make("UnixErrorDomain", e, "failed to open %@: %s", path_, strerror(e)));
      return -1;
    }
    // The descriptor stays in a local until the seek succeeds; storing it earlier would let a
    // later read start from the wrong position.
    if (offset_ != 0 && lseek(fd, static_cast<off_t>(offset_), SEEK_SET) < 0) {
      int e = errno;
      ::close(fd);
      VTLogError("lseek(%@, %qu) error %d: %s", path_, offset_, e, strerror(e));
      setError(error, Error::make("UnixErrorDomain", e, "failed to seek to %qu in %@: %s", offset_, path_,
                                  strerror(e)));
      return -1;
    }
    fd_ = fd;
  }
  // For offset 100 and length 50 the end is 150; once 30 bytes are read, a request for 64 is cut
  // to 20.
  uint64_t want = offset_ >= fileLength_ ? 0 : std::min(bufferLength, fileLength_ - offset_);
  if (want == 0) return 0;
  want = std::min<uint64_t>(want, 0x7ffff000);
  ssize_t n;
  do {
    n = ::read(fd_, buffer, static_cast<size_t>(want));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    VTLogError("read(%@) error %d: %s", path_, e, strerror(e));
    setError(error, Error::make("UnixErrorDomain", e, "failed to read from %@: %s", path_, strerror(e)));
    return -1;
  }
  offset_ += static_cast<uint64_t>(n);
  return n;
}

std::string FileInputStream::description() const {
  return stringWithFormat("<FileInputStream: offset=%qu,length=%qu,path=%@>", offset_, fileLength_, path_);
}
