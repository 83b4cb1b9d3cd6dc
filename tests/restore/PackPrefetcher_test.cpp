#include "restore/lib/PackPrefetcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/shared/ThreadStart.h"
#include "repo/RollingChecksumChunker.h"
#include "restore/support/MemoryRetrieverRepository.h"

namespace {

using restoretest::Folder;
using restoretest::MemoryRetrieverRepository;

// An in-memory backup whose data blobs lie in named packs; it records the
// packs fetched, in the order asked for.
class PackedRepository : public MemoryRetrieverRepository {
 public:
  std::shared_ptr<Node> fileInPacks(const std::vector<std::string>& packs) {
    std::vector<BlobKey> keys;
    for (const std::string& pack : packs) {
      keys.push_back(putData(dataFromString("bytes of a chunk in " + pack + std::to_string(keys.size())), 0));
      std::lock_guard<std::mutex> guard(packsLock_);
      packOf_.emplace(keys.back().sha1(), PackId("set-blobs", pack));
    }
    return fileWithKeys(keys, 10 * keys.size());
  }
  // A file of `size` bytes in `chunks` standalone objects, named after
  // `name` in the record of fetches ("name/0", "name/1", ...).
  std::shared_ptr<Node> fileInObjects(const std::string& name, size_t chunks, uint64_t size) {
    std::vector<BlobKey> keys;
    for (size_t i = 0; i < chunks; ++i) {
      const std::string label = name + "/" + std::to_string(i);
      keys.push_back(putData(dataFromString("bytes of " + label), 0));
      std::lock_guard<std::mutex> guard(packsLock_);
      objectNames_.emplace(keys.back().sha1(), label);
    }
    return fileWithKeys(keys, size);
  }
  std::optional<PackId> packIdForDataBlobKey(const BlobKey& key) override {
    std::lock_guard<std::mutex> guard(packsLock_);
    auto found = packOf_.find(key.sha1());
    if (found == packOf_.end()) return std::nullopt;
    return found->second;
  }
  bool fetchDataPack(const PackId& packId, Error* error) override {
    std::lock_guard<std::mutex> guard(packsLock_);
    fetched_.push_back(packId.packSHA1());
    if (packId.packSHA1() == failingPack) {
      setError(error, Error("TestDomain", -1, std::string("fetch failed")));
      return false;
    }
    return true;
  }
  bool isStandaloneDataBlob(const BlobKey& key) override {
    std::lock_guard<std::mutex> guard(packsLock_);
    return objectNames_.count(key.sha1()) != 0;
  }
  void startFetchingObjectsAhead(uint64_t byteBudget) override { budget = byteBudget; }
  bool fetchDataObjectAhead(const BlobKey& key, uint64_t expectedBytes, Error*) override {
    std::lock_guard<std::mutex> guard(packsLock_);
    fetched_.push_back(objectNames_.at(key.sha1()) + " " + std::to_string(expectedBytes));
    return true;
  }
  void stopFetchingObjectsAhead() override { ++stops; }
  std::vector<std::string> fetched() const {
    std::lock_guard<std::mutex> guard(packsLock_);
    return fetched_;
  }
  std::string failingPack;
  std::atomic<uint64_t> budget{0};
  std::atomic<int> stops{0};

 private:
  mutable std::mutex packsLock_;
  std::map<std::string, PackId> packOf_;
  std::map<std::string, std::string> objectNames_;
  std::vector<std::string> fetched_;
};

// Runs a prefetcher until `expected` fetches were asked for (or a generous
// limit passed), and returns the packs asked for.
std::vector<std::string> prefetch(PackedRepository& repo, const BlobKey& rootKey, std::shared_ptr<Node> node,
                                  int fetchers, size_t expected, std::function<bool()> cancelled = nullptr,
                                  uint64_t objectBytes = 0) {
  Error error;
  std::shared_ptr<Tree> root = repo.treeForBlobKey(rootKey, nullptr, &error);
  EXPECT_TRUE(root) << error.fullDescription();
  PackPrefetcher prefetcher(
      repo, [&](const BlobKey& key, Error* e) { return repo.treeForBlobKey(key, nullptr, e); },
      std::move(cancelled), fetchers, 1024, objectBytes);
  prefetcher.start(root, std::move(node));
  // stop() ends the fetches not yet begun.
  for (int i = 0; i < 5000 && repo.fetched().size() < expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  prefetcher.stop();
  return repo.fetched();
}

// The packs come in the order the work queue hands their files out: a
// folder's entries in order, a subfolder's before the entries after it;
// each pack once, whatever number of files and chunks lie in it; blobs
// outside the packs are left alone.
TEST(PackPrefetcher, FetchesEachPackOnceInTheOrderTheFilesAreRestored) {
  PackedRepository repo;
  Folder inner;
  inner.add("b", repo.fileInPacks({"p2"})).add("c", repo.fileInPacks({"p1", "p3"}));
  Folder deeper;
  deeper.add("x", repo.fileInPacks({"p4"}));
  inner.add("deeper", repo.folder(deeper));
  // Entries come in name order.
  Folder root;
  root.add("a", repo.fileInPacks({"p1"}))
      .add("m sub", repo.folder(inner))
      .add("s standalone", repo.file("not in a pack"))
      .add("x e", repo.fileInPacks({"p5", "p2", "p6"}))
      .add("z empty folder", repo.folder(Folder{}));
  const BlobKey rootKey = repo.putTree(root);

  EXPECT_EQ(prefetch(repo, rootKey, nullptr, 1, 6), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6"}));

  // Four fetchers: the same packs, each once.
  PackedRepository again;
  Folder flat;
  for (int i = 0; i < 6; ++i) flat.add("f" + std::to_string(i), again.fileInPacks({"q" + std::to_string(i % 3)}));
  std::vector<std::string> fetched = prefetch(again, again.putTree(flat), nullptr, 4, 3);
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"q0", "q1", "q2"}));
}

