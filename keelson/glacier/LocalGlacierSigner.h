#pragma once
// The signer that holds the secret access key itself. Every call derives
// the signing key anew (nothing is cached). The secret is never logged.
#include <string>

#include "keelson/glacier/GlacierSigner.h"
#include "keelson/shared/Data.h"

class LocalGlacierSigner : public GlacierSigner {
 public:
  explicit LocalGlacierSigner(std::string secretKey) : secretKey_(std::move(secretKey)) {}
  LocalGlacierSigner(const LocalGlacierSigner&) = delete;
  LocalGlacierSigner& operator=(const LocalGlacierSigner&) = delete;

  std::string signString(const std::string& stringToSign, const std::string& dateStamp,
                         const std::string& regionName,
                         const std::string& serviceName) const override;

  // The 32-byte HMAC-SHA256 of the text's UTF-8 bytes under `key`.
  static Data signStringWithKey(const std::string& text, const Data& key);

 private:
  const std::string secretKey_;
};
