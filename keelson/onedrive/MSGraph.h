#pragma once
// The storage adapter of OneDrive (target type 8) and SharePoint (type 15)
// targets: ItemFS over Microsoft Graph v1.0 drive calls addressed by path
// (never by item id). Every address is the Graph base address followed by
// the drive prefix P ("/me" for OneDrive, "" for SharePoint) and Graph's
// path syntax, P + "/drive/root:" + the item path, escaped by
// MSGraphRequest (colons too).
//
// - Listing: MSGraphFolderLister (a missing folder lists empty).
// - Folder creation: POST "<P>/drive/root/children" or
//   "<P>/drive/root:<parent>:/children" with {"name", "folder": {}}; a 409
//   "nameAlreadyExists" is the existing folder and counts as success at
//   once. The remote file system creates missing parents first
//   (needsParentItemToCreateDirectory()).
// - Reads: GET "<P>/drive/root:<path>:/content"; the HTTP layer follows the
//   redirect to the download address, without the Authorization header
//   (libcurl sends it to the first host only). A range must come back
//   whole, else -1 "requested bytes at %ld length %ld but got %ld bytes".
// - Uploads: an upload session ("createUploadSession" with conflict
//   behaviour "replace"), then the data in chunks of kChunkSize bytes, each
//   one PUT to the session's address with Content-Range and no
//   Authorization, sent once; the last answer must not ask for more (202)
//   and must confirm the SHA-1 or QuickXorHash of the data. A session that fails with a 409
//   "resourceModified" or "nameAlreadyExists", or with a plain 404, is
//   started again, 9 uploads in all; other transient failures are repeated
//   while the delegate agrees. Empty data is uploaded with one PUT of an
//   empty body to "<P>/drive/root:<path>:/content", whose answer is checked
//   the same way.
// - Moves (PATCH with "parentReference" and "name"), removals (DELETE; an
//   absent entry counts as removed), free space ("/me/drive" quota; the
//   largest signed 64-bit value for business drives that report 0).
//
// Flags: removes folders at once; path-based; unique names. Errors are in
// "MSGraphErrorDomain" (see MSGraphRequest and MSGraphErrorResult). One
// adapter serves one thread, except removeFileItem(), which is safe to call
// from several at once; the token cache is shared through the factory.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keelson/onedrive/MSGraphDelegate.h"
#include "keelson/onedrive/MSGraphErrorDomain.h"
#include "keelson/onedrive/MSGraphSettings.h"
#include "keelson/itemfs/ItemFS.h"

class MSGraphRequest;

class MSGraph : public ItemFS {
 public:
  static constexpr uint64_t kChunkSize = 655360;
  // Uploads of one file that fail with a conflict or a vanished session.
  static constexpr int kMaxUploads = 9;

  // `delegate` (the token cache) must outlive the adapter. Without one
  // (null) every operation that talks to the service fails with -1
  // "delegate may not be nil".
  MSGraph(std::string refreshToken, bool isSharePoint, MSGraphDelegate* delegate,
          MSGraphSettings settings = MSGraphSettings());

  static std::string errorDomain() { return kMSGraphErrorDomain; }

  std::string itemFSDescription() const override { return "msgraph"; }
  bool canRemoveDirectoriesAtomically() const override { return true; }
  bool usesFolderIds() const override { return false; }
  bool enforcesUniqueFilenames() const override { return true; }
  bool needsParentItemToCreateDirectory() const override { return true; }

  std::optional<Item> rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                                    Error* error) override;
  std::optional<ItemsByName> itemsByNameInDirectoryItem(const Item* directoryItem, const std::string& path,
                                                        TargetConnectionDelegate* tcd, bool* duplicatesWereMerged,
                                                        Error* error) override;
  std::optional<Item> createDirectoryWithName(const std::string& name, const Item* inDirectoryItem,
                                              const std::string& itemPath, TargetConnectionDelegate* tcd,
                                              Error* error) override;
  bool removeDirectoryItem(const Item& directoryItem, const Item* inDirectoryItem, const std::string& itemPath,
                           TargetConnectionDelegate* tcd, Error* error) override;
  std::optional<Data> contentsOfRange(const ByteRange& range, const Item* fileItem, const std::string& itemPath,
                                      DataTransferDelegate* dtd, TargetConnectionDelegate* tcd, Error* error) override;
  std::optional<Item> createFileWithData(const Data& data, const std::string& name, const Item* inDirectoryItem,
                                         const Item* existingItem, const std::string& itemPath,
                                         DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                         Error* error) override;
  bool moveItem(const Item& item, const std::string& toNewName, const Item* fromDirectoryItem,
                const std::string& fromDirectory, const Item* toDirectoryItem, const std::string& toDirectory,
                TargetConnectionDelegate* tcd, Error* error) override;
  bool removeFileItem(const Item& fileItem, const std::string& itemPath, TargetConnectionDelegate* tcd,
                      Error* error) override;
  std::optional<uint64_t> freeBytesAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                          Error* error) override;
  bool updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error) override;
  std::optional<bool> isObjectRestoredAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                             Error* error) override;
  bool restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier, bool* alreadyRestoredOrRestoring,
                           TargetConnectionDelegate* tcd, Error* error) override;
  bool removeItemById(const std::string& itemId, TargetConnectionDelegate* tcd, Error* error) override;

  // One upload of the file (no repeats); see the header comment.
  std::optional<Item> doCreateOrOverwriteFileItemAtomicallyWithData(const Data& data, const std::string& name,
                                                                    const std::string& itemPath,
                                                                    DataTransferDelegate* dtd,
                                                                    TargetConnectionDelegate* tcd, Error* error);

  // The account ("/me/"), the drive ("/drive" or "/me/drive") and the
  // drives ("/drives" or "/me/drives") as JSON objects.
  std::optional<nlohmann::json> aboutWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error);
  std::optional<nlohmann::json> driveWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error);
  std::optional<nlohmann::json> drivesWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error);

 private:
  std::string drivePrefix() const { return isSharePoint_ ? "" : "/me"; }
  bool checkDelegate(Error* error) const;
  std::unique_ptr<MSGraphRequest> newRequest(const std::string& method, const std::string& path,
                                             DataTransferDelegate* dtd, Error* error) const;
  std::optional<nlohmann::json> jsonForGET(const std::string& path, TargetConnectionDelegate* tcd, Error* error);
  // Checks the uploaded file's answer against the data; the new Item.
  std::optional<Item> uploadedItem(const Data& answer, const Data& data, const std::string& name, Error* error);

  const std::string refreshToken_;
  const bool isSharePoint_;
  MSGraphDelegate* const delegate_;
  const MSGraphSettings settings_;
};
