#pragma once
// The restore driver: constructing a Retriever runs one whole restore on the
// calling (main) thread. It opens the backup set's repository, loads the
// commit and the root tree, creates the folder skeleton, hands the work out
// to 2 (SFTP targets) or 4 worker threads through one work queue (as many
// of them as can start; without any, the calling thread restores), restores
// the folders' modification times and flags at the end of a whole-tree
// restore, and reports progress, per-item errors and the outcome through the
// RetrieverDelegate given at creation (wrapped in a RetrieverDelegateMux).
// An exception that escapes the restore or a worker (out of memory) fails
// it with its cause, "out of memory while restoring <path>" and the like.
//
// It is also the TargetConnectionDelegate (and RetryWaitCancellation and
// ListingProgressListener) of every storage call, the RepoActivityListener
// of the repository, which tells it of long waits for archived data, and
// the WaitListener of every thread of the restore (its own, the workers',
// the fetchers' ahead and the pack-index loaders', whose WaitScope it sets
// with RequestRetryLimit's status interval and bound), which hears of
// every wait that lasts: transfers in flight, SFTP sessions' waits, cache
// locks held by another process.
//
// The destination is reached once, with RestorePath::openFolder (its
// missing parent levels made 0755); from then on the skeleton, the items and
// the final folder pass work relative to held folders (NoFollowPath) and
// never resolve a path string below the destination again. Folders are
// created 0700 and keep that mode until the final pass gives them their
// recorded owner, mode, ACL, flags and times, deepest first, after every
// entry inside them is written; a folder whose apply item never ran (its
// expansion failed, or a cancel stopped the hand-out) gets none of its
// recorded owner, mode or ACL, and a cancelled restore keeps every folder at
// 0700.
//
// Locks: "Retriever lock" guards the work queue and is held across a
// folder item's expansion, so that expansions run one at a time; it never
// waits for the parent's pipe. Byte counts of restored data (message 2) go
// through the mux: the running total grows and is sent under the mux lock,
// so the totals reach the parent in the order they grow, and a worker goes
// on with work that nothing outside sees (writing its temporary file) while
// the message is on the pipe; the next caller of the mux reads the answer,
// or the worker itself when it awaits it, so each message is answered before
// the next is sent. "Retriever progress lock" guards the total to restore
// (message 3) and is held across its message. Neither is taken while the
// mux lock is held. "Retriever folders lock" guards the set of folders whose
// metadata are due and is held only to read or change that set.
// The tree cache has a lock of its own, held only to look up or add a tree,
// never while a tree is read. cancelRequested is atomic and is set without
// a lock from repository callbacks and from the mux's answer observer.
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/servicerequest/RetryWaitCancellation.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/shared/WaitListener.h"
#include "repo/RepoActivityListener.h"
#include "keelson/platform/NoFollowPath.h"
#include "restore/lib/RetrieverDelegate.h"
#include "restore/lib/RetrieverDelegateMux.h"
#include "restore/lib/RetrieverParamSet.h"
#include "restore/lib/RetrieverRepository.h"
#include "restore/lib/TreeCache.h"

class RetrieverItem;

