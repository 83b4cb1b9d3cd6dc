/*
 * Keeps a tree of folders and files as one flat map from id to node, where a node names its parent
 * by id. The root has no node of its own and exists only as kRootId, so code that reads nodes_
 * must rule it out first. A typical adapter call takes lock_, passes through record(), which logs
 * it and may inject a failure, and then lets targetId() pick the node by item id or by path, as
 * the flags decide. The set-up helpers share the same map and lock but log nothing. Private
 * helpers take no lock themselves: the mutex is not recursive, so their callers must already hold
 * it.
 */
#include "keelson/remotefs/support/MemoryItemFS.h"

#include <limits>

#include "keelson/remotefs/RemoteFS.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/StringFormat.h"

namespace {

// Carries kErrorNotFound, which lets a caller tell a missing entry from the other failures here,
// which use code -1.
Error notFound(const std::string& what) {
  return Error::make(MemoryItemFS::kErrorDomain, kErrorNotFound, "%@ not found", what);
}

}  // namespace

// Callers must stop at once on false, before touching nodes_, so that an injected failure leaves
// the tree unchanged.
bool MemoryItemFS::record(const std::string& call, Error* error) {
  // Logged before the failure check, so a call that is made to fail still shows up in calls().
  calls_.push_back(call);
  auto it = failures_.find(call);
  if (it == failures_.end()) return true;
  setError(error, it->second);
  // A failure fires once: a retry of the same call goes through. The erase has to follow setError,
  // which still reads the entry.
  failures_.erase(it);
  return false;
}

std::string MemoryItemFS::addNode(const std::string& parentId, const std::string& name,
                                  bool isDirectory, const std::string& contents) {
  // Zero padding ("id0001", "id0002") makes the map's text order match creation order up to
  // id9999. Loops that stop at the first match therefore find the oldest entry.
  std::string id = stringWithFormat("id%04d", nextId_++);
  nodes_[id] = Node{id, parentId, name, isDirectory, contents};
  return id;
}

std::string MemoryItemFS::addFolder(const std::string& parentId, const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  return addNode(parentId, name, true, "");
}

std::string MemoryItemFS::addFile(const std::string& parentId, const std::string& name,
                                  const std::string& contents) {
  std::lock_guard<std::mutex> guard(lock_);
  return addNode(parentId, name, false, contents);
}

// Walks down from the root one name at a time. For "/a/b", start goes 1, 3, 5: it looks up "a"
// under the root, then "b" under that id, and stops once start passes the length 4. It takes the
// first match on each level and never goes back, so with two folders "a" and a "b" only in the
// newer one, "/a/b" is not found.
std::optional<std::string> MemoryItemFS::idAtPathLocked(const std::string& path) const {
  std::string id = kRootId;
  if (path == "/") return id;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    std::optional<std::string> found;
    for (const auto& [nodeId, node] : nodes_) {
      if (node.parentId == id && node.name == name) {
        found = nodeId;
        break;
      }
    }
    if (!found) return std::nullopt;
    id = *found;
    start = end + 1;
  }
  return id;
}

std::optional<std::string> MemoryItemFS::idAtPath(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  return idAtPathLocked(path);
}

std::optional<std::string> MemoryItemFS::contentsAtPath(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto id = idAtPathLocked(path);
  // The root has no node, so at() would throw for it. A folder does have one and yields its empty
  // contents, not nullopt.
  if (!id || *id == kRootId) return std::nullopt;
  return nodes_.at(*id).contents;
}

// Counts duplicates one by one, which a listing by name cannot show because it folds them
// together.
size_t MemoryItemFS::countNamed(const std::string& parentId, const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  for (const auto& [id, node] : nodes_) n += node.parentId == parentId && node.name == name;
  return n;
}

void MemoryItemFS::failNext(const std::string& call, Error error) {
  std::lock_guard<std::mutex> guard(lock_);
  // Keyed by the call's text: a second failure set for the same text before it fires replaces the
  // first.
  failures_[call] = std::move(error);
}

