/*
 * Reads an entry's Finder values into an object, and writes recorded owner, mode, times, flags and
 * Finder values to an entry. createWithPath and createWithEntry start from the defaults and let
 * takeFinderInfo fill them in; the result can then serve applyFinderInfoOfNode as the state a
 * record is compared with. The path and held-entry forms differ mainly in how they reach the entry
 * and share helpers where their steps match. A Finder write reads the whole record, changes its
 * fields and writes it back, so writes to one entry must follow one another, not overlap. What the
 * platform cannot keep is logged and counts as success.
 */
#include "restore/lib/FileAttributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keelson/platform/FileFlags.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/FinderInfo.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/OSStatusDescription.h"
#include "keelson/shared/UTF8.h"

namespace {

// UTF-16 buffer of the catalog's name call, terminator included.
constexpr size_t kLinkNameBufferBytes = 510;
// These travel in the same int32_t as FSRef's own statuses, where 0 means success, so neither may
// become 0.
constexpr int32_t kStatusNameNotUTF8 = 4;
constexpr int32_t kStatusNameTooLong = 5;

// The format must take the path (%@) first and the error text (%s) second. The error number is a
// parameter, not read from errno here, because logging or closing a descriptor may have changed
// errno by then.
Error unixError(int err, const char* format, const std::string& path) {
  return Error::make(kUnixErrorDomain, err, format, path, strerror(err));
}

// The code is -1 whatever went wrong; the error number survives only as its text.
Error fileManagerError(int err) {
  return Error(FileAttributes::kFileManagerErrorDomain, -1, std::string(strerror(err)));
}

// The number of UTF-16 units of valid UTF-8 text.
size_t utf16Length(const std::string& text) {
  // Counts lead bytes, so the text must be valid UTF-8. "é" (C3 A9) gives 1, since A9 is a
  // continuation byte; a character of four bytes starting with F0 gives 2, because its lead byte
  // passes both tests.
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;  // a character starts here
    if (c >= 0xF0) ++units;           // outside the BMP: a surrogate pair
  }
  return units;
}

// An O_PATH descriptor of the entry at the path itself, or -1 with errno.
int openEntry(const std::string& path, struct stat* st) {
  // O_PATH needs no read permission on the entry itself, and together with O_NOFOLLOW it yields a
  // descriptor of a symbolic link instead of failing with ELOOP.
  int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0) {
    // close may overwrite errno, and the caller reads the reason for the failure from there.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// chmod of the entry behind an O_PATH descriptor: its /proc name reaches the
// entry that was opened, whatever has happened to its path since.
int changeModeOfEntry(int fd, mode_t mode) {
  // fchmod refuses an O_PATH descriptor with EBADF, hence the detour through /proc. The descriptor
  // must stay open until chmod returns. The result is 0 or the error number, not -1.
  std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  return chmod(procPath.c_str(), mode) == 0 ? 0 : errno;
}

// The times the restore sets for a recorded time: the nanoseconds cut to
// microseconds (toward zero), the fraction made non-negative. False when the
// seconds overflow.
bool restoredTimes(int64_t sec, int64_t nsec, struct timespec times[2]) {
  // Example: sec 10 and nsec -1500 give usec -1; the fraction is negative, so one second is
  // borrowed and the result is 9 s and 999999000 ns.
  int64_t usec = nsec / 1000;
  int64_t seconds = 0;
  // The nanoseconds may exceed a second: 2500000000 is 2500000 microseconds, of which 2 seconds
  // are carried here and 500000 microseconds stay as the fraction.
  bool overflow = __builtin_add_overflow(sec, usec / 1000000, &seconds);
  usec %= 1000000;
  if (usec < 0) {
    usec += 1000000;
    // The borrow can overflow by itself, when the seconds are already the lowest int64_t. After an
    // earlier overflow the subtraction is skipped, so that failure is kept.
    overflow = overflow || __builtin_sub_overflow(seconds, int64_t{1}, &seconds);
  }
  if (overflow) return false;
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = static_cast<long>(usec * 1000);
  // The access time gets the same value as the modification time.
  times[1] = times[0];
  return true;
}

// Shared end of both applyMTimeSec forms; it returns false so that they can return its result
// directly. Seconds that overflow arrive here as EINVAL, though no system call was made.
bool timesFailure(int err, const std::string& path, Error* error) {
  VTLogError("lutimes(%@) error %d: %s", path, err, strerror(err));
  setError(error, unixError(err, "failed to set timestamps on %@: %s", path));
  return false;
}

bool readFinderInfo(const FSRef& ref, FinderInfo* info, Error* error) {
  if (int err = FinderInfo::read(ref, info)) {
    setError(error, fileManagerError(err));
    return false;
  }
  return true;
}

// Tells two outcomes apart: an error number fails the call, while a write that succeeds without
// storing anything is only logged. The text in `what` serves the log line alone.
bool writeFinderInfo(const FinderInfo& info, const FSRef& ref, const char* what, Error* error) {
  bool stored = false;
  if (int err = info.write(ref, &stored)) {
    setError(error, fileManagerError(err));
    return false;
  }
  if (!stored) {
    VTLogDebug("not applying %s to %@: it cannot hold Finder information on this platform", what,
               ref.path());
  }
  return true;
}

}  // namespace

