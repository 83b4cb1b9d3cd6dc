#pragma once
// The process-wide cache of Amazon Drive access tokens with their expiry
// dates, keyed by refresh token, and the maker of AmazonDrive clients that
// use it. A lookup at or after a token's expiry date drops the entry (no
// margin) and answers none, so the next request runs a grant first; a
// token the service refuses earlier (401, "Token has expired") is replaced
// through the request's retry loop. Nothing is persisted.
//
// sharedAmazonDriveFactory() is made on first use with the default settings
// and lives until exit. "AmazonDriveFactory lock" (inside the cache) is held
// for one lookup or one store only. Any thread.
#include <memory>
#include <optional>
#include <string>

#include "keelson/amazondrive/AmazonDriveDelegate.h"
#include "keelson/amazondrive/AmazonDriveSettings.h"
#include "keelson/servicerequest/ExpiringAccessTokenCache.h"

class AmazonDrive;

class AmazonDriveFactory : public AmazonDriveDelegate {
 public:
  explicit AmazonDriveFactory(AmazonDriveSettings settings = AmazonDriveSettings());
  AmazonDriveFactory(const AmazonDriveFactory&) = delete;
  AmazonDriveFactory& operator=(const AmazonDriveFactory&) = delete;

  static AmazonDriveFactory& sharedAmazonDriveFactory();

  // A new client (target type 9) for the target UUID, which names its
  // endpoint file, and the refresh token. Makes no request and cannot fail;
  // the factory must outlive the client.
  std::unique_ptr<AmazonDrive> amazonDriveWithCacheUUID(const std::string& cacheUUID, const std::string& refreshToken);

  std::optional<std::string> amazonDriveAccessTokenForRefreshToken(const std::string& refreshToken) override;
  void amazonDriveDidChangeAccessToken(const std::optional<std::string>& accessToken, const std::string& refreshToken,
                                       const std::optional<Date>& expirationDate) override;

  const AmazonDriveSettings& settings() const { return settings_; }

 private:
  const AmazonDriveSettings settings_;
  ExpiringAccessTokenCache expiringAccessTokensByRefreshToken_;  // "AmazonDriveFactory lock"
};
