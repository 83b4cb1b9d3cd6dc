/*
 * Holds the targets stored as property lists in one folder as a list sorted by UUID, and tells
 * listeners how that list changes. Saving and deleting touch the files first; after construction
 * the list is replaced by rereading the whole folder and comparing it with the previous list, so
 * local changes and those of other processes take the same path. A background thread, started when
 * a listener is added, watches the folder and triggers that reload. One mutex guards the list and
 * the listeners for short accesses, while a recursive one keeps whole reloads, callbacks included,
 * one at a time.
 */
#include "keelson/targets/TargetFactory.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "keelson/io/CachedFile.h"
#include "keelson/io/FileManagerExtra.h"
#include "keelson/io/LocalTreeRemoval.h"
#include "keelson/io/Streams.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/ThreadStart.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/targets/UUIDSyntax.h"

namespace {

constexpr const char* kTargetFileSuffix = ".target";
constexpr int kCoalesceMilliseconds = 1000;
// IN_CLOSE_WRITE reports a file when its writer closes it, IN_MOVED_TO one renamed into place.
// IN_ONLYDIR is not an event: it makes adding the watch fail when the path is not a directory.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

Error factoryError(std::string description) {
  return Error(TargetFactory::kErrorDomain, -1, std::move(description));
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A target file is a property list of a few kilobytes; the plist reader
// takes XML files up to the same size.
constexpr uint64_t kMaxTargetFileSize = 1024 * 1024;

// The whole file: a regular file, not a link, read without blocking and
// no longer than a target file can be.
std::optional<Data> readFileNoFollow(const std::string& path, Error* error) {
  Error readError;
  std::optional<Data> data = CachedFile::contents(path, kMaxTargetFileSize, &readError);
  if (!data) {
    const int err = static_cast<int>(readError.code());
    setError(error, Error::make(kUnixErrorDomain, err, "failed to read %@: %s", path, strerror(err)));
  }
  return data;
}

// Reads every pending event; true when the watched folder itself went away.
bool drainEvents(int fd) {
  bool folderGone = false;
  alignas(struct inotify_event) char buffer[4096];
  // The descriptor is non-blocking, so read returns -1 once the queue is empty instead of hanging.
  // File names in the events are ignored, because the caller rereads the whole folder anyway.
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) folderGone = true;
      // len counts the name with its NUL padding: "a.target" takes 16 bytes after the 16-byte
      // header, so the next event starts 32 bytes further on.
      p += sizeof(struct inotify_event) + event->len;
    }
  }
  return folderGone;
}

}  // namespace

TargetFactory& TargetFactory::sharedTargetFactory() {
  // Never deleted, so the monitor thread can use it until the process ends, whatever the order in
  // which other statics are destroyed.
  static TargetFactory* shared =
      new TargetFactory(UserLibrary::kivUserLibraryPath() + "/config/targets", UserLibrary::kivCachePath());
  return *shared;
}

TargetFactory::TargetFactory(std::string targetsDir, std::string cachePath)
    : targetsDir_(std::move(targetsDir)), cachePath_(std::move(cachePath)) {
  Error error;
  // A failed load is only logged, and the factory starts with an empty list.
  auto loaded = loadSortedTargets(&error);
  if (loaded) {
    sortedTargets_ = std::move(*loaded);
  } else {
    VTLogError("failed to load targets: %@", error);
  }
}

// The monitor thread uses this object's members, so it has to be joined before they are destroyed.
TargetFactory::~TargetFactory() { stopMonitor(); }

std::vector<std::shared_ptr<Target>> TargetFactory::sortedTargets() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy, so callers iterate without the lock and a reload cannot invalidate their
  // iterators.
  return sortedTargets_;
}

std::shared_ptr<Target> TargetFactory::targetWithUUID(const std::string& uuid) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& target : sortedTargets_) {
    if (target->targetUUID() == uuid) return target;
  }
  return nullptr;
}

std::optional<std::string> TargetFactory::pathForTarget(const Target& target, Error* error) const {
  // The UUID becomes a file name, so it is checked before any path is built. doDeleteTarget relies
  // on the same check for the cache folder's path.
  if (!UUIDSyntax::isValidUUID(target.targetUUID())) {
    setError(error, factoryError(stringWithFormat("invalid target UUID '%@'", target.targetUUID())));
    return std::nullopt;
  }
  return targetsDir_ + "/" + target.targetUUID() + kTargetFileSuffix;
}

std::shared_ptr<Target> TargetFactory::targetWithPlistPath(const std::string& path, Error* error) {
  std::optional<Data> data = readFileNoFollow(path, error);
  if (!data) return nullptr;
  Error parseError;
  std::shared_ptr<DictNode> plist = DictNode::dictNodeWithXMLData(*data, &parseError);
  if (!plist) {
    setError(error, factoryError(stringWithFormat("error parsing %@: %@", path, parseError)));
    return nullptr;
  }
  auto typeNode = plist->stringNodeForKey("targetType");
  std::optional<std::string> type = typeNode ? typeNode->stringValue() : std::nullopt;
  // A missing key gives nullopt, which also differs from "s3" and is refused. Target writes "s3"
  // for every kind of storage; the adapter is chosen from the endpoint.
  if (type != "s3") {
    setError(error, factoryError(stringWithFormat("unknown target type '%@'", type)));
    return nullptr;
  }
  return Target::createWithPlist(*plist, error);
}

