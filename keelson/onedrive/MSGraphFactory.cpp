/*
 * Makes MSGraph adapters that hold a pointer to their factory, so access token lookups and stores
 * through it meet in one cache keyed by refresh token.
 */
#include "keelson/onedrive/MSGraphFactory.h"

#include "keelson/onedrive/MSGraph.h"

MSGraphFactory::MSGraphFactory(MSGraphSettings settings) : settings_(std::move(settings)) {}

MSGraphFactory& MSGraphFactory::sharedMSGraphFactory() {
  // Allocated once and left undeleted, so code still running while statics are destroyed at exit
  // finds a valid factory.
  static MSGraphFactory* factory = new MSGraphFactory();
  return *factory;
}

std::unique_ptr<MSGraph> MSGraphFactory::msGraphWithRefreshToken(const std::string& refreshToken, bool isSharePoint) {
  return std::make_unique<MSGraph>(refreshToken, isSharePoint, this, settings_);
}

std::optional<std::string> MSGraphFactory::msGraphAccessTokenForRefreshToken(const std::string& refreshToken) {
  return accessTokensByRefreshToken_.accessTokenForKey(refreshToken);
}

void MSGraphFactory::msGraphDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                                 const std::string& refreshToken) {
  accessTokensByRefreshToken_.setAccessToken(accessToken, refreshToken);
}
