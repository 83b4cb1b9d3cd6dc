/*
 * Reads a small file whole into a string, on request only when root alone can change it. Both
 * public methods go through readFile and differ just in its rootOnly flag. Owner, mode and size
 * are judged on the open descriptor rather than the path, so the file judged is the file read.
 */
#include "commandline/lib/RootOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keelson/shared/HelperPermissions.h"

namespace {

std::optional<std::string> readFile(const std::string& path, size_t maxSize, bool rootOnly, const char* refusal,
                                    bool* missing, Error* error) {
  if (missing) *missing = false;
  auto refuse = [&](const char* reason) -> std::optional<std::string> {
    setError(error, Error::make(RootOnlyFile::errorDomain(), -1, "%s %@: %s", refusal, path, reason));
    return std::nullopt;
  };
  struct stat st {};
  // Only an absent path counts as missing, and it leaves `error` untouched; after any other lstat
  // failure the steps below still run and report what they find.
  if (lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (missing) *missing = true;
    return std::nullopt;
  }
  if (rootOnly && !HelperPermissions::checkFolderChain(path, refusal, error)) return std::nullopt;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A link at the path is refused by O_NOFOLLOW.
    return refuse(errno == ELOOP ? "it is not a regular file" : strerror(errno));
  }
  std::string text;
  const char* reason = nullptr;
  // fstat comes first because the owner, mode and size tests rely on the values it puts in st.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) reason = "it is not a regular file";
  else if (rootOnly && st.st_uid != 0) reason = "it is not owned by root";
  else if (rootOnly && (st.st_mode & (S_IWGRP | S_IWOTH))) reason = "it is writable by group or others";
  else if (static_cast<uint64_t>(st.st_size) > maxSize) reason = "it is too large";
  if (!reason) {
    char buf[4096];
    // With maxSize 5000, a file of 4000 bytes at fstat that has since grown to 9000 can yield 4096
    // and then 8192 bytes; the second chunk passes the cap and nothing is returned.
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) reason = "it cannot be read";
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      // A file that grows while it is read is no more read than its cap.
      if (text.size() > maxSize) {
        reason = "it is too large";
        break;
      }
    }
  }
  close(fd);
  if (reason) return refuse(reason);
  return text;
}

}  // namespace

std::optional<std::string> RootOnlyFile::readRegularFile(const std::string& path, size_t maxSize, const char* refusal,
                                                         bool* missing, Error* error) {
  return readFile(path, maxSize, false, refusal, missing, error);
}

std::optional<std::string> RootOnlyFile::read(const std::string& path, size_t maxSize, const char* refusal,
                                              bool* missing, Error* error) {
  return readFile(path, maxSize, true, refusal, missing, error);
}