std::optional<std::vector<std::shared_ptr<Target>>> TargetFactory::loadSortedTargets(
    Error* error) const {
  std::vector<std::shared_ptr<Target>> targets;
  DIR* dir = opendir(targetsDir_.c_str());
  if (!dir) {
    // No folder means no targets, a valid empty result after which a reload reports every earlier
    // target as deleted. Other errors return nullopt, which makes the reload keep the old list.
    if (errno == ENOENT) return targets;
    int err = errno;
    setError(error, Error::make(kUnixErrorDomain, err, "failed to list %@: %s", targetsDir_,
                                strerror(err)));
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // The strict comparison skips a file named just ".target" (7 characters) and accepts
    // "a.target" (8).
    if (name.size() > strlen(kTargetFileSuffix) && endsWith(name, kTargetFileSuffix)) {
      names.push_back(std::move(name));
    }
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = targetsDir_ + "/" + name;
    Error fileError;
    auto target = targetWithPlistPath(path, &fileError);
    if (!target) {
      VTLogError("failed to parse target file %@: %@", name, fileError);
      // One bad file does not hide the others. A target loaded earlier whose file no longer parses
      // drops out of the list and is reported as deleted.
      continue;
    }
    VTLogDebugObj(this, "loaded target %@ from %@", target->targetUUID(), path);
    targets.push_back(std::move(target));
  }
  std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
    return a->targetUUID() < b->targetUUID();
  });
  return targets;
}

bool TargetFactory::saveTarget(const Target& target, Error* error) {
  std::optional<std::string> path = pathForTarget(target, error);
  if (!path) return false;
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  if (!FileManagerExtra::createDirectoryAtPath(targetsDir_, true, owner.uid(), owner.gid(), error)) {
    return false;
  }
  Data xml = target.toPlist()->XMLData();
  VTLogDebugObj(this, "writing XML data for target %@ to %@", target.targetUUID(), *path);
  if (!Streams::writeData(xml, *path, owner.uid(), owner.gid(), nullptr, error)) return false;
  // Reloads on the calling thread, so listeners run before this returns. The monitor may reload
  // for the same write, but it then finds equal targets and notifies nobody.
  refresh();
  return true;
}

bool TargetFactory::doDeleteTarget(const Target& target, Error* error) {
  std::optional<std::string> path = pathForTarget(target, error);
  if (!path) return false;
  VTLogDebugObj(this, "deleting XML data for target %@: %@", target.targetUUID(), *path);
  // This step decides the result. If it fails, even because the file is missing, the secret, pass
  // phrase and cache are left alone; once the file is gone, cleanup failures are only logged.
  if (unlink(path->c_str()) != 0) {
    int err = errno;
    setError(error, Error::make(kUnixErrorDomain, err, "failed to remove %@: %s", *path,
                                strerror(err)));
    return false;
  }
  Error cleanup;
  if (!target.deleteSecret(&cleanup)) {
    VTLogError("error deleting secret for %@: %@", target.targetUUID(), cleanup);
  }
  if (!target.deletePassphrase(&cleanup)) {
    VTLogError("error deleting passphrase for %@: %@", target.targetUUID(), cleanup);
  }
  const std::string cacheFolder = cachePath_ + "/" + target.targetUUID();
  struct stat st;
  if (lstat(cacheFolder.c_str(), &st) == 0 && !LocalTreeRemoval::removeItemAtPath(cacheFolder, &cleanup)) {
    VTLogError("error deleting cache for target %@: %@", target.targetUUID(), cleanup);
  }
  return true;
}

bool TargetFactory::deleteTarget(const Target& target, Error* error) {
  if (!doDeleteTarget(target, error)) return false;
  refresh();
  return true;
}

bool TargetFactory::replaceTarget(const Target& oldTarget, const Target& newTarget, Error* error) {
  // There is no refresh between the two steps, so for an unchanged UUID listeners get one update
  // instead of a deletion and an addition, unless the monitor reloads in between.
  if (!doDeleteTarget(oldTarget, error)) return false;
  return saveTarget(newTarget, error);
}

bool TargetFactory::deleteAllTargets(Error* error) {
  // Walks a copy of the list and stops at the first failure; targets handled before it stay
  // deleted.
  for (const auto& target : sortedTargets()) {
    if (!doDeleteTarget(*target, error)) return false;
  }
  return true;
}

void TargetFactory::refresh() { targetFilesChanged(); }

