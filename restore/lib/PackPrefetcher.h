#pragma once
// Brings the data that a restore's files are read from ahead of the
// workers, in the order in which the work queue will need it, so that the
// downloads overlap with restoring and with each other instead of each
// worker waiting for the pack or the object its next chunk lies in: packs
// into the local pack cache, standalone objects into the repository's set
// of objects fetched ahead.
//
// One thread walks the trees to restore depth first, in the work queue's
// order (a folder's entries in Tree::childNodeNames order, each subfolder
// where its name comes), and notes for each data blob the pack the
// repository knows for it (the first time it meets that pack), or the blob
// itself when the repository knows it for a standalone object. `fetchers`
// threads take the notes in that order, one at a time per thread, and
// fetch each pack into the local pack cache
// (RetrieverRepository::fetchDataPack), so at most that many packs are held
// in memory on their way, and each object into the set of objects fetched
// ahead (RetrieverRepository::fetchDataObjectAhead), whose byte budget
// `objectBytes` bounds what it holds and makes a fetcher wait when it is
// full. Each fetch claims its object's expected size: a one-chunk file's
// size, and for a file of several chunks its size up to the chunker's
// largest chunk, which any of them may reach. Objects whose share of their
// file is larger than a kObjectShareOfBudget-th of that budget are left to
// the workers: a worker reads one in a request long enough to keep the link
// busy. With the budget of four workers those are the chunks of large
// files; a restore with fewer workers gives the budget their memory, and
// fetches those chunks ahead too. A pack a worker is already fetching is
// skipped; a worker that needs a pack or an object being fetched here waits
// for that fetch. A failed fetch is only logged: the worker's own read
// fetches again and reports what fails. The walk keeps at most kMaxNotes notes ahead of the fetchers.
//
// Trees come through the tree reader given (the driver's tree cache); a
// folder whose tree it does not give is left out of the walk. Entries whose
// names cannot be path components are left out, as the restore leaves
// them. The walk and the fetches end when `cancelled` answers true, and at
// stop(), which drops the objects still held and waits for the fetches in
// progress.
//
// Threads that cannot start leave the fetching ahead to the ones that did
// (the log says how many); without the walk's thread or any fetcher's,
// nothing is fetched ahead and the workers read everything themselves. An
// exception that escapes one of the threads is logged and ends that thread
// only.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

  // Notes the walk keeps ahead of the fetchers, at most.
  static constexpr size_t kMaxNotes = 4096;
  // Objects expected to be larger than this share of the objects' budget
  // are not fetched ahead.
  static constexpr uint64_t kObjectShareOfBudget = 4;

  // `repository` must outlive the prefetcher; `maxDepth` is the deepest
  // folder level the restore makes below the root; `objectBytes` is the
  // budget of standalone objects fetched ahead (0: none are).
  PackPrefetcher(RetrieverRepository& repository, TreeReader treeReader, std::function<bool()> cancelled,
                 int fetchers, int maxDepth, uint64_t objectBytes);
  ~PackPrefetcher();
  PackPrefetcher(const PackPrefetcher&) = delete;
  PackPrefetcher& operator=(const PackPrefetcher&) = delete;

  // Starts the walk of the whole tree, or of the one entry `node` of it
  // when one is given, and the fetchers. Called before the workers read.
  void start(std::shared_ptr<Tree> rootTree, std::shared_ptr<Node> node);
  // Ends the walk and the fetches not yet begun, drops the objects still
  // held; waits for the fetches in progress. Called once the workers are
  // done.
  void stop();

 private:
  void walk(std::shared_ptr<Tree> rootTree, std::shared_ptr<Node> node);
  // The thread bodies: walk() and fetch(), an exception that escapes them
  // logged and ending only that thread.
  void walkCatching(std::shared_ptr<Tree> rootTree, std::shared_ptr<Node> node);
  void fetchCatching();
  // A pack or a standalone object to fetch.
  struct Note {
    std::optional<PackId> pack;
    std::optional<BlobKey> object;
    // The object's expected size: its file's share per chunk.
    uint64_t objectBytes = 0;
  };
  void noteNode(const Node& node);
  // Adds a note once there is room for it; false once stopped.
  bool addNote(Note note);
  void fetch();
  bool stopping();

  RetrieverRepository& repository_;
  const TreeReader treeReader_;
  const std::function<bool()> cancelled_;
  const int fetcherCount_;
  const int maxDepth_;
  const uint64_t objectBytes_;
  // Objects are fetched ahead (start() to stop(); the caller's thread only).
  bool fetchingObjects_ = false;

  std::mutex lock_;  // "PackPrefetcher lock": guards the fields below
  std::condition_variable changed_;
  std::deque<Note> noted_;  // noted and not yet taken by a fetcher, in order
  bool walkDone_ = false;
  bool stopped_ = false;
  // Packs met by the walk; only its thread uses this.
  std::unordered_set<PackId, PackIdHash> seen_;
  std::thread walker_;
  std::vector<std::thread> fetchers_;
};
