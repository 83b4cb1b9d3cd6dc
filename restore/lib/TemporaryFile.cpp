#include "restore/lib/TemporaryFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

namespace {

// "TemporaryFile lock": held shared across each creation, move into place
// and removal of a file (so that they run at the same time on several
// workers), and exclusively by removeAllBeforeExit, which waits for those
// under way and keeps every later one out.
std::shared_mutex& registryLock() {
  static auto* lock = new std::shared_mutex();  // never released: used up to _exit
  return *lock;
}

// Set once the process ends: later creations, moves and removals wait for
// the end instead of taking the lock, so that removeAllBeforeExit never
// waits behind a stream of them.
std::atomic<bool> exiting{false};

void waitIfExiting() {
  if (!exiting.load()) return;
  for (;;) pause();  // the exiting thread ends the process with _exit
}

// Guards the set itself; held only to change or walk it.
std::mutex& registrySetLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::set<TemporaryFile*>& registry() {
  static auto* files = new std::set<TemporaryFile*>();
  return *files;
}

// The random part of a name: 16 lowercase hexadecimal digits.
constexpr size_t kSuffixLength = 16;

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[32];
  snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return suffix;
}

}  // namespace

TemporaryFile::TemporaryFile(std::shared_ptr<const NoFollowPath> folder, int fd, std::string name)
    : folder_(std::move(folder)), fd_(fd), name_(std::move(name)) {}

std::unique_ptr<TemporaryFile> TemporaryFile::createWithMetadataEntry(std::shared_ptr<const NoFollowPath> folder,
                                                                      const std::string& path,
                                                                      std::shared_ptr<NoFollowPath>* metadataEntry,
                                                                      Error* error) {
  int openErrno = 0;
  std::unique_ptr<TemporaryFile> temp = create(std::move(folder), &openErrno);
  if (!temp) {
    VTLogError("open(%@) error %d: %s", path, openErrno, strerror(openErrno));
    setError(error, Error::make(kUnixErrorDomain, openErrno, "failed to open %@: %s", path, strerror(openErrno)));
    return nullptr;
  }
  auto entry = std::make_shared<NoFollowPath>();
  int metadataFD = fcntl(temp->fd(), F_DUPFD_CLOEXEC, 0);
  if (metadataFD < 0 || entry->adopt(metadataFD) != 0) {
    int e = errno;
    setError(error, Error::make(kUnixErrorDomain, e, "failed to open %@: %s", path, strerror(e)));
    return nullptr;
  }
  *metadataEntry = std::move(entry);
  return temp;
}

std::unique_ptr<TemporaryFile> TemporaryFile::create(std::shared_ptr<const NoFollowPath> folder, int* err) {
  waitIfExiting();
  std::shared_lock<std::shared_mutex> guard(registryLock());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = kNamePrefix + randomSuffix();
    int fd = openat(folder->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::unique_ptr<TemporaryFile> file(new TemporaryFile(folder, fd, std::move(name)));
      std::lock_guard<std::mutex> set(registrySetLock());
      registry().insert(file.get());
      return file;
    }
    if (errno != EEXIST) break;
  }
  *err = errno;
  return nullptr;
}

TemporaryFile::~TemporaryFile() {
  if (registered_) {
    waitIfExiting();
    std::shared_lock<std::shared_mutex> guard(registryLock());
    if (registered_) {
      if (unlinkat(folder_->fd(), name_.c_str(), 0) != 0 && errno != ENOENT) {
        int e = errno;
        VTLogError("failed to delete incomplete file %@: %s", name_, strerror(e));
      }
      std::lock_guard<std::mutex> set(registrySetLock());
      registry().erase(this);
    }
  }
  if (fd_ >= 0) close(fd_);
}

int TemporaryFile::closeDescriptor() {
  if (fd_ < 0) return 0;
  int rc = close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  return rc;
}

int TemporaryFile::moveTo(const std::string& finalName) {
  waitIfExiting();
  std::shared_lock<std::shared_mutex> guard(registryLock());
  if (renameat(folder_->fd(), name_.c_str(), folder_->fd(), finalName.c_str()) != 0) return errno;
  registered_ = false;
  std::lock_guard<std::mutex> set(registrySetLock());
  registry().erase(this);
  return 0;
}

void TemporaryFile::removeAllBeforeExit() {
  exiting.store(true);
  registryLock().lock();  // never unlocked: the process ends now
  std::lock_guard<std::mutex> set(registrySetLock());
  for (TemporaryFile* file : registry()) unlinkat(file->folder_->fd(), file->name_.c_str(), 0);
}

bool TemporaryFile::isTemporaryName(const char* name) {
  const size_t prefixLength = strlen(kNamePrefix);
  if (strncmp(name, kNamePrefix, prefixLength) != 0) return false;
  const char* suffix = name + prefixLength;
  for (size_t i = 0; i < kSuffixLength; ++i) {
    const char c = suffix[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return suffix[kSuffixLength] == '\0';
}

void TemporaryFile::removeLeftovers(const NoFollowPath& folder, const std::string& path) {
  int fd = openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    int e = errno;
    if (fd >= 0) close(fd);
    VTLogDebug("not looking for incomplete files in %@: %s", path, strerror(e));
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    if (!isTemporaryName(entry->d_name)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = entry->d_name;
    // Exclusively, so that a creation under way has registered its file:
    // a name this process is writing is never taken for a leftover.
    waitIfExiting();
    std::unique_lock<std::shared_mutex> guard(registryLock());
    bool live = false;
    {
      std::lock_guard<std::mutex> set(registrySetLock());
      for (const TemporaryFile* file : registry()) live = live || file->name_ == name;
    }
    if (live) continue;
    if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) {
      VTLogDetail("removed incomplete file %@/%@ of an earlier run", path, name);
    } else if (errno != ENOENT) {
      int e = errno;
      VTLogError("failed to delete incomplete file %@/%@: %s", path, name, strerror(e));
    }
  }
  closedir(dir);
}