void MemoryItemFS::setOmitIdOfNewFiles(bool omit) {
  std::lock_guard<std::mutex> guard(lock_);
  omitIdOfNewFiles_ = omit;
}

std::vector<std::string> MemoryItemFS::calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

void MemoryItemFS::clearCalls() {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.clear();
}

Item MemoryItemFS::itemOf(const Node& node) const {
  Item item;
  item.setName(node.name);
  item.setIsDirectory(node.isDirectory);
  if (!node.isDirectory) {
    item.setFileSize(node.contents.size());
    // A constant time, so overwriting a file does not change its modification date; only size and
    // contents can differ.
    item.setFileLastModified(Date(1700000000));
  }
  // Path-based use hands out items without ids, so callers have to address entries by path.
  if (flags_.usesFolderIds) {
    item.setItemId(node.id);
    item.setParentId(node.parentId);
  }
  return item;
}

// With folder ids the path is ignored, and a null item, an item without an id or an id no longer
// in the map all give nullopt. Without them the item is ignored and may be null. The root id is
// accepted separately because nodes_ does not hold it.
std::optional<std::string> MemoryItemFS::targetId(const Item* item, const std::string& path) const {
  if (flags_.usesFolderIds) {
    if (!item || !item->itemId() || (*item->itemId() != kRootId && !nodes_.count(*item->itemId()))) {
      return std::nullopt;
    }
    return *item->itemId();
  }
  return idAtPathLocked(path);
}

bool MemoryItemFS::hasChildren(const std::string& id) const {
  for (const auto& [nodeId, node] : nodes_) {
    if (node.parentId == id) return true;
  }
  return false;
}

std::optional<Item> MemoryItemFS::rootDirectoryItemWithTargetConnectionDelegate(
    TargetConnectionDelegate*, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!record("root", error)) return std::nullopt;
  Item root;
  root.setName("/");
  root.setIsDirectory(true);
  if (flags_.usesFolderIds) root.setItemId(std::string(kRootId));
  return root;
}

std::optional<ItemsByName> MemoryItemFS::itemsByNameInDirectoryItem(const Item* directoryItem,
                                                                    const std::string& path,
                                                                    TargetConnectionDelegate*,
                                                                    bool* duplicatesWereMerged,
                                                                    Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!record("list " + path, error)) return std::nullopt;
  // An absent folder item is an error in id-based use, whereas a folder that cannot be found, just
  // below, gives an empty listing.
  if (flags_.usesFolderIds && !directoryItem) {
    setError(error, Error::make(kErrorDomain, -1, "listing %@ without its folder item", path));
    return std::nullopt;
  }
  ItemsByName items;
  std::optional<std::string> id = targetId(directoryItem, path);
  if (!id) return items;
  // Entries come in id order, so the one kept for a repeated name has the lowest id. The merge
  // flag is only ever set to true, so the caller must initialise it; it may also be null.
  for (const auto& [nodeId, node] : nodes_) {
    if (node.parentId != *id) continue;
    // Several entries of one name fold into the first.
    if (!items.emplace(node.name, itemOf(node)).second && duplicatesWereMerged) {
      *duplicatesWereMerged = true;
    }
  }
  return items;
}

