#pragma once
// Where the Google Cloud Storage requests keep their access tokens: keyed
// by the refresh token, or by the private key text when there is no
// refresh token. GoogleCloudStorageFactory is the one implementation.
#include <optional>
#include <string>

class GoogleCloudStorageDelegate {
 public:
  virtual ~GoogleCloudStorageDelegate() = default;
  virtual std::optional<std::string> googleCloudStorageAccessTokenForRefreshToken(
      const std::optional<std::string>& refreshToken, const std::optional<std::string>& privateKey) = 0;
  // Stores the token, or removes the entry when there is none.
  virtual void googleCloudStorageDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                                      const std::optional<std::string>& refreshToken,
                                                      const std::optional<std::string>& privateKey) = 0;
};
