/*
 * Passes token look-ups and stores on to a single shared cache, so a token fetched by one request
 * serves later ones with the same refresh token.
 */
#include "keelson/googledrive/GoogleDriveFactory.h"

// Never deleted, so the reference stays valid even while other static objects are destroyed.
GoogleDriveFactory& GoogleDriveFactory::sharedGoogleDriveFactory() {
  // Made once under the runtime's own lock; lives until exit.
  static GoogleDriveFactory* factory = new GoogleDriveFactory();
  return *factory;
}

std::optional<std::string> GoogleDriveFactory::googleDriveAccessTokenForRefreshToken(
    const std::string& refreshToken) {
  return accessTokensByRefreshToken_.accessTokenForKey(refreshToken);
}

void GoogleDriveFactory::googleDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                                         const std::string& refreshToken) {
  accessTokensByRefreshToken_.setAccessToken(accessToken, refreshToken);
}