const char* FileAttributes::errorDomain() { return "FileAttributesErrorDomain"; }

std::unique_ptr<FileAttributes> FileAttributes::createWithPath(const std::string& path,
                                                               bool isSymLink, Error* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    int err = errno;
    // Only ENOENT counts as not found. Other failures, such as a path component that is not a
    // folder (ENOTDIR), are reported as not readable.
    if (err == ENOENT) {
      setError(error, Error::make(errorDomain(), kErrorNotFound, "%@ not found", path));
      return nullptr;
    }
    auto underlying =
        std::make_shared<const Error>(kPOSIXErrorDomain, err, std::string(strerror(err)));
    Error e = Error::make(errorDomain(), kErrorNotReadable,
                          "[FileAttributes attributesOfItemAtPath:%@]: %@", path, *underlying);
    // The outer code is the same for all these failures, so the underlying error is where a caller
    // finds the errno value.
    e.setEntry("NSUnderlyingError", underlying);
    VTLogError("%@", *underlying);
    setError(error, std::move(e));
    return nullptr;
  }

  std::unique_ptr<FileAttributes> attributes(new FileAttributes());
  if (isSymLink) {
    struct stat target {};
    // stat follows the link, unlike the lstat above. Only ENOENT marks the target as missing; a
    // link loop or a denied folder leaves targetExists_ true and goes on to read the link itself.
    if (stat(path.c_str(), &target) != 0 && errno == ENOENT) {
      attributes->targetExists_ = false;
      return attributes;
    }
  }

  FSRef ref;
  bool isDirectory = false;
  int32_t status = 0;
  if (isSymLink) {
    // isDirectory stays false on this branch, so a link is read as having a type and creator, like
    // a file.
    status = makeLinkFSRef(path.c_str(), &ref);
  } else {
    status = FSRef::makeWithPath(path, &ref, &isDirectory);
  }
  if (status != 0) {
    // A reference that cannot be made does not fail the call: the object goes back with flags 0
    // and absent texts, and `error` is left alone.
    VTLogInfo("skipping finder flags for %@: %@", path,
              OSStatusDescription::descriptionForOSStatus(status));
    return attributes;
  }

  if (!attributes->takeFinderInfo(ref, isDirectory, path, error)) return nullptr;
  return attributes;
}

// Whether this is a link is decided by the held entry, not by the caller's flag. The target is not
// looked up, so targetExists_ stays true even for a dangling link.
std::unique_ptr<FileAttributes> FileAttributes::createWithEntry(
    const std::shared_ptr<const NoFollowPath>& entry, const std::string& path, bool /*isSymLink*/,
    Error* error) {
  std::unique_ptr<FileAttributes> attributes(new FileAttributes());
  if (entry->isSymbolicLink()) return attributes;
  FSRef ref;
  bool isDirectory = false;
  FSRef::makeWithEntry(entry, path, &ref, &isDirectory);
  if (!attributes->takeFinderInfo(ref, isDirectory, path, error)) return nullptr;
  return attributes;
}

