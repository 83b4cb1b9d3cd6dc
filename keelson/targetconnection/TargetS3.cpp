// Target::s3(), the S3 client of a target: defined here, with the code that
// makes the adapters of targets, so that the storage records do not depend on
// the S3 client.
#include "keelson/aws/AWSRegion.h"
#include "keelson/aws/WasabiRegion.h"
#include "keelson/s3/S3AuthorizationProviderFactory.h"
#include "keelson/s3/S3Service.h"
#include "keelson/shared/Error.h"
#include "keelson/targets/Target.h"

// Turns the endpoint and the keychain secret into a client. The types listed first are refused
// before the keychain is read; a failure of secret() has already filled `error`, so it is passed
// on as it is.
std::unique_ptr<S3Service> Target::s3(Error* error) const {
  switch (targetType_) {
    case kTargetTypeSFTP:
    case kTargetTypeGoogleDrive:
    case kTargetTypeDropbox:
    case kTargetTypeOneDrive:
    case kTargetTypeAmazonDrive:
    case kTargetTypeLocal:
    case kTargetTypeB2:
    case kTargetTypeSharePoint:
      setError(error, Error::make(kErrorDomain, -1, "cannot create S3Service for endpoint %@",
                                  endpoint_.absoluteString()));
      return nullptr;
    default:
      break;
  }
  std::optional<std::string> secretKey = secret(error);
  if (!secretKey) return nullptr;
  // Requests are signed for a region, and this default stays when neither table knows the
  // endpoint. Wasabi is asked before AWS, the same order as in targetTypeForEndpoint().
  std::string regionName = AWSRegion::usEast1().regionName();
  if (auto wasabi = WasabiRegion::regionWithS3Endpoint(endpoint_)) {
    regionName = wasabi->regionName();
  } else if (auto aws = AWSRegion::regionWithS3Endpoint(endpoint_)) {
    regionName = aws->regionName();
  }
  // The access key is the user part of the endpoint URL; an endpoint without one gives an empty
  // key here, not an error.
  std::shared_ptr<S3AuthorizationProvider> sap =
      S3AuthorizationProviderFactory::sharedS3AuthorizationProviderFactory().providerForAccessKey(
          endpoint_.user().value_or(""), *secretKey, awsRequestSignatureVersion_, regionName);
  if (!sap) {
    setError(error, Error::make(kErrorDomain, -1, "unsupported S3 request signature version %d",
                                awsRequestSignatureVersion_));
    return nullptr;
  }
  return std::make_unique<S3Service>(std::move(sap), endpoint_.host(), endpoint_.port(),
                                     endpoint_.scheme() == "https");
}
