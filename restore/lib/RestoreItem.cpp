/*
 * Restores backup entries in small steps: the caller runs an item with restoreWithHardlinks() and
 * then asks nextItemsWithRepo() for the items that follow from it. A folder is made first, its
 * children come next and its metadata last. A file's chunks are appended one per item to a
 * temporary file that the chain of items shares, and the file takes its real name in the metadata
 * step. Names are resolved in a held parent folder. The table passed through the calls, keyed by
 * recorded inode number, lets a later entry become a hard link to an earlier one.
 */
#include "restore/lib/RestoreItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/shared/UTF8.h"
#include "keelson/shared/FSRef.h"
#include "keelson/platform/FileFlags.h"
#include "keelson/platform/LinkRule.h"
#include "keelson/io/LocalTreeRemoval.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/FileACL.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/OSStatusDescription.h"
#include "restore/lib/FileAttributes.h"
#include "restore/lib/RestorePath.h"
#include "restore/lib/TemporaryFile.h"
#include "restore/lib/XAttrSet.h"

namespace {

// The mask takes the type from a recorded mode: 0x81A4 & 0xF000 is 0x8000, a regular file, and the
// rest, 0x1A4, is the permissions 0644.
constexpr int32_t kModeTypeMask = 0xF000;
constexpr int32_t kModeLink = 0xA000;
constexpr int32_t kModeRegular = 0x8000;
constexpr int32_t kModeFolder = 0x4000;
constexpr int32_t kModePipe = 0x1000;
constexpr int32_t kModeSocket = 0xC000;

Error unixError(int e, const std::string& description) { return Error(kUnixErrorDomain, e, description); }

// The record's file type, a mode of 0 being a regular file.
int32_t fileTypeOf(const Node& node) {
  // Data and empty files are recorded and compared for hard links through this mapping, so a mode
  // without type bits and one with 0x8000 count as the same type.
  int32_t type = node.mode() & kModeTypeMask;
  return type == 0 ? kModeRegular : type;
}

// The identity of an entry on disk: device, inode and, where the file
// system keeps one, creation time. 0 or the errno value.
int identityOf(int dirfd, const char* name, int flags, RestoreItem::HardLink* h) {
  struct statx sx {};
  // With an empty name and AT_EMPTY_PATH the question is about `dirfd` itself. AT_SYMLINK_NOFOLLOW
  // is added for all callers, so a symbolic link is identified as itself and not as its target.
  if (statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return errno;
  h->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  h->inode = sx.stx_ino;
  // birthSec and birthNsec carry meaning only when this is true; linkToRecorded() compares them
  // under that condition.
  h->birthKnown = (sx.stx_mask & STATX_BTIME) != 0;
  h->birthSec = sx.stx_btime.tv_sec;
  h->birthNsec = sx.stx_btime.tv_nsec;
  return 0;
}

}  // namespace

// The temporary file a data file's chunks go to, its descriptor for the
// metadata, and how far the chain has got. Dropping the object removes a
// file that never took its name.
class RestoreItem::FileOutput {
 public:
  // `entry` is a second handle on the temporary file, through which the metadata are set before
  // the file has its real name.
  FileOutput(std::unique_ptr<TemporaryFile> temp, std::shared_ptr<NoFollowPath> entry)
      : temp_(std::move(temp)), entry_(std::move(entry)) {}

  // False after discard() and after a successful moveTo(). fd() and the other calls that go
  // through temp_ without a check need this to be true.
  bool isOpen() const { return temp_ != nullptr; }
  int fd() const { return temp_->fd(); }
  const std::shared_ptr<NoFollowPath>& entry() const { return entry_; }
  // Plain bytes appended so far by the whole chain; the recorded size minus this is what the next
  // chunk may still hold.
  uint64_t written = 0;
  // Every chunk written and the descriptor closed without error.
  bool complete = false;

  // Harmless when repeated. The object itself lives on, so items that share it find isOpen() false
  // and `complete` still false, and neither append to the file nor give it a name.
  void discard(const std::string& path) {
    if (!temp_) return;
    temp_.reset();
    entry_.reset();
    VTLogError("deleted incomplete file %@", path);
  }
  // Returns 0 or an errno value. After a failure temp_ is kept, so the file is still removed when
  // the last item holding this object goes.
  int moveTo(const std::string& name) {
    int e = temp_->moveTo(name);
    if (e == 0) temp_.reset();
    return e;
  }
  int closeDescriptor() { return temp_->closeDescriptor(); }

