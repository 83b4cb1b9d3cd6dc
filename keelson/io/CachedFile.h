#pragma once
// Reading a file of the local cache ("Cache.noindex" and the other per-user
// folders the programs keep for themselves). Those folders lie in the
// user's home (in a set-user-ID run, the caller's), so anything may have
// been put at a cached file's path: a symbolic link, a FIFO, a device, a
// file of any size. A cached file is therefore opened without following a
// link at its name and without blocking (a FIFO cannot stop the reader),
// only a regular file is accepted, and no more is read than the caller's
// bound for that kind of file.
//
// Failures are "UnixErrorDomain" errors whose code is an errno value:
// - the open's own errno, "failed to open %@: %s" (ENOENT or ENOTDIR for a
//   missing file);
// - ELOOP "%@ is a symbolic link";
// - EINVAL "%@ is not a regular file";
// - EFBIG "%@ holds more than the %llu bytes it may have";
// - a failed fstat or read, "failed to read %@: %s".
// Nothing is logged here; the callers say what the file was for.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class CachedFile {
 public:
  // A read-only descriptor (close-on-exec) of the regular file at `path`,
  // or -1 with errno set: the open's errno, or EINVAL for anything that is
  // not a regular file. The descriptor reads a regular file as usual; the
  // caller closes it.
  static int openForReading(const std::string& path);

  // The whole file at `path`, of at most `maxLength` bytes. A file that is
  // longer (or grows beyond that while it is read) is refused with EFBIG
  // after at most maxLength + 1 bytes were read.
  static std::optional<Data> contents(const std::string& path, uint64_t maxLength, Error* error);

  // Whether `error` says that nothing is at the path (ENOENT, ENOTDIR).
  static bool isMissingFileError(const Error& error);
};