class Retriever : public TargetConnectionDelegate,
                  public RetryWaitCancellation,
                  public ListingProgressListener,
                  public RepoActivityListener,
                  public WaitListener {
 public:
  static const char* errorDomain();  // "RetrieverErrorDomain"
  // The restore ended because nothing had come from the target for the
  // whole retry bound (TargetFailureStreak).
  static constexpr int64_t kErrorTargetGone = -8;
  // Opens the repository for the driver (which is its connection delegate
  // and activity listener). Tests give an in-memory one.
  using RepositoryOpener =
      std::function<std::shared_ptr<RetrieverRepository>(Retriever& retriever, Error* error)>;

  // Runs the restore; `delegate` must outlive the call.
  Retriever(std::shared_ptr<RetrieverParamSet> paramSet, RetrieverDelegate* delegate);
  Retriever(std::shared_ptr<RetrieverParamSet> paramSet, RetrieverDelegate* delegate,
            RepositoryOpener opener);
  // `treeCacheBytes` bounds the parsed trees kept for reuse (TreeCache).
  Retriever(std::shared_ptr<RetrieverParamSet> paramSet, RetrieverDelegate* delegate,
            RepositoryOpener opener, uint64_t treeCacheBytes);
  Retriever(const Retriever&) = delete;
  Retriever& operator=(const Retriever&) = delete;
  ~Retriever() override;

  // The tree records the restore keeps parsed, at most: the skeleton, the
  // expansion of each folder and the final folder pass then read a tree
  // once, for all but the largest restores.
  static constexpr uint64_t kTreeCacheBytes = 8 * 1024 * 1024;
  // Folders are restored this many levels below the destination at most
  // (far deeper than any path the source system can name): the skeleton and
  // the folder-times pass descend one call per level, so a deeper backup
  // would otherwise exhaust the stack. A deeper folder fails alone, with
  // message 4, and nothing inside it is restored.
  static constexpr int kMaxFolderDepth = 1024;
  // Worker threads of a restore: fewer for an SFTP target.
  static constexpr int kWorkers = 4;
  static constexpr int kSFTPWorkers = 2;
  // Threads that fetch the packs of the files to restore ahead of the
  // workers (PackPrefetcher): as many downloads at a time as the workers of
  // most targets make.
  static constexpr int kPackFetchers = 4;
  // The standalone objects those threads fetch ahead of the workers are
  // held up to about this many bytes (FetchedObjectSet) in a restore with
  // kWorkers workers: a few hundred of the usual size, a few of the largest,
  // within the restore's memory bound.
  static constexpr uint64_t kObjectsFetchedAheadBytes = 16 * 1024 * 1024;
  // Each worker fewer than kWorkers (an SFTP restore has two) leaves about this
  // much memory of chunk buffers to the objects fetched ahead; with it the
  // chunks of large files are fetched ahead as well, which the two workers
  // would otherwise read themselves one after the other.
  static constexpr uint64_t kObjectsFetchedAheadBytesPerMissingWorker = 16 * 1024 * 1024;
  // Buffers of at least this many bytes are mapped on their own in a
  // restore that fetches ahead (a folder restore keeps the threshold of
  // retriever's start, so its workers reuse their large buffers' pages).
  static constexpr int kFetchedAheadMappingThreshold = 4 * 1024 * 1024;

  // Services for the items; callable from any worker thread. A tree comes
  // from the tree cache when it is there.
  std::shared_ptr<Tree> treeForBlobKey(const BlobKey& key, Error* error);
  std::optional<Data> dataForBlobKey(const BlobKey& key, Error* error);
  // The blob's bytes uncompressed and checked against its id, at most
  // `maxLength` of them (RetrieverRepository::uncompressedDataForBlobKey).
  std::optional<Data> uncompressedDataForBlobKey(const BlobKey& key, uint64_t maxLength, Error* error);
  // The same into `data`, with `storedBuffer` for the stored bytes on the
  // way; both keep their memory for the next read.
  bool uncompressedDataForBlobKey(const BlobKey& key, uint64_t maxLength, Data& data, Data& storedBuffer,
                                  Error* error);
  // The entry's item is over: objects fetched ahead for its data and not
  // read go.
  void doneWithDataOf(const Node& node);
  // Adds to the counter and reports the running total (message 2 / 3);
  // false with the cancel error when the answer asks to cancel.
  bool addToFileBytesRestored(uint64_t count, Error* error);
  bool addToTotalFileBytesToRestore(uint64_t count, Error* error);

  // A byte count on its way to the parent: the caller goes on with work that
  // nothing outside the restore sees (writing a temporary file) while the
  // message is sent and answered, and awaits the answer before it goes
  // further. Destroying one that was not awaited waits for its answer.
  class PendingByteCount {
   public:
    PendingByteCount(Retriever* retriever, std::shared_ptr<RetrieverDelegateMux::PendingAnswer> answer);
    ~PendingByteCount();
    PendingByteCount(const PendingByteCount&) = delete;
    PendingByteCount& operator=(const PendingByteCount&) = delete;
    // Waits for the answer: false with the cancel error when it asks to
    // cancel. Once only.
    bool await(Error* error);

   private:
    Retriever* const retriever_;
    std::shared_ptr<RetrieverDelegateMux::PendingAnswer> answer_;
  };
  // addToFileBytesRestored without waiting for the answer.
  std::unique_ptr<PendingByteCount> beginFileBytesRestored(uint64_t count);

  bool useTargetUIDAndGID() const { return paramSet_->useTargetUIDAndGID(); }
  uint32_t targetUID() const { return paramSet_->targetUID(); }
  uint32_t targetGID() const { return paramSet_->targetGID(); }
  // An apply item has run: the held folder's own metadata are due in the
  // final folder pass.
  void noteFolderMetadataDue(const NoFollowPath& folder);

  // Worker side: the next item, or null when the queue is empty or the
  // restore is cancelled. A folder whose entries cannot be listed comes
  // back as an item that fails with the listing's error (message 4).
  std::shared_ptr<RetrieverItem> nextItem();
  // Worker side: an exception escaped the worker while it restored `path`
  // (empty before its first item). The hand-out stops, and the restore
  // fails with "out of memory while restoring <path>" or the like once the
  // workers have ended.
  void workerDidFail(std::exception_ptr exception, const std::string& path);

  // TargetConnectionDelegate: retry until the parent cancels. A question
  // that carries the failure to be retried also tells the parent, as
  // message 1 ("Retrying after a transient error: <description>"), at most
  // once per retryStatusInterval for all threads together, so that while
  // requests are retried the parent still hears from the restore and its
  // answer can cancel; a cancel answer makes this retry's answer no, with
  // the cancel error. Once the target is gone (targetIsGone()) the answer
  // is no, with targetGoneError().
  bool targetConnectionShouldRetryOnTransientError(Error* error) override;
  // RetryWaitCancellation: a cancel ends the service clients' pauses
  // between attempts at once, with the cancel error; so does the target's
  // end, with targetGoneError().
  bool retryWaitShouldEnd(Error* error) override;
  // ListingProgressListener: a cancel ends a paged listing at its next
  // page, with the cancel error. A listing that has gone on for longer
  // than the retry-status interval tells the parent, as message 1
  // ("Still listing: <listing> (page <n>, <count> entries so far)"), at
  // most once per interval for all threads together, so that through a
  // long listing the parent still hears from the restore and its answer
  // can cancel; a cancel answer ends the listing with the cancel error.
  bool listingDidReceivePage(const std::string& listingName, int pages, uint64_t entries, double seconds,
                             Error* error) override;
  // RepoActivityListener.
  void repoActivity(const std::string& message) override;
  void repoActivityWarning(const std::string& message) override;
  void repoActivityDidFinish() override;
  bool repoActivityListenerRequestsAbort() override;
  // While a read waits for archived data to be restored (which may take
  // the service up to two days) the parent hears of it, as message 1
  // ("Waiting for archived data to be restored: <what> (requested
  // <when>)"), at once and then at most once per retryStatusInterval for
  // all threads together; a cancel, in that answer or any other, ends the
  // wait with the cancel error.
  bool repoIsWaitingForArchivedData(const std::string& what, const Date& requested, Error* error) override;

  // WaitListener: a cancel ends every wait of the restore at once, as does
  // a cache lock that could not be taken (below). A wait that lasts is
  // told to the parent as message 1, at most once per retryStatusInterval
  // for all threads together (one clock per kind of wait), and a cancel
  // answer ends it with the cancel error:
  // - an SFTP session's wait as its retry question
  //   (targetConnectionShouldRetryOnTransientError, with the wait as the
  //   failure: "Retrying after a transient error: <step>: timeout (still
  //   waiting for the server after <n> seconds)");
  // - a transfer in flight as "Still transferring: <method> <address> (<n>
  //   bytes in <s> seconds)";
  // - a cache lock as "Waiting for another process to release the cache
  //   lock <path> (<s> seconds so far)".
  // A cache lock that another process holds for the whole retry bound ends
  // the restore: the hand-out stops, the waits end, and the restore fails
  // (message 6) with the lock's error, which names the lock file.
  bool waitShouldEnd(Error* error) override;
  bool waitIsLasting(const Status& status, Error* error) override;
  void waitReachedLimit(const Status& status, const Error& error) override;

  // Retry questions are answered yes only while the parent has answered a
  // message within this time, so that retries never go on where no cancel
  // could arrive (the retry statuses normally keep answers coming, and each
  // request ends at RequestRetryLimit's bound long before). Only answers
  // that can cancel (messages 1 to 3) count; answers to message 4 (reported
  // failures) do not keep retries going.
  static constexpr std::chrono::seconds kMaxRetryWithoutParentAnswer{30 * 60};
  // The most bytes of a failure's description that a retry status quotes.
  static constexpr size_t kRetryStatusDetailBytes = 1024;

 private:
  void run();
  bool run(Error* error);
  bool setUp(Error* error);
  bool createDirectoryTree(Error* error);
  // The folder `name` of the held folder `parent` (`path` in messages),
  // made when missing, and every folder of the tree below it; the folder
  // held open, or null with the error.
  // `depth`: the folder's level below the destination (0 for the
  // destination itself).
  std::shared_ptr<NoFollowPath> createDirectoriesForTree(const Tree& tree, const std::shared_ptr<NoFollowPath>& parent,
                                                         const std::string& name, const std::string& path, int depth,
                                                         Error* error);
  std::shared_ptr<NoFollowPath> createDirectory(const std::shared_ptr<NoFollowPath>& parent, const std::string& name,
                                                const std::string& path, Error* error);
  bool restoreMTimesForTree(const std::shared_ptr<Tree>& tree, const std::shared_ptr<NoFollowPath>& folder,
                            const std::string& name, const std::string& path, int depth, Error* error);
  bool folderMetadataDue(const NoFollowPath& folder);
  // Sends message 1; a cancel answer marks the restore cancelled.
  bool sendMessage(const std::string& message);
  // The status of a retry, unless another went out within the interval;
  // false when its answer asked to cancel.
  // Whether a status whose last report went out at `lastStatus` is due
  // now (retryStatusInterval has passed, or none went out yet); of the
  // threads that ask within one interval only one gets true, and its
  // report stands for all of them.
  bool statusIsDue(std::atomic<int64_t>& lastStatus);
  bool reportRetry(const Error& error);

  // Whether nothing has come from the target for the whole retry bound:
  // no more work is handed out, retry questions and pauses end, and the
  // restore ends with targetGoneError() (message 6), which names the target
  // and the last error; what was restored stays.
  bool targetIsGone() const;
  Error targetGoneError() const;

  void markCancelled();
  void noteParentAnswer();
  // The failure that ends the restore, when there is one.
  std::optional<Error> endFailure();
  Error cancelError() const;
  std::string restoringMessage() const;

  const std::shared_ptr<RetrieverParamSet> paramSet_;
  RetrieverDelegateMux mux_;
  const RepositoryOpener opener_;
  std::shared_ptr<RetrieverRepository> repo_;
  std::shared_ptr<Commit> commit_;
  std::string commitDescription_;
  std::atomic<bool> haveCommitDescription_{false};
  std::shared_ptr<Tree> rootTree_;
  TreeCache treeCache_;
  std::shared_ptr<Node> nodeToRestore_;
  // The folder that holds the destination (held, and its path as given),
  // the destination's name in it (empty for "/"), and for a whole-tree
  // restore the destination folder.
  std::shared_ptr<NoFollowPath> destinationParent_;
  std::string destinationParentPath_;
  std::string destinationName_;
  std::shared_ptr<NoFollowPath> destinationFolder_;

  std::mutex foldersLock_;  // "Retriever folders lock"
  std::set<std::pair<dev_t, ino_t>> foldersDue_;

  std::mutex lock_;  // "Retriever lock": the queue
  std::deque<std::shared_ptr<RetrieverItem>> retrieverItems_;
  // The first failure of a worker (under "Retriever lock"), and whether
  // there was one (read without the lock).
  Error workerFailure_;
  std::atomic<bool> workerFailed_{false};
  std::mutex progressLock_;  // "Retriever progress lock": the total to restore
  uint64_t bytesTransferred_ = 0;  // under the mux lock
  uint64_t totalBytesToTransfer_ = 0;

  std::atomic<bool> cancelRequested_{false};
  // The least time between two retry statuses (RequestRetryLimit's status
  // interval), and when the last one went out (steady-clock milliseconds;
  // 0: none yet).
  const int64_t retryStatusIntervalMilliseconds_;
  std::atomic<int64_t> lastRetryStatus_{0};
  std::atomic<int64_t> lastListingStatus_{0};  // the same for listing statuses
  std::atomic<int64_t> lastArchiveStatus_{0};  // and for statuses of archived data
  std::atomic<int64_t> lastTransferStatus_{0};  // transfers in flight
  std::atomic<int64_t> lastLockStatus_{0};  // cache locks
  // The failure that ends the restore (a cache lock not taken), under
  // "Retriever end lock", which is held only to read or set it (never with
  // another lock held after it), and whether there is one.
  std::mutex endLock_;  // "Retriever end lock"
  Error endFailure_;
  std::atomic<bool> ending_{false};
  std::atomic<int64_t> lastParentAnswer_;  // steady-clock seconds
};

