#include "commandline/lib/FileTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "keelson/shared/ErrorCodes.h"

namespace {

bool fail(Error* error, const char* call, const std::string& path) {
  int e = errno;
  setError(error, Error::make(kUnixErrorDomain, e, "%s(%@): %s", call, path, strerror(e)));
  return false;
}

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
  int listFd = dup(fd);
  DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
  if (!dir) {
    if (listFd >= 0) close(listFd);
    return fail(error, "opendir", shown);
  }
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
  }
  closedir(dir);
  return true;
}

bool removeBelow(int dirfd, const std::string& name, const std::string& shown, Error* error) {
  struct stat st {};
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? true : fail(error, "lstat", shown);
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(error, "open", shown);
    std::vector<std::string> names;
    bool ok = listFolder(fd, shown, &names, error);
    for (size_t i = 0; ok && i < names.size(); ++i) ok = removeBelow(fd, names[i], shown + "/" + names[i], error);
    close(fd);
    if (!ok) return false;
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return fail(error, "rmdir", shown);
    return true;
  }
  if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(error, "unlink", shown);
  return true;
}

bool copyFile(int fromDir, int toDir, const std::string& name, const struct stat& st, const std::string& shown,
              Error* error) {
  int in = openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(error, "open", shown);
  struct stat opened {};
  if (fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino) {
    close(in);
    errno = ESTALE;
    return fail(error, "open", shown);
  }
  int out = openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return fail(error, "create", shown);
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = fail(error, "read", shown);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = fail(error, "write", shown);
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (ok && fchmod(out, opened.st_mode & 0777) != 0) ok = fail(error, "chmod", shown);
  if (ok && fsync(out) != 0) ok = fail(error, "fsync", shown);
  if (close(out) != 0 && ok) ok = fail(error, "close", shown);
  close(in);
  return ok;
}

bool copyFolder(int fromDir, int toDir, const std::string& fromShown, Error* error) {
  std::vector<std::string> names;
  if (!listFolder(fromDir, fromShown, &names, error)) return false;
  for (const std::string& name : names) {
    std::string shown = fromShown + "/" + name;
    struct stat st {};
    if (fstatat(fromDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, "lstat", shown);
    if (S_ISDIR(st.st_mode)) {
      int from = openat(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (from < 0) return fail(error, "open", shown);
      if (mkdirat(toDir, name.c_str(), 0700) != 0) {
        close(from);
        return fail(error, "mkdir", shown);
      }
      int to = openat(toDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      bool ok = to >= 0 ? copyFolder(from, to, shown, error) : fail(error, "open", shown);
      struct stat opened {};
      if (ok && fstat(from, &opened) != 0) ok = fail(error, "stat", shown);
      if (ok && fchmod(to, opened.st_mode & 0777) != 0) ok = fail(error, "chmod", shown);
      if (to >= 0) close(to);
      close(from);
      if (!ok) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (!copyFile(fromDir, toDir, name, st, shown, error)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
      ssize_t n = readlinkat(fromDir, name.c_str(), target.data(), target.size());
      if (n < 0) return fail(error, "readlink", shown);
      if (static_cast<size_t>(n) >= target.size()) {
        errno = ENAMETOOLONG;
        return fail(error, "readlink", shown);
      }
      std::string text(target.data(), static_cast<size_t>(n));
      if (symlinkat(text.c_str(), toDir, name.c_str()) != 0) return fail(error, "symlink", shown);
    } else {
      errno = EINVAL;
      return fail(error, "copy (not a folder, file or link)", shown);
    }
  }
  return true;
}

bool fixBelow(int dirfd, const std::string& name, const std::string& shown, Error* error) {
  struct stat st {};
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, "lstat", shown);
  if (fchownat(dirfd, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, "lchown", shown);
  if (S_ISLNK(st.st_mode)) return true;
  if (S_ISDIR(st.st_mode)) {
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
    for (size_t i = 0; ok && i < names.size(); ++i) ok = fixBelow(fd, names[i], shown + "/" + names[i], error);
    close(fd);
    return ok;
  }
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(error, "lstat", shown);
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

bool FileTree::copyTree(const std::string& from, const std::string& to, Error* error) {
  int source = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) return fail(error, "open", from);
  bool ok = withParent(to, error, [&](int parent, const std::string& name) {
    if (mkdirat(parent, name.c_str(), 0700) != 0) return fail(error, "mkdir", to);
    int target = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) return fail(error, "open", to);
    bool copied = copyFolder(source, target, from, error);
    struct stat st {};
    if (copied && fstat(source, &st) != 0) copied = fail(error, "stat", from);
    if (copied && fchmod(target, st.st_mode & 0777) != 0) copied = fail(error, "chmod", to);
    close(target);
    return copied;
  });
  close(source);
  return ok;
}

bool FileTree::setRootOwnershipAndRemoveGroupOtherWrite(const std::string& path, Error* error) {
  return withParent(path, error, [&](int fd, const std::string& name) { return fixBelow(fd, name, path, error); });
}
