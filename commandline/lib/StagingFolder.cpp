#include "commandline/lib/StagingFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "commandline/lib/FileTree.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// The folders of this process that still exist.
std::set<StagingFolder*> liveFolders;

// A few attempts: a new folder is lost only to a run that removed it as a
// leftover between mkdtemp and the lock.
constexpr int kCreateAttempts = 5;
constexpr size_t kRandomLength = 6;  // mkdtemp's "XXXXXX"

Error unixError(const char* format, const std::string& path) {
  int e = errno;
  return Error::make(kUnixErrorDomain, e, format, path, strerror(e));
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name part of a template "<folder>/<prefix>XXXXXX".
bool splitTemplate(const std::string& pathTemplate, std::string* folder, std::string* prefix) {
  size_t slash = pathTemplate.rfind('/');
  if (slash == std::string::npos || pathTemplate.size() < slash + 1 + kRandomLength) return false;
  *folder = slash == 0 ? "/" : pathTemplate.substr(0, slash);
  *prefix = pathTemplate.substr(slash + 1, pathTemplate.size() - slash - 1 - kRandomLength);
  return true;
}

bool madeByTemplate(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kRandomLength || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

bool StagingFolder::create(Error* error) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::vector<char> path(template_.begin(), template_.end());
    path.push_back('\0');
    if (!mkdtemp(path.data())) {
      setError(error, unixError("failed to create a folder from %@: %s", template_));
      return false;
    }
    int fd = open(path.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      setError(error, unixError("failed to create a folder from %@: %s", template_));
      return false;
    }
    struct stat opened {}, named {};
    // mkdtemp made it 0700; the group is the effective one of the run.
    if (fchown(fd, 0, 0) != 0) {
      setError(error, unixError("chown(%@): %s", path.data()));
      close(fd);
      rmdir(path.data());
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 && lstat(path.data(), &named) == 0 &&
        sameEntry(opened, named)) {
      path_ = path.data();
      fd_ = fd;
      liveFolders.insert(this);
      return true;
    }
    // Another run took it for a leftover: a new name.
    close(fd);
  }
  errno = EAGAIN;
  setError(error, unixError("failed to create a folder from %@: %s", template_));
  return false;
}

StagingFolder::~StagingFolder() { remove(); }

void StagingFolder::remove() noexcept {
  if (path_.empty()) return;
  try {
    Error error;
    if (!FileTree::removeTree(path_, &error)) VTLogError("failed to remove %@: %@", path_, error);
  } catch (...) {
    // Too little memory to remove it (or to say so): the lock ends with
    // this process, and the next run removes what is left.
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
  liveFolders.erase(this);
}

void StagingFolder::removeAllOfThisProcess() {
  std::set<StagingFolder*> folders = liveFolders;
  for (StagingFolder* folder : folders) folder->remove();
}

void StagingFolder::removeLeftovers(const char* pathTemplate) {
  std::string folder, prefix;
  if (!splitTemplate(pathTemplate, &folder, &prefix)) return;
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (madeByTemplate(e->d_name, prefix)) names.emplace_back(e->d_name);
  }
  for (const std::string& name : names) {
    struct stat named {}, opened {};
    if (fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
        named.st_uid != 0) {
      continue;
    }
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A running program holds the lock of its folder: only a folder whose
    // lock can be taken is a leftover, and it stays locked while it goes.
    if (fstat(fd, &opened) == 0 && sameEntry(named, opened) && opened.st_uid == 0 &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::string path = (folder == "/" ? "" : folder) + "/" + name;
      VTLogInfo("removing %@, left by an earlier run", path);
      Error error;
      if (!FileTree::removeTree(path, &error)) VTLogError("failed to remove %@: %@", path, error);
    }
    close(fd);
  }
  closedir(dir);
}

void StagingFolder::removeLeftoversOfEarlierRuns() {
  for (const char* pathTemplate : {kUpdaterPrivateTemplate, kUpdaterStagingTemplate, kMoverStagingTemplate}) {
    removeLeftovers(pathTemplate);
  }
}
