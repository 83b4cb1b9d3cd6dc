#pragma once
// The access tokens of one OAuth service, keyed by the refresh token (or
// the other credential) they were fetched with. Entries never expire: a
// token is used until the service refuses it, and then the one fetched
// instead replaces it. Nothing is persisted.
//
// The service's token factory owns one and holds it for the process's
// life. The cache's own lock (the factory's "<Service>Factory lock") is held
// for one lookup or one store only, never across a request, so two threads
// that both fetch a token both store it and the later store wins. Tokens
// are never logged here.
#include <map>
#include <mutex>
#include <optional>
#include <string>

class AccessTokenCache {
 public:
  AccessTokenCache() = default;
  AccessTokenCache(const AccessTokenCache&) = delete;
  AccessTokenCache& operator=(const AccessTokenCache&) = delete;

  std::optional<std::string> accessTokenForKey(const std::string& key);
  // Stores the token, or removes the entry when there is none.
  void setAccessToken(const std::optional<std::string>& accessToken, const std::string& key);

 private:
  std::mutex lock_;  // guards tokens_
  std::map<std::string, std::string> tokens_;
};
