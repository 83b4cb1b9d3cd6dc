#include "restore/lib/RetrieverItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/platform/FileFlags.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/DataGZip.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/FSRef.h"
#include "keelson/shared/FileACL.h"
#include "keelson/shared/LZ4Compressor.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/OSStatusDescription.h"
#include "keelson/shared/UTF8.h"
#include "restore/lib/FileAttributes.h"
#include "restore/lib/RestorePath.h"
#include "restore/lib/Retriever.h"
#include "restore/lib/TemporaryFile.h"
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

// A stored chunk that does not decode (as opposed to one that cannot be
// read at all).
bool isDecodingFailure(const Error& e) {
  return e.domain() == kGunzipErrorDomain || e.domain() == LZ4Compressor::errorDomain() ||
         (e.domain() == "RepoErrorDomain" && e.code() == kErrorInvalidObject);
}

bool isTooLarge(const Error& e) { return e.code() == kErrorAbsurdLength; }

// The buffers of a worker's chunk reads (the uncompressed chunk and the
// stored bytes on the way), kept from chunk to chunk and from file to file
// on the same worker thread, so that a chunk costs no new memory to map and
// zero. A buffer that an unusually large chunk made larger than this is
// given back once its file is done.
constexpr size_t kKeptChunkBufferLimit = 16 * 1024 * 1024;

struct ChunkBuffers {
  Data data;
  Data stored;
  void trim() {
    for (Data* buffer : {&data, &stored}) {
      if (buffer->capacity() > kKeptChunkBufferLimit) Data().swap(*buffer);
    }
  }
};

thread_local ChunkBuffers chunkBuffers;

}  // namespace

const char* RetrieverItem::errorDomain() { return "RetrieverItemErrorDomain"; }

RetrieverItem::RetrieverItem(Retriever* retriever, std::string path, std::shared_ptr<NoFollowPath> parent,
                             std::string name, std::shared_ptr<NoFollowPath> folder, std::shared_ptr<Tree> tree,
                             std::shared_ptr<Node> node, Action action)
    : retriever_(retriever), path_(std::move(path)), parent_(std::move(parent)), name_(std::move(name)),
      folder_(std::move(folder)), tree_(std::move(tree)), node_(std::move(node)), restoreAction_(action) {}

std::shared_ptr<RetrieverItem> RetrieverItem::createTreeItem(Retriever* retriever, std::string path,
                                                             std::shared_ptr<NoFollowPath> folder,
                                                             std::shared_ptr<Tree> tree) {
  return std::shared_ptr<RetrieverItem>(new RetrieverItem(retriever, std::move(path), nullptr, std::string(),
                                                          std::move(folder), std::move(tree), nullptr,
                                                          kRestoreTree));
}

std::shared_ptr<RetrieverItem> RetrieverItem::createTreeItem(Retriever* retriever, std::string path,
                                                             std::shared_ptr<NoFollowPath> parent, std::string name,
                                                             std::shared_ptr<Tree> tree, int depth) {
  auto item = std::shared_ptr<RetrieverItem>(new RetrieverItem(retriever, std::move(path), std::move(parent),
                                                               std::move(name), nullptr, std::move(tree), nullptr,
                                                               kRestoreTree));
  item->depth_ = depth;
  return item;
}

std::shared_ptr<RetrieverItem> RetrieverItem::createNodeItem(Retriever* retriever, std::string path,
                                                             std::shared_ptr<NoFollowPath> parent, std::string name,
                                                             std::shared_ptr<Tree> tree, std::shared_ptr<Node> node) {
  return std::shared_ptr<RetrieverItem>(new RetrieverItem(retriever, std::move(path), std::move(parent),
                                                          std::move(name), nullptr, std::move(tree),
                                                          std::move(node), kRestoreNode));
}

std::shared_ptr<RetrieverItem> RetrieverItem::createApplyItem(Retriever* retriever, std::shared_ptr<Tree> tree,
                                                              std::string path, std::shared_ptr<NoFollowPath> folder,
                                                              std::string name) {
  return std::shared_ptr<RetrieverItem>(new RetrieverItem(retriever, std::move(path), nullptr, std::move(name),
                                                          std::move(folder), std::move(tree), nullptr,
                                                          kApplyTree));
}

