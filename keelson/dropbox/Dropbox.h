#pragma once
// The storage adapter of Dropbox targets (target type 7): ItemFS over the
// Dropbox API v2, addressed by path. Every call is a POST; paths are the
// remote file system's absolute paths, sent inside JSON (the root is "" in
// listings). The target's secret is a long-lived access token that is
// never refreshed: while the service refuses it, every request fails at
// its first attempt with -26.
//
// - Listing: DropboxFolderLister (a missing folder lists empty).
// - Folder creation: "/2/files/create_folder" (autorename false). Dropbox
//   makes missing parents itself; a folder that already exists at the path
//   (409 "path/conflict/folder/...") counts as created, as the remote file
//   system expects of path-based adapters.
// - Download: "/2/files/download" on the content host, the path in the
//   header "Dropbox-API-Arg"; a range must come back whole, else -1
//   "requested bytes at %ld length %ld but got %ld bytes"; a missing file is
//   -2 "%@ not found".
// - Upload: one "/2/files/upload" of the whole data (mode "overwrite",
//   autorename false, mute true); a "content_hash" in the answer must equal
//   DropboxHash of the data, else -1 "content hash of uploaded file does not
//   match".
// - Move ("/2/files/move"), delete ("/2/files/delete"; "/" is refused with
//   -1 "cannot delete root folder", an absent path counts as deleted), free
//   space ("/2/users/get_space_usage": allocated minus used).
//
// JSON in the "Dropbox-API-Arg" header has no line feed and every
// non-ASCII character as a \u escape. Flags: no atomic folder removal,
// path-based, unique names. Errors in "DropboxErrorDomain". One adapter
// serves one thread, except removeFileItem(), which is safe to call from
// several at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keelson/dropbox/DropboxErrorDomain.h"
#include "keelson/dropbox/DropboxSettings.h"
#include "keelson/itemfs/ItemFS.h"
#include "keelson/servicerequest/FixedPatternDateFormatter.h"

class Dropbox : public ItemFS {
 public:
  explicit Dropbox(std::string accessToken, DropboxSettings settings = DropboxSettings());

  static std::string errorDomain() { return kDropboxErrorDomain; }

  std::string itemFSDescription() const override { return "dropbox"; }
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

  // The account's e-mail address ("/2/users/get_current_account").
  std::optional<std::string> accountEmailAddressWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                                             Error* error);
  // The path percent-escaped, letters, digits, - _ . ~ and "/" kept.
  static std::string urlEscapedPathForPath(const std::string& path);
  // "EEE, dd MMM yyyy HH:mm:ss Z", en_US_POSIX; made on first use.
  const FixedPatternDateFormatter& dateFormatter();

 private:
  std::optional<Data> post(const std::string& root, const std::string& path,
                           const std::optional<nlohmann::json>& jsonBody, TargetConnectionDelegate* tcd,
                           Error* error) const;

  const std::string accessToken_;
  const DropboxSettings settings_;
  std::unique_ptr<FixedPatternDateFormatter> dateFormatter_;
};