 private:
  std::unique_ptr<TemporaryFile> temp_;
  std::shared_ptr<NoFollowPath> entry_;
};

const char* RestoreItem::errorDomain() { return "RestoreItemErrorDomain"; }

// Items from the create functions come without a held parent and with an empty name; reachParent()
// derives both from the path. Items for valid children are given their folder's handle and their
// name by nextItemsWithRepo().
RestoreItem::RestoreItem(std::string path, std::shared_ptr<NoFollowPath> parent, std::string name,
                         std::shared_ptr<Tree> tree, std::shared_ptr<Node> node, Action action)
    : path_(std::move(path)), parent_(std::move(parent)), name_(std::move(name)), tree_(std::move(tree)),
      node_(std::move(node)), restoreAction_(action) {}

RestoreItem::~RestoreItem() = default;

std::shared_ptr<RestoreItem> RestoreItem::createWithPathTree(std::string path, std::shared_ptr<Tree> tree) {
  return std::shared_ptr<RestoreItem>(new RestoreItem(std::move(path), nullptr, "", std::move(tree), nullptr, kRestoreTree));
}

std::shared_ptr<RestoreItem> RestoreItem::createWithPathTreeNode(std::string path, std::shared_ptr<Tree> tree,
                                                                 std::shared_ptr<Node> node) {
  return std::shared_ptr<RestoreItem>(
      new RestoreItem(std::move(path), nullptr, "", std::move(tree), std::move(node), kRestoreNode));
}

// The two apply items set metadata on what is already there: for them reachParent() makes no
// missing folders, and nextItemsWithRepo() returns nothing further.
std::shared_ptr<RestoreItem> RestoreItem::createApplyNodeItem(std::shared_ptr<Tree> tree, std::shared_ptr<Node> node,
                                                              std::string path) {
  return std::shared_ptr<RestoreItem>(
      new RestoreItem(std::move(path), nullptr, "", std::move(tree), std::move(node), kApplyNode));
}

std::shared_ptr<RestoreItem> RestoreItem::createApplyTreeItem(std::shared_ptr<Tree> tree, std::string path) {
  return std::shared_ptr<RestoreItem>(new RestoreItem(std::move(path), nullptr, "", std::move(tree), nullptr, kApplyTree));
}

std::string RestoreItem::description() const { return stringWithFormat("<RestoreItem %@>", path_); }

// Makes sure the item has a folder to resolve name_ in, and does nothing when it already has one.
// After true, either parent_ is set, or folder_ is, which is the case for "/" with its empty name.
// Actions other than the two tree actions are refused for "/".
bool RestoreItem::reachParent(RestoreItemRestorer& restorer, Error* error) {
  if (parent_ || folder_) return true;
  std::string folder;
  if (!RestorePath::splitDestination(path_, &folder, &name_, error)) return false;
  const bool makes = restoreAction_ == kRestoreTree || restoreAction_ == kRestoreNode;
  if (name_.empty()) {
    // The destination is "/" itself: a folder with no parent to hold.
    if (restoreAction_ != kRestoreTree && restoreAction_ != kApplyTree) {
      setError(error, Error::make("RetrieverErrorDomain", -1, "invalid destination path %@", path_));
      return false;
    }
    folder_ = std::make_shared<NoFollowPath>();
    if (int e = folder_->open("/")) {
      folder_.reset();
      setError(error, unixError(e, stringWithFormat("failed to open directory %@: %s", path_, strerror(e))));
      return false;
    }
    return true;
  }
  if (makes) {
    // The levels above the entry are made as needed, with the ids the
    // restore gives what it creates.
    parent_ = RestorePath::openFolder(folder, restorer.targetUID(), restorer.targetGID(), error);
    if (!parent_) VTLogError("error ensuring path %@ exists", path_);
    return parent_ != nullptr;
  }
  // A negative result is an errno value with its sign turned: -2 becomes e = 2, which is ENOENT.
  // Nothing is created on this branch, so a missing folder is an error.
  int fd = LinkRule::openFolder(folder, false, 0);
  auto parent = std::make_shared<NoFollowPath>();
  int e = fd < 0 ? -fd : parent->openFolderAt(fd, ".");
  // `parent` has a handle of its own by now, so this descriptor is closed whether or not that open
  // succeeded.
  if (fd >= 0) close(fd);
  if (e != 0) {
    setError(error, unixError(e, stringWithFormat("failed to open directory %@: %s", folder, strerror(e))));
    return false;
  }
  parent_ = std::move(parent);
  return true;
}

// Runs the item's one action and keeps the outcome in ran_ and succeeded_. nextItemsWithRepo()
// reads both to decide whether an entry gets a metadata item, so it has to be asked after this
// call.
bool RestoreItem::restoreWithHardlinks(HardLinks& hardlinks, RestoreItemRestorer& restorer, Error* error) {
  ran_ = true;
  bool ok = false;
  // Set in advance on an item whose entry cannot be restored at all. The error thus surfaces as
  // that entry's own, while the folder's list still holds its siblings.
  if (failure_) {
    setError(error, *failure_);
  } else {
    switch (restoreAction_) {
      case kRestoreTree: ok = restoreTreeWithHardlinks(hardlinks, restorer, error); break;
      case kRestoreNode: ok = restoreNodeWithHardlinks(hardlinks, restorer, error); break;
      case kApplyNode: ok = applyNodeWithHardlinks(hardlinks, restorer, error); break;
      case kApplyTree: ok = applyTreeWithHardlinks(restorer, error); break;
      case kRestoreData: ok = restoreFileDataWithRestorer(restorer, error); break;
    }
  }
  succeeded_ = ok;
  return ok;
}

// --- Folders ----------------------------------------------------------------

bool RestoreItem::restoreTreeWithHardlinks(HardLinks& hardlinks, RestoreItemRestorer& restorer, Error* error) {
  // Makes the folder, or takes over one that is already there with its contents, and keeps it open
  // in folder_ for the children and for the metadata item.
  if (!reachParent(restorer, error)) return false;
  if (!folder_) {
    // This lookup serves the log message alone; the folder is made in the same way whatever it
    // finds.
    if (tree_->st_nlink() >= 2 && tree_->st_ino() != 0) {
      auto it = hardlinks.find(tree_->st_ino());
      if (it != hardlinks.end() && it->second.fileType == kModeFolder) {
        VTLogDetail("restoring %@ as a folder of its own: a folder cannot be a hard link of %@", path_, it->second.path);
      }
    }
    struct stat st {};
    // The link itself is examined, not its target: a symbolic link to a folder is not a folder
    // here and is removed, so the restore does not write through it.
    if (fstatat(parent_->fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        VTLogDetail("removing %@ because it's in the way", path_);
        if (!LocalTreeRemoval::removeItemNamed(parent_->fd(), name_, path_, error)) {
          VTLogError("error removing %@", path_);
          return false;
        }
      }
    } else if (errno != ENOENT) {
      int e = errno;
      setError(error, unixError(e, stringWithFormat("lstat(%@): %s", path_, strerror(e))));
      return false;
    }
    // Only the restore's own user can look in until the folder gets its
    // recorded mode from its apply-tree item.
    if (mkdirat(parent_->fd(), name_.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      VTLogError("mkdir(%@) error %d: %s", path_, e, strerror(e));
      setError(error, unixError(e, stringWithFormat("failed to create directory %@: %s", path_, strerror(e))));
      return false;
    }
    auto folder = std::make_shared<NoFollowPath>();
    // EEXIST was let through above, as it is the normal answer for a folder taken over. This open
    // therefore decides whether the name really holds a folder, and ENOTDIR gets a message of its
    // own.
    if (int e = folder->openFolderAt(parent_->fd(), name_)) {
      VTLogError("open(%@) error %d: %s", path_, e, strerror(e));
      setError(error, e == ENOTDIR ? Error::make(kUnixErrorDomain, e, "%@ exists and is not a directory", path_)
                                   : unixError(e, stringWithFormat("failed to open directory %@: %s", path_, strerror(e))));
      return false;
    }
    folder_ = std::move(folder);
  }
  // The entry is filed under its recorded inode number, 0 meaning there is none. Its type keeps
  // linkToRecorded() from linking a file to a folder. When the identity cannot be read the record
  // is left out and the folder still counts as restored.
  if (tree_->st_ino() != 0) {
    HardLink h;
    if (identityOf(folder_->fd(), "", AT_EMPTY_PATH, &h) == 0) {
      h.path = path_;
      h.fileType = kModeFolder;
      h.mtimeSec = tree_->mtime_sec();
      h.mtimeNsec = tree_->mtime_nsec();
      hardlinks[tree_->st_ino()] = std::move(h);
    }
  }
  return true;
}

// Builds the items that must follow this one. A folder yields its children and then its own
// metadata item, because creating entries in it changes its modification time and its recorded
// mode may forbid writing. A file yields its next chunk or, when none is due, its metadata item.
// Null means an error was set; an empty list means the chain has ended.
std::optional<std::vector<std::shared_ptr<RestoreItem>>> RestoreItem::nextItemsWithRepo(RetrieverRepository& repo,
                                                                                        Error* error) {
  std::vector<std::shared_ptr<RestoreItem>> items;
  switch (restoreAction_) {
    case kRestoreTree: {
      if (!folder_) {
        setError(error, Error::make(errorDomain(), -1, "folder %@ was not restored", path_));
        return std::nullopt;
      }
      for (const std::string& name : tree_->childNodeNames()) {
        std::shared_ptr<Node> node = tree_->childNodeWithName(name);
        if (!node) continue;
        // The root is a special case: "/" and "etc" would otherwise give "//etc", whereas "/a" and
        // "b" give "/a/b".
        std::string childPath = path_ == "/" ? "/" + name : path_ + "/" + name;
        std::shared_ptr<RestoreItem> item;
        if (!RestorePath::isValidEntryName(name)) {
          // No parent and no name are handed over: failure_ ends the item's run before either
          // would be used.
          item.reset(new RestoreItem(childPath, nullptr, "", tree_, node, kRestoreNode));
          item->failure_ = Error::make(errorDomain(), -1, "invalid file name %@", name);
        } else if (node->isTree()) {
          std::optional<BlobKey> key = node->treeBlobKey();
          if (!key) {
            item.reset(new RestoreItem(childPath, nullptr, "", tree_, node, kRestoreNode));
            item->failure_ = Error::make(errorDomain(), -1, "folder %@ has no tree", childPath);
          } else {
            std::shared_ptr<Tree> subtree = repo.treeForBlobKey(*key, nullptr, error);
            if (!subtree) return std::nullopt;
            // The child takes the open folder as its parent, so its name is resolved there even if
            // the path has come to mean something else.
            item.reset(new RestoreItem(childPath, folder_, name, std::move(subtree), nullptr, kRestoreTree));
          }
        } else {
          item.reset(new RestoreItem(childPath, folder_, name, tree_, node, kRestoreNode));
        }
        items.push_back(std::move(item));
      }
      // Last in the list, and it has to run after the children. It shares the held folder, so the
      // metadata go to the folder that was filled without a second lookup.
      std::shared_ptr<RestoreItem> apply(new RestoreItem(path_, parent_, name_, tree_, nullptr, kApplyTree));
      apply->folder_ = folder_;
      items.push_back(std::move(apply));
      return items;
    }
    case kRestoreNode:
    case kRestoreData: {
      // With three keys, the restore-node item writes key 0 and leaves the index at 1, two data
      // items write keys 1 and 2, and the metadata item follows. A chunk that was not downloadable
      // yet leaves the index and errorOccurred_ alone, so the next item tries that same chunk
      // again.
      if (!errorOccurred_ && fileOutputStream_ && fileOutputStream_->isOpen() &&
          dataBlobKeyIndex_ < node_->dataBlobKeys().size()) {
        std::shared_ptr<RestoreItem> next(new RestoreItem(path_, parent_, name_, tree_, node_, kRestoreData));
        // The output is shared but the index is copied, so the chain has to go on from its newest
        // item.
        next->fileOutputStream_ = fileOutputStream_;
        next->dataBlobKeyIndex_ = dataBlobKeyIndex_;
        items.push_back(std::move(next));
        return items;
      }
      // An entry that could not be restored gets no metadata: what is at
      // its path is not the entry.
      if (restoreAction_ == kRestoreNode && (!ran_ || !succeeded_)) return items;
      // A data item that failed for good comes here too; applyNodeWithHardlinks() then sees an
      // output that is not complete and leaves the path alone.
      std::shared_ptr<RestoreItem> apply(new RestoreItem(path_, parent_, name_, tree_, node_, kApplyNode));
      apply->fileOutputStream_ = fileOutputStream_;
      apply->skipped_ = skipped_;
      items.push_back(std::move(apply));
      return items;
    }
    case kApplyNode:
    case kApplyTree: return items;
  }
  return items;
}

// Sets a folder's recorded metadata once its children are in place. Here a step that fails ends
// the item with its error, extended attributes and ACL included, unlike in applyNodeMetadata(),
// which logs failures of those two and goes on.
bool RestoreItem::applyTreeWithHardlinks(RestoreItemRestorer& restorer, Error* error) {
  if (!reachParent(restorer, error)) return false;
  if (!folder_) {
    auto folder = std::make_shared<NoFollowPath>();
    if (int e = folder->openFolderAt(parent_->fd(), name_)) {
      setError(error, unixError(e, stringWithFormat("failed to open directory %@: %s", path_, strerror(e))));
      return false;
    }
    folder_ = std::move(folder);
  }
  const Tree& tree = *tree_;
  const NoFollowPath& folder = *folder_;
  // A descriptor for the folder's inode flags, opened before its mode may
  // shut the restore out.
  folder.readDescriptor();
  const bool target = restorer.useTargetUIDAndGID();
  // With target ids in use, they replace the recorded owner and group for everything restored.
  int32_t uid = target ? static_cast<int32_t>(restorer.targetUID()) : tree.uid();
  int32_t gid = target ? static_cast<int32_t>(restorer.targetGID()) : tree.gid();
  if (!FileAttributes::applyUID(uid, gid, folder, path_, error)) return false;
  if (const auto& key = tree.xattrsBlobKey()) {
    if (!applyXAttrsBlobKey(*key, folder, restorer, error)) return false;
  }
  FSRef ref;
  // For "/" name_ is empty, so the path stands in for it.
  int32_t status = makeLinkFSRef(folder_, name_.empty() ? path_ : name_, path_, &ref);
  // The item ends here as a success, and the steps below, mode and times among them, are not
  // taken.
  if (status == FSRef::kStatusBadName) {
    VTLogInfo("not applying some metadata to %@: bad name", path_);
    return true;
  }
  if (status != 0) {
    setError(error, Error(errorDomain(), -1, OSStatusDescription::descriptionForOSStatus(status)));
    return false;
  }
  if (!FileAttributes::applyFinderFlags(tree.finderFlags(), ref, true, error)) return false;
  if (!FileAttributes::applyExtendedFinderFlags(tree.extendedFinderFlags(), ref, true, error)) return false;
  // The recorded mode may take away the restore's own access, so it comes after the owner and the
  // extended attributes.
  if (!FileAttributes::applyMode(tree.mode(), folder, path_, true, error)) return false;
  // Trees of a version below 7 get neither time.
  if (tree.treeVersion() >= 7) {
    if (!FileAttributes::applyMTimeSec(tree.mtime_sec(), tree.mtime_nsec(), folder, path_, error)) return false;
    if (!FileAttributes::applyCreateTimeSec(tree.createTime_sec(), tree.createTime_nsec(), ref, error)) return false;
  }
  if (!FileAttributes::applyFlags(static_cast<uint64_t>(tree.flags()), folder, path_, error)) return false;
  // With target ids in use, the ACL is applied only when both recorded ids are below 500: uid 501
  // with gid 20 leaves it out, uid 0 with gid 0 keeps it. Without target ids a recorded ACL is
  // applied whatever the ids are.
  if (!(target && (tree.uid() >= 500 || tree.gid() >= 500))) {
    if (const auto& key = tree.aclBlobKey()) {
      if (!applyACLBlobKey(*key, folder, restorer, error)) return false;
    }
  }
  return true;
}

// --- Entries ----------------------------------------------------------------

void RestoreItem::record(HardLinks& hardlinks, int32_t fileType) {
  // Files the restored entry as a source for later hard links. Its identity is read from disk,
  // while size, time and keys come from the backup record; linkToRecorded() checks the latter
  // against its node and the former against the disk. When the identity cannot be read, later
  // entries simply restore data of their own.
  if (node_->st_ino() == 0) return;
  HardLink h;
  if (identityOf(parent_->fd(), name_.c_str(), 0, &h) != 0) return;
  h.path = path_;
  h.fileType = fileType;
  h.size = node_->uncompressedDataSize();
  h.mtimeSec = node_->mtime_sec();
  h.mtimeNsec = node_->mtime_nsec();
  h.dataBlobKeys = node_->dataBlobKeys();
  // A later entry with the same inode number replaces the earlier one as the source.
  hardlinks[node_->st_ino()] = std::move(h);
}

// Has three outcomes: true with *made set when the link exists; true with *made false when there
// is nothing suitable to link to, and the caller restores the entry itself; false with an error
// when a matching source could not be linked.
bool RestoreItem::linkToRecorded(const HardLinks& hardlinks, bool* made, Error* error) {
  *made = false;
  const Node& node = *node_;
  if (node.st_nlink() < 2 || node.st_ino() == 0) return true;
  auto it = hardlinks.find(node.st_ino());
  if (it == hardlinks.end()) return true;
  const HardLink& h = it->second;
  // An equal inode number is not enough. Type, size, modification time and chunk keys must all
  // agree, or the entry would take on the content of another.
  if (h.fileType != fileTypeOf(node) || h.size != node.uncompressedDataSize() || h.mtimeSec != node.mtime_sec() ||
      h.mtimeNsec != node.mtime_nsec() || h.dataBlobKeys != node.dataBlobKeys()) {
    VTLogDetail("not linking %@ to %@: their records differ", path_, h.path);
    return true;
  }
  auto fail = [&](int e) {
    VTLogError("link() failed");
    setError(error, Error::make(errorDomain(), -1, "link(%@,%@): %s", h.path, path_, strerror(e)));
    return false;
  };
  // The entry restored before is reached again under the link rule, and
  // must still be the one that was made.
  std::string folder, name;
  if (!RestorePath::splitDestination(h.path, &folder, &name, nullptr) || name.empty()) return fail(EINVAL);
  int fd = LinkRule::openFolder(folder, false, 0);
  if (fd < 0) return fail(-fd);
  NoFollowPath existing;
  int e = existing.openAt(fd, name);
  close(fd);
  if (e != 0) return fail(e);
  HardLink now;
  // The identity is read from the open handle, so the check and the link below concern the same
  // inode even if the name is given to something else in between.
  if (int se = identityOf(existing.fd(), "", AT_EMPTY_PATH, &now)) return fail(se);
  // A file system may reuse the inode number of a removed file, and the creation time, where
  // known, tells the two apart. A mismatch is reported as ESTALE.
  if (now.device != h.device || now.inode != h.inode || now.birthKnown != h.birthKnown ||
      (h.birthKnown && (now.birthSec != h.birthSec || now.birthNsec != h.birthNsec))) {
    return fail(ESTALE);
  }
  // AT_SYMLINK_FOLLOW makes linkat go through procPath() to the held inode; h.path is not looked
  // up again.
  if (linkat(AT_FDCWD, existing.procPath().c_str(), parent_->fd(), name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return fail(errno);
  }
  VTLogDetail("restored %@ as a hard link to %@", path_, h.path);
  *made = true;
  return true;
}

// Clears the name, tries a hard link and otherwise makes the entry by its type. For a file with
// data, success here means that its first chunk is in the temporary file; the name stays free
// until the metadata step.
bool RestoreItem::restoreNodeWithHardlinks(HardLinks& hardlinks, RestoreItemRestorer& restorer, Error* error) {
  if (node_->isTree()) {
    // A folder's entry record has no file data of its own (its one key
    // names its tree) and no mode: it is restored by a restore-tree item.
    VTLogDetail("skipping restore of non-regular-file %@", path_);
    skipped_ = true;
    return true;
  }
  if (!reachParent(restorer, error)) return false;
  struct stat st {};
  bool keptExisting = false;
  if (fstatat(parent_->fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A regular file stays when the restorer wants it skipped; a link, folder or other entry at
    // the name is removed whatever the restorer would say.
    keptExisting = S_ISREG(st.st_mode) && restorer.shouldSkipFile(path_);
    if (!keptExisting) {
      VTLogDetail("removing %@ because it's in the way", path_);
      if (!LocalTreeRemoval::removeItemNamed(parent_->fd(), name_, path_, error)) {
        VTLogError("error removing %@", path_);
        return false;
      }
    }
  } else if (errno != ENOENT) {
    int e = errno;
    setError(error, unixError(e, stringWithFormat("lstat(%@): %s", path_, strerror(e))));
    return false;
  }
  // A file the restorer keeps is not replaced by a link either.
  bool linked = false;
  if (!keptExisting && !linkToRecorded(hardlinks, &linked, error)) return false;
  if (linked) return true;

  // Taken without fileTypeOf(): a type of 0 matches neither case below and reaches createFile(),
  // which treats it as a regular file.
  const int32_t type = node_->mode() & kModeTypeMask;
  // No socket is made, yet the item succeeds; its metadata item then finds no entry at the name
  // and ends quietly.
  if (type == kModeSocket) return true;
  if (type == kModePipe) {
    // Only permission bits are passed: 0x11B6 gives 0666. A umask of 022 would leave 0644, which
    // applyNodeMetadata() notices and corrects to the recorded mode.
    if (mkfifoat(parent_->fd(), name_.c_str(), static_cast<mode_t>(node_->mode()) & 07777) != 0) {
      int e = errno;
      setError(error, Error::make(errorDomain(), e, "mkfifo(%@): %s", path_, strerror(e)));
      return false;
    }
    record(hardlinks, kModePipe);
    return true;
  }
  if (!createFile(restorer, error)) return false;
  // A data file is recorded once its data are whole and in place.
  if (!skipped_ && !fileOutputStream_) record(hardlinks, fileTypeOf(*node_));
  return true;
}

// Serves what is held whole in memory: link targets, extended attributes and ACLs. `maxLength`
// limits the uncompressed size, which the stored size does not reveal. File chunks do these two
// steps themselves, since they handle a failed read and a failed uncompress differently.
std::optional<Data> RestoreItem::uncompressedData(const BlobKey& key, uint64_t maxLength, RestoreItemRestorer& restorer,
                                                  Error* error) {
  std::optional<Data> stored = restorer.dataForBlobKey(key, error);
  if (!stored) return std::nullopt;
  return uncompress(*stored, key.compressionType(), maxLength, error);
}

// Makes a symbolic link, an empty file, or the temporary file with its first chunk. skipped_ is
// handed on to the metadata item, which then leaves the existing file untouched.
bool RestoreItem::createFile(RestoreItemRestorer& restorer, Error* error) {
  const bool skip = restorer.shouldSkipFile(path_);
  if (skip) {
    VTLogDetail("skipped restoring %@", path_);
    skipped_ = true;
    return true;
  }
  struct stat st {};
  // The name has to be free at this point, because the open with O_EXCL further down fails on
  // anything still there.
  if (fstatat(parent_->fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!LocalTreeRemoval::removeItemNamed(parent_->fd(), name_, path_, error)) {
      VTLogError("error removing existing file %@", path_);
      return false;
    }
  }
  if ((node_->mode() & kModeTypeMask) == kModeLink) return createLink(restorer, error);
  const uint64_t size = node_->uncompressedDataSize();
  if (size != 0) {
    // A record that promises bytes but names no chunks is an error; otherwise the entry would end
    // up as an empty file that looks restored.
    if (node_->dataBlobKeys().empty()) {
      setError(error, Error::make(errorDomain(), -1, "the backup holds 0 bytes of the %llu bytes recorded for %@",
                                  static_cast<unsigned long long>(size), path_));
      return false;
    }
    std::shared_ptr<NoFollowPath> entry;
    std::unique_ptr<TemporaryFile> temp = TemporaryFile::createWithMetadataEntry(parent_, path_, &entry, error);
    if (!temp) return false;
    const CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
    // A failure is only logged, as applyNodeMetadata() sets the final owner later.
    if (fchown(temp->fd(), owner.uid(), owner.gid()) != 0) {
      int e = errno;
      VTLogError("fchown(%@) error %d: %s", path_, e, strerror(e));
    }
    // From here on the items of the chain share this object. The current item writes chunk 0
    // itself, and data items write the others.
    fileOutputStream_ = std::make_shared<FileOutput>(std::move(temp), std::move(entry));
    dataBlobKeyIndex_ = 0;
    return restoreFileDataWithRestorer(restorer, error);
  }
  // An empty file has no data that could be incomplete, so it is made directly under its name.
  // O_EXCL and O_NOFOLLOW make the open fail if anything, a symbolic link included, has appeared
  // there.
  int fd = openat(parent_->fd(), name_.c_str(), O_CREAT | O_EXCL | O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    int e = errno;
    VTLogError("open(%@) error %d: %s", path_, e, strerror(e));
    setError(error, unixError(e, stringWithFormat("failed to open %@: %s", path_, strerror(e))));
    return false;
  }
  close(fd);
  VTLogDetail("restored %@", path_);
  return true;
}

bool RestoreItem::createLink(RestoreItemRestorer& restorer, Error* error) {
  Data bytes;
  for (const BlobKey& key : node_->dataBlobKeys()) {
    // The limit applies to the target as a whole: once 100 bytes are gathered, the next chunk may
    // hold at most kMaxLinkTargetLength - 100.
    std::optional<Data> data = uncompressedData(key, kMaxLinkTargetLength - bytes.size(), restorer, error);
    if (!data) {
      VTLogError("error getting data for %@", key);
      return false;
    }
    bytes.insert(bytes.end(), data->begin(), data->end());
  }
  if (!RestorePath::makeLink(*parent_, name_, path_, bytes, errorDomain(), error)) return false;
  VTLogDetail("restored %@", path_);
  return true;
}

// Turns the result of one chunk into the state that nextItemsWithRepo() reads. A chunk not
// downloadable yet changes nothing, so it can be tried again; any other error moves the index past
// the last key and sets errorOccurred_, so no further chunk item is made.
bool RestoreItem::restoreFileDataWithRestorer(RestoreItemRestorer& restorer, Error* error) {
  Error e;
  if (doRestoreFileDataWithRestorer(restorer, &e)) return true;
  if (e.domain() == errorDomain() && e.code() == kErrorNotDownloadable) {
    VTLogDebug("object #%ld not downloadable yet", static_cast<long>(dataBlobKeyIndex_));
  } else {
    dataBlobKeyIndex_ = node_->dataBlobKeys().size();
    errorOccurred_ = true;
  }
  setError(error, std::move(e));
  return false;
}

// Appends exactly one chunk, and after the last one checks the total and closes the file. Once the
// chunk has been asked for, every failure except "not downloadable" discards the temporary file.
bool RestoreItem::doRestoreFileDataWithRestorer(RestoreItemRestorer& restorer, Error* error) {
  FileOutput* out = fileOutputStream_.get();
  const auto& keys = node_->dataBlobKeys();
  if (!out || !out->isOpen() || dataBlobKeyIndex_ >= keys.size()) {
    setError(error, Error::make(errorDomain(), -1, "no data left to restore for %@", path_));
    return false;
  }
  const BlobKey& key = keys[dataBlobKeyIndex_];
  const uint64_t recorded = node_->uncompressedDataSize();
  Error readError;
  std::optional<Data> stored = restorer.dataForBlobKey(key, &readError);
  if (!stored) {
    // The file stays open with the chunks it has, and the error is put into this class's domain,
    // which restoreFileDataWithRestorer() checks along with the code.
    if (readError.code() == kErrorNotDownloadable) {
      setError(error, Error::make(errorDomain(), kErrorNotDownloadable, "blob %@ not downloadable", key.sha1()));
      return false;
    }
    VTLogError("failed to get data for %@: %@", key.sha1(), readError);
    out->discard(path_);
    setError(error, std::move(readError));
    return false;
  }
  // No chunk may hold more than the record still has to give.
  Error uncompressError;
  // With 10 bytes recorded and 6 written, this chunk may hold 4. The limit also keeps `written`
  // from passing `recorded`, so the unsigned subtraction does not wrap.
  std::optional<Data> plain = uncompress(*stored, key.compressionType(), recorded - out->written, &uncompressError);
  // Frees the stored form before writing, so that both copies of the chunk are not held longer
  // than needed.
  stored.reset();
  if (!plain) {
    VTLogError("failed to uncompress %@: %@", key.sha1(), uncompressError);
    out->discard(path_);
    // Here this code means that the chunk went past the remaining size, so the message speaks of
    // the recorded size of the file.
    if (uncompressError.code() == kErrorAbsurdLength) {
      setError(error, Error::make(errorDomain(), -1, "the backup holds more than the %llu bytes recorded for %@",
                                  static_cast<unsigned long long>(recorded), path_));
    } else {
      setError(error, std::move(uncompressError));
    }
    return false;
  }
  Error writeError;
  bool written;
  {
    // The explicit flush brings a write error to light before the chunk is counted. The
    // descriptor's position carries over from item to item, which is why the chunks must be
    // written in key order.
    BufferedOutputStream stream(out->fd());
    written = stream.writeFully(plain->data(), plain->size(), &writeError) && stream.flush(&writeError);
  }
  if (!written) {
    VTLogError("error appending data to %@: %@", path_, writeError);
    out->discard(path_);
    setError(error, std::move(writeError));
    return false;
  }
  out->written += plain->size();
  ++dataBlobKeyIndex_;
  VTLogDebug("appended blob %ld of %ld (%ld bytes) to %@", static_cast<long>(dataBlobKeyIndex_),
             static_cast<long>(keys.size()), static_cast<long>(plain->size()), path_);
  if (dataBlobKeyIndex_ < keys.size()) return true;
  // Too many bytes were refused while uncompressing; this catches too few. Two chunks of 4 and 3
  // bytes for a recorded size of 10 end at 7 and fail.
  if (out->written != recorded) {
    VTLogError("%@: %llu bytes restored, %llu recorded", path_, static_cast<unsigned long long>(out->written),
               static_cast<unsigned long long>(recorded));
    out->discard(path_);
    setError(error, Error::make(errorDomain(), -1, "the backup holds %llu bytes of the %llu bytes recorded for %@",
                                static_cast<unsigned long long>(out->written),
                                static_cast<unsigned long long>(recorded), path_));
    return false;
  }
  // close can report a write error that the writes themselves did not, so the file counts as
  // complete only after it.
  if (int ce = out->closeDescriptor()) {
    out->discard(path_);
    setError(error, unixError(ce, stringWithFormat("error writing to %@: %s", path_, strerror(ce))));
    return false;
  }
  out->complete = true;
  return true;
}

// --- Metadata ---------------------------------------------------------------

bool RestoreItem::applyNodeWithHardlinks(HardLinks& hardlinks, RestoreItemRestorer& restorer, Error* error) {
  // Sets the entry's metadata and, for a file with data, gives the temporary file its real name
  // afterwards, so the name appears only once the data are whole.
  if (skipped_) return true;  // the restorer's own file stays as it is
  // Null for entries made directly under their name, such as links, pipes, empty files and hard
  // links; these are opened by name below.
  FileOutput* out = fileOutputStream_.get();
  if (out && !out->complete) {
    VTLogDebug("%@ was not restored; no metadata to apply", path_);
    return true;
  }
  if (!reachParent(restorer, error)) return false;
  std::shared_ptr<NoFollowPath> entry;
  if (out) {
    entry = out->entry();
  } else {
    entry = std::make_shared<NoFollowPath>();
    if (int e = entry->openAt(parent_->fd(), name_)) {
      // Nothing was made at this name, as happens for a socket, so there is nothing to set.
      if (e == ENOENT) return true;
      VTLogError("lstat(%@) error %d: %s", path_, e, strerror(e));
      setError(error, unixError(e, stringWithFormat("%@: %s", path_, strerror(e))));
      return false;
    }
  }
  struct stat before {};
  if (int e = entry->stat(&before)) {
    VTLogError("lstat(%@) error %d: %s", path_, e, strerror(e));
    setError(error, unixError(e, stringWithFormat("%@: %s", path_, strerror(e))));
    return false;
  }
  // Kept apart from `error` because the move still follows; if the move fails too, its error is
  // the one reported.
  Error metadataError;
  bool applied = applyNodeMetadata(entry, before, restorer, &metadataError);
  if (out) {
    // The data are whole: they take the entry's name even when a metadata
    // step failed (with the temporary file's 0600 at most).
    if (int e = out->moveTo(name_)) {
      VTLogError("rename(%@) error %d: %s", path_, e, strerror(e));
      setError(error, unixError(e, stringWithFormat("failed to move restored data to %@: %s", path_, strerror(e))));
      return false;
    }
    // identityOf() looks the entry up by name_, which the file has only since the move. Until
    // then, entries with the same inode number find no record of this file and restore data of
    // their own.
    record(hardlinks, fileTypeOf(*node_));
  }
  if (!applied) setError(error, std::move(metadataError));
  return applied;
}

// Works on the held entry, which for a file with data is still the temporary file. Failures of
// extended attributes and the ACL are logged and passed over, while a failure of another step ends
// the work with its error. `before` is the entry's state ahead of all these changes.
bool RestoreItem::applyNodeMetadata(const std::shared_ptr<NoFollowPath>& held, const struct stat& before,
                                    RestoreItemRestorer& restorer, Error* error) {
  const Node& node = *node_;
  const NoFollowPath& entry = *held;
  const bool target = restorer.useTargetUIDAndGID();
  int32_t uid = target ? static_cast<int32_t>(restorer.targetUID()) : node.uid();
  int32_t gid = target ? static_cast<int32_t>(restorer.targetGID()) : node.gid();
  if (!FileAttributes::applyUID(uid, gid, entry, path_, error)) return false;
  if (const auto& key = node.xattrsBlobKey()) {
    Error e;
    if (!applyXAttrsBlobKey(*key, entry, restorer, &e)) VTLogError("failed to apply xattrs %@ to %@: %@", *key, path_, e);
  }
  // The same rule for recorded ids of 500 and above as in applyTreeWithHardlinks().
  if (!(target && (node.uid() >= 500 || node.gid() >= 500))) {
    if (const auto& key = node.aclBlobKey()) {
      Error e;
      if (!applyACLBlobKey(*key, entry, restorer, &e)) VTLogError("failed to apply acl %@ to %@: %@", *key, path_, e);
    }
  }
  // Pipes go without Finder info, creation time and inode flags; owner, extended attributes, ACL,
  // mode and modification time still apply to them.
  const bool pipe = (node.mode() & kModeTypeMask) == kModePipe;
  if (!pipe) {
    FSRef ref;
    // The entry found on disk decides how the FSRef is made; the recorded type matters only for
    // reading the current attributes below.
    int32_t status = entry.isSymbolicLink() ? makeLinkFSRef(held, name_, path_, &ref)
                                            : FSRef::makeWithEntry(held, path_, &ref, nullptr);
    // Without an FSRef, Finder info and creation time are left out, but mode, modification time
    // and flags are still set, unlike for a folder with a bad name.
    if (status != 0) {
      VTLogInfo("skipping applying some metadata for %@: %@", path_, OSStatusDescription::descriptionForOSStatus(status));
    } else {
      bool entryIsLink = (node.mode() & kModeTypeMask) == kModeLink;
      std::unique_ptr<FileAttributes> current = FileAttributes::createWithEntry(held, path_, entryIsLink, error);
      if (!current) return false;
      if (!FileAttributes::applyFinderInfoOfNode(node, *current, ref, error)) return false;
      if (node.treeVersion() >= 7 &&
          !FileAttributes::applyCreateTimeSec(node.createTime_sec(), node.createTime_nsec(), ref, error)) {
        return false;
      }
    }
  }
  // Only the low 16 bits, type and permissions, are compared: a regular file with 0600 on disk is
  // 0x8180, so a recorded 0x81A4 differs and is applied.
  if (node.mode() != static_cast<int32_t>(before.st_mode & 0xFFFF) &&
      !FileAttributes::applyMode(node.mode(), entry, path_, false, error)) {
    return false;
  }
  if (node.treeVersion() >= 7 &&
      !FileAttributes::applyMTimeSec(node.mtime_sec(), node.mtime_nsec(), entry, path_, error)) {
    return false;
  }
  // struct stat holds no inode flags on Linux, so the present ones are read from the entry here,
  // and they are written only if they differ.
  if (!pipe && static_cast<uint64_t>(node.flags()) != FileFlags::flagsOf(entry) &&
      !FileAttributes::applyFlags(static_cast<uint64_t>(node.flags()), entry, path_, error)) {
    return false;
  }
  return true;
}

bool RestoreItem::applyXAttrsBlobKey(const BlobKey& key, const NoFollowPath& entry, RestoreItemRestorer& restorer,
                                     Error* error) {
  std::optional<Data> data = uncompressedData(key, kMaxXAttrSetLength, restorer, error);
  if (!data) return false;
  auto input = std::make_shared<DataInputStream>(std::move(*data), "xattrs");
  BufferedInputStream bis(input);
  // The whole set is parsed before the entry is touched, so a set that cannot be read changes none
  // of its attributes.
  std::unique_ptr<XAttrSet> set = XAttrSet::createWithBufferedInputStream(bis, error);
  if (!set) return false;
  return set->applyToEntry(entry, path_, error);
}

bool RestoreItem::applyACLBlobKey(const BlobKey& key, const NoFollowPath& entry, RestoreItemRestorer& restorer,
                                  Error* error) {
  std::optional<Data> data = uncompressedData(key, kMaxACLLength, restorer, error);
  if (!data) return false;
  std::string stored(data->begin(), data->end());
  // Text that is not valid UTF-8 is treated like empty text, and nothing is written for it.
  if (!isValidUTF8(stored)) stored.clear();
  std::optional<std::string> current;
  if (!FileACL::aclText(&current, entry, path_, error)) return false;
  // An empty stored text leaves the present ACL in place instead of removing it, and an equal one
  // is not written again. If no current text was found, the stored one is written.
  if (stored.empty() || (current && *current == stored)) return true;
  return FileACL::writeACLText(stored, entry, path_, error);
}
