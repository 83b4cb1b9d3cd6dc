/*
 * Writes bytes to a file that is opened on demand and given a chosen owner. write() and seekTo()
 * both go through open(), which returns at once while a descriptor is held. After close() the next
 * call opens the path again; without append that empties the file, while bytesWritten_ keeps its
 * total.
 */
#include "keelson/io/FileOutputStream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "keelson/shared/Log.h"

FileOutputStream::FileOutputStream(std::string path, uint32_t targetUID, uint32_t targetGID, bool append)
    : targetUID_(targetUID), targetGID_(targetGID), append_(append), path_(std::move(path)) {}

FileOutputStream::~FileOutputStream() { close(); }

void FileOutputStream::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool FileOutputStream::open(Error* error) {
  if (fd_ >= 0) return true;
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append_ ? O_APPEND : O_TRUNC);
  int fd = ::open(path_.c_str(), flags, 0644);
  if (fd < 0) {
    int e = errno;
    VTLogError("open(%@) error %d: %s", path_, e, strerror(e));
    setError(error, Error::make("UnixErrorDomain", e, "failed to open %@: %s", path_, strerror(e)));
    return false;
  }
  if (fchown(fd, static_cast<uid_t>(targetUID_), static_cast<gid_t>(targetGID_)) != 0) {
    int e = errno;
    VTLogError("fchown(%@) error %d: %s", path_, e, strerror(e));
  }
  fd_ = fd;
  return true;
}

int64_t FileOutputStream::write(const uint8_t* bytes, uint64_t length, Error* error) {
  // Returning before open() means an empty write neither creates nor truncates the file.
  if (length == 0) return 0;
  if (!open(error)) return -1;
  uint64_t done = 0;
  while (done < length) {
    // Each pass offers what is left: if 4 of 10 bytes are taken, the next pass offers 6 from bytes
    // + 4.
    size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, 0x7ffff000));
    ssize_t n = ::write(fd_, bytes + done, want);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      VTLogError("write(%@) error %d: %s", path_, e, strerror(e));
      setError(error, Error::make("UnixErrorDomain", e, "error writing to %@: %s", path_, strerror(e)));
      // Bytes taken by earlier passes stay in the file and in bytesWritten_, although the caller
      // sees just -1.
      return -1;
    }
    done += static_cast<uint64_t>(n);
    bytesWritten_ += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool FileOutputStream::seekTo(uint64_t offset, Error* error) {
  if (!open(error)) return false;
  // With O_APPEND the system still puts each write at the end of the file, whatever position is
  // set here.
  if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    int e = errno;
    VTLogError("lseek(%@, %qu) error %d: %s", path_, offset, e, strerror(e));
    setError(error, Error::make("UnixErrorDomain", e, "failed to seek to %qu in %@: %s", offset, path_,
                                strerror(e)));
    return false;
  }
  return true;
}

std::string FileOutputStream::description() const {
  return stringWithFormat("<FileOutputStream: path=%@>", path_);
}
