/*
 * Turns a parsed authorization answer into a config: the four required strings first, then the
 * optional bucket restriction, and last the JSON itself, which the config keeps.
 */
#include "keelson/b2/B2Config.h"

#include "keelson/b2/B2.h"
#include "keelson/b2/B2JSON.h"

std::optional<B2Config> B2Config::create(nlohmann::json json, Error* error) {
  B2Config config;
  struct Field {
    const char* member;
    std::string* value;
  } fields[] = {{"accountId", &config.accountId_},
                {"authorizationToken", &config.authorizationToken_},
                {"apiUrl", &config.apiUrlString_},
                {"downloadUrl", &config.downloadUrlString_}};
  // The order of the table decides which missing member the error names: an answer with neither
  // apiUrl nor downloadUrl reports apiUrl.
  for (const Field& f : fields) {
    std::optional<std::string> v = B2JSON::string(json, f.member);
    if (!v) {
      setError(error, Error::make(B2::errorDomain(), -1, "authorization answer has no %@", f.member));
      return std::nullopt;
    }
    *f.value = std::move(*v);
  }
  if (const nlohmann::json* allowed = B2JSON::object(json, "allowed")) {
    config.allowedBucketId_ = B2JSON::string(*allowed, "bucketId");
    // The service names no bucket once the key's bucket is gone.
    if (config.allowedBucketId_) config.allowedBucketName_ = B2JSON::string(*allowed, "bucketName");
  }
  // Moved last, because the reads above and the allowed pointer need json intact.
  config.json_ = std::make_shared<const nlohmann::json>(std::move(json));
  return config;
}
