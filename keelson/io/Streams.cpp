/*
 * Copies byte streams and replaces whole files in one step. The stream-to-stream copies all end in
 * the one loop over a BufferedOutputStream, while the path and Data versions hand a small body
 * function to writeAtomically, which creates, locks and closes the temporary file and calls the
 * body once to fill it. The order there matters: lock, early owner, bytes, final mode and owner,
 * sync, rename, close. removeAbandonedTemporary depends on it, because a lock still held is its
 * sign that a writer is at work. No state is kept between calls.
 */
#include "keelson/io/Streams.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "keelson/io/FDOutputStream.h"
#include "keelson/shared/Log.h"

namespace {

constexpr const char* kUnixErrorDomain = "UnixErrorDomain";
// Size of the copy loop's stack buffer, and so the most that one read can bring.
constexpr uint64_t kTransferChunk = 4096;

}  // namespace

bool Streams::transferFrom(InputStream& in, OutputStream& out, Error* error) {
  // The count is dropped; passing it selects the overload that adds the buffering.
  uint64_t bytesWritten = 0;
  return transferFrom(in, out, bytesWritten, error);
}

bool Streams::transferFrom(InputStream& in, OutputStream& out, uint64_t& bytesWritten,
                           Error* error) {
  // The buffered stream only borrows `out`, which the caller keeps alive.
  BufferedOutputStream bos(std::shared_ptr<OutputStream>(std::shared_ptr<void>(), &out));
  return transferFrom(in, bos, bytesWritten, error);
}

bool Streams::transferFrom(InputStream& in, BufferedOutputStream& out, uint64_t& bytesWritten,
                           Error* error) {
  uint8_t buf[kTransferChunk];
  bool writeFailed = false;
  int64_t n;
  // With full reads, an input of 10000 bytes arrives as 4096, 4096 and 1808, then 0 ends the loop.
  // A negative n is a read failure whose error is already in the caller's slot.
  while ((n = in.read(buf, sizeof(buf), error)) > 0) {
    if (!out.writeFully(buf, static_cast<uint64_t>(n), error)) {
      writeFailed = true;
      break;
    }
    // Counts bytes the buffered stream has accepted, before the flush, so after a failure the
    // count may include bytes that never reached the stream below.
    bytesWritten += static_cast<uint64_t>(n);
  }
  // Flush also after a failure, but keep the first failure's error.
  Error flushError;
  bool flushed = out.flush(&flushError);
  if (writeFailed || n < 0) return false;
  if (!flushed) {
    setError(error, flushError);
    return false;
  }
  return true;
}

bool Streams::transferFrom(InputStream& in, const std::string& path, uint32_t targetUID,
                           uint32_t targetGID, uint64_t* bytesWritten, Error* error) {
  return transferFrom(in, path, true, targetUID, targetGID, bytesWritten, error);
}

bool Streams::transferFrom(InputStream& in, const std::string& path, bool setUIDs,
                           uint32_t targetUID, uint32_t targetGID, uint64_t* bytesWritten,
                           Error* error) {
  // The body picks the OutputStream overload, which flushes its own buffer before it returns. All
  // bytes have therefore reached the descriptor by the time writeAtomically syncs and renames.
  return writeAtomically(
      path, setUIDs, targetUID, targetGID, true,
      [&](FDOutputStream& fos, Error* failure) { return transferFrom(in, fos, failure); }, bytesWritten, error);
}

bool Streams::writeAtomically(const std::string& path, bool setUIDs, uint32_t targetUID, uint32_t targetGID,
                              bool sync, const std::function<bool(FDOutputStream&, Error*)>& body,
                              uint64_t* bytesWritten, Error* error) {
  const std::string templatePath = path + ".XXXXXX";
  std::vector<char> name;
  int fd = -1;
  // The temporary is locked while it is written, so that a cleaner can tell
  // it from one that a killed run left (removeAbandonedTemporary). One that
  // a cleaner took and removed before the lock was ours is made anew.
  for (int attempt = 0; fd < 0; ++attempt) {
    // mkostemp overwrites the six X's in place, so each attempt needs a fresh copy of the template
    // in a writable, NUL-terminated buffer.
    name.assign(templatePath.begin(), templatePath.end());
    name.push_back('\0');
    fd = mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // errno is saved first, since the logging call may change it.
      int err = errno;
      VTLogError("mkstemp(%@) error %d: %s", templatePath, err, strerror(err));
      setError(error, Error::make(kUnixErrorDomain, err, "failed to make temp file with template %@: %s",
                                  templatePath, strerror(err)));
      return false;
    }
    struct stat held {};
    struct stat named {};
    // fstat describes the file that is open and locked, lstat whatever the name leads to now.
    // Equal device and inode numbers prove that the name still belongs to the locked file;
    // otherwise the bytes would go into a file that can no longer be renamed.
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && lstat(name.data(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      break;
    }
    close(fd);
    fd = -1;
    // Attempts 0, 1 and 2 may each lose their file; after the third the write fails with EAGAIN,
    // whichever of the checks it was that failed.
    if (attempt >= 2) {
      setError(error, Error::make(kUnixErrorDomain, EAGAIN, "failed to hold temp file %s", name.data()));
      return false;
    }
  }
  const std::string tempPath = name.data();

  // This runs before the body, so a failure here has not yet consumed anything from an input
  // stream.
  if (setUIDs && (targetUID != getuid() || targetGID != getgid())) {
    if (fchown(fd, targetUID, targetGID) != 0) {
      int err = errno;
      VTLogError("fchown(%@) error %d: %s", tempPath, err, strerror(err));
      setError(error, Error::make(kUnixErrorDomain, err, "failed to change ownership of %@: %s",
                                  tempPath, strerror(err)));
      close(fd);
      unlink(tempPath.c_str());
      return false;
    }
  }

  FDOutputStream fos(fd);
  // Failures from here on collect in a local error, which is logged and copied to the caller's
  // slot in one place below, after the temporary file is removed.
  Error failure;
  bool ok = body(fos, &failure);
  if (ok) {
    // Mode and owner go on the descriptor before the rename, so the file
    // never appears at the target path with the temporary file's 0600.
    if (fchmod(fd, 0664) != 0) {
      VTLogError("chmod(%@, %d, %d) error %d: %s", path, targetUID, targetGID, errno,
                 strerror(errno));
    }
    if (fchown(fd, targetUID, targetGID) != 0) {
      VTLogError("chown(%@, %d, %d) error %d: %s", path, targetUID, targetGID, errno,
                 strerror(errno));
    }
    // The sync must come before the rename: otherwise a crash could leave the target name on a
    // file whose bytes never reached the disk. Coming after fchmod and fchown, it covers their
    // changes too.
    if (sync && fsync(fd) != 0) {
      int err = errno;
      VTLogError("fsync(%@) error %d: %s", tempPath, err, strerror(err));
      failure = Error::make(kUnixErrorDomain, err, "failed to sync %@: %s", tempPath, strerror(err));
      ok = false;
    }
  }
  if (ok) ok = rename(tempPath, path, &failure);
  // Closing gives up the lock, so it waits until after the rename. Were it closed earlier, a
  // cleaner could take the lock and remove the finished file before it reached its target.
  close(fd);
  if (!ok) {
    VTLogError("error transferring bytes to %@: %@", path, failure.description());
    unlink(tempPath.c_str());
    setError(error, failure);
    return false;
  }
  VTLogDetail("wrote %ld bytes to %@", fos.bytesWritten(), path);
  // Assigned rather than added, unlike the count of the stream overloads, and left untouched on
  // failure.
  if (bytesWritten) *bytesWritten = fos.bytesWritten();
  return true;
}

