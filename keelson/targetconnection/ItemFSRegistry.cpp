#include "keelson/targetconnection/ItemFSRegistry.h"

#include "keelson/remotefs/LocalItemFS.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"

namespace {

std::unique_ptr<ItemFS> makeLocalItemFS(const ItemFSRegistry::Parameters& parameters,
                                        Error* error) {
  return LocalItemFS::create(parameters.target.endpoint(), error);
}

}  // namespace

bool ItemFSRegistry::isKnownTargetType(int32_t targetType) {
  return nameOfTargetType(targetType) != "unknown";
}

ItemFSRegistry::Factory ItemFSRegistry::factoryForTargetType(int32_t targetType) {
  switch (targetType) {
    case kTargetTypeLocal: return &makeLocalItemFS;
    // The adapters of the object-storage, drive and server clients join
    // here as they are built: S3ItemFS (0, 5), WasabiItemFS (14), B2ItemFS
    // (13), SFTPItemFS (1), GCSItemFS (4, 10, 11), GoogleDriveItemFS (6),
    // Dropbox (7), MSGraph (8, 15), AmazonDrive (9).
    default: return nullptr;
  }
}

std::string ItemFSRegistry::nameOfTargetType(int32_t targetType) {
  switch (targetType) {
    case kTargetTypeAWS: return "Amazon S3";
    case kTargetTypeSFTP: return "SFTP";
    case kTargetTypeGoogleCloudStorage: return "Google Cloud Storage";
    case kTargetTypeS3Compatible: return "S3-compatible";
    case kTargetTypeGoogleDrive: return "Google Drive";
    case kTargetTypeDropbox: return "Dropbox";
    case kTargetTypeOneDrive: return "OneDrive";
    case kTargetTypeAmazonDrive: return "Amazon Drive";
    case kTargetTypeKivPersonal: return "Kiv Personal";
    case kTargetTypeKivBusiness: return "Kiv Business";
    case kTargetTypeLocal: return "local folder";
    case kTargetTypeB2: return "B2";
    case kTargetTypeWasabi: return "Wasabi";
    case kTargetTypeSharePoint: return "SharePoint";
    default: return "unknown";
  }
}
