#pragma once
// An in-memory backup for restore tests: stored objects, tree records and
// commits under made-up keys, served through the RetrieverRepository
// interface, with builders for the records a backup holds (files, links,
// folders) and hooks to make reads fail, wait or report repository activity.
//
// Trees are kept as encoded version-22 tree records and read back with the
// tree reader at every treeForBlobKey call, so a restore sees exactly what a
// stored record would give it.
//
// Thread-safe: the restore's workers call in at once. Builders and failure
// settings are meant to be used before the restore starts.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keelson/shared/CompressionType.h"
#include "keelson/shared/Date.h"
#include "repo/Commit.h"
#include "repo/Node.h"
#include "repo/Tree.h"
#include "restore/lib/RetrieverRepository.h"

class Retriever;

namespace restoretest {

inline constexpr int64_t kRecordedSec = 1600000000;  // 2020-09-13
inline constexpr int64_t kRecordedNsec = 123456789;

// The attributes of a file or link entry.
struct EntryOptions {
  int32_t mode = 0100644;
  int64_t mtimeSec = kRecordedSec;
  int64_t mtimeNsec = kRecordedNsec;
  int32_t uid = 0;
  int32_t gid = 0;
  int64_t flags = 0;
  // Bytes per data chunk; 0 puts all bytes in one chunk.
  size_t chunkSize = 0;
  int32_t compression = kCompressionTypeNone;
  std::optional<BlobKey> xattrsBlobKey;
  uint64_t xattrsSize = 0;
  std::optional<BlobKey> aclBlobKey;
  int32_t finderFlags = 0;
  std::optional<std::string> finderFileType;
  std::optional<std::string> finderFileCreator;
  // The recorded inode number and link count (hard links).
  int32_t st_ino = 1000;
  uint32_t st_nlink = 1;
};

// The attributes of a folder's own tree.
struct FolderOptions {
  int32_t mode = 040755;
  int64_t mtimeSec = kRecordedSec - 1000;
  int64_t mtimeNsec = 5000;
  int32_t uid = 0;
  int32_t gid = 0;
  int64_t flags = 0;
  int32_t st_ino = 77;
  std::optional<BlobKey> xattrsBlobKey;
  uint64_t xattrsSize = 0;
  std::optional<BlobKey> aclBlobKey;
};

// One folder as the backup recorded it: its attributes and its entries.
struct Folder {
  FolderOptions options;
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> entries;
  // Node records written in place of the named entries' own, for records
  // that the writer cannot make (damaged or hostile ones).
  std::map<std::string, Data> rawNodeRecords;

  Folder& add(std::string name, std::shared_ptr<Node> node) {
    entries.emplace_back(std::move(name), std::move(node));
    return *this;
  }
};

// The version-22 tree record of a folder (header, attributes, no missing
// entries, the entries in the given order, names with all their bytes).
Data encodeTreeRecord(const Folder& folder);

class MemoryRetrieverRepository : public RetrieverRepository {
 public:
  MemoryRetrieverRepository();

  // --- Builders ------------------------------------------------------------
  // Stores bytes as they are (they must already be in `compressionType`'s
  // form) under a new key of that compression type.
  BlobKey putStored(Data stored, int32_t compressionType);
  // Compresses the bytes by the type and stores them.
  BlobKey putData(const Data& plain, int32_t compressionType);
  BlobKey putTree(const Folder& folder);
  BlobKey putCommit(const BlobKey& treeKey, std::optional<Date> creationDate);

  // A file entry: the content split into chunks as the options say, each
  // stored as its own object.
  std::shared_ptr<Node> file(const std::string& content, EntryOptions options = {});
  // A file entry with the given keys and recorded size.
  static std::shared_ptr<Node> fileWithKeys(std::vector<BlobKey> keys, uint64_t size, EntryOptions options = {});
  // A symbolic link entry whose data are the target's bytes (mode 0120755
  // unless the options give a link mode of their own).
  std::shared_ptr<Node> link(const std::string& target, EntryOptions options = {});
  // A folder entry: its tree is stored; the entry's size is the sum of the
  // sizes its tree's entries record.
  std::shared_ptr<Node> folder(const Folder& folder);
  // The entry of a folder whose tree is stored under `treeKey`.
  static std::shared_ptr<Node> folderWithKey(const BlobKey& treeKey, uint64_t size);

  // --- Failures and hooks --------------------------------------------------
  // Every read of the object fails with the error.
  void failData(const BlobKey& key, Error error);
  // The reads of the tree numbered in `failingReads` (1 is the first) fail
  // with the error; the others succeed.
  void failTreeReads(const BlobKey& key, std::set<int> failingReads, Error error);
  // Called at every data read (warm-up included) on the reading thread,
  // before the answer is made.
  std::function<void(const BlobKey&)> beforeDataRead;
  // Called at every tree read on the reading thread.
  std::function<void(const BlobKey&)> beforeTreeRead;
  // Texts reported through repoActivity (then repoActivityDidFinish) at the
  // first data read, as a repository filling its index cache does.
  std::vector<std::string> activityTexts;

  // The driver that opened this repository (set by the opener in
  // RestoreRun), so hooks can ask it questions while the restore runs.
  std::atomic<Retriever*> retriever{nullptr};

  // Counts of completed reads per key.
  int dataReads(const BlobKey& key) const;
  int treeReads(const BlobKey& key) const;
  // The greatest number of tree reads that were in progress at once.
  int maxConcurrentTreeReads() const { return maxTreeReaders_.load(); }

  // --- RetrieverRepository -------------------------------------------------
  std::shared_ptr<Commit> commitForBlobKey(const BlobKey& key, Error* error) override;
  std::shared_ptr<Tree> treeForBlobKey(const BlobKey& key, uint64_t* dataSize, Error* error) override;
  std::optional<Data> dataForBlobKey(const BlobKey& key, Error* error) override;
  // dataForBlobKey (hooks, failures and counts included), then uncompressed
  // within the limit.
  std::optional<Data> uncompressedDataForBlobKey(const BlobKey& key, uint64_t maxLength, Error* error) override;

 private:
  BlobKey newKey(int32_t compressionType);

  mutable std::mutex lock_;
  uint64_t nextKey_ = 1;
  std::map<std::string, Data> objects_;
  std::map<std::string, Data> trees_;
  std::map<std::string, std::shared_ptr<Commit>> commits_;
  std::map<std::string, Error> failingData_;
  std::map<std::string, std::pair<std::set<int>, Error>> failingTrees_;
  std::map<std::string, int> dataReads_;
  std::map<std::string, int> treeReads_;
  std::map<std::string, int> treeReadAttempts_;
  bool activityReported_ = false;
  std::atomic<int> treeReaders_{0};
  std::atomic<int> maxTreeReaders_{0};
};

// Holds the first `count` callers until `count` of them have arrived (or a
// generous limit has passed, so that a fault cannot hang the test), then
// lets everyone through. Used to make workers overlap.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  void arrive();
  // The distinct threads that arrived (after the gate opened as well).
  size_t threadCount() const;

 private:
  const int count_;
  mutable std::mutex lock_;
  std::condition_variable cv_;
  int arrived_ = 0;
  std::set<std::thread::id> threads_;
};

}  // namespace restoretest