bool Streams::removeAbandonedTemporary(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOFOLLOW makes it fail
  // on a symbolic link.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat held {};
  // Between the open and the lock, the writer may have renamed its file away and another file may
  // have taken the name. Comparing the two identities under the lock keeps the unlink from hitting
  // that other file.
  struct stat named {};
  bool removed = false;
  // Its writer holds the lock until the rename or the removal: a lock taken
  // at once means no writer is left.
  if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    removed = unlink(path.c_str()) == 0;
    if (removed) VTLogDetail("removed %@, a temporary file a run left unfinished", path);
  }
  close(fd);
  return removed;
}

namespace {

// The whole buffer, in as few write(2) calls as the kernel takes.
bool writeAll(FDOutputStream& fos, const Data& data, Error* error) {
  uint64_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the buffer: if 8192 of 10000 bytes go out, the next call
    // starts at offset 8192 with 1808 left. Empty data skips the loop and gives an empty file.
    int64_t n = fos.write(data.data() + done, data.size() - done, error);
    if (n < 0) return false;
    // Without this case a write that makes no progress would repeat forever.
    if (n == 0) {
      setError(error, Error::make(kUnixErrorDomain, EIO, "write wrote no bytes"));
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

bool Streams::writeData(const Data& data, const std::string& path, uint32_t targetUID,
                        uint32_t targetGID, uint64_t* bytesWritten, Error* error) {
  return writeData(data, path, true, targetUID, targetGID, bytesWritten, error);
}

bool Streams::writeData(const Data& data, const std::string& path, bool setUIDs,
                        uint32_t targetUID, uint32_t targetGID, uint64_t* bytesWritten,
                        Error* error) {
  return writeAtomically(
      path, setUIDs, targetUID, targetGID, true,
      [&](FDOutputStream& fos, Error* failure) { return writeAll(fos, data, failure); }, bytesWritten, error);
}

bool Streams::writeDataWithoutSync(const Data& data, const std::string& path, uint32_t targetUID,
                                   uint32_t targetGID, Error* error) {
  return writeAtomically(
      path, true, targetUID, targetGID, false,
      [&](FDOutputStream& fos, Error* failure) { return writeAll(fos, data, failure); }, nullptr, error);
}

bool Streams::rename(const std::string& from, const std::string& to, Error* error) {
  for (int attempt = 0;; ++attempt) {
    // The leading :: calls the system's rename; the plain name would be this method again.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    int err = errno;
    VTLogDebug("rename(%@, %@) attempt #%d failed with error %d: %s", from, to, attempt, err,
               strerror(err));
    // Attempts 0 and 1 may be followed by another, attempt 2 may not, so a call sleeps at most
    // twice, about 2 seconds in all.
    bool retry = (err == EEXIST || err == EBUSY) && attempt + 1 < kRenameAttempts;
    if (!retry) {
      VTLogError("rename(%@, %@) error %d: %s", from, to, err, strerror(err));
      setError(error, Error::make(kUnixErrorDomain, err, "failed to rename %@ to %@: %s", from, to,
                                  strerror(err)));
      return false;
    }
    if (err == EEXIST) {
      VTLogDetail("destination file %@ exists; deleting existing file and trying again", to);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // A failed unlink does not end the loop. The next rename decides, and its error is the one
      // the caller gets.
      if (unlink(to.c_str()) != 0) {
        VTLogError("failed to delete existing destination file %@: error %d: %s", to, errno,
                   strerror(errno));
      }
    } else {
      VTLogDetail("rename %@ to %@ returned EBUSY; trying again after short wait", from, to);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}