bool FileAttributes::takeFinderInfo(const FSRef& ref, bool isDirectory, const std::string& path, Error* error) {
  FinderInfo info;
  if (int err = FinderInfo::read(ref, &info)) {
    std::string text = stringWithFormat("FSGetCatalogInfo(%@): %s", path, strerror(err));
    VTLogError("%@", text);
    setError(error, Error(errorDomain(), kErrorCatalogInfo, text));
    return false;
  }
  finderFlags_ = info.finderFlags();
  extendedFinderFlags_ = info.extendedFinderFlags();
  if (isDirectory) {
    // Empty but present means "read, and there is none"; an absent text would make
    // applyFinderInfoOfNode see a difference from a node whose texts are empty.
    finderFileType_ = "";
    finderFileCreator_ = "";
  } else {
    // stringForCode may return no text for a code whose bytes are not UTF-8, so these can be
    // absent even after a successful read.
    finderFileType_ = stringForCode(info.fileType());
    finderFileCreator_ = stringForCode(info.fileCreator());
  }
  return true;
}

std::unique_ptr<FileAttributes> FileAttributes::createForFileWithoutFinderInfo() {
  std::unique_ptr<FileAttributes> attributes(new FileAttributes());
  // Code 0 ends at its first byte and gives a present, empty text. A node with empty type and
  // creator therefore compares equal and causes no write.
  attributes->finderFileType_ = stringForCode(0);
  attributes->finderFileCreator_ = stringForCode(0);
  return attributes;
}

// An id of -1 leaves that owner or group as it is, as chown defines it. Changing the owner can
// clear the set-user-ID and set-group-ID bits, so a caller that restores both must apply the mode
// afterwards.
bool FileAttributes::applyUID(int32_t uid, int32_t gid, const std::string& path, Error* error) {
  VTLogDebug("chown(%@, %d, %d)", path, uid, gid);
  if (lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    int err = errno;
    VTLogError("lchown(%@) error %d: %s", path, err, strerror(err));
    setError(error, unixError(err, "error changing ownership of %@: %s", path));
    return false;
  }
  VTLogDebug("lchown(%@, %d, %d); euid=%d", path, uid, gid, static_cast<int>(geteuid()));
  return true;
}

// The type check and the change both go through one descriptor, so they concern the same entry
// even if the path is replaced in between. isDirectory only selects the wording of logs and
// errors.
bool FileAttributes::applyMode(int32_t mode, const std::string& path, bool isDirectory,
                               Error* error) {
  // Keeps the set-user-ID, set-group-ID and sticky bits along with the rwx bits: 0100644 becomes
  // 0644, and 0104755 becomes 04755.
  const mode_t permissions = static_cast<mode_t>(mode) & 07777;
  struct stat st {};
  int fd = openEntry(path, &st);
  if (fd < 0) {
    int err = errno;
    if (isDirectory) {
      VTLogError("chmod(%@, %d) error %d: %s", path, mode, err, strerror(err));
      setError(error, unixError(err, "failed to set permissions on %@: %s", path));
    } else {
      VTLogError("open(%@) error %d: %s", path, err, strerror(err));
      setError(error, unixError(err, "failed to open %@: %s", path));
    }
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    // A symbolic link has no mode of its own here.
    close(fd);
    VTLogDebug("not applying mode 0%o to %@: a symbolic link has no mode on this platform",
               permissions, path);
    return true;
  }
  int err = changeModeOfEntry(fd, permissions);
  close(fd);
  if (err != 0) {
    if (isDirectory) {
      VTLogError("chmod(%@, %d) error %d: %s", path, mode, err, strerror(err));
    } else {
      VTLogError("fchmod(%@) error %d: %s", path, err, strerror(err));
    }
    setError(error, unixError(err, "failed to set permissions on %@: %s", path));
    return false;
  }
  VTLogDebug(isDirectory ? "chmod(%@, 0%6o)" : "fchmod(%@, 0%6o)", path, permissions);
  return true;
}

