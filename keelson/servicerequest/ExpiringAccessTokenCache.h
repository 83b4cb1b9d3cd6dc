#pragma once
// The access tokens of one OAuth service that states their lifetime, keyed
// by refresh token, each with its expiry date (or none: it never expires).
// A lookup at or after the expiry date removes the entry and answers none;
// the removal is logged at debug level without the token. The time comes
// from the environment given at construction, so tests can move it.
//
// Locking as AccessTokenCache: the cache's own lock is held for one lookup
// or store only. Nothing is persisted.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keelson/servicerequest/ServiceRequestEnvironment.h"
#include "keelson/shared/Date.h"

class ExpiringAccessTokenCache {
 public:
  // `environment` null: ServiceRequestEnvironment::standard().
  explicit ExpiringAccessTokenCache(std::shared_ptr<ServiceRequestEnvironment> environment = nullptr);
  ExpiringAccessTokenCache(const ExpiringAccessTokenCache&) = delete;
  ExpiringAccessTokenCache& operator=(const ExpiringAccessTokenCache&) = delete;

  std::optional<std::string> accessTokenForKey(const std::string& key);
  // Stores the token with its expiry date, or removes the entry when there
  // is no token.
  void setAccessToken(const std::optional<std::string>& accessToken, const std::string& key,
                      const std::optional<Date>& expirationDate);

 private:
  struct Entry {
    std::string accessToken;
    std::optional<Date> expirationDate;
  };
  const std::shared_ptr<ServiceRequestEnvironment> environment_;
  std::mutex lock_;  // guards entries_
  std::map<std::string, Entry> entries_;
};
