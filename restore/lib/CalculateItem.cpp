/*
 * Runs one step of the walk per item, the kind of step depending on whether the item has a tree or
 * a node. A sub-folder takes two steps: its entry item loads the tree and queues a folder item,
 * which opens the folder and queues its entries. The opened folder_ is passed on as the entries'
 * parent_, so one descriptor serves all siblings. A null parent_ with a filled name_ means that
 * nothing exists there, and this state is handed down to everything below.
 */
#include "restore/lib/CalculateItem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keelson/platform/LinkRule.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "restore/lib/RestorePath.h"

namespace {

Error lstatError(const std::string& path, int err) {
  return Error::make(kUnixErrorDomain, err, "lstat(%@): %s", path, strerror(err));
}

}  // namespace

CalculateItem::CalculateItem(std::string path, std::shared_ptr<Tree> tree, std::shared_ptr<Node> node,
                             std::shared_ptr<NoFollowPath> parent, std::string name)
    : path_(std::move(path)), tree_(std::move(tree)), node_(std::move(node)), parent_(std::move(parent)),
      name_(std::move(name)) {}

// No parent and an empty name mark the top folder, which openFolder then reaches by its path.
std::shared_ptr<CalculateItem> CalculateItem::createWithPathTree(std::string path, std::shared_ptr<Tree> tree) {
  return std::shared_ptr<CalculateItem>(new CalculateItem(std::move(path), std::move(tree), nullptr, nullptr, ""));
}

std::shared_ptr<CalculateItem> CalculateItem::createWithPathNode(std::string path, std::shared_ptr<Node> node) {
  // The entry's folder is reached once, under the link rule; the entry
  // itself is examined inside it.
  std::string folder, name;
  std::shared_ptr<NoFollowPath> parent;
  if (RestorePath::splitDestination(path, &folder, &name, nullptr) && !name.empty()) {
    int fd = LinkRule::openFolder(folder, false, 0);
    if (fd >= 0) {
      parent = std::make_shared<NoFollowPath>();
      // The held folder is opened anew from fd, which is closed right after. If this fails, the
      // entry is treated as absent at the destination and counted in full.
      if (parent->openFolderAt(fd, ".") != 0) parent.reset();
      close(fd);
    }
  }
  // An empty name would make openFolder take a later folder item for the top folder, so the whole
  // path stands in.
  if (name.empty()) name = path;
  return std::shared_ptr<CalculateItem>(
      new CalculateItem(std::move(path), nullptr, std::move(node), std::move(parent), std::move(name)));
}

bool CalculateItem::calculateWithRepo(RetrieverRepository& repo, BlobSizeSource& restorer, Error* error) {
  // Results start from zero, so running an item again doesn't add to the earlier sum.
  bytesToTransfer_ = 0;
  filesToSkip_.clear();
  nextItems_.clear();
  if (tree_) {
    // Folder item: the folder's own metadata blobs, then its entries.
    if (!openFolder(error)) return false;
    if (!addBlobKeyToBytesToTransfer(tree_->xattrsBlobKey(), restorer, error)) return false;
    if (!addBlobKeyToBytesToTransfer(tree_->aclBlobKey(), restorer, error)) return false;
    calculateFolder();
    return true;
  }
  if (node_->isTree()) return calculateSubFolderEntry(repo, error);
  return calculateFileEntry(restorer, error);
}

bool CalculateItem::openFolder(Error* error) {
  if (!parent_ && !name_.empty()) return true;  // below a missing folder
  auto folder = std::make_shared<NoFollowPath>();
  int err = 0;
  if (!parent_) {
    int fd = LinkRule::openFolder(path_, false, 0);
    if (fd < 0) {
      // LinkRule::openFolder reports failure as a negated errno value.
      err = -fd;
    } else {
      err = folder->openFolderAt(fd, ".");
      close(fd);
    }
  } else {
    err = folder->openFolderAt(parent_->fd(), name_);
  }
  if (err == 0) {
    folder_ = std::move(folder);
    return true;
  }
  // Nothing there, or something the restore replaces with the folder:
  // either way nothing below it exists yet.
  if (err == ENOENT || err == ENOTDIR) return true;
  VTLogError("lstat(%@) error %d: %s", path_, err, strerror(err));
  setError(error, lstatError(path_, err));
  return false;
}

