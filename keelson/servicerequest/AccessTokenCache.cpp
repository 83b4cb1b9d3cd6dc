/*
 * Looks up, stores and drops tokens in one map under one lock; a lookup hands out a copy, which
 * outlives a later replacement or removal.
 */
#include "keelson/servicerequest/AccessTokenCache.h"

std::optional<std::string> AccessTokenCache::accessTokenForKey(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void AccessTokenCache::setAccessToken(const std::optional<std::string>& accessToken, const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  if (accessToken) {
    tokens_[key] = *accessToken;
  } else {
    tokens_.erase(key);
  }
}
