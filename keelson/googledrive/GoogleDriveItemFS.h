#pragma once
// The storage adapter of a Google Drive target (type 6): id-based, over a
// GoogleDrive client of the account. The flat folder of stored objects of
// the oldest layout ("/Kiv Backup Data/<uuid>/objects") is shown as 256
// folders "00" to "ff" that cost no request; one of them is listed by name
// prefix, and an object path ".../objects/ab/<38 characters>" is stored as
// the 40-character name in the objects folder.
//
// Flags: no atomic folder removal, folder ids, names not unique. One
// adapter serves one thread (removeFileItem() is safe from several).
#include <memory>
#include <string>

#include "keelson/googledrive/GoogleDrive.h"
#include "keelson/itemfs/ItemFS.h"

class GoogleDriveItemFS : public ItemFS {
 public:
  GoogleDriveItemFS(std::string emailAddress, std::string refreshToken);

  static std::string errorDomain() { return "GoogleDriveItemFSErrorDomain"; }
  // An object path without the slash after its two-character folder; any
  // other path unchanged.
  static std::string translate(const std::string& path);
  static bool isObjectsFolderPath(const std::string& path);
  static bool isObjectsSubfolderPath(const std::string& path);

  std::string itemFSDescription() const override { return "googledrive:" + emailAddress_; }
  bool canRemoveDirectoriesAtomically() const override { return false; }
  bool usesFolderIds() const override { return true; }
  bool enforcesUniqueFilenames() const override { return false; }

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

 private:
  const std::string emailAddress_;
  const std::string refreshToken_;
  GoogleDrive googleDrive_;
};
