/*
 * Look-ups and stores both build their cache key with keyFor, so a token stored for one pair of
 * credentials is found again by the same pair.
 */
#include "keelson/googlecloudstorage/GoogleCloudStorageFactory.h"

GoogleCloudStorageFactory& GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory() {
  // Initialised once even when threads race, and never deleted, so code running during exit can
  // still use it.
  static GoogleCloudStorageFactory* factory = new GoogleCloudStorageFactory();
  return *factory;
}

// The refresh token wins when both are given; the private key is then ignored.
std::string GoogleCloudStorageFactory::keyFor(const std::optional<std::string>& refreshToken,
                                              const std::optional<std::string>& privateKey) {
  // The two kinds of key never meet: a refresh token is no PEM text.
  return refreshToken ? "refresh:" + *refreshToken : "key:" + privateKey.value_or("");
}

std::optional<std::string> GoogleCloudStorageFactory::googleCloudStorageAccessTokenForRefreshToken(
    const std::optional<std::string>& refreshToken, const std::optional<std::string>& privateKey) {
  return accessTokensByRefreshToken_.accessTokenForKey(keyFor(refreshToken, privateKey));
}

void GoogleCloudStorageFactory::googleCloudStorageDidChangeAccessToken(
    const std::optional<std::string>& accessToken, const std::optional<std::string>& refreshToken,
    const std::optional<std::string>& privateKey) {
  accessTokensByRefreshToken_.setAccessToken(accessToken, keyFor(refreshToken, privateKey));
}
