/*
 * Keeps backup objects as plain files and folders on a mounted file system, using POSIX calls.
 * Creation records the volume and the device number at its mount point, and the operations that
 * touch the disk compare that device again first, so that an unmounted disk is reported instead of
 * being taken for an empty or writable folder. New files are written under a random name in a temp
 * folder inside the endpoint and then renamed to their final path. Errors carry either the class's
 * own domain or the Unix domain with the errno value.
 */
#include "keelson/remotefs/LocalItemFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/http/ResponseBodyLimitScope.h"
#include "keelson/io/FileManagerExtra.h"
#include "keelson/io/LocalTreeRemoval.h"
#include "keelson/io/Streams.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/FSStat.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

namespace {

Error localError(int64_t code, std::string description) {
  return Error(LocalItemFS::kErrorDomain, code, std::move(description));
}

// A failed system call: logged at error level and returned in
// "UnixErrorDomain" with the errno value.
bool unixFailure(Error* error, int err, const char* action, const std::string& path) {
  // The errno value comes in as an argument because logging and formatting may change errno
  // itself. The constant false result lets a caller report and fail in one statement.
  VTLogError("%s(%@) error %d: %s", action, path, err, strerror(err));
  setError(error, Error::make(kUnixErrorDomain, err, "%s(%@): %s", action, path, strerror(err)));
  return false;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A name that can become one path component.
bool isValidName(const std::string& name) {
  // A slash would lead into another folder, and a NUL byte would cut the path short once it is
  // passed to a system call as a C string.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Joins seconds and nanoseconds into one number: 10 s and 500000000 ns give 10.5.
Date dateOf(const struct timespec& ts) {
  return Date(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

bool isDirectoryAt(const std::string& path) {
  // stat() follows symbolic links, so a link to a folder counts as a folder here.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The volume folder that `path` lies below, when `path` has the form
// "<volumes root>/<volume>/<something>"; "" otherwise.
std::string volumeFolderBelow(const std::string& path) {
  // With a volumes root of "/media", "/media/Disk/a/b" gives "/media/Disk", while "/media/Disk"
  // and "/media/Disk/" give "" because nothing follows the volume's name.
  const std::string prefix = FileManagerExtra::volumesRoot() + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return "";
  size_t slash = path.find('/', prefix.size());
  if (slash == std::string::npos || slash == prefix.size() || slash + 1 >= path.size()) return "";
  return path.substr(0, slash);
}

// The path whose stat gives the device mounted at `mountPoint`: with "/."
// after it the walk crosses the mount point, so an automount is triggered
// instead of its trigger folder being examined.
std::string mountPointProbeFor(const std::string& mountPoint) {
  if (mountPoint.empty() || mountPoint == "/") return "/";
  return joinPath(mountPoint, ".");
}

Error notMountedError(const std::string& mountPoint) {
  return localError(kErrorVolumeNotMounted, stringWithFormat("volume %@ is not mounted", mountPoint));
}

}  // namespace

std::unique_ptr<LocalItemFS> LocalItemFS::create(const URL& endpoint, Error* error) {
  return create(endpoint, MountInfo::kDefaultPath, error);
}

std::unique_ptr<LocalItemFS> LocalItemFS::create(const URL& endpoint,
                                                 const std::string& mountInfoPath, Error* error) {
  const std::string path = endpoint.path();
  // Opening the folder proves more than a stat would: it exists, is a folder and may be listed by
  // this process.
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    int err = errno;
    setError(error, localError(-1, stringWithFormat("Failed to initialize endpoint %@: %@", path,
                                                    strerror(err))));
    return nullptr;
  }
  closedir(dir);
  FSStat fsStat(mountInfoPath);
  std::optional<Volume> volume = fsStat.volumeForPath(path, error);
  if (!volume) return nullptr;
  std::string probe = mountPointProbeFor(volume->mountPoint());
  struct stat st;
  // The st_dev read here is what checkVolumeMounted() later compares against, so it has to come
  // from the same probe path that is used there.
  if (stat(probe.c_str(), &st) != 0) {
    setError(error, notMountedError(volume->mountPoint()));
    return nullptr;
  }
  // The temp folder lies inside the endpoint because rename(2) cannot cross file systems. An
  // endpoint of "/mnt/b" or "/mnt/b/" gives "/mnt/b/temp".
  std::string tempDir = path == "/" ? "/temp" : joinPath(path, "temp");
  return std::unique_ptr<LocalItemFS>(
      new LocalItemFS(std::move(tempDir), std::move(*volume), std::move(probe), st.st_dev));
}

// Tells whether the volume seen at creation is still the one mounted. After an unmount the mount
// point usually remains as an ordinary folder of the parent file system, so its existence proves
// nothing; its device number does. If creation saw device 2065 and the probe now gives 2050, the
// check fails. `creatingDirectory` only selects a more specific message.
bool LocalItemFS::checkVolumeMounted(Error* error, const std::string* creatingDirectory) const {
  struct stat st;
  if (stat(mountPointProbe_.c_str(), &st) == 0) {
    if (st.st_dev == mountPointDevice_) return true;
    VTLogError("the device of mount point %@ changed from %lu to %lu", volume_.mountPoint(),
               static_cast<unsigned long>(mountPointDevice_), static_cast<unsigned long>(st.st_dev));
  } else if (creatingDirectory && errno == ENOENT) {
    // errno still belongs to the failed stat() above. The mount point folder itself is gone, and
    // creating directories now would build it anew on the parent file system.
    setError(error, localError(kErrorVolumeNotMounted,
                               stringWithFormat("Error creating directory %@: mount point %@ does not exist",
                                                *creatingDirectory, volume_.mountPoint())));
    return false;
  }
  setError(error, notMountedError(volume_.mountPoint()));
  return false;
}

std::optional<Item> LocalItemFS::rootDirectoryItemWithTargetConnectionDelegate(
    TargetConnectionDelegate*, Error*) {
  // Built without touching the disk, so success says nothing about whether the volume is mounted.
  Item root;
  root.setName("/");
  root.setIsDirectory(true);
  return root;
}

std::optional<ItemsByName> LocalItemFS::itemsByNameInDirectoryItem(const Item*,
                                                                   const std::string& path,
                                                                   TargetConnectionDelegate*,
                                                                   bool* duplicatesWereMerged,
                                                                   Error* error) {
  // A folder in a file system cannot hold two entries with the same name, so there is never
  // anything to merge.
  if (duplicatesWereMerged) *duplicatesWereMerged = false;
  // Has to come before the stat() below: on an unmounted disk the folder would be missing and
  // would be listed as empty.
  if (!checkVolumeMounted(error)) return std::nullopt;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A folder that does not exist, or whose path runs through a file, counts as an empty one and
    // not as an error.
    if (errno == ENOENT || errno == ENOTDIR) return ItemsByName();
    unixFailure(error, errno, "stat", path);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    setError(error, localError(-1, stringWithFormat("%@ exists and is not a directory", path)));
    return std::nullopt;
  }
  // O_DIRECTORY makes the open fail if the path has stopped being a folder since the stat(). After
  // a successful fdopendir() the descriptor belongs to `dir`, and closedir() closes it.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    int err = errno;
    // When fdopendir() fails the descriptor is still owned here. errno was saved first because
    // close() may overwrite it.
    if (fd >= 0) close(fd);
    unixFailure(error, err, "opendir", path);
    return std::nullopt;
  }
  ItemsByName items;
  bool ok = true;
  for (;;) {
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // is cleared on each pass because the calls in the loop body may leave a value in it.
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (!entry) {
      if (errno != 0) ok = unixFailure(error, errno, "readdir", path);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat est;
    // Links are not followed: a link to a folder is listed as a file, and a link with no target is
    // still listed. Looking the name up relative to the open folder keeps the result right even if
    // the folder is renamed meanwhile.
    if (fstatat(dirfd(dir), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed since the folder was read is simply not listed.
      if (errno == ENOENT) continue;
      ok = unixFailure(error, errno, "lstat", joinPath(path, name));
      break;
    }
    Item item;
    item.setName(name);
    item.setIsDirectory(S_ISDIR(est.st_mode));
    // Size and modification time are set for entries that are not folders; a folder's item carries
    // neither.
    if (!item.isDirectory()) {
      item.setFileSize(static_cast<uint64_t>(est.st_size));
      item.setFileLastModified(dateOf(est.st_mtim));
    }
    items.emplace(std::move(name), std::move(item));
  }
  closedir(dir);
  // A listing that broke off half-way is dropped whole, since a short one would make existing
  // files look missing.
  if (!ok) return std::nullopt;
  return items;
}

bool LocalItemFS::applyCacheOwnership(const std::string& path, Error* error) const {
  // Nothing on a remote volume is given another owner; createFileWithData() follows the same rule
  // when it picks its ids.
  if (volume_.isRemote()) return true;
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  uint32_t uid = owner.uid();
  uint32_t gid = owner.gid();
  // No call is made when the wanted ids are the process's own, so the usual case needs no right to
  // change owners.
  if (uid == getuid() && gid == getgid()) return true;
  // lchown() changes a symbolic link itself and leaves the link's target alone.
  if (lchown(path.c_str(), uid, gid) != 0) {
    int err = errno;
    VTLogError("chown(%@) error %d: %s", path, err, strerror(err));
    setError(error, Error::make(kUnixErrorDomain, err, "failed to change ownership of %@: %s", path,
                                strerror(err)));
    return false;
  }
  return true;
}

// Works like "mkdir -p": missing levels are made and an existing folder is a success. `itemPath`
// alone decides what is created; `name` only goes into the returned Item.
std::optional<Item> LocalItemFS::createDirectoryWithName(const std::string& name, const Item*,
                                                         const std::string& itemPath,
                                                         TargetConnectionDelegate*, Error* error) {
  if (itemPath.empty() || itemPath[0] != '/') {
    setError(error, localError(-1, stringWithFormat("invalid directory path %@", itemPath)));
    return std::nullopt;
  }
  const std::string volumeFolder = volumeFolderBelow(itemPath);
  // Without this test the loop below would make an ordinary folder where the disk should be
  // mounted. For "/media/Disk/backup" under a volumes root of "/media", "/media/Disk" must already
  // exist.
  if (!volumeFolder.empty() && !isDirectoryAt(volumeFolder)) {
    setError(error, localError(kErrorVolumeNotMounted,
                               stringWithFormat("volume %@ is not mounted", volumeFolder)));
    return std::nullopt;
  }
  if (!checkVolumeMounted(error, &itemPath)) return std::nullopt;

  // Create each missing level from the top down with mode 0775.
  std::vector<std::string> levels;
  // A level ends at a slash or at the end of the path, unless the character before is a slash too.
  // "/a//b/" therefore gives "/a" and "/a//b", and "/" gives no level, so nothing is created for
  // it.
  for (size_t i = 1; i <= itemPath.size(); ++i) {
    if ((i == itemPath.size() || itemPath[i] == '/') && itemPath[i - 1] != '/') {
      levels.push_back(itemPath.substr(0, i));
    }
  }
  int failedErrno = 0;
  std::string failedPath;
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::string& level = levels[i];
    if (mkdir(level.c_str(), 0775) == 0) {
      // mkdir() applies the process's umask, so 0775 with a umask of 022 yields 0755; fchmod()
      // sets the full mode. O_NOFOLLOW keeps the change away from the target of a link that has
      // taken the new folder's place. A failure here is logged and does not stop the creation.
      int fd = open(level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 || fchmod(fd, 0775) != 0) {
        VTLogError("chmod(%@) error %d: %s", level, errno, strerror(errno));
      }
      if (fd >= 0) close(fd);
      continue;
    }
    int err = errno;
    if (err == EEXIST) {
      // A level that is not a folder makes the next mkdir fail.
      if (i + 1 < levels.size()) continue;
      // The last level has no later mkdir() to expose a file in its place, so it is tested here.
      // If it is not a folder, the EEXIST is reported below.
      if (isDirectoryAt(level)) {
        VTLogDebugObj(this, "%@ already exists", level);
        continue;
      }
    }
    failedErrno = err;
    failedPath = level;
    break;
  }
  if (failedErrno != 0) {
    // A failure because the disk went away in the meantime is that.
    if (!checkVolumeMounted(error, &itemPath)) return std::nullopt;
    VTLogError("mkdir(%@) error %d: %s", failedPath, failedErrno, strerror(failedErrno));
    setError(error, Error::make(kUnixErrorDomain, failedErrno, "failed to make directory %@: %s",
                                failedPath, strerror(failedErrno)));
    return std::nullopt;
  }
  // A folder that already existed also passes through here, so it gets the configured ids as well.
  if (!applyCacheOwnership(itemPath, error)) return std::nullopt;
  Item item;
  item.setName(name);
  item.setIsDirectory(true);
  return item;
}

bool LocalItemFS::removeDirectoryItem(const Item&, const Item*, const std::string& itemPath,
                                      TargetConnectionDelegate*, Error* error) {
  // An empty path or one made only of slashes, such as "//", is refused before the disk is looked
  // at, because it would name the root of the file system.
  if (itemPath.empty() || itemPath.find_first_not_of('/') == std::string::npos) {
    setError(error, localError(-1, stringWithFormat("refusing to remove %@", itemPath)));
    return false;
  }
  if (!checkVolumeMounted(error)) return false;
  return LocalTreeRemoval::removeItemAtPath(itemPath, error);
}

std::optional<Data> LocalItemFS::contentsOfRange(const ByteRange& range, const Item* fileItem,
                                                 const std::string& itemPath, DataTransferDelegate* dtd,
                                                 TargetConnectionDelegate* tcd, Error* error) {
  Data data;
  // On failure the partly filled buffer is discarded with this frame, so the caller gets all the
  // requested bytes or none.
  if (!contentsOfRangeInto(range, fileItem, itemPath, data, dtd, tcd, error)) return std::nullopt;
  return data;
}

// Reads the whole file or exactly the given range into the caller's buffer. When it returns false
// the buffer may already have been resized or partly overwritten, so its contents must not be
// used.
bool LocalItemFS::contentsOfRangeInto(const ByteRange& range, const Item*, const std::string& itemPath, Data& into,
                                      DataTransferDelegate*, TargetConnectionDelegate*, Error* error) {
  if (!checkVolumeMounted(error)) return false;
  // O_NONBLOCK lets the open return at once on a FIFO without a writer, so that the file type test
  // below can reject it. O_NOCTTY prevents a terminal device from becoming the process's
  // controlling terminal.
  int fd = open(itemPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      setError(error, localError(kErrorNotFound, stringWithFormat("%@ not found", itemPath)));
    } else {
      unixFailure(error, errno, "open", itemPath);
    }
    return false;
  }
  struct stat st;
  int statErr = fstat(fd, &st) != 0 ? errno : 0;
  if (statErr != 0 || !S_ISREG(st.st_mode)) {
    // Without an fstat() error the code is chosen from the file type: a folder gives EISDIR, and
    // anything else that is not a regular file, such as a FIFO, gives EINVAL.
    int err = statErr != 0 ? statErr : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    close(fd);
    unixFailure(error, err, "read", itemPath);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t location = 0;
  uint64_t length = size;
  if (!range.isWholeFile()) {
    // A range that goes beyond the file's current size is an error; it is not shortened to the
    // bytes that exist.
    if (!range.fitsWithin(size)) {
      close(fd);
      setError(error, localError(-1, stringWithFormat("requested bytes at %ld length %ld but got %ld bytes",
                                                      range.location, range.length, size)));
      return false;
    }
    location = range.location;
    length = range.length;
  }
  // The bytes are held in memory whole: a length no stored object can have
  // (a huge or sparse file) fails instead of exhausting the memory, and a
  // whole file has no more than the caller's bound allows (a pack no more
  // than its listing gave), as over the network.
  uint64_t maxLength = kMaximumReadLength;
  // The caller's bound can only lower the limit, and it applies to whole files alone. With a bound
  // of 1000, a whole file of 1200 bytes is refused, while a range of 1200 bytes is measured
  // against kMaximumReadLength only.
  if (range.isWholeFile()) {
    if (std::optional<uint64_t> bound = ResponseBodyLimitScope::current()) maxLength = std::min(maxLength, *bound);
  }
  if (length > maxLength) {
    close(fd);
    setError(error, localError(-1, stringWithFormat("%@ is too large to read: %qu bytes (at most %qu)",
                                                    itemPath, length, maxLength)));
    return false;
  }
  // A buffer that held a larger object keeps its memory (and its bytes are
  // only overwritten): only growth beyond its current size is zeroed.
  try {
    into.resize(length);
  } catch (const std::bad_alloc&) {
    close(fd);
    Error failure = ExceptionError::outOfMemory(stringWithFormat("reading %@ (%qu bytes)", itemPath, length));
    VTLogError("%@", failure);
    setError(error, std::move(failure));
    return false;
  }
  uint64_t got = 0;
  // pread() may deliver less than asked. For a length of 100, a first read of 60 leaves 40 to be
  // read at location + 60. A read interrupted by a signal is simply repeated.
  while (got < length) {
    ssize_t n = pread(fd, into.data() + got, length - got, static_cast<off_t>(location + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      unixFailure(error, err, "read", itemPath);
      return false;
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  close(fd);
  // The last number in the message is where the file was found to end: location 50 with 30 bytes
  // read gives 80.
  if (got < length) {
    // The file shrank while it was read.
    setError(error, localError(-1, stringWithFormat("requested bytes at %ld length %ld but got %ld bytes",
                                                    range.location, range.length, location + got)));
    return false;
  }
  return true;
}

bool LocalItemFS::ensureTempDirExists(Error* error) {
  // Only success is remembered, so after a failure the next file to be created tries again.
  if (tempDirExists_) return true;
  Error local;
  bool ok = true;
  struct stat st;
  if (stat(tempDir_.c_str(), &st) != 0) {
    // The first argument only names an Item that is thrown away here. The separate error object
    // keeps the reason available for the log even if the caller passed no error pointer.
    ok = createDirectoryWithName(tempDir_, nullptr, tempDir_, nullptr, &local).has_value();
  } else if (!S_ISDIR(st.st_mode)) {
    local = localError(-1, stringWithFormat("temp path %@ exists and is not a directory", tempDir_));
    ok = false;
  }
  if (!ok) {
    VTLogError("error ensuring temp dir %@ exists: %@", tempDir_, local);
    setError(error, std::move(local));
    return false;
  }
  tempDirExists_ = true;
  return true;
}

// Writes the data to a temp file, makes sure the parent folders exist, renames the file into place
// and then sets its owner. The final path is not touched before the rename, so an earlier failure
// leaves what was there unchanged.
std::optional<Item> LocalItemFS::createFileWithData(const Data& data, const std::string& name,
                                                    const Item*, const Item*,
                                                    const std::string& itemPath,
                                                    DataTransferDelegate*,
                                                    TargetConnectionDelegate*, Error* error) {
  VTLogDebugObj(this, "creating %@", itemPath);
  if (!checkVolumeMounted(error)) return std::nullopt;
  if (!ensureTempDirExists(error)) return std::nullopt;

  // On a remote volume nothing gets another owner: the file and any folder
  // made for it keep the process's own ids.
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  const uint32_t uid = volume_.isRemote() ? getuid() : owner.uid();
  const uint32_t gid = volume_.isRemote() ? getgid() : owner.gid();
  // A random name for each file keeps two writers from sharing one temp file.
  const std::string tempPath = joinPath(tempDir_, stringWithRandomUUID());
  Error local;
  if (!Streams::writeData(data, tempPath, uid, gid, nullptr, &local)) {
    VTLogError("error creating temp file %@: %@", tempPath, local);
    setError(error, std::move(local));
    return std::nullopt;
  }
  if (!FileManagerExtra::ensureParentPathExistsForPath(itemPath, volume_.mountPoint(), uid, gid,
                                                       error)) {
    // The temp file is complete by now, and each failure up to and including the rename has to
    // remove it, or it would stay in the temp folder.
    unlink(tempPath.c_str());
    return std::nullopt;
  }
  // One rename(2) replaces whatever is at the path: a reader sees the old
  // file or the new one, never neither.
  if (::rename(tempPath.c_str(), itemPath.c_str()) != 0) {
    // Saved before formatting, logging and unlink(), any of which may change errno.
    int err = errno;
    Error renameError = Error::make(kUnixErrorDomain, err, "failed to rename %@ to %@: %s", tempPath,
                                    itemPath, strerror(err));
    VTLogError("error renaming %@ to %@: %@", tempPath, itemPath, renameError);
    unlink(tempPath.c_str());
    setError(error, std::move(renameError));
    return std::nullopt;
  }
  // The file already stands under its final name here, so when this step fails the caller gets no
  // Item although the new contents are in place.
  if (!applyCacheOwnership(itemPath, error)) return std::nullopt;

  Item item;
  item.setName(name);
  item.setIsDirectory(false);
  // The Item is built from the data in memory and not from a new stat(), so its time is this
  // process's clock and may differ slightly from what a later listing reports. Listings set no
  // checksum; this is where one is added.
  item.setFileSize(data.size());
  item.setFileLastModified(Date::now());
  item.setChecksum("md5:" + MD5Hash::hashData(data));
  return item;
}

// Renames within a folder or between two folders and does not replace an existing destination,
// unlike the rename in createFileWithData().
bool LocalItemFS::moveItem(const Item& item, const std::string& toNewName, const Item*,
                           const std::string& fromDirectory, const Item*,
                           const std::string& toDirectory, TargetConnectionDelegate*,
                           Error* error) {
  // Both names are appended to folder paths below, so a name such as "../x" would otherwise move
  // something outside the given folders.
  if (!isValidName(item.name()) || !isValidName(toNewName)) {
    setError(error, localError(-1, stringWithFormat("invalid name for move: %@ to %@", item.name(),
                                                    toNewName)));
    return false;
  }
  if (!checkVolumeMounted(error)) return false;
  const std::string from = joinPath(fromDirectory, item.name());
  const std::string to = joinPath(toDirectory, toNewName);
  // With RENAME_NOREPLACE the kernel tests for the destination and renames in one step, failing
  // with EEXIST if something is there.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  // EINVAL can also mean that a folder was to be moved into itself. The plain rename then fails
  // with EINVAL again, and that is what gets reported.
  if (err == EINVAL) {
    // File systems without RENAME_NOREPLACE (some network shares): test for
    // the destination, then rename.
    struct stat st;
    // lstat() also finds a symbolic link whose target is missing, which a rename would replace.
    // EEXIST is then reported, just as renameat2() would have done.
    if (lstat(to.c_str(), &st) == 0) {
      err = EEXIST;
    } else if (::rename(from.c_str(), to.c_str()) == 0) {
      return true;
    } else {
      err = errno;
    }
  }
  VTLogError("rename(%@, %@) error %d: %s", from, to, err, strerror(err));
  setError(error, Error::make(kUnixErrorDomain, err, "failed to rename %@ to %@: %s", from, to,
                              strerror(err)));
  return false;
}

bool LocalItemFS::removeFileItem(const Item&, const std::string& itemPath,
                                 TargetConnectionDelegate*, Error* error) {
  if (!checkVolumeMounted(error)) return false;
  // unlink() removes a symbolic link itself and not its target, and it fails on a folder. A file
  // that is already gone is an error here, whereas a missing folder merely lists as empty.
  if (unlink(itemPath.c_str()) != 0) {
    int err = errno;
    VTLogError("unlink(%@) error %d: %s", itemPath, err, strerror(err));
    setError(error, Error::make(kUnixErrorDomain, err, "failed to remove %@: %s", itemPath,
                                strerror(err)));
    return false;
  }
  return true;
}

std::optional<uint64_t> LocalItemFS::freeBytesAtPath(const std::string& path,
                                                     TargetConnectionDelegate*, Error* error) {
  if (!checkVolumeMounted(error)) return std::nullopt;
  struct statvfs sv;
  if (statvfs(path.c_str(), &sv) != 0) {
    unixFailure(error, errno, "statvfs", path);
    return std::nullopt;
  }
  // f_bavail counts the blocks open to unprivileged users, leaving out those reserved for root, in
  // units of f_frsize: 1000 blocks of 4096 bytes give 4096000. Both factors are widened first so
  // that the product is computed in 64 bits.
  uint64_t free = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
  VTLogDetail("free space on filesystem for %@: %@", path, free);
  return free;
}

bool LocalItemFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*, Error*) {
  // Local access has no server fingerprint to refresh, so this succeeds without doing anything.
  return true;
}

std::optional<bool> LocalItemFS::isObjectRestoredAtPath(const std::string&,
                                                        TargetConnectionDelegate*, Error*) {
  // Files on a mounted disk need no restore step before they are read. The path is not looked at,
  // so true does not mean that the object exists.
  return true;
}

bool LocalItemFS::restoreObjectAtPath(const std::string&, uint64_t, int32_t, bool*,
                                      TargetConnectionDelegate*, Error*) {
  // Succeeds at once for the same reason, and leaves the caller's bool as it was.
  return true;
}

bool LocalItemFS::removeItemById(const std::string&, TargetConnectionDelegate*, Error* error) {
  // Files are addressed by path here, so a call by id fails with this error and removes nothing.
  setError(error, localError(-1, "removeItemById not implemented"));
  return false;
}