std::optional<Item> MemoryItemFS::createDirectoryWithName(const std::string& name,
                                                          const Item* inDirectoryItem,
                                                          const std::string& itemPath,
                                                          TargetConnectionDelegate*,
                                                          Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!record("mkdir " + itemPath, error)) return std::nullopt;
  std::string parentId;
  if (flags_.usesFolderIds || flags_.needsParentItemToCreateDirectory) {
    if (!inDirectoryItem) {
      setError(error, Error::make(kErrorDomain, -1, "creating %@ without its parent item", itemPath));
      return std::nullopt;
    }
    // Path-based use that needs a parent item only checks that one was passed; the parent itself
    // is still found by path. The empty path is harmless because targetId ignores it in id-based
    // use.
    auto id = flags_.usesFolderIds ? targetId(inDirectoryItem, "")
                                   : idAtPathLocked(RemoteFS::parentPathOf(itemPath));
    if (!id) {
      setError(error, notFound(RemoteFS::parentPathOf(itemPath)));
      return std::nullopt;
    }
    parentId = *id;
  } else {
    // Path-based: make every missing level.
    parentId = kRootId;
    std::string sofar;
    std::string parent = RemoteFS::parentPathOf(itemPath);
    size_t start = 1;
    // For a parent "/a/b", sofar becomes "/a" and then "/a/b". A level that exists supplies its
    // id, and a missing one is added under the level before it, so parentId ends as the id of
    // "/a/b".
    while (parent != "/" && start <= parent.size()) {
      size_t end = parent.find('/', start);
      if (end == std::string::npos) end = parent.size();
      sofar += "/" + parent.substr(start, end - start);
      auto id = idAtPathLocked(sofar);
      parentId = id ? *id : addNode(parentId, parent.substr(start, end - start), true, "");
      start = end + 1;
    }
  }
  // With unique names an entry already there is returned and nothing is added. Otherwise a second
  // entry of the same name is created with its own id.
  if (flags_.enforcesUniqueFilenames) {
    for (const auto& [nodeId, node] : nodes_) {
      if (node.parentId == parentId && node.name == name) return itemOf(node);
    }
  }
  return itemOf(nodes_.at(addNode(parentId, name, true, "")));
}

bool MemoryItemFS::removeDirectoryItem(const Item& directoryItem, const Item*,
                                       const std::string& itemPath, TargetConnectionDelegate*,
                                       Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!record("rmdir " + itemPath, error)) return false;
  auto id = targetId(&directoryItem, itemPath);
  if (!id) {
    setError(error, notFound(itemPath));
    return false;
  }
  if (!flags_.canRemoveDirectoriesAtomically && hasChildren(*id)) {
    setError(error, Error::make(kErrorDomain, -1, "%@ is not empty", itemPath));
    return false;
  }
  // Atomic removal: everything below goes too.
  std::vector<std::string> doomed{*id};
  // Collects level by level: for a folder a holding b, which holds c, the list grows from a to a,
  // b and then a, b, c. It is indexed because push_back may move the storage.
  for (size_t i = 0; i < doomed.size(); i++) {
    for (const auto& [nodeId, node] : nodes_) {
      if (node.parentId == doomed[i]) doomed.push_back(nodeId);
    }
  }
  // Erasing waits until the search is over, since removing nodes while looping over nodes_ would
  // invalidate the iterator.
  for (const std::string& d : doomed) nodes_.erase(d);
  return true;
}

std::optional<Data> MemoryItemFS::contentsOfRange(const ByteRange& range, const Item* fileItem,
                                                  const std::string& itemPath,
                                                  DataTransferDelegate*, TargetConnectionDelegate*,
                                                  Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!record("read " + itemPath, error)) return std::nullopt;
  auto id = targetId(fileItem, itemPath);
  // The order matters: the root is ruled out before at() is reached, which would throw for it.
  if (!id || *id == kRootId || nodes_.at(*id).isDirectory) {
    setError(error, notFound(itemPath));
    return std::nullopt;
  }
  const std::string& contents = nodes_.at(*id).contents;
  if (range.isWholeFile()) return Data(contents.begin(), contents.end());
  // Must come before the iterator arithmetic below, which is undefined past the end. For contents
  // "abcdef", location 2 and length 3 give "cde".
  if (!range.fitsWithin(contents.size())) {
    setError(error, Error::make(kErrorDomain, -1, "range outside %@", itemPath));
    return std::nullopt;
  }
  return Data(contents.begin() + range.location,
              contents.begin() + range.location + range.length);
}

