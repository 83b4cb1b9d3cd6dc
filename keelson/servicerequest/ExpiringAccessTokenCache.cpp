/*
 * Keeps tokens with an optional expiry and drops a stale one when it is next looked up; no timer
 * sweeps the map.
 */
#include "keelson/servicerequest/ExpiringAccessTokenCache.h"

#include "keelson/shared/Log.h"

ExpiringAccessTokenCache::ExpiringAccessTokenCache(std::shared_ptr<ServiceRequestEnvironment> environment)
    : environment_(environment ? std::move(environment) : ServiceRequestEnvironment::standard()) {}

std::optional<std::string> ExpiringAccessTokenCache::accessTokenForKey(const std::string& key) {
  // The clock is read before the lock is taken, so the environment's code does not run under it.
  const Date now = environment_->now();
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Equality counts as expired: with expiry 100, a lookup at 99 gets the token and one at 100 does
  // not.
  if (it->second.expirationDate && !(*it->second.expirationDate > now)) {
    // Logged before the erase, which would invalidate the iterator that the date is read through.
    VTLogDebugObj(this, "access token expired at %@; removing it", *it->second.expirationDate);
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.accessToken;
}

void ExpiringAccessTokenCache::setAccessToken(const std::optional<std::string>& accessToken, const std::string& key,
                                              const std::optional<Date>& expirationDate) {
  std::lock_guard<std::mutex> guard(lock_);
  if (accessToken) {
    entries_[key] = Entry{*accessToken, expirationDate};
  } else {
    entries_.erase(key);
  }
}
