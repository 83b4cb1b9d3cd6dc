#pragma once
// The process-wide cache of Google Drive access tokens, keyed by refresh
// token: made on first use, kept until exit, never persisted. A token is
// used until the service refuses it (HTTP 401); the one fetched instead
// replaces it. No expiry is recorded.
//
// Thread-safe: the cache's lock ("GoogleDriveFactory lock") is held for one
// look-up or store only, never during a request. Tokens are never logged.
#include "keelson/googledrive/GoogleDriveDelegate.h"
#include "keelson/servicerequest/AccessTokenCache.h"

class GoogleDriveFactory : public GoogleDriveDelegate {
 public:
  static GoogleDriveFactory& sharedGoogleDriveFactory();

  std::optional<std::string> googleDriveAccessTokenForRefreshToken(const std::string& refreshToken) override;
  void googleDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                       const std::string& refreshToken) override;

  GoogleDriveFactory(const GoogleDriveFactory&) = delete;
  GoogleDriveFactory& operator=(const GoogleDriveFactory&) = delete;

 private:
  GoogleDriveFactory() = default;
  AccessTokenCache accessTokensByRefreshToken_;
};
