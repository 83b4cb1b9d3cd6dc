#pragma once
// The Amazon Drive client and the storage adapter of target type 9: ItemFS
// over the Amazon Drive API, version 1, addressed by node ids. Every folder
// and file has an id; folders carry theirs in their Item, and the remote
// file system hands the parent folder's Item to every operation that needs
// it. Every call goes through AmazonDriveRequest, which supplies the access
// token and the retries.
//
// Set-up, before the first operation that reaches the service: the
// account's metadata and content addresses and its root folder id come from
// the target's endpoint file (AmazonDriveEndpoint), or, when it is missing
// or cannot serve, from the service ("https://drive.amazonaws.com/drive/v1/
// account/endpoint", an answer of at most HTTPConnection::
// kMaxSmallResponseBodySize, then the metadata address + "nodes/?filters=
// isRoot:true"), and are then written to that file. An address the service
// gives must be an https address of the service (AmazonDriveEndpoint::
// isServiceURL), else -1 "invalid contentURL %@" / "invalid metadataURL %@".
// A failed set-up leaves the client unset; the next operation tries again.
//
// - Listing: AmazonDriveFolderLister (the merged flag is always false).
// - Folder creation: POST <metadata>"nodes" {"parents","name","kind":
//   "FOLDER"}; an answer 409 "NAME_ALREADY_EXISTS" yields the existing
//   folder (its id from the answer's "nodeId", none when it has none).
// - Reading: GET <content>"nodes/<id>/content", with "Range: bytes=a-b" for
//   a range; a range must come back whole, else -1 "requested bytes at %ld
//   length %ld but got %ld bytes".
// - Upload: POST <content>"nodes?suppress=deduplication", multipart/form-
//   data with the metadata and the content; the answer's last parent must
//   be the folder, and its MD5 (when given) the data's, else the node is
//   trashed and the upload fails with 500 "invalid received MD5 for
//   just-uploaded file %@". A name that exists (409) and an existing Item
//   overwrite the node: PUT <content>"nodes/<id>/content".
// - Move: POST <metadata>"nodes/<destination>/children" {"fromParent",
//   "childId"}; the new name is not applied (nothing in a restore renames).
// - Removal of files and folders: PUT <metadata>"trash/<id>"; a node that
//   is gone or already in the trash counts as removed.
// - Free space: GET <metadata>"account/quota", the member "available".
//
// Flags: folders are removed in one request, id-based, unique names.
// Errors in "AmazonDriveErrorDomain". One client serves one thread, except
// removeFileItem(), which is safe to call from several at once; the set-up
// state is guarded by a lock of the client's own, never held across a
// request. The delegate (the token cache) is not owned and must outlive
// the client.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keelson/amazondrive/AmazonDriveDelegate.h"
#include "keelson/amazondrive/AmazonDriveEndpoint.h"
#include "keelson/amazondrive/AmazonDriveErrorDomain.h"
#include "keelson/amazondrive/AmazonDriveSettings.h"
#include "keelson/itemfs/ItemFS.h"

class AmazonDrive : public ItemFS {
 public:
  AmazonDrive(std::string cacheUUID, std::string refreshToken, AmazonDriveDelegate& delegate,
              AmazonDriveSettings settings = AmazonDriveSettings());
  AmazonDrive(const AmazonDrive&) = delete;
  AmazonDrive& operator=(const AmazonDrive&) = delete;

  static std::string errorDomain() { return kAmazonDriveErrorDomain; }

  std::string itemFSDescription() const override { return "amazondrive"; }
  bool canRemoveDirectoriesAtomically() const override { return true; }
  bool usesFolderIds() const override { return true; }
  bool enforcesUniqueFilenames() const override { return true; }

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

  // Learns the addresses and the root folder id once (see above).
  bool setUpWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error);
  // The endpoint file's, or else the service's, addresses and root id.
  std::optional<AmazonDriveEndpoint> amazonDriveEndpointWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                                                     Error* error);
  // The id of the account's root folder: -2 "root folder not found" when
  // the service lists none.
  std::optional<std::string> rootFolderIdWithMetadataURL(const URL& metadataURL, TargetConnectionDelegate* tcd,
                                                         Error* error);
  std::optional<Item> doCreateFileWithData(const Data& data, const std::string& name, const Item* inDirectoryItem,
                                           const Item* existingItem, const std::string& itemPath,
                                           DataTransferDelegate* dtd, TargetConnectionDelegate* tcd, Error* error);
  // Replaces the content of a node; the node id the service answers with.
  std::optional<std::string> overwriteNodeId(const std::string& nodeId, const std::string& path, const Data& data,
                                             DataTransferDelegate* dtd, TargetConnectionDelegate* tcd, Error* error);
  // The account's user profile ("https://api.amazon.com/user/profile").
  std::optional<nlohmann::json> aboutWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error);

  // The node id as the client puts it into an address: UTF-8,
  // percent-escaped, letters, digits and - _ . ~ kept.
  static std::string escapedNodeId(const std::string& nodeId);

 private:
  struct Addresses {
    URL metadataURL;
    URL contentURL;
    std::string rootFolderId;
  };
  // The set-up's values (running it first when needed).
  std::optional<Addresses> addresses(TargetConnectionDelegate* tcd, Error* error);
  std::optional<Data> run(const std::string& method, const std::string& urlText, const std::optional<Data>& body,
                          const std::optional<std::string>& contentType, DataTransferDelegate* dtd,
                          TargetConnectionDelegate* tcd, Error* error);
  bool trashNodeId(const Addresses& addresses, const std::string& nodeId, TargetConnectionDelegate* tcd, Error* error);

  const std::string cacheUUID_;
  const std::string refreshToken_;
  AmazonDriveDelegate& delegate_;
  const AmazonDriveSettings settings_;
  std::mutex lock_;  // guards addresses_ (and so alreadySetUp)
  std::optional<Addresses> addresses_;
};
