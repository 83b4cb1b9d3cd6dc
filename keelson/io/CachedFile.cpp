/*
 * Opens a path and loads its content into memory under a size limit. openForReading checks the
 * opened descriptor rather than the path, so the file examined is the very one that contents then
 * reads. contents turns the errno it leaves into error text, checks the size both before and after
 * reading, and closes the descriptor on each way out.
 */
#include "keelson/io/CachedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "keelson/shared/ErrorCodes.h"

int CachedFile::openForReading(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // close may change errno, so the value from fstat is kept across it.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::optional<Data> CachedFile::contents(const std::string& path, uint64_t maxLength, Error* error) {
  int fd = openForReading(path);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (e == EINVAL) {
      setError(error, Error::make(kUnixErrorDomain, e, "%@ is not a regular file", path));
    } else if (e == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // O_NOFOLLOW's "too many levels of symbolic links" is a link at the
      // name itself, which is said plainly.
      setError(error, Error::make(kUnixErrorDomain, e, "%@ is a symbolic link", path));
    } else {
      setError(error, Error::make(kUnixErrorDomain, e, "failed to open %@: %s", path, strerror(e)));
    }
    return std::nullopt;
  }
  auto fail = [&](Error e) {
    close(fd);
    setError(error, std::move(e));
    return std::nullopt;
  };
  auto readFailure = [&](int e) {
    return Error::make(kUnixErrorDomain, e, "failed to read %@: %s", path, strerror(e));
  };
  auto tooLong = [&] {
    return Error::make(kUnixErrorDomain, EFBIG, "%@ holds more than the %llu bytes it may have", path,
                       static_cast<unsigned long long>(maxLength));
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(readFailure(errno));
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxLength) return fail(tooLong());

  // One byte more than the bound is asked for, so that a file that grew
  // after the fstat is still refused rather than cut short.
  const uint64_t limit = maxLength == UINT64_MAX ? maxLength : maxLength + 1;
  Data data;
  data.reserve(static_cast<size_t>(st.st_size));
  uint8_t buffer[65536];
  while (data.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - data.size()));
    const ssize_t n = read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before fail closes the descriptor, so errno still belongs to the read.
      return fail(readFailure(errno));
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  if (data.size() > maxLength) return fail(tooLong());
  close(fd);
  return data;
}

bool CachedFile::isMissingFileError(const Error& error) {
  // ENOTDIR arises when a part of the path before the last name is not a directory, so nothing can
  // exist there either.
  return error.domain() == kUnixErrorDomain && (error.code() == ENOENT || error.code() == ENOTDIR);
}