std::optional<Item> MemoryItemFS::createFileWithData(const Data& data, const std::string& name,
                                                     const Item* inDirectoryItem,
                                                     const Item* existingItem,
                                                     const std::string& itemPath,
                                                     DataTransferDelegate*,
                                                     TargetConnectionDelegate*, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!record("write " + itemPath, error)) return std::nullopt;
  // The parent must exist even when an existing file is overwritten; unlike path-based folder
  // creation, missing levels are not made.
  auto parentId = targetId(inDirectoryItem, RemoteFS::parentPathOf(itemPath));
  if (!parentId) {
    setError(error, notFound(RemoteFS::parentPathOf(itemPath)));
    return std::nullopt;
  }
  std::string contents(data.begin(), data.end());
  std::optional<std::string> id;
  // An existing item that still resolves is overwritten in place and keeps its id, name and
  // parent. Without one, or when it is gone, a new entry is added, even beside another of the same
  // name.
  if (existingItem) id = targetId(existingItem, itemPath);
  if (id && *id != kRootId) {
    nodes_.at(*id).contents = contents;
  } else {
    id = addNode(*parentId, name, false, contents);
  }
  Item item = itemOf(nodes_.at(*id));
  // Only the returned item loses its id; the stored node keeps it, so a later id-based listing
  // still reports it.
  if (omitIdOfNewFiles_) item.setItemId(std::nullopt);
  return item;
}

bool MemoryItemFS::moveItem(const Item& item, const std::string& toNewName, const Item*,
                            const std::string& fromDirectory, const Item* toDirectoryItem,
                            const std::string& toDirectory, TargetConnectionDelegate*,
                            Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!record("move " + RemoteFS::pathByAppending(fromDirectory, item.name()) + " " +
                  RemoteFS::pathByAppending(toDirectory, toNewName),
              error)) {
    return false;
  }
  // Both ends are resolved before anything changes, so a failed move leaves the tree as it was.
  auto id = targetId(&item, RemoteFS::pathByAppending(fromDirectory, item.name()));
  auto toId = targetId(toDirectoryItem, toDirectory);
  if (!id || !toId) {
    setError(error, notFound(item.name()));
    return false;
  }
  // Children refer to their parent by id, so a moved folder takes its whole subtree along without
  // touching it. The entry's own id stays the same too.
  nodes_.at(*id).parentId = *toId;
  nodes_.at(*id).name = toNewName;
  return true;
}

bool MemoryItemFS::removeFileItem(const Item& fileItem, const std::string& itemPath,
                                  TargetConnectionDelegate*, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!record("rmfile " + itemPath, error)) return false;
  auto id = targetId(&fileItem, itemPath);
  if (!id || *id == kRootId) {
    setError(error, notFound(itemPath));
    return false;
  }
  nodes_.erase(*id);
  return true;
}

std::optional<uint64_t> MemoryItemFS::freeBytesAtPath(const std::string&,
                                                      TargetConnectionDelegate*, Error*) {
  // The largest signed value, so the result stays positive if it is converted to int64_t. This
  // call is not recorded, so failNext cannot affect it.
  return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

bool MemoryItemFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*,
                                                                 Error*) {
  return true;
}

std::optional<bool> MemoryItemFS::isObjectRestoredAtPath(const std::string&,
                                                         TargetConnectionDelegate*, Error* error) {
  setError(error, Error(kErrorDomain, -1, "isObjectRestoredAtPath not implemented"));
  return std::nullopt;
}

bool MemoryItemFS::restoreObjectAtPath(const std::string&, uint64_t, int32_t, bool*,
                                       TargetConnectionDelegate*, Error* error) {
  setError(error, Error(kErrorDomain, -1, "restoreObjectAtPath not implemented"));
  return false;
}

bool MemoryItemFS::removeItemById(const std::string& itemId, TargetConnectionDelegate*,
                                  Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!record("rmid " + itemId, error)) return false;
  // Works on the id directly, whatever the flags say. The erase count is 0 for an unknown id and
  // also for the root, which is not in the map.
  if (!nodes_.erase(itemId)) {
    setError(error, notFound(itemId));
    return false;
  }
  return true;
}