bool FileAttributes::applyMTimeSec(int64_t sec, int64_t nsec, const std::string& path,
                                   Error* error) {
  struct timespec times[2];
  if (!restoredTimes(sec, nsec, times)) return timesFailure(EINVAL, path, error);
  // Without AT_SYMLINK_NOFOLLOW the times of a link's target would change instead of the link's
  // own.
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return timesFailure(errno, path, error);
  }
  return true;
}

bool FileAttributes::applyMTimeSec(int64_t sec, int64_t nsec, const NoFollowPath& entry,
                                   const std::string& path, Error* error) {
  struct timespec times[2];
  if (!restoredTimes(sec, nsec, times)) return timesFailure(EINVAL, path, error);
  // The held entry returns its error number directly, so errno plays no part here.
  if (int err = entry.setTimes(times)) return timesFailure(err, path, error);
  return true;
}

bool FileAttributes::applyUID(int32_t uid, int32_t gid, const NoFollowPath& entry,
                              const std::string& path, Error* error) {
  VTLogDebug("chown(%@, %d, %d)", path, uid, gid);
  if (int err = entry.changeOwner(static_cast<uid_t>(uid), static_cast<gid_t>(gid))) {
    VTLogError("lchown(%@) error %d: %s", path, err, strerror(err));
    setError(error, unixError(err, "error changing ownership of %@: %s", path));
    return false;
  }
  VTLogDebug("lchown(%@, %d, %d); euid=%d", path, uid, gid, static_cast<int>(geteuid()));
  return true;
}

bool FileAttributes::applyMode(int32_t mode, const NoFollowPath& entry, const std::string& path,
                               bool isDirectory, Error* error) {
  const mode_t permissions = static_cast<mode_t>(mode) & 07777;
  // The held entry already knows its type, so unlike the path form nothing is opened or examined
  // first.
  if (entry.isSymbolicLink()) {
    VTLogDebug("not applying mode 0%o to %@: a symbolic link has no mode on this platform",
               permissions, path);
    return true;
  }
  if (int err = entry.changeMode(permissions)) {
    if (isDirectory) {
      VTLogError("chmod(%@, %d) error %d: %s", path, mode, err, strerror(err));
    } else {
      VTLogError("fchmod(%@) error %d: %s", path, err, strerror(err));
    }
    setError(error, unixError(err, "failed to set permissions on %@: %s", path));
    return false;
  }
  VTLogDebug(isDirectory ? "chmod(%@, 0%6o)" : "fchmod(%@, 0%6o)", path, permissions);
  return true;
}

