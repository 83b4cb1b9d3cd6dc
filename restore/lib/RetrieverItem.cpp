#include "restore/lib/RetrieverItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/platform/FileFlags.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/FSRef.h"
#include "keelson/shared/FileACL.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/OSStatusDescription.h"
#include "keelson/shared/UTF8.h"
#include "restore/lib/FileAttributes.h"
#include "restore/lib/RestorePath.h"
#include "restore/lib/Retriever.h"
#include "restore/lib/XAttrSet.h"

namespace {

constexpr int32_t kModeTypeMask = 0xF000;
constexpr int32_t kModeLink = 0xA000;
constexpr int32_t kModeRegular = 0x8000;

Error unixError(int e, const std::string& description) { return Error(kUnixErrorDomain, e, description); }

// The modification time as the restore sets it (FileAttributes::
// applyMTimeSec): nanoseconds cut to microseconds (toward zero), the
// fraction made non-negative. False when the seconds overflow, a time no
// file can have.
bool restoredMTime(int64_t sec, int64_t nsec, int64_t* outSec, int64_t* outUsec) {
  int64_t usec = nsec / 1000;
  bool overflow = __builtin_add_overflow(sec, usec / 1000000, &sec);
  usec %= 1000000;
  if (usec < 0) {
    usec += 1000000;
    overflow = overflow || __builtin_sub_overflow(sec, int64_t{1}, &sec);
  }
  *outSec = sec;
  *outUsec = usec;
  return !overflow;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new, empty file beside `path` for the restored data, opened for writing
// without following links. Its name is free of any entry's name in practice
// and never replaces anything (O_EXCL).
int createTemporaryFile(const std::string& path, std::string* tmpPath, int* savedErrno) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string dir = directoryOf(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    *tmpPath = dir + "/.kiv-restore-" + suffix;
    int fd = open(tmpPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  *savedErrno = errno;
  return -1;
}

}  // namespace

const char* RetrieverItem::errorDomain() { return "RetrieverItemErrorDomain"; }

RetrieverItem::RetrieverItem(Retriever* retriever, std::string path, std::shared_ptr<Tree> tree,
                             std::shared_ptr<Node> node, Action action)
    : retriever_(retriever), path_(std::move(path)), tree_(std::move(tree)), node_(std::move(node)),
      restoreAction_(action) {}

std::shared_ptr<RetrieverItem> RetrieverItem::createTreeItem(Retriever* retriever, std::string path,
                                                             std::shared_ptr<Tree> tree) {
  return std::shared_ptr<RetrieverItem>(new RetrieverItem(retriever, std::move(path), std::move(tree), nullptr, kRestoreTree));
}

std::shared_ptr<RetrieverItem> RetrieverItem::createNodeItem(Retriever* retriever, std::string path,
                                                             std::shared_ptr<Tree> tree, std::shared_ptr<Node> node) {
  return std::shared_ptr<RetrieverItem>(
      new RetrieverItem(retriever, std::move(path), std::move(tree), std::move(node), kRestoreNode));
}

std::shared_ptr<RetrieverItem> RetrieverItem::createApplyItem(Retriever* retriever, std::shared_ptr<Tree> tree,
                                                              std::string path) {
  return std::shared_ptr<RetrieverItem>(new RetrieverItem(retriever, std::move(path), std::move(tree), nullptr, kApplyTree));
}

std::shared_ptr<RetrieverItem> RetrieverItem::createFailedItem(Retriever* retriever, std::string path, Error failure) {
  auto item = std::shared_ptr<RetrieverItem>(new RetrieverItem(retriever, std::move(path), nullptr, nullptr, kRestoreNode));
  item->failure_ = std::move(failure);
  return item;
}

std::shared_ptr<RetrieverItem> RetrieverItem::createInvalidNameItem(Retriever* retriever, std::string displayPath,
                                                                    const std::string& name) {
  return createFailedItem(retriever, std::move(displayPath),
                          Error::make(errorDomain(), -1, "invalid file name %@", name));
}

std::string RetrieverItem::description() const {
  const char* name = restoreAction_ == kRestoreTree ? "restore tree"
                     : restoreAction_ == kRestoreNode ? "restore node"
                                                       : "apply tree";
  return stringWithFormat("%@: %@", name, path_);
}

std::optional<std::vector<std::shared_ptr<RetrieverItem>>> RetrieverItem::nextItems(Error* error) {
  if (restoreAction_ == kRestoreTree) return nextItemsForTree(error);
  return std::vector<std::shared_ptr<RetrieverItem>>{};
}

std::optional<std::vector<std::shared_ptr<RetrieverItem>>> RetrieverItem::nextItemsForTree(Error* error) {
  std::vector<std::shared_ptr<RetrieverItem>> items;
  for (const std::string& name : tree_->childNodeNames()) {
    std::shared_ptr<Node> node = tree_->childNodeWithName(name);
    if (!node) continue;
    std::string childPath = path_ + "/" + name;
    if (!RestorePath::isValidEntryName(name)) {
      items.push_back(createInvalidNameItem(retriever_, childPath, name));
      continue;
    }
    if (node->isTree()) {
      std::optional<BlobKey> key = node->treeBlobKey();
      if (!key) {
        // A damaged entry fails alone; its siblings are still restored.
        items.push_back(createFailedItem(retriever_, childPath,
                                         Error::make(errorDomain(), -1, "folder %@ has no tree", childPath)));
        continue;
      }
      std::shared_ptr<Tree> subtree = retriever_->treeForBlobKey(*key, error);
      if (!subtree) return std::nullopt;
      items.push_back(createTreeItem(retriever_, childPath, subtree));
    } else {
      items.push_back(createNodeItem(retriever_, childPath, tree_, node));
    }
  }
  items.push_back(createApplyItem(retriever_, tree_, path_));
  return items;
}

bool RetrieverItem::restore(Error* error) {
  switch (restoreAction_) {
    case kRestoreTree: return true;
    case kRestoreNode:
      if (failure_) {
        setError(error, *failure_);
        return false;
      }
      return restoreNode(error);
    case kApplyTree: return applyTree(error);
  }
  return false;
}

bool RetrieverItem::restoreNode(Error* error) {
  // A folder entry (a single-entry restore of a folder) restores nothing.
  // Its record carries mode 0, which would otherwise mean a regular file,
  // and no times to compare with what is on disk; its one data key names
  // its tree, not file data.
  if (node_->isTree()) {
    VTLogDetail("skipping restore of non-regular-file %@", path_);
    return true;
  }
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0) {
    if (static_cast<int64_t>(st.st_mtim.tv_sec) > node_->mtime_sec()) {
      VTLogDebug("%@ is newer than the file in the backup record; not overwriting", path_);
      setError(error, Error(errorDomain(), -1, std::string("Existing file on disk is newer; not overwriting")));
      return false;
    }
    // "Already restored" compares at the microsecond that the restore itself
    // sets, so that a rerun does not rewrite every file.
    int64_t sec = 0, usec = 0;
    if (restoredMTime(node_->mtime_sec(), node_->mtime_nsec(), &sec, &usec) &&
        static_cast<int64_t>(st.st_mtim.tv_sec) == sec && st.st_mtim.tv_nsec / 1000 == usec &&
        static_cast<uint64_t>(st.st_size) == node_->uncompressedDataSize()) {
      VTLogDetail("%@ is already restored", path_);
      return retriever_->addToFileBytesRestored(node_->uncompressedDataSize(), error);
    }
  }
  int32_t type = node_->mode() & kModeTypeMask;
  if (type == kModeLink) return restoreLink(error);
  if (type == kModeRegular || node_->mode() == 0) return restoreRegularFile(error);
  VTLogDetail("skipping restore of non-regular-file %@", path_);
  return true;
}

std::optional<Data> RetrieverItem::uncompressedDataForBlobKey(const BlobKey& key, Error* error) {
  std::optional<Data> stored = retriever_->dataForBlobKey(key, error);
  if (!stored) return std::nullopt;
  return uncompress(*stored, key.compressionType(), error);
}

bool RetrieverItem::restoreFileDataToStream(BufferedOutputStream& stream, Error* error) {
  const auto& keys = node_->dataBlobKeys();
  long count = static_cast<long>(keys.size());
  for (long i = 0; i < count; ++i) {
    const BlobKey& key = keys[static_cast<size_t>(i)];
    std::optional<Data> stored = retriever_->dataForBlobKey(key, error);
    if (!stored) return false;
    Error uncompressError;
    std::optional<Data> data = uncompress(*stored, key.compressionType(), &uncompressError);
    stored.reset();
    if (!data) {
      VTLogError("failed to uncompress %@ (chunk #%ld of %ld) for %@: %@", key, i, count, path_, uncompressError);
      setError(error, uncompressError);
      return false;
    }
    if (!retriever_->addToFileBytesRestored(data->size(), error)) return false;
    if (!stream.writeFully(data->data(), data->size(), error)) return false;
    VTLogDebug("appended chunk %ld of %ld (%ld bytes) to %@", i, count, static_cast<long>(data->size()), path_);
  }
  return true;
}

bool RetrieverItem::restoreRegularFile(Error* error) {
  if (node_->uncompressedDataSize() == 0) {
    int fd = open(path_.c_str(), O_CREAT | O_EXCL | O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
      int e = errno;
      VTLogError("open(%@) error %d: %s", path_, e, strerror(e));
      setError(error, unixError(e, stringWithFormat("failed to open %@: %s", path_, strerror(e))));
      return false;
    }
    close(fd);
    VTLogDetail("restored %@", path_);
  } else if (!node_->dataBlobKeys().empty()) {
    // The new data go to a temporary file beside the path, which replaces
    // an older file only once it is whole: a failure midway leaves the
    // user's older copy as it was. Only a regular file is ever replaced; a
    // symbolic link, a folder or anything else in the way fails as opening
    // it without following a link would.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      int e = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
      VTLogError("open(%@) error %d: %s", path_, e, strerror(e));
      setError(error, unixError(e, stringWithFormat("failed to open %@: %s", path_, strerror(e))));
      return false;
    }
    std::string tmpPath;
    int openErrno = 0;
    int fd = createTemporaryFile(path_, &tmpPath, &openErrno);
    if (fd < 0) {
      VTLogError("open(%@) error %d: %s", path_, openErrno, strerror(openErrno));
      setError(error, unixError(openErrno, stringWithFormat("failed to open %@: %s", path_, strerror(openErrno))));
      return false;
    }
    const CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
    if (fchown(fd, owner.uid(), owner.gid()) != 0) {
      int e = errno;
      VTLogError("fchown(%@) error %d: %s", path_, e, strerror(e));
    }
    bool ok;
    {
      BufferedOutputStream stream(fd);
      ok = restoreFileDataToStream(stream, error) && stream.flush(error);
    }
    if (close(fd) != 0 && ok) {
      int e = errno;
      setError(error, unixError(e, stringWithFormat("error writing to %@: %s", path_, strerror(e))));
      ok = false;
    }
    if (ok && rename(tmpPath.c_str(), path_.c_str()) != 0) {
      int e = errno;
      VTLogError("rename(%@, %@) error %d: %s", tmpPath, path_, e, strerror(e));
      setError(error, unixError(e, stringWithFormat("failed to move restored data to %@: %s", path_, strerror(e))));
      ok = false;
    }
    if (!ok) {
      VTLogDebug("error restoring file data; deleting incomplete file %@", path_);
      if (unlink(tmpPath.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        VTLogError("failed to delete incomplete file %@: %@", tmpPath, strerror(e));
      }
      return false;
    }
  }
  if (!applyNode(error)) {
    VTLogError("failed to set attributes of %@: %@", path_, error ? error->description() : std::string());
    return false;
  }
  return true;
}

bool RetrieverItem::restoreLink(Error* error) {
  Data bytes;
  for (const BlobKey& key : node_->dataBlobKeys()) {
    std::optional<Data> stored = retriever_->dataForBlobKey(key, error);
    if (!stored) {
      VTLogError("error getting data for %@", key);
      return false;
    }
    std::optional<Data> data = uncompress(*stored, key.compressionType(), error);
    if (!data) return false;
    bytes.insert(bytes.end(), data->begin(), data->end());
  }
  std::string target(bytes.begin(), bytes.end());
  if (!isValidUTF8(target) || target.empty() || target.find('\0') != std::string::npos) {
    setError(error, Error::make(errorDomain(), -1, "invalid symbolic link target for %@", path_));
    return false;
  }
  if (symlink(target.c_str(), path_.c_str()) != 0) {
    int e = errno;
    VTLogError("symlink(%@, %@) error %d: %s", target, path_, e, strerror(e));
    setError(error, unixError(e, stringWithFormat("failed to create symlink %@ to %@: %s", path_, target, strerror(e))));
    return false;
  }
  VTLogDetail("restored %@", path_);
  if (!applyNode(error)) {
    VTLogError("failed to set attributes of %@: %@", path_, error ? error->description() : std::string());
    return false;
  }
  return true;
}

bool RetrieverItem::ownerFor(int32_t recordUID, int32_t recordGID, int32_t* uid, int32_t* gid) const {
  if (retriever_->useTargetUIDAndGID()) {
    *uid = static_cast<int32_t>(retriever_->targetUID());
    *gid = static_cast<int32_t>(retriever_->targetGID());
  } else {
    *uid = recordUID;
    *gid = recordGID;
  }
  return true;
}

bool RetrieverItem::aclStepSkipped(int32_t recordUID, int32_t recordGID) const {
  return retriever_->useTargetUIDAndGID() && (recordUID >= 500 || recordGID >= 500);
}

bool RetrieverItem::applyXAttrsBlobKey(const BlobKey& key, Error* error) {
  std::optional<Data> data = uncompressedDataForBlobKey(key, error);
  if (!data) return false;
  auto input = std::make_shared<DataInputStream>(std::move(*data), stringWithFormat("xattrs %@", key));
  BufferedInputStream bis(input);
  std::unique_ptr<XAttrSet> set = XAttrSet::createWithBufferedInputStream(bis, error);
  if (!set) return false;
  return set->applyToFile(path_, error);
}

bool RetrieverItem::applyACLBlobKey(const BlobKey& key, Error* error) {
  std::optional<Data> data = uncompressedDataForBlobKey(key, error);
  if (!data) return false;
  std::string stored(data->begin(), data->end());
  if (!isValidUTF8(stored)) stored.clear();
  std::optional<std::string> current;
  if (!FileACL::aclText(&current, path_, error)) return false;
  if (stored.empty() || (current && *current == stored)) return true;
  return FileACL::writeACLText(stored, path_, error);
}

bool RetrieverItem::applyNode(Error* error) {
  const Node& node = *node_;
  if (const auto& key = node.xattrsBlobKey()) {
    Error e;
    if (!applyXAttrsBlobKey(*key, &e)) VTLogError("failed to apply xattrs %@ to %@: %@", *key, path_, e);
  }
  if (!aclStepSkipped(node.uid(), node.gid())) {
    if (const auto& key = node.aclBlobKey()) {
      Error e;
      if (!applyACLBlobKey(*key, &e)) VTLogError("failed to apply acl %@ to %@: %@", *key, path_, e);
    }
  }
  int32_t uid = 0, gid = 0;
  ownerFor(node.uid(), node.gid(), &uid, &gid);
  if (!FileAttributes::applyUID(uid, gid, path_, error)) return false;

  struct stat st {};
  if (lstat(path_.c_str(), &st) != 0) {
    int e = errno;
    VTLogError("lstat(%@) error %d: %s", path_, e, strerror(e));
    setError(error, unixError(e, stringWithFormat("%@: %s", path_, strerror(e))));
    return false;
  }
  bool isLinkOnDisk = S_ISLNK(st.st_mode);
  FSRef ref;
  bool isDirectory = false;
  int32_t status = isLinkOnDisk ? makeLinkFSRef(path_.c_str(), &ref) : FSRef::makeWithPath(path_, &ref, &isDirectory);
  if (status != 0) {
    VTLogInfo("skipping applying some metadata for %@: %@", path_, OSStatusDescription::descriptionForOSStatus(status));
  } else {
    bool entryIsLink = (node.mode() & kModeTypeMask) == kModeLink;
    std::unique_ptr<FileAttributes> current = FileAttributes::createWithPath(path_, entryIsLink, error);
    if (!current) return false;
    if (current->finderFlags() != node.finderFlags() &&
        !FileAttributes::applyFinderFlags(node.finderFlags(), ref, false, error)) {
      return false;
    }
    if (current->extendedFinderFlags() != node.extendedFinderFlags() &&
        !FileAttributes::applyExtendedFinderFlags(node.extendedFinderFlags(), ref, false, error)) {
      return false;
    }
    if ((node.finderFileType() || node.finderFileCreator()) &&
        (!current->finderFileType() || current->finderFileType() != node.finderFileType() ||
         !current->finderFileCreator() || current->finderFileCreator() != node.finderFileCreator()) &&
        !FileAttributes::applyFinderFileType(node.finderFileType(), node.finderFileCreator(), ref, error)) {
      return false;
    }
    if (node.treeVersion() >= 7 && node.createTime_sec() != 0 &&
        !FileAttributes::applyCreateTimeSec(node.createTime_sec(), node.createTime_nsec(), ref, error)) {
      return false;
    }
  }
  if (node.mode() != static_cast<int32_t>(st.st_mode & 0xFFFF) && node.mode() != 0 &&
      !FileAttributes::applyMode(node.mode(), path_, false, error)) {
    return false;
  }
  if (node.treeVersion() >= 7 && !FileAttributes::applyMTimeSec(node.mtime_sec(), node.mtime_nsec(), path_, error)) {
    return false;
  }
  if (static_cast<uint64_t>(node.flags()) != FileFlags::flagsOfPath(path_) &&
      !FileAttributes::applyFlags(static_cast<uint64_t>(node.flags()), path_, error)) {
    return false;
  }
  return true;
}

bool RetrieverItem::applyTree(Error* error) {
  const Tree& tree = *tree_;
  int32_t uid = 0, gid = 0;
  ownerFor(tree.uid(), tree.gid(), &uid, &gid);
  if (!FileAttributes::applyUID(uid, gid, path_, error)) return false;
  if (const auto& key = tree.xattrsBlobKey()) {
    Error e;
    if (!applyXAttrsBlobKey(*key, &e)) VTLogError("failed to apply xattrs %@ to %@: %@", *key, path_, e);
  }
  FSRef ref;
  int32_t status = makeLinkFSRef(path_.c_str(), &ref);
  if (status == FSRef::kStatusBadName) {
    VTLogInfo("not applying some metadata to %@: bad name", path_);
    return true;
  }
  if (status != 0) {
    setError(error, Error(errorDomain(), -1, OSStatusDescription::descriptionForOSStatus(status)));
    return false;
  }
  if (tree.st_ino() == 0) {
    VTLogDebug("%@ was recorded without an inode number; not applying its mode and Finder information", path_);
    return true;
  }
  if (!FileAttributes::applyFinderFlags(tree.finderFlags(), ref, true, error)) return false;
  if (!FileAttributes::applyExtendedFinderFlags(tree.extendedFinderFlags(), ref, true, error)) return false;
  if (!FileAttributes::applyMode(tree.mode(), path_, true, error)) return false;
  if (tree.treeVersion() >= 7 &&
      !FileAttributes::applyCreateTimeSec(tree.createTime_sec(), tree.createTime_nsec(), ref, error)) {
    return false;
  }
  if (!aclStepSkipped(tree.uid(), tree.gid())) {
    if (const auto& key = tree.aclBlobKey()) {
      Error e;
      if (!applyACLBlobKey(*key, &e)) VTLogError("failed to apply acl %@ to %@: %@", *key, path_, e);
    }
  }
  return true;
}
