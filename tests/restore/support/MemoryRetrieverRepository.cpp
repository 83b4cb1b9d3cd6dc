/*
 * Keeps commits, tree records and data objects in memory under generated keys and serves them to a
 * restore as its repository. Tests fill it with the put and file methods, plan failures per key,
 * and afterwards ask how often a key was read. Trees are held as serialised records and parsed at
 * each read, so the real parser runs and damaged records can be served. One mutex guards the maps
 * and counters, while the test's hooks and the calls into the retriever run without it. Rendezvous
 * lets tests bring several restore threads together at one point.
 */
#include "restore/support/MemoryRetrieverRepository.h"

#include <chrono>
#include <cstdio>

#include "keelson/io/BooleanIO.h"
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/shared/DataExtra.h"
#include "keelson/shared/ErrorCodes.h"
#include "repo/BlobKeyIO.h"
#include "repo/TreeFormat.h"
#include "restore/lib/Retriever.h"

namespace restoretest {

// The fields have no tags, so their order and widths must match what the tree parser reads: one
// field left out or widened shifts everything after it.
Data encodeTreeRecord(const Folder& folder) {
  const FolderOptions& o = folder.options;
  Data d;
  std::string header = stringWithFormat(TreeFormat::kHeaderFormat, TreeFormat::kCurrentVersion);
  d.insert(d.end(), header.begin(), header.end());
  // The compression types stand ahead of the keys they belong to. Without a key the type is
  // written as none.
  IntegerIO::writeInt32(o.xattrsBlobKey ? o.xattrsBlobKey->compressionType() : kCompressionTypeNone, d);
  IntegerIO::writeInt32(o.aclBlobKey ? o.aclBlobKey->compressionType() : kCompressionTypeNone, d);
  BlobKeyIO::write(o.xattrsBlobKey, d);
  IntegerIO::writeUInt64(o.xattrsSize, d);
  BlobKeyIO::write(o.aclBlobKey, d);
  IntegerIO::writeInt32(o.uid, d);
  IntegerIO::writeInt32(o.gid, d);
  IntegerIO::writeInt32(o.mode, d);
  IntegerIO::writeInt64(o.mtimeSec, d);
  IntegerIO::writeInt64(o.mtimeNsec, d);
  IntegerIO::writeInt64(o.flags, d);
  IntegerIO::writeInt32(0, d);  // finderFlags
  IntegerIO::writeInt32(0, d);  // extendedFinderFlags
  IntegerIO::writeInt32(1, d);  // st_dev
  IntegerIO::writeInt32(o.st_ino, d);
  IntegerIO::writeUInt32(2, d);  // st_nlink
  IntegerIO::writeInt32(0, d);   // st_rdev
  IntegerIO::writeInt64(o.mtimeSec, d);  // ctime
  IntegerIO::writeInt64(0, d);
  IntegerIO::writeInt64(0, d);     // st_blocks
  IntegerIO::writeUInt32(4096, d);  // st_blksize
  IntegerIO::writeInt64(0, d);     // createTime
  IntegerIO::writeInt64(0, d);
  IntegerIO::writeUInt32(0, d);  // no missing entries
  IntegerIO::writeUInt32(static_cast<uint32_t>(folder.entries.size()), d);
  for (const auto& [name, node] : folder.entries) {
    // The name's bytes as they are, NUL included, as a damaged or hostile
    // record may hold them (the string writer stops at a NUL).
    BooleanIO::write(true, d);
    IntegerIO::writeUInt64(name.size(), d);
    d.insert(d.end(), name.begin(), name.end());
    // A raw record given for a name is written in place of the node's own form, which lets a test
    // put damaged node bytes into an otherwise valid tree.
    auto raw = folder.rawNodeRecords.find(name);
    if (raw != folder.rawNodeRecords.end()) {
      d.insert(d.end(), raw->second.begin(), raw->second.end());
    } else {
      node->writeToData(d);
    }
  }
  return d;
}

MemoryRetrieverRepository::MemoryRetrieverRepository() = default;

// The callers hold lock_ while they call this, which keeps the counter from giving two threads the
// same key.
BlobKey MemoryRetrieverRepository::newKey(int32_t compressionType) {
  char sha1[41];
  // The counter is printed as 40 hex digits, with one more byte for the closing NUL: 26 gives 38
  // zeros and "1a". The key is not a hash of the contents, so storing the same bytes twice gives
  // two keys with separate failures and counts.
  snprintf(sha1, sizeof sha1, "%040llx", static_cast<unsigned long long>(nextKey_++));
  return *BlobKey::createWithSHA1(std::string(sha1), 1, true, compressionType, nullptr);
}

BlobKey MemoryRetrieverRepository::putStored(Data stored, int32_t compressionType) {
  std::lock_guard<std::mutex> guard(lock_);
  BlobKey key = newKey(compressionType);
  objects_[key.sha1()] = std::move(stored);
  return key;
}

BlobKey MemoryRetrieverRepository::putData(const Data& plain, int32_t compressionType) {
  // Compression runs before the lock is taken. If it fails, an empty object is stored and a key is
  // still returned.
  std::optional<Data> stored = compress(plain, compressionType, nullptr);
  return putStored(stored ? std::move(*stored) : Data(), compressionType);
}

BlobKey MemoryRetrieverRepository::putTree(const Folder& folder) {
  // The record is encoded here, so later changes to the folder structure do not reach the stored
  // tree.
  Data record = encodeTreeRecord(folder);
  std::lock_guard<std::mutex> guard(lock_);
  BlobKey key = newKey(kCompressionTypeNone);
  trees_[key.sha1()] = std::move(record);
  return key;
}

BlobKey MemoryRetrieverRepository::putCommit(const BlobKey& treeKey, std::optional<Date> creationDate) {
  auto commit = std::make_shared<Commit>(std::string("tester"), std::string("a backup"), std::nullopt, treeKey,
                                         std::string("file://computer/Users/me/Documents"), creationDate,
                                         std::vector<CommitFailedFile>{}, false, true, std::nullopt,
                                         std::string("1.0"));
  std::lock_guard<std::mutex> guard(lock_);
  BlobKey key = newKey(kCompressionTypeNone);
  commits_[key.sha1()] = std::move(commit);
  return key;
}

std::shared_ptr<Node> MemoryRetrieverRepository::fileWithKeys(std::vector<BlobKey> keys, uint64_t size,
                                                               EntryOptions o) {
  return std::make_shared<Node>(std::move(keys), size, o.xattrsBlobKey, o.xattrsSize, o.aclBlobKey, o.uid, o.gid,
                                o.mode, o.mtimeSec, o.mtimeNsec, o.flags, 1, o.st_ino, o.st_nlink, 0, o.mtimeSec, 0, 0, 4096,
                                o.finderFlags, 0, o.finderFileType, o.finderFileCreator, 0, 0, false);
}

std::shared_ptr<Node> MemoryRetrieverRepository::file(const std::string& content, EntryOptions options) {
  std::vector<BlobKey> keys;
  // A chunk size of 0 means one chunk for the whole content. 10 bytes with chunk size 4 give parts
  // of 4, 4 and 2 bytes and three keys. Empty content gives no key, and the loop is not entered,
  // so a step of 0 does no harm.
  size_t chunk = options.chunkSize == 0 ? content.size() : options.chunkSize;
  for (size_t pos = 0; pos < content.size(); pos += chunk) {
    std::string part = content.substr(pos, chunk);
    keys.push_back(putData(Data(part.begin(), part.end()), options.compression));
  }
  return fileWithKeys(std::move(keys), content.size(), options);
}

std::shared_ptr<Node> MemoryRetrieverRepository::link(const std::string& target, EntryOptions options) {
  // The mask picks the file type bits, and 0xA000 is the type of a symbolic link. A mode that
  // already says link keeps its permissions; any other is replaced. The target's text is then
  // stored like a file's content.
  if ((options.mode & 0xF000) != 0xA000) options.mode = 0120755;
  return file(target, options);
}

std::shared_ptr<Node> MemoryRetrieverRepository::folder(const Folder& folder) {
  uint64_t size = folder.options.xattrsSize;
  // A folder node carries the sum of its subtree, so sizes add up through nested folders as long
  // as the inner ones are made first.
  for (const auto& entry : folder.entries) size += entry.second->uncompressedDataSize();
  return folderWithKey(putTree(folder), size);
}

// The key need not belong to a stored tree. With an unknown one, the folder appears in its parent,
// but reading it fails as not found.
std::shared_ptr<Node> MemoryRetrieverRepository::folderWithKey(const BlobKey& treeKey, uint64_t size) {
  return std::make_shared<Node>(treeKey, false, size);
}

void MemoryRetrieverRepository::failData(const BlobKey& key, Error error) {
  std::lock_guard<std::mutex> guard(lock_);
  // This failure is permanent: each later read of the key gets the error, unlike the planned tree
  // failures, which hit chosen attempts.
  failingData_[key.sha1()] = std::move(error);
}

void MemoryRetrieverRepository::failTreeReads(const BlobKey& key, std::set<int> failingReads, Error error) {
  std::lock_guard<std::mutex> guard(lock_);
  // Attempts are numbered from 1, so {1} makes the first read fail and lets a second one succeed.
  failingTrees_[key.sha1()] = {std::move(failingReads), std::move(error)};
}

int MemoryRetrieverRepository::dataReads(const BlobKey& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = dataReads_.find(key.sha1());
  // Reads that ended in an error are not in this number; a key never served gives 0.
  return it == dataReads_.end() ? 0 : it->second;
}

int MemoryRetrieverRepository::treeReads(const BlobKey& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = treeReads_.find(key.sha1());
  return it == treeReads_.end() ? 0 : it->second;
}

std::shared_ptr<Commit> MemoryRetrieverRepository::commitForBlobKey(const BlobKey& key, Error* error) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = commits_.find(key.sha1());
  if (it == commits_.end()) {
    setError(error, Error::make("RepoErrorDomain", kErrorNotFound, "commit %@ not found", key.sha1()));
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<Tree> MemoryRetrieverRepository::treeForBlobKey(const BlobKey& key, uint64_t* dataSize,
                                                                Error* error) {
  int readers = ++treeReaders_;
  int seen = maxTreeReaders_.load();
  // Raises the maximum without a lock. When the exchange fails, it loads the current maximum into
  // seen, so the loop ends once this thread has stored its number or another has stored one at
  // least as high.
  while (readers > seen && !maxTreeReaders_.compare_exchange_weak(seen, readers)) {
  }
  // The destructor takes the reader off the count on each way out, error returns included. The
  // count covers the hook and the parsing too, so a hook that waits can hold several readers
  // inside at once.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{treeReaders_};
  if (beforeTreeRead) beforeTreeRead(key);

  Data record;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Attempts count failing reads as well, and planned failures are matched against them.
    // treeReads_ below grows only when a record is served.
    int attempt = ++treeReadAttempts_[key.sha1()];
    auto failing = failingTrees_.find(key.sha1());
    if (failing != failingTrees_.end() && failing->second.first.count(attempt)) {
      setError(error, failing->second.second);
      return nullptr;
    }
    auto it = trees_.find(key.sha1());
    if (it == trees_.end()) {
      setError(error, Error::make("RepoErrorDomain", kErrorNotFound, "tree %@ not found", key.sha1()));
      return nullptr;
    }
    // The record is copied under the lock and parsed after its release, so several trees can be
    // parsed at the same time.
    record = it->second;
    ++treeReads_[key.sha1()];
  }
  // The size has to be taken here, before the record is moved into the stream.
  if (dataSize) *dataSize = record.size();
  BufferedInputStream bis(std::make_shared<DataInputStream>(std::move(record), "tree record"));
  return Tree::createWithBufferedInputStream(bis, error);
}

std::optional<Data> MemoryRetrieverRepository::dataForBlobKey(const BlobKey& key, Error* error) {
  // Runs before any lock is taken, so the hook may wait for other readers or ask for read counts
  // without a deadlock.
  if (beforeDataRead) beforeDataRead(key);
  bool reportActivity = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    reportActivity = !activityReported_;
    // Set under the lock, so exactly one data read reports the activity, even when several start
    // together. If no retriever is set at that moment, later reads do not make up for it.
    activityReported_ = true;
  }
  if (reportActivity && !activityTexts.empty()) {
    if (Retriever* r = retriever.load()) {
      // The lock is released by now, so the retriever may call back into this repository.
      for (const std::string& text : activityTexts) r->repoActivity(text);
      r->repoActivityDidFinish();
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  auto failing = failingData_.find(key.sha1());
  if (failing != failingData_.end()) {
    setError(error, failing->second);
    return std::nullopt;
  }
  auto it = objects_.find(key.sha1());
  if (it == objects_.end()) {
    setError(error, Error::make("RepoErrorDomain", kErrorNotFound, "object not found for %@", key.sha1()));
    return std::nullopt;
  }
  ++dataReads_[key.sha1()];
  return it->second;
}

std::optional<Data> MemoryRetrieverRepository::uncompressedDataForBlobKey(const BlobKey& key, uint64_t maxLength,
                                                                         Error* error) {
  std::optional<Data> stored = dataForBlobKey(key, error);
  if (!stored) return std::nullopt;
  // The type comes from the key that was passed in and not from the stored object, so a key with
  // another type makes the bytes be read in the wrong format. The read counts once, in
  // dataForBlobKey().
  return uncompress(*stored, key.compressionType(), maxLength, error);
}

void Rendezvous::arrive() {
  std::unique_lock<std::mutex> guard(lock_);
  // The thread is noted before the early return, so threadCount() includes threads that came after
  // the meeting was complete.
  threads_.insert(std::this_thread::get_id());
  if (arrived_ >= count_) return;
  // With a count of 3, the first two callers wait and the third wakes them; a fourth finds the
  // count reached and passes straight through.
  if (++arrived_ >= count_) {
    cv_.notify_all();
    return;
  }
  // The limit only keeps a broken restore from hanging the test; nothing
  // is measured with it.
  cv_.wait_for(guard, std::chrono::seconds(20), [this] { return arrived_ >= count_; });
}

size_t Rendezvous::threadCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return threads_.size();
}

}  // namespace restoretest
