#pragma once
// A size-bounded cache of objects made from local files, keyed by the file's
// path. An entry is valid while the file's modification time (seconds and
// nanoseconds, read without following a final symbolic link) is the one it
// had when the object was cached; when the cache is full, caching a new path
// evicts the path cached longest ago.
//
// Not thread-safe: the owner serialises every call.
#include <cstdint>
#include <memory>
#include <string>

#include "keelson/shared/DatedObject.h"
#include "keelson/shared/LRUDictionary.h"

class FileCache {
 public:
  // `maximumSize` must be at least 1.
  explicit FileCache(uint64_t maximumSize) : lruDict_(maximumSize) {}
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The cached object, or null: no entry; the file's time cannot be read
  // (logged "error getting lstat of %@: %s", the entry kept); or the time
  // changed (the entry is dropped).
  std::shared_ptr<void> cachedObjectForPath(const std::string& path);
  // Caches the object with the file's current modification time; nothing is
  // cached when that time cannot be read (logged as above).
  void cacheObject(std::shared_ptr<void> object, const std::string& path);
  void removeCachedObjectForPath(const std::string& path);

 private:
  LRUDictionary<std::string, std::shared_ptr<DatedObject>> lruDict_;
};