std::shared_ptr<RetrieverItem> RetrieverItem::createFailedItem(Retriever* retriever, std::string path, Error failure) {
  auto item = std::shared_ptr<RetrieverItem>(
      new RetrieverItem(retriever, std::move(path), nullptr, std::string(), nullptr, nullptr, nullptr, kRestoreNode));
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
  if (!folder_) {
    // The folder skeleton made this folder; it is opened through its
    // parent, never by its path, and a link put in its place is refused.
    auto folder = std::make_shared<NoFollowPath>();
    if (int err = folder->openFolderAt(parent_->fd(), name_)) {
      VTLogError("open(%@) error %d: %s", path_, err, strerror(err));
      setError(error, err == ENOTDIR
                          ? Error::make(kUnixErrorDomain, err, "%@ exists and is not a directory", path_)
                          : Error::make(kUnixErrorDomain, err, "failed to open directory %@: %s", path_,
                                        strerror(err)));
      return std::nullopt;
    }
    folder_ = std::move(folder);
  }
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
      if (depth_ >= Retriever::kMaxFolderDepth) {
        // Neither the skeleton nor the folder pass goes below this level.
        items.push_back(createFailedItem(retriever_, childPath,
                                         Error::make(errorDomain(), -1, "folder %@ is nested more than %d levels deep",
                                                     childPath, Retriever::kMaxFolderDepth)));
        continue;
      }
      std::optional<BlobKey> key = node->treeBlobKey();
      if (!key) {
        // A damaged entry fails alone; its siblings are still restored.
        items.push_back(createFailedItem(retriever_, childPath,
                                         Error::make(errorDomain(), -1, "folder %@ has no tree", childPath)));
        continue;
      }
      std::shared_ptr<Tree> subtree = retriever_->treeForBlobKey(*key, error);
      if (!subtree) return std::nullopt;
      items.push_back(createTreeItem(retriever_, childPath, folder_, name, subtree, depth_ + 1));
    } else {
      items.push_back(createNodeItem(retriever_, childPath, folder_, name, tree_, node));
    }
  }
  items.push_back(createApplyItem(retriever_, tree_, path_, folder_, name_));
  return items;
}

