/*
 * Holds both owner ids in one 64-bit atomic, so setUID replaces the pair in a single store and
 * each getter unpacks its half.
 */
#include "keelson/shared/CacheOwnership.h"

#include <unistd.h>

namespace {

// Widening before the shift keeps the uid's bits: uid 501, gid 20 give 0x000001F500000014.
uint64_t pack(uint32_t uid, uint32_t gid) { return (uint64_t{uid} << 32) | gid; }

}  // namespace

CacheOwnership& CacheOwnership::sharedCacheOwnership() {
  // Never destroyed, so threads still running at exit may read it.
  static CacheOwnership* shared = new CacheOwnership();
  return *shared;
}

CacheOwnership::CacheOwnership() : ids_(pack(getuid(), getgid())) {}

void CacheOwnership::setUID(uint32_t uid, uint32_t gid) { ids_.store(pack(uid, gid)); }

uint32_t CacheOwnership::uid() const { return static_cast<uint32_t>(ids_.load() >> 32); }

uint32_t CacheOwnership::gid() const { return static_cast<uint32_t>(ids_.load() & 0xffffffffu); }
