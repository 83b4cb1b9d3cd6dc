#pragma once
// The storage adapter of Google Cloud Storage targets (type 4 with a
// refresh token, the hosted plans 10 and 11 with a service account's
// private key), path-based over a GoogleCloudStorage client. Folders exist
// only as name prefixes: creating and removing one makes no request. The
// flat folder of stored objects ("/<project>/<bucket>/<uuid>/objects") is
// shown as 256 folders "00" to "ff" that cost no request; one of them is
// listed by name prefix, and an object path ".../objects/ab/<38
// characters>" is the object ".../objects/ab<38 characters>".
//
// Flags: no atomic folder removal, no folder ids, unique names. One adapter
// serves one thread (removeFileItem() is safe from several).
#include <memory>
#include <string>

#include "keelson/googlecloudstorage/GoogleCloudStorage.h"
#include "keelson/itemfs/ItemFS.h"

class GCSItemFS : public ItemFS {
 public:
  GCSItemFS(std::string emailAddress, std::string projectNumber, GoogleCloudStorage::RefreshToken refreshToken);
  GCSItemFS(std::string emailAddress, std::string projectNumber, GoogleCloudStorage::PrivateKey privateKeyPEM);

  static std::string errorDomain() { return "GCSItemFSErrorDomain"; }
  static std::string translate(const std::string& path);

  std::string itemFSDescription() const override { return "gcs:" + emailAddress_; }
  bool canRemoveDirectoriesAtomically() const override { return false; }
  bool usesFolderIds() const override { return false; }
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

  GoogleCloudStorage& gcs() { return gcs_; }

 private:
  const std::string emailAddress_;
  GoogleCloudStorage gcs_;
};
