#pragma once
// The version-2 signer that holds the secret access key itself: the Base64
// (standard alphabet, "=" padding, no line breaks) of the 20-byte
// HMAC-SHA1 of the text under the secret's UTF-8 bytes. Never fails. The
// secret is never logged.
#include <string>

#include "keelson/s3/S3Signer.h"

class LocalS3Signer : public S3Signer {
 public:
  explicit LocalS3Signer(std::string secretKey) : secretKey_(std::move(secretKey)) {}
  std::optional<std::string> sign(const std::string& text, Error* error) const override;

 private:
  const std::string secretKey_;
};
