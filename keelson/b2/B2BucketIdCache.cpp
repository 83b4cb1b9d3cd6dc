/*
 * Maps bucket names to ids under one lock, through a single instance that is never destroyed.
 */
#include "keelson/b2/B2BucketIdCache.h"

B2BucketIdCache& B2BucketIdCache::sharedB2BucketIdCache() {
  static B2BucketIdCache* shared = new B2BucketIdCache();
  return *shared;
}

void B2BucketIdCache::setBucketId(const std::string& bucketId, const std::string& bucketName) {
  std::lock_guard<std::mutex> lock(lock_);
  bucketIdsByName_.insert_or_assign(bucketName, bucketId);
}

std::optional<std::string> B2BucketIdCache::bucketIdForBucketName(const std::string& bucketName) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = bucketIdsByName_.find(bucketName);
  if (it == bucketIdsByName_.end()) return std::nullopt;
  // The id is copied out before the lock is released, so a later replacement cannot affect it.
  return it->second;
}
