#pragma once
// The process-wide cache from bucket name to bucket id, keyed by the name
// alone. Filled by the bucket lookups of the B2 client; nothing removes
// entries. The lock ("B2BucketIdCache lock") is held for one dictionary
// access only, never across a call.
#include <map>
#include <mutex>
#include <optional>
#include <string>

class B2BucketIdCache {
 public:
  static B2BucketIdCache& sharedB2BucketIdCache();

  B2BucketIdCache(const B2BucketIdCache&) = delete;
  B2BucketIdCache& operator=(const B2BucketIdCache&) = delete;

  // Replaces an earlier id of the name.
  void setBucketId(const std::string& bucketId, const std::string& bucketName);
  std::optional<std::string> bucketIdForBucketName(const std::string& bucketName);

 private:
  B2BucketIdCache() = default;
  std::mutex lock_;
  std::map<std::string, std::string> bucketIdsByName_;
};
