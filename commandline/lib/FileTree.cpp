/*
 * Removes, measures, copies and re-owns whole folder trees by walking them through open
 * descriptors, so that an entry is looked up in a folder already held open and not by its full
 * path. Calls that get a path open its parent through withParent and hand the descriptor to a
 * helper; measuring, copying and re-owning recurse, while removal loops over a stack of its own.
 * One Copy record is shared by all levels of a copy, and the path-based copyTree takes its limits
 * from measuring the same open source first. Failures are reported through fail, which reads
 * errno, so errno must still hold the cause at that point.
 */
#include "commandline/lib/FileTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "keelson/shared/ErrorCodes.h"

namespace {

// Returns false in every case so that a caller can report and leave in one statement.
bool fail(Error* error, const char* call, const std::string& path) {
  // Taken first, because building the error may itself change errno.
  int e = errno;
  setError(error, Error::make(kUnixErrorDomain, e, "%s(%@): %s", call, path, strerror(e)));
  return false;
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result can always be passed
// to open.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names in the open folder, without "." and "..".
bool listFolder(int fd, const std::string& shown, std::vector<std::string>* names, Error* error) {
  // closedir also closes the descriptor that fdopendir was given, so the listing works on a copy
  // and `fd` stays open for the caller.
  int listFd = dup(fd);
  DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
  if (!dir) {
    // A failed fdopendir does not take over the descriptor, so it is closed here.
    if (listFd >= 0) close(listFd);
    return fail(error, "opendir", shown);
  }
  // The copy shares its offset with `fd`, which an earlier listing may
  // have left at the end.
  rewinddir(dir);
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
  }
  closedir(dir);
  return true;
}

// Fails a walk that would open a folder kMaxTreeDepth or more levels deep.
bool tooDeep(int depth, const std::string& shown, Error* error) {
  // The top folder has depth 0, so with a limit of 256 the depths 0 to 255 pass and 256 fails.
  // Note the sense of the result: true means that the walk must stop.
  if (depth < FileTree::kMaxTreeDepth) return false;
  errno = ELOOP;
  fail(error, ("open (more than " + std::to_string(FileTree::kMaxTreeDepth) + " levels deep)").c_str(), shown);
  return true;
}

// Removes `name` in the open folder `dirfd` with everything below it. The
// walk goes down one level at a time and holds only the current level's
// descriptor; it goes back up through "..", which must be the very folder
// it came from. So a tree of any depth is removed with a few descriptors,
// and a folder moved elsewhere meanwhile stops the walk.
bool removeBelow(int dirfd, const std::string& name, const std::string& shown, Error* error) {
  struct stat st {};
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed, here and at the later steps, so a removal
    // can be repeated after it stopped halfway.
    return errno == ENOENT ? true : fail(error, "lstat", shown);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(error, "unlink", shown);
    return true;
  }
  // One folder on the way from the top of the tree to the current one. `identity` is what ".." is
  // compared with on the way back up, and `next` is the index in `folders` of the subfolder to
  // enter next.
  struct Level {
    // A constructor of its own: clang 14 (the fuzz build's) makes no
    // aggregate from parentheses.
    Level(std::string n, FileTree::Identity i) : name(std::move(n)), identity(i) {}
    std::string name;
    FileTree::Identity identity;
    bool listed = false;
    std::vector<std::string> folders;  // found when it was listed
    size_t next = 0;
  };
  std::vector<Level> levels;
  // Error texts name the current level; built only on a failure.
  auto here = [&]() {
    // Starts at 1 because `shown` already names levels[0]. With `shown` "/x/a" and the levels a,
    // b, c the text is "/x/a/b/c".
    std::string text = shown;
    for (size_t i = 1; i < levels.size(); ++i) text += "/" + levels[i].name;
    return text;
  };
  // O_NOFOLLOW and O_DIRECTORY make the open fail if the name has become a link or a file since it
  // was looked up.
  int current = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (current < 0) return fail(error, "open", shown);
  struct stat opened {};
  // The name may also have come to mean another folder since then, so the open one must have the
  // device and inode seen before.
  if (fstat(current, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
    close(current);
    // Set after the close, which could change errno.
    errno = ESTALE;
    return fail(error, "open", shown);
  }
  levels.emplace_back(name, FileTree::Identity{opened.st_dev, opened.st_ino});
  for (;;) {
    // This reference is good for one round only: the emplace_back below may move the vector's
    // elements, so the loop starts over after it and fetches the level anew.
    Level& level = levels.back();
    if (!level.listed) {
      // All names are read before the first is removed, so the folder does not change while it is
      // being listed.
      std::vector<std::string> names;
      bool ok = listFolder(current, shown, &names, error);
      for (size_t i = 0; ok && i < names.size(); ++i) {
        struct stat entry {};
        if (fstatat(current, names[i].c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno != ENOENT) ok = fail(error, "lstat", here() + "/" + names[i]);
        } else if (S_ISDIR(entry.st_mode)) {
          // Folders are only noted here and entered later, one by one; everything else is removed
          // at once.
          level.folders.push_back(names[i]);
        } else if (unlinkat(current, names[i].c_str(), 0) != 0 && errno != ENOENT) {
          ok = fail(error, "unlink", here() + "/" + names[i]);
        }
      }
      if (!ok) {
        close(current);
        return false;
      }
      // The walk returns to this level after each subfolder. The mark keeps it from listing again,
      // and it goes on at `next`.
      level.listed = true;
    }
    if (level.next < level.folders.size()) {
      // `next` moves on before the folder is opened, so a folder that has vanished is passed over
      // and one that has been emptied is not entered again.
      std::string folder = level.folders[level.next++];
      int below = openat(current, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below < 0) {
        if (errno == ENOENT) continue;
        fail(error, "open", here() + "/" + folder);
        close(current);
        return false;
      }
      struct stat belowStat {};
      if (fstat(below, &belowStat) != 0) {
        fail(error, "stat", here() + "/" + folder);
        close(below);
        close(current);
        return false;
      }
      // The upper folder is closed once the lower one is open, so at most two levels are open at a
      // time; the way back is through "..".
      close(current);
      current = below;
      levels.emplace_back(folder, FileTree::Identity{belowStat.st_dev, belowStat.st_ino});
      continue;
    }
    // Everything below this level is gone; remove the level itself.
    if (levels.size() == 1) break;
    // At least two levels are on the stack here, so the one at size() - 2 exists and is the folder
    // this one was entered from.
    int up = openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat upStat {};
    if (up < 0 || fstat(up, &upStat) != 0 ||
        !(FileTree::Identity{upStat.st_dev, upStat.st_ino} == levels[levels.size() - 2].identity)) {
      if (up >= 0) close(up);
      // A failed open of ".." keeps its own errno; a folder that cannot be confirmed as the
      // expected one is reported as ESTALE.
      errno = up < 0 ? errno : ESTALE;
      fail(error, "open (the folder above)", here());
      close(current);
      return false;
    }
    close(current);
    current = up;
    // Removes the emptied folder by its name in the folder above. If something was added to it
    // meanwhile, the call fails and the walk stops.
    if (unlinkat(current, levels.back().name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      fail(error, "rmdir", here());
      close(current);
      return false;
    }
    // Popped only now, because the error text above still needs the level's name.
    levels.pop_back();
  }
  close(current);
  // The top folder is removed through the caller's `dirfd`, so the walk never goes up beyond the
  // tree.
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(error, "rmdir", shown);
  return true;
}

// The state of one copy: its options, the data bytes and entries written
// and the pinned files met so far.
struct Copy {
  // A reference, so the options must outlive the copy.
  const FileTree::CopyOptions& options;
  uint64_t written = 0;
  uint64_t entries = 1;  // the folder itself
  // Compared with the number of pinned files at the end, which shows whether one was never met.
  size_t pinnedSeen = 0;
};

// The top of the tree has the empty path, so its entries get no leading slash and match the keys
// of CopyOptions::pinned.
std::string joinedPath(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The next data region of `fd` at or after `offset` below `size`: false at
// the end (the rest is a hole), or on an error (errno set, *failed true).
bool nextDataRegion(int fd, off_t offset, off_t size, off_t* start, off_t* end, bool* failed) {
  *failed = false;
  if (offset >= size) return false;
  // ENXIO from SEEK_DATA means that no data follows `offset`, which is the normal end and not a
  // failure.
  off_t data = lseek(fd, offset, SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) return false;
    *failed = true;
    return false;
  }
  // Data that starts at or beyond `size` was added after the size was read and is left out.
  if (data >= size) return false;
  // The end of a file counts as a hole, so this finds an end even for a file without holes. The
  // region is cut at `size` for a file that has grown.
  off_t hole = lseek(fd, data, SEEK_HOLE);
  if (hole < 0) {
    *failed = true;
    return false;
  }
  *start = data;
  *end = hole < size ? hole : size;
  return true;
}

// The data bytes of the open regular file of `size` bytes.
bool dataBytesOf(int fd, off_t size, const std::string& shown, uint64_t* bytes, Error* error) {
  *bytes = 0;
  off_t offset = 0, start = 0, end = 0;
  bool failed = false;
  while (nextDataRegion(fd, offset, size, &start, &end, &failed)) {
    *bytes += static_cast<uint64_t>(end - start);
    // Each search starts where the last region ended. A file of 1 MiB with data only in its first
    // and last 4096 bytes counts 8192, if the file system reports its holes.
    offset = end;
  }
  return failed ? fail(error, "lseek", shown) : true;
}

// pwrite may take fewer bytes than asked, so the rest is written from where it stopped. A result
// of 0 counts as a failure, since trying again might never end. The caller reports the error.
bool writeAll(int fd, const char* data, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t w = pwrite(fd, data, length, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    length -= static_cast<size_t>(w);
    offset += w;
  }
  return true;
}

// Copies the data regions of `in` (holes stay holes), then sets the size.
bool copyBytes(int in, int out, off_t size, const std::string& shown, Copy* copy, Error* error) {
  std::vector<char> buf(1 << 16);
  off_t offset = 0, start = 0, end = 0;
  bool failed = false;
  while (nextDataRegion(in, offset, size, &start, &end, &failed)) {
    for (off_t at = start; at < end;) {
      // Reads at most one buffer of 65536 bytes and never past the region. A region of 150000
      // bytes is read as 65536, 65536 and 18928.
      size_t want = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(buf.size())));
      ssize_t n = pread(in, buf.data(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(error, "read", shown);
      if (n == 0) {
        end = at;  // shorter than it was: the check of the copy will tell
        break;
      }
      // Counted over the whole tree and before the write, so the bytes that would pass the limit
      // are never written.
      copy->written += static_cast<uint64_t>(n);
      if (copy->written > copy->options.maxDataBytes) {
        errno = EFBIG;
        return fail(error, "copy (the tree grew while it was copied)", shown);
      }
      // Written at the offset it was read from; the ranges skipped between regions are never
      // written and so stay holes.
      if (!writeAll(out, buf.data(), static_cast<size_t>(n), at)) return fail(error, "write", shown);
      at += n;
    }
    offset = end;
  }
  if (failed) return fail(error, "lseek", shown);
  // A hole at the end of the file has had nothing written for it, so the size must be set. With
  // 4096 data bytes in a file of 10000, the copy would otherwise end at 4096.
  if (ftruncate(out, size) != 0) return fail(error, "truncate", shown);
  return true;
}

bool copyFile(int fromDir, int toDir, const std::string& name, const std::string& relative, const struct stat& st,
              const std::string& shown, Copy* copy, Error* error) {
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; the type is
  // checked on the open file next.
  int in = openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(error, "open", shown);
  struct stat opened {};
  if (fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino) {
    close(in);
    errno = ESTALE;
    return fail(error, "open", shown);
  }
  auto pin = copy->options.pinned.find(relative);
  if (pin != copy->options.pinned.end()) {
    // Compared on the descriptor that is read below, so the bytes copied come from the pinned file
    // even if its name is given to another one now.
    if (!(pin->second == FileTree::Identity{opened.st_dev, opened.st_ino})) {
      close(in);
      errno = ESTALE;
      return fail(error, "copy (not the file that was checked)", shown);
    }
    ++copy->pinnedSeen;
  }
  // O_EXCL makes the call fail if the name exists, so nothing already there is written over.
  int out = openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return fail(error, "create", shown);
  }
  bool ok = copyBytes(in, out, opened.st_size, shown, copy, error);
  // Set once the data is written, and with the permission bits only: 04755 becomes 0755. The fsync
  // comes after it so that it covers the mode as well.
  if (ok && fchmod(out, opened.st_mode & 0777) != 0) ok = fail(error, "chmod", shown);
  if (ok && fsync(out) != 0) ok = fail(error, "fsync", shown);
  // A close may report a write error that came late, so it counts, but it does not replace an
  // earlier error.
  if (close(out) != 0 && ok) ok = fail(error, "close", shown);
  close(in);
  return ok;
}

// Copies the entries of one open folder into another and calls itself for subfolders. Both
// descriptors stay the caller's, which also sets the mode of `toDir` afterwards. The first failure
// ends the whole copy.
bool copyFolder(int fromDir, int toDir, const std::string& relative, const std::string& fromShown, int depth,
                Copy* copy, Error* error) {
  if (tooDeep(depth, fromShown, error)) return false;
  std::vector<std::string> names;
  if (!listFolder(fromDir, fromShown, &names, error)) return false;
  for (const std::string& name : names) {
    std::string shown = fromShown + "/" + name;
    std::string path = joinedPath(relative, name);
    // Counted before the entry is made. The count starts at 1 for the top folder, so with
    // maxEntries 5 four entries below it pass and the next one fails.
    if (++copy->entries > copy->options.maxEntries) {
      errno = EFBIG;
      return fail(error, "copy (the tree grew while it was copied)", shown);
    }
    struct stat st {};
    if (fstatat(fromDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, "lstat", shown);
    if (S_ISDIR(st.st_mode)) {
      int from = openat(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (from < 0) return fail(error, "open", shown);
      // Made with 0700 so that it can be filled even when the source folder has no write bit; its
      // own mode follows once its entries are in place.
      if (mkdirat(toDir, name.c_str(), 0700) != 0) {
        close(from);
        return fail(error, "mkdir", shown);
      }
      int to = openat(toDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      bool ok = to >= 0 ? copyFolder(from, to, path, shown, depth + 1, copy, error) : fail(error, "open", shown);
      struct stat opened {};
      if (ok && fstat(from, &opened) != 0) ok = fail(error, "stat", shown);
      if (ok && fchmod(to, opened.st_mode & 0777) != 0) ok = fail(error, "chmod", shown);
      if (to >= 0) close(to);
      close(from);
      if (!ok) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (!copyFile(fromDir, toDir, name, path, st, shown, copy, error)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      // Leaves room beyond the length just read, so that a longer target is noticed. For a length
      // of 10 the buffer has 12 bytes: a result of 10 or 11 is whole, while 12 may have been cut
      // off and fails.
      std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
      ssize_t n = readlinkat(fromDir, name.c_str(), target.data(), target.size());
      if (n < 0) return fail(error, "readlink", shown);
      if (static_cast<size_t>(n) >= target.size()) {
        errno = ENAMETOOLONG;
        return fail(error, "readlink", shown);
      }
      // readlinkat adds no terminating null, so the length it returned is used.
      std::string text(target.data(), static_cast<size_t>(n));
      if (symlinkat(text.c_str(), toDir, name.c_str()) != 0) return fail(error, "symlink", shown);
    } else {
      errno = EINVAL;
      return fail(error, "copy (not a folder, file or link)", shown);
    }
  }
  return true;
}

// Adds the entries below one open folder to `size`, which runs on over all levels. Links and
// special files count as entries without data bytes.
bool measureFolder(int dirfd, const std::string& shown, int depth, FileTree::Size* size, Error* error) {
  if (tooDeep(depth, shown, error)) return false;
  std::vector<std::string> names;
  if (!listFolder(dirfd, shown, &names, error)) return false;
  for (const std::string& name : names) {
    std::string entryShown = shown + "/" + name;
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, "lstat", entryShown);
    ++size->entries;
    if (S_ISDIR(st.st_mode)) {
      int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail(error, "open", entryShown);
      bool ok = measureFolder(fd, entryShown, depth + 1, size, error);
      close(fd);
      if (!ok) return false;
    } else if (S_ISREG(st.st_mode)) {
      int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return fail(error, "open", entryShown);
      struct stat opened {};
      uint64_t bytes = 0;
      bool ok = fstat(fd, &opened) == 0 ? dataBytesOf(fd, opened.st_size, entryShown, &bytes, error)
                                        : fail(error, "stat", entryShown);
      close(fd);
      if (!ok) return false;
      // An unsigned sum wraps around when it overflows and is then smaller than before.
      if (size->dataBytes + bytes < size->dataBytes) {
        errno = EOVERFLOW;
        return fail(error, "measure", entryShown);
      }
      size->dataBytes += bytes;
    }
  }
  return true;
}

// Changes the entry itself first and then, for a folder, what is below it. The owner goes before
// the mode, since a former owner could still change the mode until then.
bool fixBelow(int dirfd, const std::string& name, const std::string& shown, int depth, Error* error) {
  struct stat st {};
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, "lstat", shown);
  if (fchownat(dirfd, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, "lchown", shown);
  if (S_ISLNK(st.st_mode)) return true;
  if (S_ISDIR(st.st_mode)) {
    if (tooDeep(depth, shown, error)) return false;
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(error, "open", shown);
    struct stat opened {};
    bool ok = fstat(fd, &opened) == 0 || fail(error, "stat", shown);
    if (ok && opened.st_ino != st.st_ino) {
      errno = ESTALE;
      ok = fail(error, "open", shown);
    }
    // Changing the owner clears set-id bits of files; folders keep only
    // their permission bits here.
    if (ok && fchmod(fd, opened.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
      ok = fail(error, "chmod", shown);
    }
    std::vector<std::string> names;
    if (ok) ok = listFolder(fd, shown, &names, error);
    for (size_t i = 0; ok && i < names.size(); ++i) ok = fixBelow(fd, names[i], shown + "/" + names[i], depth + 1, error);
    close(fd);
    return ok;
  }
  // The mode is read again because the change of owner may have cleared set-id bits; the one read
  // earlier would put them back.
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, "lstat", shown);
  // Takes away only the group and other write bits: 0775 becomes 0755 and 0666 becomes 0644.
  if (fchmodat(dirfd, name.c_str(), st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH),
               AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(error, "chmod", shown);
  }
  return true;
}

// Opens the parent folder of `path` (following links above it: the levels
// above the tree are the caller's) and hands its descriptor and the last
// name to `body`.
template <typename Body>
bool withParent(const std::string& path, Error* error, Body body) {
  // Closes the descriptor once `body` returns, so `body` must not keep it.
  std::string parent = parentOf(path);
  int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error, "open", parent);
  bool ok = body(fd, nameOf(path));
  close(fd);
  return ok;
}

}  // namespace

bool FileTree::removeTree(const std::string& path, Error* error) {
  return withParent(path, error, [&](int fd, const std::string& name) { return removeBelow(fd, name, path, error); });
}

std::optional<FileTree::Size> FileTree::measureTree(int fd, const std::string& shown, Error* error) {
  Size size;
  // The top folder itself, counted as in Copy::entries, so that a measured size can serve as the
  // limit of a copy.
  size.entries = 1;
  if (!measureFolder(fd, shown, 0, &size, error)) return std::nullopt;
  return size;
}

bool FileTree::checkFreeSpace(const std::string& folder, const Size& size, Error* error) {
  struct statvfs vfs {};
  if (statvfs(folder.c_str(), &vfs) != 0) return fail(error, "statvfs", folder);
  // The unit in which f_bavail is counted. With blocks of 4096, 10000 data bytes and 3 entries
  // need 2 + 6 = 8 blocks.
  const uint64_t block = vfs.f_frsize ? vfs.f_frsize : 4096;
  // Each entry may take a block of its own beyond its data, and each
  // file's data is rounded up to whole blocks.
  uint64_t blocks = size.dataBytes / block + 2 * size.entries;
  uint64_t available = static_cast<uint64_t>(vfs.f_bavail);
  // Some file systems give no number of inodes and report f_files as 0; the inode check is left
  // out for them.
  bool inodesShort = vfs.f_files != 0 && static_cast<uint64_t>(vfs.f_favail) < size.entries;
  if (blocks > available || inodesShort) {
    setError(error, Error::make(kUnixErrorDomain, ENOSPC,
                                "not enough free space in %@: %@ bytes and %@ entries to copy, %@ bytes and %@ "
                                "entries free: %s",
                                folder, std::to_string(blocks * block), std::to_string(size.entries),
                                std::to_string(available * block), std::to_string(vfs.f_favail), strerror(ENOSPC)));
    return false;
  }
  return true;
}

std::optional<FileTree::Identity> FileTree::identityAt(int fd, const std::string& relative) {
  // A copy, because the loop closes `at` at each step and the caller keeps `fd`.
  int at = dup(fd);
  size_t start = 0;
  while (at >= 0) {
    size_t slash = relative.find('/', start);
    // For "Contents/MacOS/Kiv" the loop opens Contents, then MacOS inside it, and looks up Kiv
    // there without opening it.
    std::string component = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      struct stat st {};
      // An empty path or one that ends in a slash has an empty last component and finds nothing.
      bool found = !component.empty() && fstatat(at, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      close(at);
      if (!found) return std::nullopt;
      return Identity{st.st_dev, st.st_ino};
    }
    // O_PATH is enough to look names up from and needs no read permission on the folder. A failed
    // open leaves `at` negative, which ends the loop.
    int next = openat(at, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(at);
    at = next;
    start = slash + 1;
  }
  return std::nullopt;
}

bool FileTree::copyTree(const std::string& from, const std::string& to, Error* error) {
  int source = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) return fail(error, "open", from);
  // Measured through the same descriptor that is copied from, so both see the same folder even if
  // `from` is renamed in between.
  std::optional<Size> size = measureTree(source, from, error);
  CopyOptions options;
  // The space is checked at the parent of `to`, because `to` itself does not exist yet.
  bool ok = size && checkFreeSpace(parentOf(to), *size, error);
  if (ok) {
    options.maxDataBytes = size->dataBytes;
    options.maxEntries = size->entries;
    ok = copyTree(source, from, to, options, error);
  }
  close(source);
  return ok;
}

bool FileTree::copyTree(int source, const std::string& from, const std::string& to, const CopyOptions& options,
                        Error* error) {
  Copy copy{options};
  return withParent(to, error, [&](int parent, const std::string& name) {
    // Fails with EEXIST if `to` is already there, so a copy is never merged into an existing
    // folder.
    if (mkdirat(parent, name.c_str(), 0700) != 0) return fail(error, "mkdir", to);
    int target = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) return fail(error, "open", to);
    bool copied = copyFolder(source, target, "", from, 0, &copy, error);
    struct stat st {};
    if (copied && fstat(source, &st) != 0) copied = fail(error, "stat", from);
    // The top folder gets its mode last, like the folders below it.
    if (copied && fchmod(target, st.st_mode & 0777) != 0) copied = fail(error, "chmod", to);
    close(target);
    // Each pinned path met as a regular file was counted once, so a lower count means that one was
    // missing or was no longer a regular file.
    if (copied && copy.pinnedSeen != options.pinned.size()) {
      errno = ENOENT;
      copied = fail(error, "copy (a file that was checked is missing)", from);
    }
    return copied;
  });
}

bool FileTree::setRootOwnershipAndRemoveGroupOtherWrite(const std::string& path, Error* error) {
  return withParent(path, error, [&](int fd, const std::string& name) { return fixBelow(fd, name, path, 0, error); });
}
