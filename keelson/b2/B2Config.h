#pragma once
// One account authorization: the parsed answer of b2_authorize_account.
// The accessors read its members "accountId", "authorizationToken" (sent
// as "Authorization" with every API call and download), "apiUrl" (base of
// the API calls) and "downloadUrl" (base of downloads); create() refuses an
// answer that lacks any of them as a string, so the accessors always have a
// value. Other members are kept; of them only "allowed" is read: a key
// restricted to one bucket names that bucket there.
//
// A value: copies share the same immutable JSON object, so any thread may
// read a config while another holds a copy. The token is a secret: never
// logged.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keelson/shared/Error.h"

class B2Config {
 public:
  // The config over `json` (an object), or nothing with "B2ErrorDomain" -1
  // "authorization answer has no %@" naming the first member missing.
  static std::optional<B2Config> create(nlohmann::json json, Error* error);

  const std::string& accountId() const { return accountId_; }
  const std::string& authorizationToken() const { return authorizationToken_; }
  const std::string& apiUrlString() const { return apiUrlString_; }
  const std::string& downloadUrlString() const { return downloadUrlString_; }
  // "allowed"."bucketId" when it is a string: the one bucket a restricted
  // key may use (nothing for an unrestricted key); and that bucket's name,
  // when the answer gives it as a string.
  const std::optional<std::string>& allowedBucketId() const { return allowedBucketId_; }
  const std::optional<std::string>& allowedBucketName() const { return allowedBucketName_; }
  const nlohmann::json& json() const { return *json_; }

 private:
  B2Config() = default;
  std::shared_ptr<const nlohmann::json> json_;
  std::string accountId_;
  std::string authorizationToken_;
  std::string apiUrlString_;
  std::string downloadUrlString_;
  std::optional<std::string> allowedBucketId_;
  std::optional<std::string> allowedBucketName_;
};
