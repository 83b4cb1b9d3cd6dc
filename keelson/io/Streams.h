#pragma once
// Copying one stream into another, and atomic writes of a stream or a byte
// buffer to a file.
//
// An atomic write never lets another process see a half-written file: the
// bytes go into a new temporary file beside the target (template
// "<path>.XXXXXX", created exclusively with mode 0600, never through a
// symbolic link), which is flushed to disk (fsync) and then moved over the
// target with one rename(2). The file ends with mode 0664 and the owner
// uid:gid, set on the temporary file's descriptor, so a symbolic link at the
// target path is replaced, never followed, and its target stays untouched.
// A failure to set that final mode or owner is only logged; the write still
// succeeds. After any other failure the temporary file is removed and the old
// target is left as it was. The folder that holds the target must exist
// (see FileManagerExtra::ensureParentPathExistsForPath). The temporary file
// is held under flock(LOCK_EX) from its creation until it is renamed or
// removed, so that one a killed run left behind (whose lock went with the
// process) can be told from one being written: removeAbandonedTemporary.
//
// Errors: "UnixErrorDomain" with the errno value for system calls (also
// logged at error level); stream errors are passed up unchanged. Class
// operations only; no locks. Two writers of one target each use their own
// temporary file and the later rename wins.
#include <cstdint>
#include <functional>
#include <string>

#include "keelson/io/BufferedOutputStream.h"
#include "keelson/io/FDOutputStream.h"
#include "keelson/io/InputStream.h"
#include "keelson/io/OutputStream.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class Streams {
 public:
  // Attempts of rename() before an EEXIST or EBUSY is given up, 1 second
  // apart.
  static constexpr int kRenameAttempts = 3;

  Streams() = delete;

  // Copies every remaining byte of `in` to `out`.
  static bool transferFrom(InputStream& in, OutputStream& out, Error* error);
  // The same through a new BufferedOutputStream over `out`, flushed at the
  // end; the count of bytes copied is added to `bytesWritten`.
  static bool transferFrom(InputStream& in, OutputStream& out, uint64_t& bytesWritten,
                           Error* error);
  // The copy loop: 4096-byte reads handed to `out.writeFully`, then a flush
  // (also after a failure). Adds the count copied to `bytesWritten`.
  // Succeeds only when the input ended cleanly, no write failed and the
  // flush succeeded.
  static bool transferFrom(InputStream& in, BufferedOutputStream& out, uint64_t& bytesWritten,
                           Error* error);

  // Atomic write of the rest of `in` to `path`, with setUIDs true.
  // `bytesWritten` (may be null) receives the file's length on success.
  static bool transferFrom(InputStream& in, const std::string& path, uint32_t targetUID,
                           uint32_t targetGID, uint64_t* bytesWritten, Error* error);
  // Atomic write. With setUIDs, the temporary file gets the owner uid:gid
  // before any byte is written when those differ from the process's real
  // ids (a failure fails the write); the final owner is set either way.
  static bool transferFrom(InputStream& in, const std::string& path, bool setUIDs,
                           uint32_t targetUID, uint32_t targetGID, uint64_t* bytesWritten,
                           Error* error);

  // Atomic writes of a byte buffer, written from the buffer in place.
  static bool writeData(const Data& data, const std::string& path, uint32_t targetUID,
                        uint32_t targetGID, uint64_t* bytesWritten, Error* error);
  static bool writeData(const Data& data, const std::string& path, bool setUIDs,
                        uint32_t targetUID, uint32_t targetGID, uint64_t* bytesWritten,
                        Error* error);
  // The same (setUIDs true) without syncing the file before it goes in
  // place: for cached copies whose readers check what they read, so that a
  // copy cut short by a crash is found and fetched again.
  static bool writeDataWithoutSync(const Data& data, const std::string& path, uint32_t targetUID,
                                   uint32_t targetGID, Error* error);

  // rename(2) of `from` to `to`. EEXIST (a non-empty folder in the way):
  // unlink the destination (never a recursive removal) and try again; EBUSY:
  // try again; each after 1 second, at most kRenameAttempts attempts in all.
  // Any other errno fails at once with "failed to rename %@ to %@: %s".
  static bool rename(const std::string& from, const std::string& to, Error* error);

  // Removes the temporary file of an atomic write at `path` when no writer
  // holds it (its lock can be taken at once): one that a killed run left.
  // A file being written, a link or anything but a file stays. Whether it
  // was removed.
  static bool removeAbandonedTemporary(const std::string& path);

 private:
  // The atomic write behind transferFrom and writeData: `body` writes the
  // bytes to the temporary file's stream.
  static bool writeAtomically(const std::string& path, bool setUIDs, uint32_t targetUID, uint32_t targetGID,
                              bool sync, const std::function<bool(FDOutputStream&, Error*)>& body,
                              uint64_t* bytesWritten, Error* error);
};