bool RetrieverItem::restore(Error* error) {
  switch (restoreAction_) {
    case kRestoreTree: return true;
    case kRestoreNode: {
      if (failure_) {
        setError(error, *failure_);
        return false;
      }
      const bool restored = restoreNode(error);
      // Whatever became of the entry, nothing more of its data is read.
      retriever_->doneWithDataOf(*node_);
      return restored;
    }
    case kApplyTree:
      // Everything of the folder has been handed out; its metadata wait for
      // the final folder pass, after everything inside it is written.
      retriever_->noteFolderMetadataDue(*folder_);
      return true;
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
  const bool exists = fstatat(parent_->fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists) {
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
  if (type == kModeRegular || node_->mode() == 0) return restoreRegularFile(exists ? &st : nullptr, error);
  VTLogDetail("skipping restore of non-regular-file %@", path_);
  return true;
}

bool RetrieverItem::awaitCount(std::unique_ptr<Retriever::PendingByteCount>* pending, Error* error) {
  const bool ok = (*pending)->await(error);
  pending->reset();
  return ok;
}

bool RetrieverItem::failAfterAnswer(std::unique_ptr<Retriever::PendingByteCount>* pending, Error* error) {
  // The step failed after the count was sent: a cancel answer to the count
  // stands for the failure, as when the answer came before the step.
  if (*pending) awaitCount(pending, error);
  return false;
}

bool RetrieverItem::restoreFileDataToStream(BufferedOutputStream& stream, uint64_t* written,
                                            std::unique_ptr<Retriever::PendingByteCount>* pending, Error* error) {
  const auto& keys = node_->dataBlobKeys();
  const uint64_t recorded = node_->uncompressedDataSize();
  long count = static_cast<long>(keys.size());
  ChunkBuffers& buffers = chunkBuffers;
  struct TrimAfterFile {
    ChunkBuffers& buffers;
    ~TrimAfterFile() { buffers.trim(); }
  } trimAfterFile{buffers};
  const Data& data = buffers.data;
  for (long i = 0; i < count; ++i) {
    const BlobKey& key = keys[static_cast<size_t>(i)];
    // The next chunk is read only once the parent has answered the count of
    // the one before.
    if (*pending && !awaitCount(pending, error)) return false;
    // No chunk may hold more than the record still has to give: a chunk
    // that would is refused before it is inflated any further.
    Error readError;
    if (!retriever_->uncompressedDataForBlobKey(key, recorded - *written, buffers.data, buffers.stored,
                                                &readError)) {
      if (isTooLarge(readError)) {
        VTLogError("chunk #%ld of %ld for %@ exceeds its recorded size: %@", i, count, path_, readError);
        setError(error, Error::make(errorDomain(), -1, "the backup holds more than the %llu bytes recorded for %@",
                                    static_cast<unsigned long long>(recorded), path_));
        return false;
      }
      if (isDecodingFailure(readError)) {
        VTLogError("failed to uncompress %@ (chunk #%ld of %ld) for %@: %@", key, i, count, path_, readError);
      }
      setError(error, std::move(readError));
      return false;
    }
    // The chunk goes into the temporary file while its count is on the
    // parent's pipe; a cancel answer still fails the file before anything
    // of it is in place.
    *pending = retriever_->beginFileBytesRestored(data.size());
    if (!stream.writeFully(data.data(), data.size(), error)) return failAfterAnswer(pending, error);
    *written += data.size();
    VTLogDebug("appended chunk %ld of %ld (%ld bytes) to %@", i, count, static_cast<long>(data.size()), path_);
  }
  return true;
}

bool RetrieverItem::finishWithMetadata(const std::shared_ptr<NoFollowPath>& entry, Error* error, bool newFile) {
  if (!applyNode(entry, error, newFile)) {
    VTLogError("failed to set attributes of %@: %@", path_, error ? error->description() : std::string());
    return false;
  }
  return true;
}

bool RetrieverItem::restoreRegularFile(const struct stat* existing, Error* error) {
  if (node_->uncompressedDataSize() == 0) {
    int fd = openat(parent_->fd(), name_.c_str(), O_CREAT | O_EXCL | O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
      int e = errno;
      VTLogError("open(%@) error %d: %s", path_, e, strerror(e));
      setError(error, unixError(e, stringWithFormat("failed to open %@: %s", path_, strerror(e))));
      return false;
    }
    auto entry = std::make_shared<NoFollowPath>();
    if (int e = entry->adopt(fd)) {
      setError(error, unixError(e, stringWithFormat("failed to open %@: %s", path_, strerror(e))));
      return false;
    }
    VTLogDetail("restored %@", path_);
    return finishWithMetadata(entry, error, true);
  }
  if (node_->dataBlobKeys().empty()) {
    // No data to write, so no file is made; the metadata steps meet what is
    // at the name (normally nothing, and the owner step fails).
    auto entry = std::make_shared<NoFollowPath>();
    if (int e = entry->openAt(parent_->fd(), name_)) {
      VTLogError("lchown(%@) error %d: %s", path_, e, strerror(e));
      setError(error, unixError(e, stringWithFormat("error changing ownership of %@: %s", path_, strerror(e))));
      VTLogError("failed to set attributes of %@: %@", path_, error ? error->description() : std::string());
      return false;
    }
    return finishWithMetadata(entry, error);
  }

  // The new data go to a temporary file beside the name, which replaces an
  // older file only once it is whole and has all its metadata: a failure
  // midway leaves the user's older copy as it was. Only a regular file is
  // ever replaced; a symbolic link, a folder or anything else in the way
  // fails as opening it without following a link would.
  if (existing && !S_ISREG(existing->st_mode)) {
    int e = S_ISLNK(existing->st_mode) ? ELOOP : S_ISDIR(existing->st_mode) ? EISDIR : EEXIST;
    VTLogError("open(%@) error %d: %s", path_, e, strerror(e));
    setError(error, unixError(e, stringWithFormat("failed to open %@: %s", path_, strerror(e))));
    return false;
  }
  // The metadata go on a descriptor of their own, so that the writing one
  // can be closed (and its error seen) first.
  std::shared_ptr<NoFollowPath> entry;
  std::unique_ptr<TemporaryFile> temp = TemporaryFile::createWithMetadataEntry(parent_, path_, &entry, error);
  if (!temp) return false;
  uint64_t written = 0;
  // The count of the last chunk written, answered before the file goes in
  // place.
  std::unique_ptr<Retriever::PendingByteCount> pending;
  bool ok;
  {
    BufferedOutputStream stream(temp->fd());
    ok = restoreFileDataToStream(stream, &written, &pending, error) &&
         (stream.flush(error) || failAfterAnswer(&pending, error));
  }
  if (ok && written != node_->uncompressedDataSize()) {
    VTLogError("%@: %llu bytes restored, %llu recorded", path_, static_cast<unsigned long long>(written),
               static_cast<unsigned long long>(node_->uncompressedDataSize()));
    setError(error, Error::make(errorDomain(), -1, "the backup holds %llu bytes of the %llu bytes recorded for %@",
                                static_cast<unsigned long long>(written),
                                static_cast<unsigned long long>(node_->uncompressedDataSize()), path_));
    ok = false;
  }
  if (ok) {
    if (int e = temp->closeDescriptor()) {
      setError(error, unixError(e, stringWithFormat("error writing to %@: %s", path_, strerror(e))));
      ok = failAfterAnswer(&pending, error);
    }
  }
  if (!ok) {
    VTLogDebug("error restoring file data; deleting incomplete file %@", path_);
    return false;  // the temporary file goes with `temp`
  }
  // The metadata go onto the temporary file while the last count is on the
  // parent's pipe; its answer comes before the file is put in place.
  Error metadataError;
  bool applied = applyNode(entry, &metadataError, true);
  if (!ownerApplied_) {
    // The recorded owner could not be set: the data stay with the process's
    // owner for restored files, as a new file gets it.
    const CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
    if (fchown(entry->fd(), owner.uid(), owner.gid()) != 0) {
      int e = errno;
      VTLogError("fchown(%@) error %d: %s", path_, e, strerror(e));
    }
  }
  if (pending && !awaitCount(&pending, error)) {
    VTLogDebug("error restoring file data; deleting incomplete file %@", path_);
    return false;
  }
  if (int e = temp->moveTo(name_)) {
    VTLogError("rename(%@, %@) error %d: %s", temp->name(), path_, e, strerror(e));
    setError(error, unixError(e, stringWithFormat("failed to move restored data to %@: %s", path_, strerror(e))));
    return false;
  }
  if (!applied) {
    // The data stay, with whatever metadata were applied before the
    // failing step (never more open than the temporary file's 0600).
    VTLogError("failed to set attributes of %@: %@", path_, metadataError.description());
    setError(error, std::move(metadataError));
    return false;
  }
  return true;
}

bool RetrieverItem::restoreLink(Error* error) {
  Data bytes;
  for (const BlobKey& key : node_->dataBlobKeys()) {
    std::optional<Data> data = retriever_->uncompressedDataForBlobKey(key, kMaxLinkTargetLength - bytes.size(), error);
    if (!data) {
      VTLogError("error getting data for %@", key);
      return false;
    }
    bytes.insert(bytes.end(), data->begin(), data->end());
  }
  if (!RestorePath::makeLink(*parent_, name_, path_, bytes, errorDomain(), error)) return false;
  const std::string target(bytes.begin(), bytes.end());
  auto entry = std::make_shared<NoFollowPath>();
  int e = entry->openAt(parent_->fd(), name_);
  if (e == 0 && !entry->isSymbolicLink()) e = EEXIST;  // replaced in the meantime
  if (e != 0) {
    VTLogError("symlink(%@, %@) error %d: %s", target, path_, e, strerror(e));
    setError(error, unixError(e, stringWithFormat("failed to create symlink %@ to %@: %s", path_, target, strerror(e))));
    return false;
  }
  VTLogDetail("restored %@", path_);
  return finishWithMetadata(entry, error);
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

bool RetrieverItem::applyXAttrsBlobKey(const BlobKey& key, const NoFollowPath& entry, Error* error) {
  std::optional<Data> data = retriever_->uncompressedDataForBlobKey(key, kMaxXAttrSetLength, error);
  if (!data) return false;
  auto input = std::make_shared<DataInputStream>(std::move(*data), stringWithFormat("xattrs %@", key));
  BufferedInputStream bis(input);
  std::unique_ptr<XAttrSet> set = XAttrSet::createWithBufferedInputStream(bis, error);
  if (!set) return false;
  return set->applyToEntry(entry, path_, error);
}

bool RetrieverItem::applyACLBlobKey(const BlobKey& key, const NoFollowPath& entry, Error* error) {
  std::optional<Data> data = retriever_->uncompressedDataForBlobKey(key, kMaxACLLength, error);
  if (!data) return false;
  std::string stored(data->begin(), data->end());
  if (!isValidUTF8(stored)) stored.clear();
  std::optional<std::string> current;
  if (!FileACL::aclText(&current, entry, path_, error)) return false;
  if (stored.empty() || (current && *current == stored)) return true;
  return FileACL::writeACLText(stored, entry, path_, error);
}

bool RetrieverItem::applyNode(const std::shared_ptr<NoFollowPath>& entry, Error* error, bool newFile) {
  const Node& node = *node_;
  // A new file has no Finder information of its own until an extended
  // attribute set gives it some.
  bool withoutFinderInfo = newFile;
  if (const auto& key = node.xattrsBlobKey()) {
    withoutFinderInfo = false;
    Error e;
    if (!applyXAttrsBlobKey(*key, *entry, &e)) VTLogError("failed to apply xattrs %@ to %@: %@", *key, path_, e);
  }
  if (!aclStepSkipped(node.uid(), node.gid())) {
    if (const auto& key = node.aclBlobKey()) {
      Error e;
      if (!applyACLBlobKey(*key, *entry, &e)) VTLogError("failed to apply acl %@ to %@: %@", *key, path_, e);
    }
  }
  int32_t uid = 0, gid = 0;
  ownerFor(node.uid(), node.gid(), &uid, &gid);
  if (!FileAttributes::applyUID(uid, gid, *entry, path_, error)) return false;
  ownerApplied_ = true;

  struct stat st {};
  if (int e = entry->stat(&st)) {
    VTLogError("lstat(%@) error %d: %s", path_, e, strerror(e));
    setError(error, unixError(e, stringWithFormat("%@: %s", path_, strerror(e))));
    return false;
  }
  FSRef ref;
  int32_t status = entry->isSymbolicLink() ? makeLinkFSRef(entry, name_, path_, &ref)
                                           : FSRef::makeWithEntry(entry, path_, &ref, nullptr);
  if (status != 0) {
    VTLogInfo("skipping applying some metadata for %@: %@", path_, OSStatusDescription::descriptionForOSStatus(status));
  } else {
    bool entryIsLink = (node.mode() & kModeTypeMask) == kModeLink;
    std::unique_ptr<FileAttributes> current = withoutFinderInfo
                                                  ? FileAttributes::createForFileWithoutFinderInfo()
                                                  : FileAttributes::createWithEntry(entry, path_, entryIsLink, error);
    if (!current) return false;
    if (!FileAttributes::applyFinderInfoOfNode(node, *current, ref, error)) return false;
    if (node.treeVersion() >= 7 && node.createTime_sec() != 0 &&
        !FileAttributes::applyCreateTimeSec(node.createTime_sec(), node.createTime_nsec(), ref, error)) {
      return false;
    }
  }
  if (node.mode() != static_cast<int32_t>(st.st_mode & 0xFFFF) && node.mode() != 0 &&
      !FileAttributes::applyMode(node.mode(), *entry, path_, false, error)) {
    return false;
  }
  if (node.treeVersion() >= 7 &&
      !FileAttributes::applyMTimeSec(node.mtime_sec(), node.mtime_nsec(), *entry, path_, error)) {
    return false;
  }
  if (static_cast<uint64_t>(node.flags()) != FileFlags::flagsOf(*entry) &&
      !FileAttributes::applyFlags(static_cast<uint64_t>(node.flags()), *entry, path_, error)) {
    return false;
  }
  return true;
}

bool RetrieverItem::applyTree(Error* error) {
  const Tree& tree = *tree_;
  const NoFollowPath& folder = *folder_;
  // A descriptor for the folder's inode flags, opened while the folder is
  // still the restore's own: the final pass sets its flags after its mode.
  folder.readDescriptor();
  int32_t uid = 0, gid = 0;
  ownerFor(tree.uid(), tree.gid(), &uid, &gid);
  if (!FileAttributes::applyUID(uid, gid, folder, path_, error)) return false;
  if (const auto& key = tree.xattrsBlobKey()) {
    Error e;
    if (!applyXAttrsBlobKey(*key, folder, &e)) VTLogError("failed to apply xattrs %@ to %@: %@", *key, path_, e);
  }
  FSRef ref;
  int32_t status = makeLinkFSRef(folder_, name_, path_, &ref);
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
  if (!FileAttributes::applyMode(tree.mode(), folder, path_, true, error)) return false;
  if (tree.treeVersion() >= 7 &&
      !FileAttributes::applyCreateTimeSec(tree.createTime_sec(), tree.createTime_nsec(), ref, error)) {
    return false;
  }
  if (!aclStepSkipped(tree.uid(), tree.gid())) {
    if (const auto& key = tree.aclBlobKey()) {
      Error e;
      if (!applyACLBlobKey(*key, folder, &e)) VTLogError("failed to apply acl %@ to %@: %@", *key, path_, e);
    }
  }
  return true;
}
