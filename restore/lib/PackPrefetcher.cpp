#include "restore/lib/PackPrefetcher.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/ThreadStart.h"
#include "keelson/shared/WaitScope.h"
#include "repo/RollingChecksumChunker.h"
#include "restore/lib/RestorePath.h"

PackPrefetcher::PackPrefetcher(RetrieverRepository& repository, TreeReader treeReader,
                               std::function<bool()> cancelled, int fetchers, int maxDepth, uint64_t objectBytes)
    : repository_(repository),
      treeReader_(std::move(treeReader)),
      cancelled_(std::move(cancelled)),
      fetcherCount_(fetchers),
      maxDepth_(maxDepth),
      objectBytes_(objectBytes) {}

PackPrefetcher::~PackPrefetcher() { stop(); }

void PackPrefetcher::start(std::shared_ptr<Tree> rootTree, std::shared_ptr<Node> node) {
  if (objectBytes_ > 0) {
    repository_.startFetchingObjectsAhead(objectBytes_);
    fetchingObjects_ = true;
  }
  // Fetching ahead only saves time: without its threads the workers read
  // everything themselves. The threads' waits answer to whoever starts
  // them.
  if (!ThreadStart::start(&walker_, "the pack prefetcher's walk",
                          WaitScope::carrying([this, rootTree = std::move(rootTree), node = std::move(node)] {
                            walkCatching(rootTree, node);
                          }),
                          nullptr)) {
    VTLogInfo("pack prefetch: not fetching ahead");
    stop();
    return;
  }
  for (int i = 0; i < fetcherCount_; ++i) {
    std::thread fetcher;
    if (!ThreadStart::start(&fetcher, "a pack prefetcher's fetches", WaitScope::carrying([this] { fetchCatching(); }),
                            nullptr)) {
      break;
    }
    fetchers_.push_back(std::move(fetcher));
  }
  if (static_cast<int>(fetchers_.size()) < fetcherCount_) {
    VTLogInfo("pack prefetch: %d of %d fetcher threads started", static_cast<int>(fetchers_.size()),
              fetcherCount_);
  }
  if (fetchers_.empty()) stop();
}

void PackPrefetcher::walkCatching(std::shared_ptr<Tree> rootTree, std::shared_ptr<Node> node) {
  try {
    walk(std::move(rootTree), std::move(node));
    return;
  } catch (...) {
    try {
      VTLogError("pack prefetch: the walk ended: %@", ExceptionError::fromCurrentException("walking ahead"));
    } catch (...) {
    }
  }
  // The fetchers end once they have taken what was noted.
  {
    std::lock_guard<std::mutex> guard(lock_);
    walkDone_ = true;
  }
  changed_.notify_all();
}

void PackPrefetcher::fetchCatching() {
  try {
    fetch();
  } catch (...) {
    // The workers read what this thread would have fetched.
    try {
      VTLogError("pack prefetch: a fetcher ended: %@", ExceptionError::fromCurrentException("fetching ahead"));
    } catch (...) {
    }
  }
}

void PackPrefetcher::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    noted_.clear();
  }
  changed_.notify_all();
  // Fetchers that wait for room in the objects' budget wake up too.
  if (fetchingObjects_) {
    repository_.stopFetchingObjectsAhead();
    fetchingObjects_ = false;
  }
  if (walker_.joinable()) walker_.join();
  for (std::thread& fetcher : fetchers_) {
    if (fetcher.joinable()) fetcher.join();
  }
  fetchers_.clear();
}

bool PackPrefetcher::stopping() {
  if (cancelled_ && cancelled_()) return true;
  std::lock_guard<std::mutex> guard(lock_);
  return stopped_;
}

bool PackPrefetcher::addNote(Note note) {
  {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return stopped_ || noted_.size() < kMaxNotes; });
    if (stopped_) return false;
    noted_.push_back(std::move(note));
  }
  changed_.notify_all();
  return true;
}

