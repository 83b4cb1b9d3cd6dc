#pragma once
// The process-wide cache of Google Cloud Storage access tokens: made on
// first use, kept until exit, never persisted; keyed by the refresh token,
// or by the private key text for a service account without one. A token is
// used until the service refuses it (HTTP 401).
//
// Thread-safe: the cache's lock ("GoogleCloudStorageFactory lock") is held
// for one look-up or store only. Tokens and keys are never logged.
#include "keelson/googlecloudstorage/GoogleCloudStorageDelegate.h"
#include "keelson/servicerequest/AccessTokenCache.h"

class GoogleCloudStorageFactory : public GoogleCloudStorageDelegate {
 public:
  static GoogleCloudStorageFactory& sharedGoogleCloudStorageFactory();

  std::optional<std::string> googleCloudStorageAccessTokenForRefreshToken(
      const std::optional<std::string>& refreshToken, const std::optional<std::string>& privateKey) override;
  void googleCloudStorageDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                              const std::optional<std::string>& refreshToken,
                                              const std::optional<std::string>& privateKey) override;

  GoogleCloudStorageFactory(const GoogleCloudStorageFactory&) = delete;
  GoogleCloudStorageFactory& operator=(const GoogleCloudStorageFactory&) = delete;

 private:
  GoogleCloudStorageFactory() = default;
  static std::string keyFor(const std::optional<std::string>& refreshToken,
                            const std::optional<std::string>& privateKey);
  AccessTokenCache accessTokensByRefreshToken_;
};