namespace {

// The entry as a held descriptor or as a path (not followed at its end).
int statOf(const NoFollowPath& entry, struct stat* st) { return entry.stat(st); }
// Returns the error number like the overload above, so that applyFlagsTo can treat both kinds of
// entry alike.
int statOf(const std::string& path, struct stat* st) { return lstat(path.c_str(), st) == 0 ? 0 : errno; }
uint64_t flagsOf(const NoFollowPath& entry) { return FileFlags::flagsOf(entry); }
uint64_t flagsOf(const std::string& path) { return FileFlags::flagsOfPath(path); }

// Entry is either NoFollowPath or a path string; the statOf and flagsOf overloads, and setNoDump,
// must accept both. `path` is used for messages only.
template <typename Entry>
bool applyFlagsTo(uint64_t flags, const Entry& entry, const std::string& path, Error* error) {
  struct stat st {};
  if (int err = statOf(entry, &st)) {
    VTLogError("lstat(%@) error %d: %s", path, err, strerror(err));
    setError(error, unixError(err, "stat %@: %s", path));
    return false;
  }
  const uint64_t current = flagsOf(entry);
  if (flags == current) return true;
  if (uint64_t skipped = flags & ~FileFlags::kSupportedFlags) {
    VTLogDebug("not applying flags 0x%llx to %@: not kept on this platform",
               static_cast<unsigned long long>(skipped), path);
  }
  // Compared again after masking: if the record holds only unsupported flags and the entry has
  // none, wanted is 0, equals current, and nothing is written.
  const uint64_t wanted = flags & FileFlags::kSupportedFlags;
  if (wanted == current) return true;
  // Comes after the comparisons, so a link or pipe is logged only when its flags would really have
  // to change. It still counts as success.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    VTLogDebug("not applying flags 0x%llx to %@: only files and folders keep flags here",
               static_cast<unsigned long long>(wanted), path);
    return true;
  }
  // Also clears the flag when the record lacks it, so the entry ends up matching the record rather
  // than gaining flags only.
  if (int err = FileFlags::setNoDump(entry, (wanted & FileFlags::kNoDump) != 0)) {
    VTLogError("lchflags(%@, %ld) error %d: %s", path, static_cast<long>(flags & 0xFFFFFFFFu), err,
               strerror(err));
    setError(error, unixError(err, "error changing flags of %@: %s", path));
    return false;
  }
  return true;
}

}  // namespace

bool FileAttributes::applyFlags(uint64_t flags, const NoFollowPath& entry, const std::string& path,
                                Error* error) {
  return applyFlagsTo(flags, entry, path, error);
}

bool FileAttributes::applyFlags(uint64_t flags, const std::string& path, Error* error) {
  return applyFlagsTo(flags, path, path, error);
}

// `current` must describe the same entry as `ref`; it is not refreshed between the steps. Each
// step is a separate write, so a failure leaves the earlier ones in place.
bool FileAttributes::applyFinderInfoOfNode(const Node& node, const FileAttributes& current, const FSRef& ref,
                                           Error* error) {
  if (current.finderFlags() != node.finderFlags() && !applyFinderFlags(node.finderFlags(), ref, false, error)) {
    return false;
  }
  if (current.extendedFinderFlags() != node.extendedFinderFlags() &&
      !applyExtendedFinderFlags(node.extendedFinderFlags(), ref, false, error)) {
    return false;
  }
  // Type and creator are written as a pair if either differs. A node with "TEXT" and "ttxt"
  // against a new file's empty texts leads to a write. If the node has only one of the two,
  // applyFinderFileType sees length 0 for the other and changes nothing.
  if ((node.finderFileType() || node.finderFileCreator()) &&
      (!current.finderFileType() || current.finderFileType() != node.finderFileType() ||
       !current.finderFileCreator() || current.finderFileCreator() != node.finderFileCreator()) &&
      !applyFinderFileType(node.finderFileType(), node.finderFileCreator(), ref, error)) {
    return false;
  }
  return true;
}

bool FileAttributes::applyFinderFlags(int32_t flags, const FSRef& ref, bool /*isDirectory*/,
                                      Error* error) {
  FinderInfo info;
  if (!readFinderInfo(ref, &info, error)) return false;
  // Higher bits are dropped: 0x14000 is stored as 0x4000.
  info.setFinderFlags(static_cast<uint16_t>(flags));
  return writeFinderInfo(info, ref, "finder flags", error);
}

bool FileAttributes::applyExtendedFinderFlags(int32_t flags, const FSRef& ref,
                                              bool /*isDirectory*/, Error* error) {
  // Read afresh, so the flags applyFinderFlags may have just stored are carried along and not
  // overwritten with older ones.
  FinderInfo info;
  if (!readFinderInfo(ref, &info, error)) return false;
  info.setExtendedFinderFlags(static_cast<uint16_t>(flags));
  return writeFinderInfo(info, ref, "extended finder flags", error);
}

