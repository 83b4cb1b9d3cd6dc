#pragma once
// Makes the signing provider for a target's stored signature version.
// Process-wide, made on first use, stateless; any thread.
#include <cstdint>
#include <memory>
#include <string>

#include "keelson/s3/S3AuthorizationProvider.h"

class S3AuthorizationProviderFactory {
 public:
  static S3AuthorizationProviderFactory& sharedS3AuthorizationProviderFactory();

  // Version 2: a S3SignatureV1AuthorizationProvider (the region is not
  // used); version 4: a S3SignatureV4AuthorizationProvider for the region.
  // The stored version is not validated by the target record, so any other
  // value gives null (the caller reports it) instead of a provider.
  std::shared_ptr<S3AuthorizationProvider> providerForAccessKey(const std::string& accessKey,
                                                                const std::string& secretKey,
                                                                int32_t signatureVersion,
                                                                const std::string& regionName);

  S3AuthorizationProviderFactory(const S3AuthorizationProviderFactory&) = delete;
  S3AuthorizationProviderFactory& operator=(const S3AuthorizationProviderFactory&) = delete;

 private:
  S3AuthorizationProviderFactory() = default;
};