// Fetching ahead goes on with the fetchers that started; without the
// walk's thread or any fetcher's nothing is fetched ahead, and stop() still
// ends the objects' fetching ahead at once.
TEST(PackPrefetcher, ThreadsThatCannotStartLeaveTheFetchesToTheOthersOrToTheReaders) {
  struct Case {
    const char* name;
    uint64_t firstFailing, failing;  // the walk's start is the first, the fetchers' follow
    std::vector<std::string> fetched;
  } cases[] = {
      {"three of four fetchers fail", 3, 3, {"p0", "p1", "p2", "p3"}},
      {"no fetcher starts", 2, 4, {}},
      {"the walk does not start", 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackedRepository repo;
    Folder root;
    for (int i = 0; i < 4; ++i) root.add("f" + std::to_string(i), repo.fileInPacks({"p" + std::to_string(i)}));
    const BlobKey rootKey = repo.putTree(root);
    ThreadStart::setFailingStarts(c.firstFailing, c.failing);
    std::vector<std::string> fetched = prefetch(repo, rootKey, nullptr, 4, c.fetched.size(), nullptr, 1 << 20);
    ThreadStart::setFailingStarts(0, 0);
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, c.fetched);
    EXPECT_GE(repo.stops.load(), 1);
  }
}

// A restore of one entry fetches that entry's packs only (a file, or all
// of a folder); a failed fetch does not stop the others; a cancelled
// restore fetches nothing more.
TEST(PackPrefetcher, OneEntryOnlyFailuresLeftToTheReadersNothingOnceCancelled) {
  for (const std::string entry : {"file", "sub", "cancelled"}) {
    SCOPED_TRACE(entry);
    PackedRepository repo;
    Folder inner;
    inner.add("b", repo.fileInPacks({"p2"})).add("c", repo.fileInPacks({"p3"}));
    std::shared_ptr<Node> folderNode = repo.folder(inner);
    std::shared_ptr<Node> fileNode = repo.fileInPacks({"p4", "p5"});
    Folder root;
    root.add("a", repo.fileInPacks({"p1"})).add("sub", folderNode).add("file", fileNode);
    const BlobKey rootKey = repo.putTree(root);
    repo.failingPack = "p4";
    if (entry == "file") {
      EXPECT_EQ(prefetch(repo, rootKey, fileNode, 1, 2), (std::vector<std::string>{"p4", "p5"}));
    } else if (entry == "sub") {
      EXPECT_EQ(prefetch(repo, rootKey, folderNode, 1, 2), (std::vector<std::string>{"p2", "p3"}));
    } else {
      EXPECT_TRUE(prefetch(repo, rootKey, nullptr, 4, 0, [] { return true; }).empty());
    }
  }
}

// With a budget for objects, the standalone objects of the files come in
// the same order as the packs, each with its file's share per chunk as the
// size to expect, but for the chunks of a file too large for a quarter of
// the budget; the set of objects is started with the budget and stopped at
// the end. Without a budget no object is fetched ahead.
// Each standalone object is noted with the bytes its fetch claims of the
// budget: a file's size for a file of one chunk; for a file of several, the
// file's size up to the chunker's largest chunk, which any one of its chunks
// may reach.
TEST(PackPrefetcher, StandaloneObjectsComeInOrderWithTheirClaims) {
  for (const uint64_t budget : {uint64_t{1} << 20, uint64_t{0}}) {
    SCOPED_TRACE(budget);
    PackedRepository repo;
    Folder inner;
    inner.add("b", repo.fileInObjects("b", 3, 3000)).add("c", repo.fileInPacks({"p2"}));
    Folder root;
    root.add("a", repo.fileInPacks({"p1"}))
        .add("m sub", repo.folder(inner))
        .add("x mixed", repo.fileInObjects("x", 1, 500))
        .add("xl large", repo.fileInObjects("xl", 2, (uint64_t{1} << 19) + 2))
        .add("y packed", repo.fileInPacks({"p3"}));
    const BlobKey rootKey = repo.putTree(root);
    const std::vector<std::string> expected =
        budget ? std::vector<std::string>{"p1", "b/0 3000", "b/1 3000", "b/2 3000", "p2", "x/0 501", "p3"}
               : std::vector<std::string>{"p1", "p2", "p3"};
    EXPECT_EQ(prefetch(repo, rootKey, nullptr, 1, expected.size(), nullptr, budget), expected);
    EXPECT_EQ(repo.budget.load(), budget);
    EXPECT_EQ(repo.stops.load(), budget ? 1 : 0);
  }
  // A long file of many chunks: each claims the largest chunk, not its
  // share of the file.
  PackedRepository repo;
  Folder root;
  root.add("long", repo.fileInObjects("long", 20, 40000000));
  const uint64_t largest = RollingChecksumChunker::kMaxChunkSize;
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back("long/" + std::to_string(i) + " " + std::to_string(largest));
  EXPECT_EQ(prefetch(repo, repo.putTree(root), nullptr, 1, expected.size(), nullptr, uint64_t{16} << 20), expected);
}

}  // namespace
