/*
 * Lends upload URLs to threads and takes them back, so that a thread can use one again for its
 * next upload to the same bucket. Check-out removes the entry from the map and requests a new URL
 * on a miss or mismatch; check-in stores it under the same key. A URL that is not checked in is
 * thereby forgotten.
 */
#include "keelson/b2/B2UploadConfigFactory.h"

#include "keelson/b2/B2GetUploadConfigRequest.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/shared/StringFormat.h"

B2UploadConfigFactory& B2UploadConfigFactory::sharedB2UploadConfigFactory() {
  static B2UploadConfigFactory* shared = new B2UploadConfigFactory();
  return *shared;
}

std::string B2UploadConfigFactory::keyForKeyId(const std::string& keyId, const std::string& bucketId) {
  // Key id "k1", bucket "b7" and thread 42 give "k1:b7:42", so threads do not take each other's
  // URLs.
  return stringWithFormat("%@:%@:%qu", keyId, bucketId, B2RequestLoop::currentThreadIdentity());
}

std::optional<B2UploadConfig> B2UploadConfigFactory::acquireB2UploadConfigForKeyId(
    const B2Account& account, const std::string& bucketId, TargetConnectionDelegate* delegate, Error* error) {
  std::unique_lock<std::mutex> lock(lock_);
  // Declared after the lock and so destroyed before it, while the mutex is still held.
  B2RequestLoop::PoolLockScope held(lock);
  return lockedAcquireB2UploadConfigForKeyId(account, bucketId, delegate, error);
}

std::optional<B2UploadConfig> B2UploadConfigFactory::lockedAcquireB2UploadConfigForKeyId(
    const B2Account& account, const std::string& bucketId, TargetConnectionDelegate* delegate, Error* error) {
  auto found = b2UploadConfigs_.find(keyForKeyId(account.keyId, bucketId));
  if (found != b2UploadConfigs_.end()) {
    Pooled pooled = std::move(found->second);
    // Erased before the comparison, so an entry with another key or host is gone even though it is
    // not returned.
    b2UploadConfigs_.erase(found);
    if (pooled.key == account.key && pooled.authorizationHost == account.authorizationHost) return pooled.config;
  }
  return B2GetUploadConfigRequest(account, bucketId).b2UploadConfigWithTargetConnectionDelegate(delegate, error);
}

void B2UploadConfigFactory::releaseB2UploadConfig(const B2UploadConfig& config, const B2Account& account,
                                                  const std::string& bucketId) {
  const std::string key = keyForKeyId(account.keyId, bucketId);
  std::lock_guard<std::mutex> lock(lock_);
  b2UploadConfigs_.insert_or_assign(key, Pooled{config, account.key, account.authorizationHost});
}
