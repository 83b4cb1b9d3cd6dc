#pragma once
// One upload URL of a bucket with the token that goes with it (not the
// account's token). A plain value; the token is a secret, never logged.
#include <string>

class B2UploadConfig {
 public:
  B2UploadConfig(std::string uploadUrlString, std::string authorizationToken)
      : uploadUrlString_(std::move(uploadUrlString)), authorizationToken_(std::move(authorizationToken)) {}

  const std::string& uploadUrlString() const { return uploadUrlString_; }
  const std::string& authorizationToken() const { return authorizationToken_; }

 private:
  std::string uploadUrlString_;
  std::string authorizationToken_;
};
