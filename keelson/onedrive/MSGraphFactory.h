#pragma once
// The process-wide cache of Microsoft Graph access tokens, keyed by refresh
// token, and the maker of MSGraph storage adapters that use it. Entries
// never expire: a token is used until the service refuses it (HTTP 401),
// and the token fetched then replaces it for every adapter with the same
// refresh token. Nothing is persisted.
//
// sharedMSGraphFactory() is made on first use with the default settings and
// lives until exit. "MSGraphFactory lock" (inside the cache) is held for
// one lookup or one store only. Any thread.
#include <memory>
#include <optional>
#include <string>

#include "keelson/onedrive/MSGraphDelegate.h"
#include "keelson/onedrive/MSGraphSettings.h"
#include "keelson/servicerequest/AccessTokenCache.h"

class MSGraph;

class MSGraphFactory : public MSGraphDelegate {
 public:
  explicit MSGraphFactory(MSGraphSettings settings = MSGraphSettings());
  MSGraphFactory(const MSGraphFactory&) = delete;
  MSGraphFactory& operator=(const MSGraphFactory&) = delete;

  static MSGraphFactory& sharedMSGraphFactory();

  // A new adapter for the refresh token: OneDrive (isSharePoint false,
  // target type 8) or SharePoint (true, type 15). Makes no request. The
  // factory must outlive it.
  std::unique_ptr<MSGraph> msGraphWithRefreshToken(const std::string& refreshToken, bool isSharePoint);

  std::optional<std::string> msGraphAccessTokenForRefreshToken(const std::string& refreshToken) override;
  void msGraphDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                   const std::string& refreshToken) override;

  const MSGraphSettings& settings() const { return settings_; }

 private:
  const MSGraphSettings settings_;
  AccessTokenCache accessTokensByRefreshToken_;  // "MSGraphFactory lock"
};
