/*
 * Hands out clients that share one access-token cache, and serves as their delegate by forwarding
 * lookups and stores to that cache.
 */
#include "keelson/amazondrive/AmazonDriveFactory.h"

#include "keelson/amazondrive/AmazonDrive.h"

// The cache is built from settings_, so settings_ must stay declared before it in the class.
AmazonDriveFactory::AmazonDriveFactory(AmazonDriveSettings settings)
    : settings_(std::move(settings)), expiringAccessTokensByRefreshToken_(settings_.environment) {}

AmazonDriveFactory& AmazonDriveFactory::sharedAmazonDriveFactory() {
  // Allocated once and never deleted, so the reference stays valid even while static objects are
  // destroyed at exit. The language makes this first initialization thread-safe.
  static AmazonDriveFactory* factory = new AmazonDriveFactory();
  return *factory;
}

std::unique_ptr<AmazonDrive> AmazonDriveFactory::amazonDriveWithCacheUUID(const std::string& cacheUUID,
                                                                          const std::string& refreshToken) {
  return std::make_unique<AmazonDrive>(cacheUUID, refreshToken, *this, settings_);
}

std::optional<std::string> AmazonDriveFactory::amazonDriveAccessTokenForRefreshToken(const std::string& refreshToken) {
  return expiringAccessTokensByRefreshToken_.accessTokenForKey(refreshToken);
}

void AmazonDriveFactory::amazonDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                                         const std::string& refreshToken,
                                                         const std::optional<Date>& expirationDate) {
  expiringAccessTokensByRefreshToken_.setAccessToken(accessToken, refreshToken, expirationDate);
}