void TargetFactory::targetFilesChanged() {
  // Held through the callbacks, so listeners hear of reloads in order. It is recursive because a
  // listener that saves or deletes a target comes back here through refresh() on the same thread.
  std::lock_guard<std::recursive_mutex> reload(reloadLock_);
  Error error;
  auto loaded = loadSortedTargets(&error);
  if (!loaded) {
    VTLogError("error reloading targets from files: %@", error);
    return;
  }
  std::vector<std::shared_ptr<Target>> old;
  std::set<std::shared_ptr<TargetFactoryChangeListener>> listeners;
  {
    // This mutex is not recursive and is released before the callbacks, so listeners may call
    // sortedTargets() or removeChangeListener(). A listener removed during a round can still be
    // called from the copied set.
    std::lock_guard<std::mutex> guard(lock_);
    old = std::move(sortedTargets_);
    sortedTargets_ = *loaded;
    listeners = listeners_;
  }
  std::map<std::string, std::shared_ptr<Target>> oldByUUID, newByUUID;
  for (const auto& t : old) oldByUUID[t->targetUUID()] = t;
  for (const auto& t : *loaded) newByUUID[t->targetUUID()] = t;
  // With old targets A and B, and new ones B (changed) and C, listeners hear that A was deleted, B
  // updated and then C added.
  for (const auto& [uuid, oldTarget] : oldByUUID) {
    auto it = newByUUID.find(uuid);
    if (it == newByUUID.end()) {
      for (const auto& l : listeners) l->targetFactoryTargetWasDeleted(oldTarget);
    } else if (!(*it->second == *oldTarget)) {
      for (const auto& l : listeners) l->targetFactoryTargetWasUpdatedFrom(oldTarget, it->second);
    }
  }
  for (const auto& [uuid, newTarget] : newByUUID) {
    if (oldByUUID.count(uuid) == 0) {
      for (const auto& l : listeners) l->targetFactoryTargetWasAdded(newTarget);
    }
  }
}

void TargetFactory::addChangeListener(std::shared_ptr<TargetFactoryChangeListener> listener) {
  if (!listener) return;
  std::lock_guard<std::mutex> guard(lock_);
  listeners_.insert(std::move(listener));
  if (monitor_.joinable()) return;
  // Must exist before the thread starts, since the thread polls it to learn when to stop.
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    VTLogError("eventfd error %d: %s", errno, strerror(errno));
    return;
  }
  // Without the thread the registry works as before; only changes made by
  // other processes go unseen until the next refresh.
  if (!ThreadStart::start(&monitor_, "the target file monitor", [this] { monitorForChanges(); }, nullptr)) {
    close(stopFd_);
    stopFd_ = -1;
  }
}

void TargetFactory::removeChangeListener(
    const std::shared_ptr<TargetFactoryChangeListener>& listener) {
  std::lock_guard<std::mutex> guard(lock_);
  listeners_.erase(listener);
}

void TargetFactory::stopMonitor() {
  std::thread monitor;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!monitor_.joinable()) return;
    // Moving the thread out makes a second call return early and lets the join run without lock_.
    // The monitor takes lock_ when it reloads, so joining under it could deadlock.
    monitor = std::move(monitor_);
  }
  // An eventfd takes an 8-byte counter. The monitor never reads it back, so the descriptor stays
  // readable and whichever poll comes next sees the stop.
  uint64_t one = 1;
  if (write(stopFd_, &one, sizeof one) != sizeof one) {
    VTLogError("failed to stop the target file monitor: %s", strerror(errno));
  }
  monitor.join();
  close(stopFd_);
  stopFd_ = -1;
}

void TargetFactory::monitorForChanges() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    VTLogError("inotify_init1 error %d: %s", errno, strerror(errno));
    return;
  }
  int watch = -1;
  bool stop = false;
  while (!stop) {
    if (watch < 0) {
      // The watch is set before the reload, so a change made while files are being read is queued
      // as an event rather than missed.
      watch = inotify_add_watch(fd, targetsDir_.c_str(), kWatchMask);
      // Catch up with whatever changed while the folder was not watched.
      if (watch >= 0) targetFilesChanged();
    }
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // Without a watch (no folder yet), look again every second.
    int n = poll(fds, 2, watch < 0 ? 1000 : -1);
    if (n < 0 && errno != EINTR) {
      VTLogError("poll error %d: %s", errno, strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) break;
    // A timeout or an interrupted poll leaves revents at 0 and goes round again, which retries a
    // missing watch.
    if (!(fds[0].revents & POLLIN)) continue;
    if (drainEvents(fd)) {
      // A renamed folder keeps its watch under the new name, so the watch is dropped here and the
      // next turn watches the configured path again.
      inotify_rm_watch(fd, watch);
      watch = -1;
    }
    targetFilesChanged();
    // Events of the next second are folded into one more reload.
    bool more = false;
    // The deadline is fixed, so steady activity cannot postpone the reload. After a change at 0 ms
    // is loaded at once, changes at 200 and 700 ms share one reload at about 1000 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCoalesceMilliseconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      // A failed poll leaves revents untouched, so after an interruption old flags would be taken
      // for new events.
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        stop = true;
        break;
      }
      if (fds[0].revents & POLLIN) {
        more = true;
        // Removing a watch queues an IN_IGNORED event of its own, so the folder can be reported
        // gone when watch is already -1.
        if (drainEvents(fd) && watch >= 0) {
          inotify_rm_watch(fd, watch);
          watch = -1;
        }
      }
    }
    if (more && !stop) targetFilesChanged();
  }
  close(fd);
}
