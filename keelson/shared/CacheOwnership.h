#pragma once
// The process-wide owner (uid, gid) given to every cache, lock, database, log
// and restored file the process creates, so that files made by a root
// process stay usable by the user it acts for.
//
// Starts as the process's real ids (getuid, getgid) when first used. The
// restore engine replaces them with the ids of its parameter record before it
// creates any cache or log file.
//
// Thread-safe: both ids are read and replaced together, so a reader never
// sees the uid of one setting with the gid of another. setUID is meant to be
// called once, on the main thread, before worker threads start.
#include <atomic>
#include <cstdint>

class CacheOwnership {
 public:
  // The singleton, made on first use; it lives until the process exits.
  static CacheOwnership& sharedCacheOwnership();

  CacheOwnership(const CacheOwnership&) = delete;
  CacheOwnership& operator=(const CacheOwnership&) = delete;

  // Replaces both ids.
  void setUID(uint32_t uid, uint32_t gid);
  uint32_t uid() const;
  uint32_t gid() const;

 private:
  CacheOwnership();
  // uid in the high 32 bits, gid in the low 32 bits.
  std::atomic<uint64_t> ids_;
};
