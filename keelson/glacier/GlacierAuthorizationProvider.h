#pragma once
// The credentials of the vault client (and of the notification and queue
// clients it uses): an access key and a signer. Immutable; shared by the
// clients and their requests, and may sign for several threads at once.
// The secret key stays inside the signer and is never logged.
#include <memory>
#include <string>

#include "keelson/aws/AWSRegion.h"
#include "keelson/glacier/GlacierAuthorization.h"
#include "keelson/glacier/GlacierSigner.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/shared/Data.h"

class GlacierAuthorizationProvider {
 public:
  // Signs with a LocalGlacierSigner holding the secret key.
  GlacierAuthorizationProvider(std::string accessKey, std::string secretKey);
  GlacierAuthorizationProvider(std::string accessKey, std::unique_ptr<const GlacierSigner> signer)
      : accessKey_(std::move(accessKey)), signer_(std::move(signer)) {}
  GlacierAuthorizationProvider(const GlacierAuthorizationProvider&) = delete;
  GlacierAuthorizationProvider& operator=(const GlacierAuthorizationProvider&) = delete;

  const std::string& accessKey() const { return accessKey_; }

  // The "Authorization" value for a connection that carries its date and
  // every other header; `requestBody` may be null.
  std::string authorizationForAWSRegion(const AWSRegion& awsRegion, const HTTPConnection& connection,
                                        const Data* requestBody,
                                        const std::string& serviceName =
                                            GlacierAuthorization::kGlacierServiceName) const;

 private:
  const std::string accessKey_;
  const std::unique_ptr<const GlacierSigner> signer_;
};
