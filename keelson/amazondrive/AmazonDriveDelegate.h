#pragma once
// The access-token cache that Amazon Drive requests use (the
// AmazonDriveFactory), keyed by refresh token. Both operations may be
// called from several threads at once.
#include <optional>
#include <string>

#include "keelson/shared/Date.h"

class AmazonDriveDelegate {
 public:
  virtual ~AmazonDriveDelegate() = default;
  // A usable access token (one whose expiry date has not come), or none.
  virtual std::optional<std::string> amazonDriveAccessTokenForRefreshToken(const std::string& refreshToken) = 0;
  // Stores the token with its expiry date, or removes the entry when there
  // is no token.
  virtual void amazonDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                               const std::string& refreshToken,
                                               const std::optional<Date>& expirationDate) = 0;
};
