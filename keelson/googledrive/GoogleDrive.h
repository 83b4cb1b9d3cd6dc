#pragma once
// The Google Drive client of one account (e-mail address and OAuth refresh
// token): folder listings by id with the merging of duplicate names under
// "/Kiv Backup Data", folder creation, ranged reads, multipart uploads,
// deletes by id, moving a folder's children and the account's quota. Every
// call is one GoogleDriveRequest (token handling, retries and error
// mapping there); errors are in "GoogleDriveErrorDomain".
//
// Merging never deletes content: a duplicate folder is deleted only after
// its children were moved into the survivor and a fresh listing finds it
// empty. Where folders and files share a name, empty folders are deleted
// as leftovers and a folder with content is kept beside the files.
//
// A client serves one thread; delegates are not owned.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keelson/itemfs/ByteRange.h"
#include "keelson/itemfs/Item.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/URL.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DataTransferDelegate;

class GoogleDrive {
 public:
  static std::string errorDomain() { return "GoogleDriveErrorDomain"; }
  // "https://" + the API host + "/drive".
  static URL endpoint();
  // The scopes the application asks an account for, joined by blanks.
  static std::string oauthScope();
  // The folder under which duplicate names are merged.
  static constexpr const char* kBackupFolderPath = "/Kiv Backup Data";

  GoogleDrive(std::string emailAddress, std::string refreshToken);

  std::optional<nlohmann::json> about(TargetConnectionDelegate* tcd, Error* error);
  std::optional<uint64_t> freeBytes(TargetConnectionDelegate* tcd, Error* error);
  // The folder's entries by name; duplicates merged as the class comment
  // says, and then `duplicatesWereMerged` set (untouched otherwise).
  std::optional<ItemsByName> itemsByNameInDirectoryItemId(const std::string& folderId,
                                                          const std::string& directoryPath,
                                                          TargetConnectionDelegate* tcd, bool* duplicatesWereMerged,
                                                          Error* error);
  std::optional<Item> createDirectoryWithName(const std::string& name, const std::string& parentId,
                                              TargetConnectionDelegate* tcd, Error* error);
  std::optional<Data> contentsOfRange(const ByteRange& range, const std::string& itemId, DataTransferDelegate* dtd,
                                      TargetConnectionDelegate* tcd, Error* error);
  // Uploads `data` as `name` into the folder `folderItem` (a new file), or
  // replaces the contents of `existingItem`.
  std::optional<Item> createFileWithData(const Data& data, const std::string& name, const Item& folderItem,
                                         const Item* existingItem, const std::string& itemPath,
                                         DataTransferDelegate* dtd, TargetConnectionDelegate* tcd, Error* error);
  // A missing entry counts as removed.
  bool removeItemById(const std::string& itemId, TargetConnectionDelegate* tcd, Error* error);
  // Moves every child of `folderId` into `toFolderId`.
  bool moveItemsInFolderId(const std::string& folderId, const std::string& toFolderId, const std::string& path,
                           TargetConnectionDelegate* tcd, Error* error);

 private:
  // Deletes the duplicates of one name, keeping `survivor`.
  bool mergeDuplicates(const std::vector<Item>& entries, const Item& survivor, const std::string& directoryPath,
                       TargetConnectionDelegate* tcd, Error* error);
  // Deletes the folder when a fresh listing finds it empty (`removed`, may
  // be null, tells whether it did).
  bool removeFolderIfEmpty(const Item& folder, const std::string& path, TargetConnectionDelegate* tcd, bool* removed,
                           Error* error);

  const std::string emailAddress_;
  const std::string refreshToken_;
};
