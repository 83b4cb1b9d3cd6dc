/*
 * Hands each thread its own pooled authorization: check-out takes the entry out of the map or runs
 * an authorization request, and check-in puts a config back under the calling thread's key, so a
 * config that is not checked in makes the thread's next check-out authorize again.
 */
#include "keelson/b2/B2ConfigFactory.h"

#include "keelson/b2/B2GetConfigRequest.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/shared/StringFormat.h"

B2ConfigFactory& B2ConfigFactory::sharedB2ConfigFactory() {
  static B2ConfigFactory* shared = new B2ConfigFactory();
  return *shared;
}

std::string B2ConfigFactory::keyForKeyId(const std::string& keyId) {
  return stringWithFormat("%@:%qu", keyId, B2RequestLoop::currentThreadIdentity());
}

std::optional<B2Config> B2ConfigFactory::acquireB2ConfigForKeyId(const B2Account& account,
                                                                 TargetConnectionDelegate* delegate, Error* error) {
  // A unique_lock, since the request loop gets it through PoolLockScope and lets go of it during
  // pauses, which a lock_guard does not allow.
  std::unique_lock<std::mutex> lock(lock_);
  B2RequestLoop::PoolLockScope held(lock);
  return lockedAcquireB2ConfigForKeyId(account, delegate, error);
}

std::optional<B2Config> B2ConfigFactory::lockedAcquireB2ConfigForKeyId(const B2Account& account,
                                                                       TargetConnectionDelegate* delegate,
                                                                       Error* error) {
  auto found = b2Configs_.find(keyForKeyId(account.keyId));
  if (found != b2Configs_.end()) {
    // Moved out before the erase, which destroys the map's entry. An entry with another key or
    // host stays erased too.
    Pooled pooled = std::move(found->second);
    b2Configs_.erase(found);
    if (pooled.key == account.key && pooled.authorizationHost == account.authorizationHost) return pooled.config;
  }
  return B2GetConfigRequest(account).b2ConfigWithTargetConnectionDelegate(delegate, error);
}

void B2ConfigFactory::releaseB2Config(const B2Config& config, const B2Account& account) {
  const std::string key = keyForKeyId(account.keyId);
  std::lock_guard<std::mutex> lock(lock_);
  b2Configs_.insert_or_assign(key, Pooled{config, account.key, account.authorizationHost});
}
