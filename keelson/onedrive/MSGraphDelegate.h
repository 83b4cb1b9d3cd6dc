#pragma once
// The access-token cache that Microsoft Graph requests use (the
// MSGraphFactory), keyed by refresh token. Both operations may be called
// from several threads at once.
#include <optional>
#include <string>

class MSGraphDelegate {
 public:
  virtual ~MSGraphDelegate() = default;
  // The cached access token, or none.
  virtual std::optional<std::string> msGraphAccessTokenForRefreshToken(const std::string& refreshToken) = 0;
  // Stores the token, or removes the entry when there is none.
  virtual void msGraphDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                           const std::string& refreshToken) = 0;
};
