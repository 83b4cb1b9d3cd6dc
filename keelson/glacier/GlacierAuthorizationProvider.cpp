/*
 * Turns an access key and a signer into "Authorization" values. Each call builds a
 * GlacierAuthorization for that one signing and drops it on return. The secret key is moved
 * straight into the signer, so no member here holds it.
 */
#include "keelson/glacier/GlacierAuthorizationProvider.h"

#include "keelson/glacier/LocalGlacierSigner.h"

GlacierAuthorizationProvider::GlacierAuthorizationProvider(std::string accessKey, std::string secretKey)
    : accessKey_(std::move(accessKey)), signer_(std::make_unique<LocalGlacierSigner>(std::move(secretKey))) {}

std::string GlacierAuthorizationProvider::authorizationForAWSRegion(const AWSRegion& awsRegion,
                                                                    const HTTPConnection& connection,
                                                                    const Data* requestBody,
                                                                    const std::string& serviceName) const {
  // Dereferences signer_, so a provider built with a signer of its own needs one that is not null.
  return GlacierAuthorization(awsRegion, connection, requestBody, accessKey_, *signer_, serviceName).description();
}
