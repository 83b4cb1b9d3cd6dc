/*
 * Keeps each object together with its file's modification time and checks that time again on
 * lookup, so a changed file is noticed only when its path is asked for.
 */
#include "keelson/filecache/FileCache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "keelson/shared/Log.h"

namespace {

bool modificationTime(const std::string& path, struct timespec* mtime) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    VTLogError("error getting lstat of %@: %s", path, strerror(errno));
    return false;
  }
  *mtime = st.st_mtim;
  return true;
}

}  // namespace

std::shared_ptr<void> FileCache::cachedObjectForPath(const std::string& path) {
  std::optional<std::shared_ptr<DatedObject>> entry = lruDict_.objectForKey(path);
  if (!entry) return nullptr;
  struct timespec mtime;
  if (!modificationTime(path, &mtime)) return nullptr;
  // Equality, not "newer than": a file put back with an older time is a miss too.
  if ((*entry)->mtime_sec() == mtime.tv_sec && (*entry)->mtime_nsec() == mtime.tv_nsec) {
    return (*entry)->obj();
  }
  lruDict_.removeObjectForKey(path);
  return nullptr;
}

void FileCache::cacheObject(std::shared_ptr<void> object, const std::string& path) {
  struct timespec mtime;
  // Returning here leaves an earlier entry for the path in place, to be judged by the next lookup.
  if (!modificationTime(path, &mtime)) return;
  auto entry = std::make_shared<DatedObject>();
  entry->setObj(std::move(object));
  entry->setMtime_sec(mtime.tv_sec);
  entry->setMtime_nsec(mtime.tv_nsec);
  lruDict_.setObject(std::move(entry), path);
}

void FileCache::removeCachedObjectForPath(const std::string& path) {
  lruDict_.removeObjectForKey(path);
}
