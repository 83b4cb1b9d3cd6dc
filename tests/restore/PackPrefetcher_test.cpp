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
  std::vector<std::string> fetched() const {
    std::lock_guard<std::mutex> guard(packsLock_);
    return fetched_;
  }
  std::string failingPack;

 private:
  mutable std::mutex packsLock_;
  std::map<std::string, PackId> packOf_;
  std::vector<std::string> fetched_;
};

// Runs a prefetcher until `expected` fetches were asked for (or a generous
// limit passed), and returns the packs asked for.
std::vector<std::string> prefetch(PackedRepository& repo, const BlobKey& rootKey, std::shared_ptr<Node> node,
                                  int fetchers, size_t expected, std::function<bool()> cancelled = nullptr) {
  Error error;
  std::shared_ptr<Tree> root = repo.treeForBlobKey(rootKey, nullptr, &error);
  EXPECT_TRUE(root) << error.fullDescription();
  PackPrefetcher prefetcher(
      repo, [&](const BlobKey& key, Error* e) { return repo.treeForBlobKey(key, nullptr, e); },
      std::move(cancelled), fetchers, 1024);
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

}  // namespace
