/*
 * Tells whether a secret names an existing file and loads a private key into memory, through
 * system calls with no state of its own. The test answers only whether the path exists, so a later
 * read can still fail. The read opens the file first and then checks the open descriptor, so type,
 * size and bytes all belong to one file even if the path is replaced meanwhile.
 */
#include "keelson/sftp/PrivateKeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringFormat.h"

namespace {

constexpr const char* kSFTPServerErrorDomain = "SFTPServerErrorDomain";

bool actsAsRealUser() { return geteuid() == getuid() && getegid() == getgid(); }

// Takes the error number as an argument because a later call, even close(), may overwrite errno.
Error readError(int err, const std::string& path) {
  VTLogError("failed to read private key file %@: %s", path, strerror(err));
  return Error::make(kUnixErrorDomain, err, "failed to read private key file %@: %s", path,
                     strerror(err));
}

}  // namespace

bool PrivateKeyFile::existsForRealUser(const std::string& path) {
  // c_str() ends at the first NUL byte, so a string holding one would be tested as a shorter path.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  // Without AT_EACCESS the kernel checks with the real ids.
  return faccessat(AT_FDCWD, path.c_str(), F_OK, 0) == 0;
}

std::optional<Data> PrivateKeyFile::read(const std::string& path, Error* error) {
  if (!actsAsRealUser()) {
    setError(error, Error::make(kSFTPServerErrorDomain, -1,
                                "private key file %@ not read: the process does not act as its "
                                "real user",
                                path));
    return std::nullopt;
  }
  // O_NONBLOCK: a FIFO planted at the path must not hang the open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    setError(error, readError(errno, path));
    return std::nullopt;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    setError(error, readError(err, path));
    return std::nullopt;
  }
  // The sign is tested before the cast, which would turn a negative size into a huge one.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxLength) {
    close(fd);
    setError(error, Error::make(kSFTPServerErrorDomain, -1,
                                S_ISREG(st.st_mode) ? "private key file %@ is too large"
                                                    : "private key file %@ is not a regular file",
                                path));
    return std::nullopt;
  }
  // One byte more than the size shows a file that grew meanwhile.
  Data data(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop runs until end of file or a full
  // buffer. For a 400-byte file the buffer has 401 bytes: 400 read and then 0 is success, a 401st
  // byte is a refusal.
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      wipe(data);
      setError(error, readError(err, path));
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got > static_cast<size_t>(st.st_size)) {
    wipe(data);
    setError(error, Error::make(kSFTPServerErrorDomain, -1,
                                "private key file %@ changed while it was read", path));
    return std::nullopt;
  }
  // Cuts off the spare byte, and more if the file shrank after fstat().
  data.resize(got);
  return data;
}

void PrivateKeyFile::wipe(Data& data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}
