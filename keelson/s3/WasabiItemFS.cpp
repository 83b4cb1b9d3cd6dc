/*
 * Builds a Wasabi adapter from an endpoint URL and a secret, and turns away the archive calls. The
 * endpoint supplies the signing region, the access key id (its user part) and the host and port to
 * connect to. The checks in create come before the service object is made, so a failure leaves
 * nothing half built.
 */
#include "keelson/s3/WasabiItemFS.h"

#include "keelson/aws/WasabiRegion.h"
#include "keelson/s3/S3AuthorizationProviderFactory.h"

std::unique_ptr<WasabiItemFS> WasabiItemFS::create(const URL& endpoint, const std::string& secret,
                                                   int32_t signatureVersion, Error* error) {
  std::optional<WasabiRegion> region = WasabiRegion::regionWithS3Endpoint(endpoint);
  // The dereferences of region and user below rely on this return; user() is tested for presence
  // before its text is looked at.
  if (!region || !endpoint.user() || endpoint.user()->empty()) {
    setError(error, Error::make(kErrorDomain, -1, "the endpoint %@://%@ is no Wasabi endpoint with an access key id",
                                endpoint.scheme(), endpoint.host()));
    return nullptr;
  }
  std::shared_ptr<S3AuthorizationProvider> sap =
      S3AuthorizationProviderFactory::sharedS3AuthorizationProviderFactory().providerForAccessKey(
          *endpoint.user(), secret, signatureVersion, region->regionName());
  if (!sap) {
    setError(error, Error::make(kErrorDomain, -1, "unsupported S3 request signature version %d", signatureVersion));
    return nullptr;
  }
  // Wasabi is reached over TLS whatever the endpoint's scheme says.
  S3Service s3(std::move(sap), endpoint.host(), endpoint.port(), true);
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<WasabiItemFS>(new WasabiItemFS(std::move(s3)));
}

std::string WasabiItemFS::itemFSDescription() const { return "wasabi:" + s3().host(); }

std::optional<bool> WasabiItemFS::isObjectRestoredAtPath(const std::string&, TargetConnectionDelegate*,
                                                         Error* error) {
  setError(error, notImplemented("isObjectRestoredAtPath"));
  // An empty optional keeps the failure apart from an answer of false.
  return std::nullopt;
}

bool WasabiItemFS::restoreObjectAtPath(const std::string&, uint64_t, int32_t, bool*, TargetConnectionDelegate*,
                                       Error* error) {
  setError(error, notImplemented("restoreObjectAtPath"));
  return false;
}
