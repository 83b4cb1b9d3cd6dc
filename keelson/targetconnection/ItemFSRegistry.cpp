#include "keelson/targetconnection/ItemFSRegistry.h"

#include "keelson/amazondrive/AmazonDrive.h"
#include "keelson/amazondrive/AmazonDriveFactory.h"
#include "keelson/b2/B2ItemFS.h"
#include "keelson/dropbox/Dropbox.h"
#include "keelson/googlecloudstorage/GCSItemFS.h"
#include "keelson/googledrive/GoogleDriveItemFS.h"
#include "keelson/onedrive/MSGraph.h"
#include "keelson/onedrive/MSGraphFactory.h"
#include "keelson/remotefs/LocalItemFS.h"
#include "keelson/s3/S3ItemFS.h"
#include "keelson/s3/WasabiItemFS.h"
#include "keelson/sftp/SFTPItemFS.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"

namespace {

std::unique_ptr<ItemFS> makeLocalItemFS(const ItemFSRegistry::Parameters& parameters,
                                        Error* error) {
  return LocalItemFS::create(parameters.target.endpoint(), error);
}

std::unique_ptr<ItemFS> makeS3ItemFS(const ItemFSRegistry::Parameters& parameters, Error* error) {
  const Target& target = parameters.target;
  return S3ItemFS::create(target.endpoint(), parameters.secret, target.awsRequestSignatureVersion(),
                          target.useS3IA(), error);
}

std::unique_ptr<ItemFS> makeWasabiItemFS(const ItemFSRegistry::Parameters& parameters,
                                         Error* error) {
  const Target& target = parameters.target;
  return WasabiItemFS::create(target.endpoint(), parameters.secret,
                              target.awsRequestSignatureVersion(), error);
}

// The SFTP adapter reads the secret and the pass phrase itself: whether the
// secret names a key file decides how it signs in.
std::unique_ptr<ItemFS> makeSFTPItemFS(const ItemFSRegistry::Parameters& parameters,
                                       Error* error) {
  return SFTPItemFS::createWithTarget(parameters.target, error);
}

std::unique_ptr<ItemFS> makeB2ItemFS(const ItemFSRegistry::Parameters& parameters, Error*) {
  return std::make_unique<B2ItemFS>(parameters.target.endpoint(), parameters.secret);
}

// Dropbox (7): the secret is the account's long-lived access token.
std::unique_ptr<ItemFS> makeDropbox(const ItemFSRegistry::Parameters& parameters, Error*) {
  return std::make_unique<Dropbox>(parameters.secret);
}

// OneDrive (8) and SharePoint (15): the secret is the OAuth refresh token;
// the process-wide factory shares the access tokens between adapters.
std::unique_ptr<ItemFS> makeMSGraph(const ItemFSRegistry::Parameters& parameters, Error*) {
  return MSGraphFactory::sharedMSGraphFactory().msGraphWithRefreshToken(
      parameters.secret, parameters.target.targetType() == kTargetTypeSharePoint);
}

// Amazon Drive (9): the secret is the OAuth refresh token; the target UUID
// names the client's endpoint file. The process-wide factory shares the
// access tokens between clients.
std::unique_ptr<ItemFS> makeAmazonDrive(const ItemFSRegistry::Parameters& parameters, Error*) {
  return AmazonDriveFactory::sharedAmazonDriveFactory().amazonDriveWithCacheUUID(parameters.target.targetUUID(),
                                                                               parameters.secret);
}

// The account's e-mail address is the endpoint's user name.
std::string endpointUser(const Target& target) { return target.endpoint().user().value_or(""); }

std::unique_ptr<ItemFS> makeGoogleDriveItemFS(const ItemFSRegistry::Parameters& parameters, Error*) {
  return std::make_unique<GoogleDriveItemFS>(endpointUser(parameters.target), parameters.secret);
}

// Type 4: the secret is the account's OAuth refresh token.
std::unique_ptr<ItemFS> makeGCSItemFS(const ItemFSRegistry::Parameters& parameters, Error*) {
  return std::make_unique<GCSItemFS>(endpointUser(parameters.target), parameters.projectNumber.value_or(""),
                                     GoogleCloudStorage::RefreshToken{parameters.secret});
}

// Types 10 and 11: the secret is the service account's private key (PEM).
std::unique_ptr<ItemFS> makeServiceAccountGCSItemFS(const ItemFSRegistry::Parameters& parameters, Error*) {
  return std::make_unique<GCSItemFS>(endpointUser(parameters.target), parameters.projectNumber.value_or(""),
                                     GoogleCloudStorage::PrivateKey{parameters.secret});
}

}  // namespace

ItemFSRegistry::Factory ItemFSRegistry::factoryForTargetType(int32_t targetType) {
  switch (targetType) {
    case kTargetTypeLocal: return &makeLocalItemFS;
    case kTargetTypeAWS:
    case kTargetTypeS3Compatible: return &makeS3ItemFS;
    case kTargetTypeWasabi: return &makeWasabiItemFS;
    case kTargetTypeSFTP: return &makeSFTPItemFS;
    case kTargetTypeB2: return &makeB2ItemFS;
    case kTargetTypeDropbox: return &makeDropbox;
    case kTargetTypeOneDrive:
    case kTargetTypeSharePoint: return &makeMSGraph;
    case kTargetTypeGoogleDrive: return &makeGoogleDriveItemFS;
    case kTargetTypeGoogleCloudStorage: return &makeGCSItemFS;
    case kTargetTypeKivPersonal:
    case kTargetTypeKivBusiness: return &makeServiceAccountGCSItemFS;
    case kTargetTypeAmazonDrive: return &makeAmazonDrive;
    default: return nullptr;
  }
}
