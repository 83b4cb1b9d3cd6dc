#pragma once
// The storage adapter of B2 targets (target type 13, endpoint scheme
// "b2"). Remote paths ("/" bucket "/" path within the bucket) go to the B2
// client unchanged. Folders exist at the service only as prefixes of file
// names: creating or removing one makes no request and succeeds, and a new
// folder shows in its parent's listing once a file inside it exists. The
// archive operations answer as if every object were readable.
//
// Flags: folders are not removed at once, path-based, unique names.
// Description: the endpoint's scheme and host, "b2://<host>". The client's
// key id is the endpoint's user part, its application key the target's
// secret.
//
// Errors: the client's ("B2ErrorDomain", -2 for a missing file) unchanged;
// "B2ItemFSErrorDomain" -1 "... not implemented" for moveItem,
// updateFingerprint and removeItemById.
//
// Holds only the client, which is safe for any number of threads, so
// removeFileItem() may run on several threads at once.
#include <memory>
#include <optional>
#include <string>

#include "keelson/b2/B2.h"
#include "keelson/itemfs/ItemFS.h"
#include "keelson/shared/URL.h"

class B2ItemFS : public ItemFS {
 public:
  static constexpr const char* kErrorDomain = "B2ItemFSErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }

  // Makes no request and never fails. `authorizationHost` is the client's
  // setting (B2Account).
  B2ItemFS(const URL& endpoint, const std::string& secret,
           const std::string& authorizationHost = B2Account::kDefaultAuthorizationHost);

  const B2& b2() const { return b2_; }

  std::string itemFSDescription() const override { return endpoint_; }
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
                                      DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                      Error* error) override;
  // The new Item carries `name`; an existing file of the name is not
  // removed first (the upload makes a new version of it).
  std::optional<Item> createFileWithData(const Data& data, const std::string& name, const Item* inDirectoryItem,
                                         const Item* existingItem, const std::string& itemPath,
                                         DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                         Error* error) override;
  bool moveItem(const Item& item, const std::string& toNewName, const Item* fromDirectoryItem,
                const std::string& fromDirectory, const Item* toDirectoryItem, const std::string& toDirectory,
                TargetConnectionDelegate* tcd, Error* error) override;
  // Deletes the version the Item names by its file id; an Item without one
  // deletes the file's current version, looked up by name (-2 when there
  // is none).
  bool removeFileItem(const Item& fileItem, const std::string& itemPath, TargetConnectionDelegate* tcd,
                      Error* error) override;
  // INT64_MAX, without a request.
  std::optional<uint64_t> freeBytesAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                          Error* error) override;
  bool updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* tcd, Error* error) override;
  // True, without a request.
  std::optional<bool> isObjectRestoredAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                             Error* error) override;
  // True, without a request; the flag is left as the caller set it.
  bool restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier, bool* alreadyRestoredOrRestoring,
                           TargetConnectionDelegate* tcd, Error* error) override;
  bool removeItemById(const std::string& itemId, TargetConnectionDelegate* tcd, Error* error) override;

 private:
  const std::string endpoint_;
  const B2 b2_;
};
