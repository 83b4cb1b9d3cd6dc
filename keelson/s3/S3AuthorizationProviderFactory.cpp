/*
 * Chooses the signing provider by version number and builds a new one on each call; only the
 * factory itself is shared.
 */
#include "keelson/s3/S3AuthorizationProviderFactory.h"

#include "keelson/s3/S3SignatureV1AuthorizationProvider.h"
#include "keelson/s3/S3SignatureV4AuthorizationProvider.h"

S3AuthorizationProviderFactory&
S3AuthorizationProviderFactory::sharedS3AuthorizationProviderFactory() {
  // Initialization of a local static is thread-safe, and the object is never deleted, so it
  // outlives static destruction at exit.
  static S3AuthorizationProviderFactory* shared = new S3AuthorizationProviderFactory();
  return *shared;
}

std::shared_ptr<S3AuthorizationProvider> S3AuthorizationProviderFactory::providerForAccessKey(
    const std::string& accessKey, const std::string& secretKey, int32_t signatureVersion,
    const std::string& regionName) {
  if (signatureVersion == 2) {
    return std::make_shared<S3SignatureV1AuthorizationProvider>(accessKey, secretKey);
  }
  if (signatureVersion == 4) {
    return std::make_shared<S3SignatureV4AuthorizationProvider>(accessKey, secretKey, regionName);
  }
  return nullptr;
}
