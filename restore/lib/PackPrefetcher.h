#pragma once
// Brings the packs that a restore's files are read from into the local pack
// cache ahead of the workers, in the order in which the work queue will need
// them, so that the downloads overlap with restoring and with each other
// instead of each worker waiting for the pack its next file lies in.
//
// One thread walks the trees to restore depth first, in the work queue's
// order (a folder's entries in Tree::childNodeNames order, each subfolder
// where its name comes), and notes the pack of each data blob the
// repository knows one for, the first time it meets it. `fetchers` threads
// take the noted packs in that order and fetch each into the local pack
// cache (RetrieverRepository::fetchDataPack), one at a time per thread, so
// at most that many packs are held in memory on their way. A pack a worker
// is already fetching is skipped; a worker that needs a pack being fetched
// here waits for that fetch. A failed fetch is only logged: the worker's
// own read fetches the pack again and reports what fails.
//
// Trees come through the tree reader given (the driver's tree cache); a
// folder whose tree it does not give is left out of the walk. Entries whose
// names cannot be path components are left out, as the restore leaves
// them. The
// walk and the fetches end when `cancelled` answers true, and at stop(),
// which waits for the fetches in progress.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "keelson/shared/Error.h"
#include "repo/BlobKey.h"
#include "repo/Node.h"
#include "repo/PackId.h"
#include "repo/Tree.h"
#include "restore/lib/RetrieverRepository.h"

class PackPrefetcher {
 public:
  using TreeReader = std::function<std::shared_ptr<Tree>(const BlobKey& key, Error* error)>;

  // `repository` must outlive the prefetcher; `maxDepth` is the deepest
  // folder level the restore makes below the root.
  PackPrefetcher(RetrieverRepository& repository, TreeReader treeReader, std::function<bool()> cancelled,
                 int fetchers, int maxDepth);
  ~PackPrefetcher();
  PackPrefetcher(const PackPrefetcher&) = delete;
  PackPrefetcher& operator=(const PackPrefetcher&) = delete;

  // Starts the walk of the whole tree, or of the one entry `node` of it
  // when one is given, and the fetchers.
  void start(std::shared_ptr<Tree> rootTree, std::shared_ptr<Node> node);
  // Ends the walk and the fetches not yet begun; waits for the others.
  void stop();

 private:
  void walk(std::shared_ptr<Tree> rootTree, std::shared_ptr<Node> node);
  void noteNode(const Node& node);
  void fetch();
  bool stopping();

  RetrieverRepository& repository_;
  const TreeReader treeReader_;
  const std::function<bool()> cancelled_;
  const int fetcherCount_;
  const int maxDepth_;

  std::mutex lock_;  // "PackPrefetcher lock": guards the fields below
  std::condition_variable changed_;
  std::deque<PackId> noted_;  // noted and not yet taken by a fetcher, in order
  bool walkDone_ = false;
  bool stopped_ = false;
  // Packs met by the walk; only its thread uses this.
  std::unordered_set<PackId, PackIdHash> seen_;
  std::thread walker_;
  std::vector<std::thread> fetchers_;
};