void PackPrefetcher::noteNode(const Node& node) {
  const std::vector<BlobKey>& keys = node.dataBlobKeys();
  if (keys.empty()) return;
  // Chunks of one file are about alike in size; the stored bytes of one are
  // about its share of the file (less when it compresses).
  const uint64_t share = node.uncompressedDataSize() / keys.size() + 1;
  // But a file cut into several chunks may have chunks of up to the
  // chunker's largest size among them: the budget is claimed for that, so
  // that it bounds what the fetches on their way hold, not an average.
  const uint64_t claim =
      keys.size() > 1
          ? std::max(share, std::min<uint64_t>(node.uncompressedDataSize(), RollingChecksumChunker::kMaxChunkSize))
          : share;
  for (const BlobKey& key : keys) {
    if (std::optional<PackId> packId = repository_.packIdForDataBlobKey(key)) {
      if (seen_.insert(*packId).second && !addNote(Note{std::move(*packId), std::nullopt, 0})) return;
    } else if (share <= objectBytes_ / kObjectShareOfBudget && repository_.isStandaloneDataBlob(key)) {
      // An object met twice is fetched once: the repository's set knows
      // the objects held, on their way and read lately.
      if (!addNote(Note{std::nullopt, key, claim})) return;
    }
  }
}

void PackPrefetcher::walk(std::shared_ptr<Tree> rootTree, std::shared_ptr<Node> node) {
  if (node) {
    if (!node->isTree()) {
      noteNode(*node);
    } else if (std::optional<BlobKey> key = node->treeBlobKey()) {
      Error ignored;
      rootTree = treeReader_(*key, &ignored);
    } else {
      rootTree = nullptr;
    }
  }
  // Depth first with a stack of its own: a folder's entries in order, a
  // subfolder's entries before the entries that follow it.
  struct Level {
    std::shared_ptr<Tree> tree;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> levels;
  if ((!node || node->isTree()) && rootTree) levels.push_back({rootTree, rootTree->childNodeNames()});
  size_t visited = 0;
  while (!levels.empty()) {
    // The stop flag is looked at now and then; it costs a lock.
    if (++visited % 256 == 0 && stopping()) break;
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    const std::string& name = level.names[level.next++];
    // An entry that cannot be a path component is not restored.
    if (!RestorePath::isValidEntryName(name)) continue;
    std::shared_ptr<Node> child = level.tree->childNodeWithName(name);
    if (!child) continue;
    if (!child->isTree()) {
      noteNode(*child);
      continue;
    }
    std::optional<BlobKey> key = child->treeBlobKey();
    if (!key || static_cast<int>(levels.size()) > maxDepth_) continue;
    Error error;
    std::shared_ptr<Tree> subtree = treeReader_(*key, &error);
    if (!subtree) {
      // The walk goes on with what follows; the folder's own item reads it.
      VTLogDebug("pack prefetch: skipping a folder: %@", error);
      continue;
    }
    std::vector<std::string> names = subtree->childNodeNames();
    levels.push_back({std::move(subtree), std::move(names)});
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    walkDone_ = true;
  }
  changed_.notify_all();
}

void PackPrefetcher::fetch() {
  for (;;) {
    std::optional<Note> note;
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [&] { return stopped_ || walkDone_ || !noted_.empty(); });
      if (stopped_ || noted_.empty()) return;
      note.emplace(std::move(noted_.front()));
      noted_.pop_front();
    }
    // The walk may go on now that there is room.
    changed_.notify_all();
    if (cancelled_ && cancelled_()) return;
    Error error;
    if (note->pack) {
      if (!repository_.fetchDataPack(*note->pack, &error)) {
        VTLogDebug("pack prefetch of %@ failed: %@", *note->pack, error);
      }
    } else if (!repository_.fetchDataObjectAhead(*note->object, note->objectBytes, &error)) {
      VTLogDebug("prefetch of object %@ failed: %@", note->object->sha1(), error);
    }
  }
}
