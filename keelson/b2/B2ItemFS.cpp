/*
 * Maps the ItemFS interface onto a B2 client. Listing, reading, writing and deleting files pass to
 * the client with the caller's path and delegates, while folder, free-space and restore calls are
 * answered locally with fixed results. The remaining operations fail with this class's own error.
 * No method changes the object after construction, so there is no order of calls to keep.
 */
#include "keelson/b2/B2ItemFS.h"

#include <cstdint>

namespace {

Error notImplemented(const char* operation) {
  return Error(B2ItemFS::errorDomain(), -1, std::string(operation) + " not implemented");
}

Item folderItem(const std::string& name) {
  Item item;
  item.setName(name);
  item.setIsDirectory(true);
  return item;
}

}  // namespace

// The description is rebuilt from scheme and host alone, so the key id in the endpoint's user part
// does not show in it. An endpoint without a user part gives an empty key id rather than a failure
// here.
B2ItemFS::B2ItemFS(const URL& endpoint, const std::string& secret, const std::string& authorizationHost)
    : endpoint_(stringWithFormat("%@://%@", endpoint.scheme(), endpoint.host())),
      b2_(endpoint.user().value_or(""), secret, authorizationHost) {}

std::optional<Item> B2ItemFS::rootDirectoryItemWithTargetConnectionDelegate(TargetConnectionDelegate*, Error*) {
  return folderItem("/");
}

// The unnamed bool* is left unwritten, so a caller that reads it must set it beforehand.
std::optional<ItemsByName> B2ItemFS::itemsByNameInDirectoryItem(const Item*, const std::string& path,
                                                                TargetConnectionDelegate* tcd, bool*, Error* error) {
  return b2_.itemsByNameInDirectory(path, tcd, error);
}

std::optional<Item> B2ItemFS::createDirectoryWithName(const std::string& name, const Item*, const std::string&,
                                                      TargetConnectionDelegate*, Error*) {
  return folderItem(name);
}

// Sends nothing, so files under the path stay until each goes through removeFileItem().
bool B2ItemFS::removeDirectoryItem(const Item&, const Item*, const std::string&, TargetConnectionDelegate*, Error*) {
  return true;
}

std::optional<Data> B2ItemFS::contentsOfRange(const ByteRange& range, const Item*, const std::string& itemPath,
                                              DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                              Error* error) {
  return b2_.contentsOfRange(range, itemPath, dtd, tcd, error);
}

std::optional<Item> B2ItemFS::createFileWithData(const Data& data, const std::string& name, const Item*, const Item*,
                                                 const std::string& itemPath, DataTransferDelegate* dtd,
                                                 TargetConnectionDelegate* tcd, Error* error) {
  std::optional<Item> item = b2_.createFileWithData(data, itemPath, dtd, tcd, error);
  // Guarded because a failed upload yields no Item to name; the client's error then reaches the
  // caller as it is.
  if (item) item->setName(name);
  return item;
}

bool B2ItemFS::moveItem(const Item&, const std::string&, const Item*, const std::string&, const Item*,
                        const std::string&, TargetConnectionDelegate*, Error* error) {
  setError(error, notImplemented("moveItem"));
  return false;
}

bool B2ItemFS::removeFileItem(const Item& fileItem, const std::string& itemPath, TargetConnectionDelegate* tcd,
                              Error* error) {
  return b2_.removeFileAtPath(itemPath, fileItem.itemId(), tcd, error);
}

std::optional<uint64_t> B2ItemFS::freeBytesAtPath(const std::string&, TargetConnectionDelegate*, Error*) {
  // The largest value that stays positive when a caller converts it to int64_t; UINT64_MAX would
  // turn into -1.
  return static_cast<uint64_t>(INT64_MAX);
}

bool B2ItemFS::updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate*, Error* error) {
  setError(error, notImplemented("updateFingerprint"));
  return false;
}

std::optional<bool> B2ItemFS::isObjectRestoredAtPath(const std::string&, TargetConnectionDelegate*, Error*) {
  return true;
}

bool B2ItemFS::restoreObjectAtPath(const std::string&, uint64_t, int32_t, bool*, TargetConnectionDelegate*, Error*) {
  return true;
}

bool B2ItemFS::removeItemById(const std::string&, TargetConnectionDelegate*, Error* error) {
  setError(error, notImplemented("removeItemById"));
  return false;
}
