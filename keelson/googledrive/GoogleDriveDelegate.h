#pragma once
// Where the Google Drive requests keep their access tokens: one look-up and
// one store, both keyed by the account's refresh token.
// GoogleDriveFactory is the one implementation.
#include <optional>
#include <string>

class GoogleDriveDelegate {
 public:
  virtual ~GoogleDriveDelegate() = default;
  // A copy of the cached access token, or nothing.
  virtual std::optional<std::string> googleDriveAccessTokenForRefreshToken(const std::string& refreshToken) = 0;
  // Stores the token under the refresh token, or removes the entry when
  // there is none.
  virtual void googleDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                               const std::string& refreshToken) = 0;
};
