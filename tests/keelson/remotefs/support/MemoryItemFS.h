#pragma once
// An in-memory storage adapter for the remote file system's tests. By
// default it behaves like the drive services: entries are addressed by id,
// one folder may hold several entries of one name, and a folder can only be
// removed once it is empty. The flags make it path-based, unique-named or
// atomic instead.
//
// Every adapter call is recorded as a short text ("list /a", "mkdir /a/b",
// "rmdir /a", "rmfile /a/f", "rmid <id>", "read /a/f", "write /a/f",
// "move /a/f /b/g", "root"), and the next call whose text equals a given
// one can be made to fail with a given error. Thread-safe.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelson/itemfs/ItemFS.h"

class MemoryItemFS : public ItemFS {
 public:
  struct Flags {
    bool usesFolderIds = true;
    bool enforcesUniqueFilenames = false;
    bool canRemoveDirectoriesAtomically = false;
    bool needsParentItemToCreateDirectory = false;
  };
  static constexpr const char* kErrorDomain = "MemoryItemFSErrorDomain";
  static constexpr const char* kRootId = "root";

  MemoryItemFS() : MemoryItemFS(Flags{}) {}
  explicit MemoryItemFS(Flags flags) : flags_(flags) {}

  // Set-up (not recorded): adds an entry under the folder with that id and
  // returns the new entry's id.
  std::string addFolder(const std::string& parentId, const std::string& name);
  std::string addFile(const std::string& parentId, const std::string& name,
                      const std::string& contents);
  // The id of the first entry at the path (by name, folder by folder).
  std::optional<std::string> idAtPath(const std::string& path) const;
  bool existsAtPath(const std::string& path) const { return idAtPath(path).has_value(); }
  std::optional<std::string> contentsAtPath(const std::string& path) const;
  // Entries named `name` directly in the folder with that id.
  size_t countNamed(const std::string& parentId, const std::string& name) const;

  // The next call recorded as `call` fails with `error`.
  void failNext(const std::string& call, Error error);
  // Files created from now on come back without their id (a faulty adapter).
  void setOmitIdOfNewFiles(bool omit);
  std::vector<std::string> calls() const;
  void clearCalls();

  std::string itemFSDescription() const override { return "memory"; }
  bool canRemoveDirectoriesAtomically() const override {
    return flags_.canRemoveDirectoriesAtomically;
  }
  bool usesFolderIds() const override { return flags_.usesFolderIds; }
  bool enforcesUniqueFilenames() const override { return flags_.enforcesUniqueFilenames; }
  bool needsParentItemToCreateDirectory() const override {
    return flags_.needsParentItemToCreateDirectory;
  }

  std::optional<Item> rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                                    Error* error) override;
  std::optional<ItemsByName> itemsByNameInDirectoryItem(const Item* directoryItem,
                                                        const std::string& path,
                                                        TargetConnectionDelegate* tcd,
                                                        bool* duplicatesWereMerged,
                                                        Error* error) override;
  std::optional<Item> createDirectoryWithName(const std::string& name, const Item* inDirectoryItem,
                                              const std::string& itemPath,
                                              TargetConnectionDelegate* tcd, Error* error) override;
  bool removeDirectoryItem(const Item& directoryItem, const Item* inDirectoryItem,
                           const std::string& itemPath, TargetConnectionDelegate* tcd,
                           Error* error) override;
  std::optional<Data> contentsOfRange(const ByteRange& range, const Item* fileItem,
                                      const std::string& itemPath, DataTransferDelegate* dtd,
                                      TargetConnectionDelegate* tcd, Error* error) override;
  std::optional<Item> createFileWithData(const Data& data, const std::string& name,
                                         const Item* inDirectoryItem, const Item* existingItem,
                                         const std::string& itemPath, DataTransferDelegate* dtd,
                                         TargetConnectionDelegate* tcd, Error* error) override;
  bool moveItem(const Item& item, const std::string& toNewName, const Item* fromDirectoryItem,
                const std::string& fromDirectory, const Item* toDirectoryItem,
                const std::string& toDirectory, TargetConnectionDelegate* tcd,
                Error* error) override;
  bool removeFileItem(const Item& fileItem, const std::string& itemPath,
                      TargetConnectionDelegate* tcd, Error* error) override;
  std::optional<uint64_t> freeBytesAtPath(const std::string& path, TargetConnectionDelegate* tcd,
                                          Error* error) override;
  bool updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* tcd,
                                                     Error* error) override;
  std::optional<bool> isObjectRestoredAtPath(const std::string& path,
                                             TargetConnectionDelegate* tcd, Error* error) override;
  bool restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                           bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* tcd,
                           Error* error) override;
  bool removeItemById(const std::string& itemId, TargetConnectionDelegate* tcd,
                      Error* error) override;

 private:
  struct Node {
    std::string id;
    std::string parentId;
    std::string name;
    bool isDirectory = false;
    std::string contents;
  };
  // Records the call; false with the injected error when one is due.
  bool record(const std::string& call, Error* error);
  std::string addNode(const std::string& parentId, const std::string& name, bool isDirectory,
                      const std::string& contents);
  Item itemOf(const Node& node) const;
  std::optional<std::string> idAtPathLocked(const std::string& path) const;
  // The id of the entry an operation is about: the Item's id for id-based
  // use, else the path's.
  std::optional<std::string> targetId(const Item* item, const std::string& path) const;
  bool hasChildren(const std::string& id) const;

  const Flags flags_;
  mutable std::mutex lock_;
  std::map<std::string, Node> nodes_;  // by id
  uint64_t nextId_ = 1;
  std::vector<std::string> calls_;
  std::map<std::string, Error> failures_;
  bool omitIdOfNewFiles_ = false;
};