bool FileAttributes::applyFinderFileType(const std::optional<std::string>& type,
                                         const std::optional<std::string>& creator,
                                         const FSRef& ref, Error* error) {
  // Length is counted in UTF-16 units, not bytes. An absent text counts as 0 and returns here or
  // at the next check, which is what makes the dereferences of type and creator below valid.
  if (utf16Length(type.value_or("")) != 4) {
    VTLogDebug("not applying finder file type '%@': invalid length (must be 4 characters)", type);
    return true;
  }
  if (utf16Length(creator.value_or("")) != 4) {
    VTLogDebug("not applying finder file type '%@': invalid length (must be 4 characters)",
               creator);
    return true;
  }
  FinderInfo info;
  if (!readFinderInfo(ref, &info, error)) return false;
  info.setFileType(codeForString(*type));
  info.setFileCreator(codeForString(*creator));
  return writeFinderInfo(info, ref, "finder file type and creator", error);
}

// The computed time goes into the debug line only; `error` is never set.
bool FileAttributes::applyCreateTimeSec(int64_t sec, int64_t nsec, const FSRef& ref,
                                        Error* /*error*/) {
  double absoluteTime =
      static_cast<double>(sec - 978307200) + static_cast<double>(nsec) / 1000000000.0;
  VTLogDebug("not applying creation time %f to %@: creation times cannot be set on this platform",
             absoluteTime, ref.path());
  return true;
}

// Example: 0x54455854 gives "TEXT", 0x41420000 gives "AB", and 0 gives an empty text.
std::optional<std::string> FileAttributes::stringForCode(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    // Bytes after a zero are lost: 0x41004200 gives "A", which codeForString turns into
    // 0x41000000, so such a code does not survive the round trip.
    if (c == 0) break;
    text.push_back(c);
  }
  if (!isValidUTF8(text)) return std::nullopt;
  return text;
}

// "TEXT" gives 0x54455854 and "AB" gives 0x41420000. Bytes past the fourth are ignored. The
// uint8_t cast keeps bytes from 0x80 up from being sign-extended into the rest of the code.
uint32_t FileAttributes::codeForString(const std::string& text) {
  uint32_t code = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint8_t b = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
    code = (code << 8) | b;
  }
  return code;
}

namespace {

// UTF-8 is checked first because utf16Length counts correctly only on valid text.
int32_t statusOfName(const std::string& name) {
  if (!isValidUTF8(name)) return kStatusNameNotUTF8;
  // The added 1 is the terminator: 254 units need (254 + 1) * 2 = 510 bytes and fit, while 255
  // units need 512 and do not.
  if ((utf16Length(name) + 1) * 2 > kLinkNameBufferBytes) return kStatusNameTooLong;
  return 0;
}

}  // namespace

// The name is checked before the reference is made, so a refused name leaves `ref` untouched.
int32_t makeLinkFSRef(const std::shared_ptr<const NoFollowPath>& entry, const std::string& name,
                      const std::string& path, FSRef* ref) {
  if (int32_t status = statusOfName(name)) return status;
  return FSRef::makeWithEntry(entry, path, ref, nullptr);
}

// Example: "/a/b/" becomes "/a/b", with parent "/a" and name "b". The path "/" becomes empty when
// its slash is dropped, so it too ends as a bad name.
int32_t makeLinkFSRef(const char* path, FSRef* ref) {
  std::string copy(path);
  if (!copy.empty() && copy.back() == '/') copy.pop_back();
  size_t slash = copy.rfind('/');
  if (slash == std::string::npos) return FSRef::kStatusBadName;
  // For "/b" the slash is at 0 and the text before it is empty, so the root has to be named
  // explicitly.
  std::string parentPath = slash == 0 ? std::string("/") : copy.substr(0, slash);
  std::string name = copy.substr(slash + 1);

  FSRef parent;
  // The parent is resolved before the name is checked, so when both are bad the caller gets the
  // parent's status.
  if (int32_t status = FSRef::makeWithPath(parentPath, &parent, nullptr)) return status;
  if (int32_t status = statusOfName(name)) return status;
  return FSRef::makeWithName(parent, name, ref);
}
