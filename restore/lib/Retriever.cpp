#include "restore/lib/Retriever.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "keelson/http/RequestRetryLimit.h"
#include "keelson/http/TargetFailureStreak.h"
#include "keelson/shared/WaitScope.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/TextExcerpt.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"
#include "repo/Repo.h"
#include "restore/lib/FileAttributes.h"
#include "restore/lib/PackPrefetcher.h"
#include "restore/lib/RepoRetrieverRepository.h"
#include "restore/lib/RetrieverItem.h"
#include "restore/lib/RetrieverWorker.h"
#include "restore/lib/RestorePath.h"
#include "restore/lib/TemporaryFile.h"

namespace {

// Test hook for the restore benchmark: "KIV_TEST_WORKER_COUNT" set to 2 or
// 4 gives a restore from any target that many workers, so that a restore
// from a folder can be measured with the workers of an SFTP restore. Any
// other value is ignored; so is the variable in a set-user-ID run.
constexpr const char* kTestWorkerCountVariable = "KIV_TEST_WORKER_COUNT";

int workerCountForTargetType(int32_t targetType) {
  if (const char* hook = secure_getenv(kTestWorkerCountVariable)) {
    const std::string count(hook);
    if (count == std::to_string(Retriever::kSFTPWorkers)) return Retriever::kSFTPWorkers;
    if (count == std::to_string(Retriever::kWorkers)) return Retriever::kWorkers;
  }
  return targetType == kTargetTypeSFTP ? Retriever::kSFTPWorkers : Retriever::kWorkers;
}

int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Medium date and short time in the user's locale, as the parent shows it.
std::string commitDateText(const Date& date) {
  std::unique_ptr<icu::DateFormat> fmt(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort));
  if (!fmt) return date.description();
  icu::UnicodeString text;
  fmt->format(date.timeIntervalSince1970() * 1000.0, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// A folder whose tree record is above the repository's bound cannot be
// restored at all; the repository's error names the tree and the bound, and
// this puts the folder (`what`: the restore's words for it) in front.
void nameFolderOfTooLargeTree(const std::string& what, Error* error) {
  if (!error || !isErrorWithDomain(*error, Repo::errorDomain(), static_cast<int32_t>(kErrorAbsurdLength))) return;
  *error = Error::make(error->domain(), error->code(), "cannot restore %@: %@", what, error->description());
}

}  // namespace

const char* Retriever::errorDomain() { return "RetrieverErrorDomain"; }

Retriever::Retriever(std::shared_ptr<RetrieverParamSet> paramSet, RetrieverDelegate* delegate)
    : Retriever(std::move(paramSet), delegate, [](Retriever& retriever, Error* error) {
        return RepoRetrieverRepository::create(retriever.paramSet_->bucket(), &retriever, &retriever,
                                               error);
      }) {}

Retriever::Retriever(std::shared_ptr<RetrieverParamSet> paramSet, RetrieverDelegate* delegate,
                     RepositoryOpener opener)
    : Retriever(std::move(paramSet), delegate, std::move(opener), kTreeCacheBytes) {}

Retriever::Retriever(std::shared_ptr<RetrieverParamSet> paramSet, RetrieverDelegate* delegate,
                     RepositoryOpener opener, uint64_t treeCacheBytes)
    : paramSet_(std::move(paramSet)), mux_(delegate), opener_(std::move(opener)), treeCache_(treeCacheBytes),
      retryStatusIntervalMilliseconds_(
          static_cast<int64_t>(RequestRetryLimit::statusIntervalSeconds() * 1000)),
      lastParentAnswer_(steadySeconds()) {
  // The restore talks to one target: once nothing has come from it for the
  // retry bound, nothing more is retried. Failures before this restore are
  // none of its concern.
  TargetFailureStreak::reset();
  TargetFailureStreak::setInForce(true);
  // An answer to a byte count may be read by any caller of the mux; a
  // cancel in it counts at once.
  mux_.setAnswerObserver([this](bool cancel) {
    noteParentAnswer();
    if (cancel) markCancelled();
  });
  run();
}

Retriever::~Retriever() = default;

Error Retriever::cancelError() const {
  return Error(errorDomain(), kErrorAbortRequested, std::string("cancel requested"));
}

void Retriever::markCancelled() { cancelRequested_.store(true); }

void Retriever::noteParentAnswer() { lastParentAnswer_.store(steadySeconds()); }

bool Retriever::sendMessage(const std::string& message) {
  bool cancel = mux_.retrieverMessageDidChange(message);
  noteParentAnswer();
  if (cancel) markCancelled();
  return !cancel;
}

bool Retriever::targetIsGone() const { return TargetFailureStreak::hasGivenUp(); }

Error Retriever::targetGoneError() const {
  std::optional<TargetFailureStreak::GiveUp> giveUp = TargetFailureStreak::giveUp();
  const std::string target = paramSet_->bucket()->target()->endpointDisplayName();
  if (!giveUp) return Error::make(errorDomain(), kErrorTargetGone, "nothing has come from %@", target);
  return Error::make(errorDomain(), kErrorTargetGone,
                     "nothing has come from %@ for %.0f seconds; the restore stops. The last error: %@", target,
                     giveUp->streakSeconds,
                     textExcerpt(giveUp->lastError.description(), kRetryStatusDetailBytes));
}

void Retriever::run() {
  Error error;
  bool ok = false;
  try {
    // Every wait of the restore answers to it; the threads it starts take
    // the rule along.
    WaitScope waits(this, RequestRetryLimit::statusIntervalSeconds(), RequestRetryLimit::seconds());
    ok = run(&error);
  } catch (...) {
    error = ExceptionError::fromCurrentException("restoring");
    VTLogError("restore failed: %@", error);
  }
  // Whatever the restore did after it, a failure that ends it is its
  // outcome (a cache lock not had within the bound). A target that has sent
  // nothing for the whole retry bound ends the restore, whichever step met
  // it, with the target named.
  if (std::optional<Error> ended = endFailure()) {
    ok = false;
    error = std::move(*ended);
  } else if (!ok && targetIsGone() && !cancelRequested_.load()) {
    error = targetGoneError();
    VTLogError("restore failed: %@", error);
  }
  if (ok) {
    mux_.retrieverDidSucceed();
  } else {
    mux_.retrieverDidFail(&error);
  }
}

bool Retriever::run(Error* error) {
  if (!setUp(error)) return false;
  const std::string& destination = paramSet_->destinationPath();
  // The destination is reached here once; everything below it is reached
  // through the folders held from now on.
  if (!RestorePath::splitDestination(destination, &destinationParentPath_, &destinationName_, error)) return false;
  destinationParent_ =
      RestorePath::openFolder(destinationParentPath_, paramSet_->targetUID(), paramSet_->targetGID(), error);
  if (!destinationParent_) return false;
  if (!sendMessage(stringWithFormat("Creating directory structure for %@", paramSet_->rootItemName()))) {
    setError(error, cancelError());
    return false;
  }
  if (!createDirectoryTree(error)) return false;
  if (!sendMessage(restoringMessage())) {
    setError(error, cancelError());
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (nodeToRestore_) {
      retrieverItems_.push_back(RetrieverItem::createNodeItem(this, destination, destinationParent_,
                                                              destinationName_, rootTree_, nodeToRestore_));
    } else {
      retrieverItems_.push_back(RetrieverItem::createTreeItem(this, destination, destinationFolder_, rootTree_));
    }
  }
  const int32_t targetType = paramSet_->bucket()->target()->targetType();
  const int workerCount = workerCountForTargetType(targetType);
  // The packs and standalone objects the files lie in come ahead of the
  // workers, in the order the queue hands the files out. The walk ahead
  // reads the trees the skeleton left in the tree cache, and no others: it
  // makes no requests of its own for trees.
  const uint64_t objectsAheadBytes =
      kObjectsFetchedAheadBytes +
      static_cast<uint64_t>(std::max(0, kWorkers - workerCount)) * kObjectsFetchedAheadBytesPerMissingWorker;
  PackPrefetcher prefetcher(
      *repo_,
      [this](const BlobKey& key, Error* e) {
        std::shared_ptr<Tree> kept = treeCache_.treeForSHA1(key.sha1());
        if (!kept) setError(e, Error(errorDomain(), -1, std::string("tree not kept")));
        return kept;
      },
      [this] { return cancelRequested_.load() || ending_.load() || targetIsGone(); }, kPackFetchers, kMaxFolderDepth,
      objectsAheadBytes);
  // A folder target's packs are read as fast as their cached copies: there
  // nothing is fetched ahead (it would only hold packs in memory).
  if (targetType != kTargetTypeLocal) {
    // What the fetches ahead read, large chunks among it, is made on their
    // threads and freed on the workers': buffers of 4 MiB and more are
    // mapped on their own and given back when freed, instead of staying
    // resident, unused, in the fetching threads' arenas.
    mallopt(M_MMAP_THRESHOLD, kFetchedAheadMappingThreshold);
    prefetcher.start(rootTree_, nodeToRestore_);
  }
  std::vector<std::unique_ptr<RetrieverWorker>> workers;
  for (int i = 0; i < workerCount; ++i) {
    auto worker = std::make_unique<RetrieverWorker>(this, &mux_);
    if (!worker->start(nullptr)) break;
    workers.push_back(std::move(worker));
  }
  if (static_cast<int>(workers.size()) < workerCount) {
    VTLogInfo("restore: %d of %d worker threads started", static_cast<int>(workers.size()), workerCount);
  }
  // Without a thread of its own the work is done here.
  if (workers.empty()) RetrieverWorker(this, &mux_).run();
  for (auto& w : workers) w->join();
  prefetcher.stop();
  if (workerFailed_.load()) {
    std::lock_guard<std::mutex> guard(lock_);
    setError(error, workerFailure_);
    return false;
  }
  // What was restored stays; the folders' final pass is not made.
  if (targetIsGone()) {
    setError(error, targetGoneError());
    return false;
  }

  if (nodeToRestore_) return true;
  if (!sendMessage("Restoring modification times")) {
    setError(error, cancelError());
    return false;
  }
  return restoreMTimesForTree(rootTree_, destinationFolder_, destinationName_, destination, 0, error);
}

bool Retriever::setUp(Error* error) {
  repo_ = opener_(*this, error);
  if (!repo_) return false;
  if (!sendMessage(stringWithFormat("Caching object list from %@",
                                    paramSet_->bucket()->target()->endpointDisplayName()))) {
    setError(error, cancelError());
    return false;
  }
  // Ask for an object that does not exist so that the blob pack set loads
  // its index cache while the status text above stands; the answer does not
  // matter.
  if (auto warmUp = BlobKey::createWithSHA1(std::string(40, '0'), 1, true, 0, nullptr)) {
    Error ignored;
    repo_->dataForBlobKey(*warmUp, &ignored);
  }
  commit_ = repo_->commitForBlobKey(paramSet_->commitBlobKey(), error);
  if (!commit_) return false;
  // A commit without a date still gets a text the user can read.
  commitDescription_ =
      commit_->creationDate() ? commitDateText(*commit_->creationDate()) : std::string("an undated backup");
  haveCommitDescription_.store(true, std::memory_order_release);
  rootTree_ = repo_->treeForBlobKey(paramSet_->treeBlobKey(), nullptr, error);
  if (!rootTree_) {
    nameFolderOfTooLargeTree(paramSet_->nodeName() ? paramSet_->destinationPath() + " from its folder"
                                                   : "the folder " + paramSet_->destinationPath(),
                             error);
    return false;
  }

  uint64_t total = 0;
  if (const auto& nodeName = paramSet_->nodeName()) {
    std::vector<std::string> names = rootTree_->childNodeNames();
    // A backup of one file holds one entry named "."; it is the entry to
    // restore whatever name the record gives.
    if (names.size() == 1 && names[0] == ".") {
      nodeToRestore_ = rootTree_->childNodeWithName(".");
    } else {
      nodeToRestore_ = rootTree_->childNodeWithName(*nodeName);
    }
    if (!nodeToRestore_) {
      setError(error, Error(errorDomain(), -1, std::string("node may not be nil")));
      return false;
    }
    total = nodeToRestore_->uncompressedDataSize();
  } else {
    total = rootTree_->aggregateUncompressedDataSize();
  }
  return addToTotalFileBytesToRestore(total, error);
}

std::string Retriever::restoringMessage() const {
  if (haveCommitDescription_.load(std::memory_order_acquire)) {
    return stringWithFormat("Restoring %@ from %@ to %@", paramSet_->rootItemName(), commitDescription_,
                            paramSet_->destinationPath());
  }
  return stringWithFormat("Restoring %@ to %@", paramSet_->rootItemName(), paramSet_->destinationPath());
}

bool Retriever::createDirectoryTree(Error* error) {
  if (nodeToRestore_) {
    // The entry is made in the destination's folder, which is open.
    if (!RestorePath::isValidEntryName(destinationName_)) {
      setError(error, Error::make(errorDomain(), -1, "invalid destination path %@", paramSet_->destinationPath()));
      return false;
    }
    TemporaryFile::removeLeftovers(*destinationParent_, destinationParentPath_);
    return true;
  }
  destinationFolder_ = createDirectoriesForTree(*rootTree_, destinationParent_, destinationName_,
                                                paramSet_->destinationPath(), 0, error);
  return destinationFolder_ != nullptr;
}

std::shared_ptr<NoFollowPath> Retriever::createDirectory(const std::shared_ptr<NoFollowPath>& parent,
                                                         const std::string& name, const std::string& path,
                                                         Error* error) {
  if (name.empty()) {  // the destination "/" itself
    TemporaryFile::removeLeftovers(*parent, path);
    return parent;
  }
  auto notADirectory = [&] {
    setError(error, Error::make(errorDomain(), -1, "%@ exists and is not a directory", path));
    return nullptr;
  };
  struct stat st {};
  bool created = false;
  if (fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return notADirectory();
  } else if (errno != ENOENT) {
    int e = errno;
    VTLogError("lstat(%@) error %d: %s", path, e, strerror(e));
    setError(error, Error::make(kUnixErrorDomain, e, "failed to create directory %@: %s", path, strerror(e)));
    return nullptr;
  } else if (mkdirat(parent->fd(), name.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    int e = errno;
    VTLogError("mkdir(%@) error %d: %s", path, e, strerror(e));
    setError(error, Error::make(kUnixErrorDomain, e, "failed to create directory %@: %s", path, strerror(e)));
    return nullptr;
  }
  auto folder = std::make_shared<NoFollowPath>();
  if (int e = folder->openFolderAt(parent->fd(), name)) {
    if (e == ENOTDIR) return notADirectory();
    VTLogError("open(%@) error %d: %s", path, e, strerror(e));
    setError(error, Error::make(kUnixErrorDomain, e, "failed to open directory %@: %s", path, strerror(e)));
    return nullptr;
  }
  // A new folder is the restore's alone until the final pass: 0700, whatever
  // the file-creation mask.
  if (created && folder->stat(&st) == 0 && (st.st_mode & 07777) != 0700) folder->changeMode(0700);
  // Files are written into every folder of the skeleton, and no worker has
  // started yet: what an earlier run left unfinished in a folder that was
  // already there goes now.
  if (!created) TemporaryFile::removeLeftovers(*folder, path);
  return folder;
}

std::shared_ptr<NoFollowPath> Retriever::createDirectoriesForTree(const Tree& tree,
                                                                  const std::shared_ptr<NoFollowPath>& parent,
                                                                  const std::string& name, const std::string& path,
                                                                  int depth, Error* error) {
  std::shared_ptr<NoFollowPath> folder = createDirectory(parent, name, path, error);
  if (!folder) return nullptr;
  // Folders below the deepest level are left out; their items report them.
  if (depth >= kMaxFolderDepth) return folder;
  for (const std::string& childName : tree.childNodeNames()) {
    std::shared_ptr<Node> node = tree.childNodeWithName(childName);
    if (!node || !node->isTree()) continue;
    // A name that cannot be a path component is reported by its item.
    if (!RestorePath::isValidEntryName(childName)) continue;
    std::optional<BlobKey> key = node->treeBlobKey();
    if (!key) continue;
    std::shared_ptr<Tree> subtree = treeForBlobKey(*key, error);
    if (!subtree) {
      nameFolderOfTooLargeTree("the folder " + path + "/" + childName, error);
      return nullptr;
    }
    if (!createDirectoriesForTree(*subtree, folder, childName, path + "/" + childName, depth + 1, error)) {
      return nullptr;
    }
  }
  return folder;
}

void Retriever::noteFolderMetadataDue(const NoFollowPath& folder) {
  struct stat st {};
  if (folder.stat(&st) != 0) return;
  std::lock_guard<std::mutex> guard(foldersLock_);
  foldersDue_.emplace(st.st_dev, st.st_ino);
}

bool Retriever::folderMetadataDue(const NoFollowPath& folder) {
  struct stat st {};
  if (folder.stat(&st) != 0) return false;
  std::lock_guard<std::mutex> guard(foldersLock_);
  return foldersDue_.count({st.st_dev, st.st_ino}) != 0;
}

bool Retriever::restoreMTimesForTree(const std::shared_ptr<Tree>& tree, const std::shared_ptr<NoFollowPath>& folder,
                                     const std::string& name, const std::string& path, int depth, Error* error) {
  // Below the deepest level nothing was made.
  const std::vector<std::string> childNames =
      depth < kMaxFolderDepth ? tree->childNodeNames() : std::vector<std::string>();
  for (const std::string& childName : childNames) {
    std::shared_ptr<Node> node = tree->childNodeWithName(childName);
    if (!node || !node->isTree() || !RestorePath::isValidEntryName(childName)) continue;
    std::optional<BlobKey> key = node->treeBlobKey();
    if (!key) continue;
    std::shared_ptr<Tree> subtree = treeForBlobKey(*key, error);
    if (!subtree) return false;
    const std::string childPath = path + "/" + childName;
    auto child = std::make_shared<NoFollowPath>();
    if (int e = child->openFolderAt(folder->fd(), childName)) {
      // Gone or replaced since the skeleton made it: nothing below it can be
      // reached any more.
      mux_.retrieverErrorMessage(e == ENOTDIR ? stringWithFormat("%@ exists and is not a directory", childPath)
                                              : stringWithFormat("failed to open directory %@: %s", childPath,
                                                                 strerror(e)),
                                 childPath);
      continue;
    }
    if (!restoreMTimesForTree(subtree, child, childName, childPath, depth + 1, error)) return false;
  }
  Error applyError;
  // The folder's own metadata, as its apply item would have applied them,
  // once everything inside it is written; then its time and flags.
  if (folderMetadataDue(*folder)) {
    std::shared_ptr<RetrieverItem> apply = RetrieverItem::createApplyItem(this, tree, path, folder, name);
    if (!apply->applyTree(&applyError)) mux_.retrieverErrorMessage(applyError.description(), path);
  }
  if (tree->treeVersion() >= 7 &&
      !FileAttributes::applyMTimeSec(tree->mtime_sec(), tree->mtime_nsec(), *folder, path, &applyError)) {
    mux_.retrieverErrorMessage(applyError.description(), path);
  }
  if (!FileAttributes::applyFlags(static_cast<uint64_t>(tree->flags()), *folder, path, &applyError)) {
    mux_.retrieverErrorMessage(applyError.description(), path);
  }
  return true;
}

void Retriever::workerDidFail(std::exception_ptr exception, const std::string& path) {
  // Making the error may find no memory either; the restore fails anyway.
  Error failure;
  try {
    failure = ExceptionError::fromException(exception, path.empty() ? std::string("restoring")
                                                                    : "restoring " + path);
    VTLogError("restore worker failed: %@", failure);
  } catch (...) {
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (!workerFailed_.exchange(true)) workerFailure_ = std::move(failure);
}

std::shared_ptr<RetrieverItem> Retriever::nextItem() {
  std::lock_guard<std::mutex> guard(lock_);
  if (cancelRequested_.load() || workerFailed_.load() || ending_.load() || targetIsGone() ||
      retrieverItems_.empty()) {
    VTLogDebug("no more restore items");
    return nullptr;
  }
  std::shared_ptr<RetrieverItem> item = retrieverItems_.front();
  retrieverItems_.pop_front();
  Error error;
  std::optional<std::vector<std::shared_ptr<RetrieverItem>>> next = item->nextItems(&error);
  if (!next) {
    VTLogError("failed to load next items for %@: %@", item->path(), error);
    // Nothing below the folder is restored; say so through message 4 (the
    // folder-times pass may find its trees readable again and end in
    // success).
    return RetrieverItem::createFailedItem(this, item->path(), error);
  }
  retrieverItems_.insert(retrieverItems_.begin(), next->begin(), next->end());
  return item;
}

std::shared_ptr<Tree> Retriever::treeForBlobKey(const BlobKey& key, Error* error) {
  const std::string sha1 = key.sha1();
  if (std::shared_ptr<Tree> kept = treeCache_.treeForSHA1(sha1)) return kept;
  // Only a tree that was read whole and checked is kept; a failed read is
  // tried again by the next pass that needs the tree.
  uint64_t recordBytes = 0;
  std::shared_ptr<Tree> tree = repo_->treeForBlobKey(key, &recordBytes, error);
  if (tree) treeCache_.setTree(tree, sha1, recordBytes);
  return tree;
}

std::optional<Data> Retriever::dataForBlobKey(const BlobKey& key, Error* error) {
  return repo_->dataForBlobKey(key, error);
}

std::optional<Data> Retriever::uncompressedDataForBlobKey(const BlobKey& key, uint64_t maxLength, Error* error) {
  return repo_->uncompressedDataForBlobKey(key, maxLength, error);
}

bool Retriever::uncompressedDataForBlobKey(const BlobKey& key, uint64_t maxLength, Data& data, Data& storedBuffer,
                                           Error* error) {
  return repo_->uncompressedDataForBlobKey(key, maxLength, data, storedBuffer, error);
}

void Retriever::doneWithDataOf(const Node& node) {
  for (const BlobKey& key : node.dataBlobKeys()) repo_->doneWithDataBlob(key);
}

bool Retriever::addToFileBytesRestored(uint64_t count, Error* error) {
  return beginFileBytesRestored(count)->await(error);
}

bool Retriever::addToTotalFileBytesToRestore(uint64_t count, Error* error) {
  std::lock_guard<std::mutex> lock(progressLock_);
  totalBytesToTransfer_ += count;
  const bool cancel = mux_.retrieverTotalFileBytesToRestoreDidChange(totalBytesToTransfer_);
  noteParentAnswer();
  if (cancel) {
    markCancelled();
    setError(error, cancelError());
    return false;
  }
  return true;
}

std::unique_ptr<Retriever::PendingByteCount> Retriever::beginFileBytesRestored(uint64_t count) {
  auto answer = mux_.beginFileBytesRestored([&] {
    bytesTransferred_ += count;
    return bytesTransferred_;
  });
  return std::make_unique<PendingByteCount>(this, std::move(answer));
}

Retriever::PendingByteCount::PendingByteCount(Retriever* retriever,
                                              std::shared_ptr<RetrieverDelegateMux::PendingAnswer> answer)
    : retriever_(retriever), answer_(std::move(answer)) {}

Retriever::PendingByteCount::~PendingByteCount() {
  // Its answer still decides whether the restore is cancelled.
  if (answer_) retriever_->mux_.awaitAnswer(*answer_);
}

bool Retriever::PendingByteCount::await(Error* error) {
  if (!answer_) return true;
  const bool cancel = retriever_->mux_.awaitAnswer(*answer_);
  answer_.reset();
  if (cancel) {
    setError(error, retriever_->cancelError());
    return false;
  }
  return true;
}

bool Retriever::targetConnectionShouldRetryOnTransientError(Error* error) {
  if (cancelRequested_.load()) {
    setError(error, cancelError());
    return false;
  }
  if (targetIsGone()) {
    setError(error, targetGoneError());
    return false;
  }
  int64_t silent = steadySeconds() - lastParentAnswer_.load();
  if (silent > kMaxRetryWithoutParentAnswer.count()) {
    VTLogError("not retrying: no answer from the parent for %lld seconds", static_cast<long long>(silent));
    return false;
  }
  // Some callers ask with an empty error only to learn whether to go on;
  // only a failure about to be retried is worth a status.
  if (error && !error->isEmpty() && !reportRetry(*error)) {
    setError(error, cancelError());
    return false;
  }
  return true;
}

bool Retriever::statusIsDue(std::atomic<int64_t>& lastStatus) {
  const int64_t now = steadyMilliseconds();
  int64_t last = lastStatus.load();
  if (last != 0 && now - last < retryStatusIntervalMilliseconds_) return false;
  // One thread reports for all that ask within the interval.
  return lastStatus.compare_exchange_strong(last, now);
}

bool Retriever::reportRetry(const Error& error) {
  if (!statusIsDue(lastRetryStatus_)) return true;
  return sendMessage(
      stringWithFormat("Retrying after a transient error: %@", textExcerpt(error.description(), kRetryStatusDetailBytes)));
}

bool Retriever::retryWaitShouldEnd(Error* error) {
  if (cancelRequested_.load()) {
    setError(error, cancelError());
    return true;
  }
  if (!targetIsGone()) return false;
  setError(error, targetGoneError());
  return true;
}

bool Retriever::listingDidReceivePage(const std::string& listingName, int pages, uint64_t entries, double seconds,
                                      Error* error) {
  if (cancelRequested_.load()) {
    setError(error, cancelError());
    return false;
  }
  // A listing that ends within the interval goes unreported.
  if (seconds * 1000 < static_cast<double>(retryStatusIntervalMilliseconds_)) return true;
  if (!statusIsDue(lastListingStatus_)) return true;
  if (sendMessage(stringWithFormat("Still listing: %@ (page %d, %ld entries so far)",
                                   textExcerpt(listingName, kRetryStatusDetailBytes), pages,
                                   static_cast<long>(entries)))) {
    return true;
  }
  setError(error, cancelError());
  return false;
}

std::optional<Error> Retriever::endFailure() {
  if (!ending_.load()) return std::nullopt;
  std::lock_guard<std::mutex> guard(endLock_);
  return endFailure_;
}

bool Retriever::waitShouldEnd(Error* error) {
  // What ends a retry pause ends a wait, and so does a failure that ends
  // the restore (a cancel still comes first).
  if (!cancelRequested_.load()) {
    if (std::optional<Error> ended = endFailure()) {
      setError(error, std::move(*ended));
      return true;
    }
  }
  return retryWaitShouldEnd(error);
}

bool Retriever::waitIsLasting(const Status& status, Error* error) {
  if (status.kind == Kind::kServer) {
    Error answer = status.failure;
    if (targetConnectionShouldRetryOnTransientError(&answer)) return true;
    setError(error, std::move(answer));
    return false;
  }
  std::string message;
  if (status.kind == Kind::kTransfer) {
    if (!statusIsDue(lastTransferStatus_)) return true;
    message = stringWithFormat("Still transferring: %@ (%llu bytes in %.0f seconds)",
                               textExcerpt(status.what, kRetryStatusDetailBytes),
                               static_cast<unsigned long long>(status.bytes), status.seconds);
  } else {
    if (!statusIsDue(lastLockStatus_)) return true;
    message = stringWithFormat("Waiting for another process to release the cache lock %@ (%.0f seconds so far)",
                               textExcerpt(status.what, kRetryStatusDetailBytes), status.seconds);
  }
  if (sendMessage(message)) return true;
  setError(error, cancelError());
  return false;
}

void Retriever::waitReachedLimit(const Status& status, const Error& error) {
  if (status.kind != Kind::kLock) return;
  VTLogError("ending the restore: %@", error);
  std::lock_guard<std::mutex> guard(endLock_);
  if (!ending_.load()) {
    endFailure_ = error;
    ending_.store(true);
  }
}

void Retriever::repoActivity(const std::string& message) { sendMessage(message); }

void Retriever::repoActivityWarning(const std::string& message) { VTLogDebug("%@", message); }

void Retriever::repoActivityDidFinish() { sendMessage(restoringMessage()); }

bool Retriever::repoActivityListenerRequestsAbort() { return cancelRequested_.load(); }

bool Retriever::repoIsWaitingForArchivedData(const std::string& what, const Date& requested, Error* error) {
  if (cancelRequested_.load()) {
    setError(error, cancelError());
    return false;
  }
  if (!statusIsDue(lastArchiveStatus_)) return true;
  if (sendMessage(stringWithFormat("Waiting for archived data to be restored: %@ (requested %@)",
                                   textExcerpt(what, kRetryStatusDetailBytes), commitDateText(requested)))) {
    return true;
  }
  setError(error, cancelError());
  return false;
}