void CalculateItem::calculateFolder() {
  for (const std::string& name : tree_->childNodeNames()) {
    std::shared_ptr<Node> node = tree_->childNodeWithName(name);
    if (!node) continue;
    std::string childPath = path_ + "/" + name;
    if (!RestorePath::isValidEntryName(name)) {
      VTLogError("not counting %@: invalid file name", childPath);
      // One unusable name drops that entry and whatever lies below it; the rest of the folder is
      // still counted.
      continue;
    }
    nextItems_.push_back(std::shared_ptr<CalculateItem>(
        new CalculateItem(std::move(childPath), nullptr, std::move(node), folder_, name)));
  }
}

bool CalculateItem::calculateSubFolderEntry(RetrieverRepository& repo, Error* error) {
  std::optional<BlobKey> key = node_->treeBlobKey();
  if (!key) {
    setError(error, Error::make(Tree::errorDomain(), -1, "folder %@ has no tree", path_));
    return false;
  }
  std::shared_ptr<Tree> tree = repo.treeForBlobKey(*key, nullptr, error);
  if (!tree) return false;
  // Same path, parent and name, but with a tree, so the next run takes the folder branch. The
  // folder's metadata blobs are counted there, from the tree, and not from this node.
  nextItems_.push_back(std::shared_ptr<CalculateItem>(new CalculateItem(path_, std::move(tree), nullptr, parent_, name_)));
  return true;
}

// Metadata blobs are added before the skip test, so a kept file still costs them. With 300 bytes
// of xattrs, 50 of ACL and 4,000 of data, a kept file adds 350 and a restored one 4,350.
bool CalculateItem::calculateFileEntry(BlobSizeSource& restorer, Error* error) {
  if (!addBlobKeyToBytesToTransfer(node_->xattrsBlobKey(), restorer, error)) return false;
  if (!addBlobKeyToBytesToTransfer(node_->aclBlobKey(), restorer, error)) return false;
  bool exists = false;
  if (parent_) {
    // Examines the entry itself, not a link's target. ENOENT just means there is nothing to keep.
    if (fstatat(parent_->fd(), name_.c_str(), &st_, AT_SYMLINK_NOFOLLOW) == 0) {
      exists = true;
    } else if (errno != ENOENT) {
      int e = errno;
      setError(error, lstatError(path_, e));
      return false;
    }
  }
  // A link at the destination never causes a skip, whatever its date. An equal modification time
  // does, since the file is then not older.
  if (exists && !S_ISLNK(st_.st_mode) && !fileIsOlderThanNode()) {
    filesToSkip_.insert(path_);
    return true;
  }
  for (const BlobKey& key : node_->dataBlobKeys()) {
    if (!addBlobKeyToBytesToTransfer(key, restorer, error)) return false;
  }
  return true;
}

bool CalculateItem::addBlobKeyToBytesToTransfer(const std::optional<BlobKey>& key, BlobSizeSource& restorer,
                                                Error* error) {
  if (!key) return true;
  // A local error lets the code be examined even if the caller passed no error object.
  Error sizeError;
  std::optional<uint64_t> size = restorer.sizeOfBlob(*key, &sizeError);
  if (!size) {
    bool unknown = sizeError.domain() == restorer.errorDomain() && sizeError.code() == kErrorNotFound;
    if (unknown) VTLogError("%@", sizeError.description());
    // For an unknown blob the error is set although the method goes on and can return true, so
    // callers must go by the return value.
    setError(error, std::move(sizeError));
    if (!unknown) return false;
    size = 0;
  }
  // On overflow the wrapped sum is what gets stored: 2^64 - 10 plus 20 leaves 10. The total is
  // therefore meaningless after a failure.
  if (__builtin_add_overflow(bytesToTransfer_, *size, &bytesToTransfer_)) {
    setError(error, Error::make(restorer.errorDomain(), kErrorAbsurdLength,
                                "stored sizes under %@ add up to more than 2^64 bytes", path_));
    return false;
  }
  return true;
}

// Reads st_, so it is valid only after fstatat succeeded. For a node at 100 s 500 ns, a file at
// 100 s 499 ns is older; one at 100 s 500 ns or 101 s 0 ns is not.
bool CalculateItem::fileIsOlderThanNode() const {
  int64_t sec = static_cast<int64_t>(st_.st_mtim.tv_sec);
  int64_t nsec = static_cast<int64_t>(st_.st_mtim.tv_nsec);
  return sec < node_->mtime_sec() || (sec == node_->mtime_sec() && nsec < node_->mtime_nsec());
}
