#pragma once
// The commit chain of a backup set in memory, read once from a head: the
// head first, each following pair the parent of the one before, the oldest
// commit that could be read last. A missing older commit ends the list
// there (its loss is logged); a missing head fails it.
//
// Besides the pairs, the list keeps a position marker (`index`) that its
// user moves, and whether dropCommitBlobKeyAndAllOlder() has removed pairs.
// Positions past the end of the list count as the end.
//
// Not locked: one thread at a time. The Repo is used only while the list is
// made.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"
#include "repo/BlobKey.h"
#include "repo/BlobKeyCommitPair.h"

class Repo;

class CommitList {
 public:
  // Reads the chain from the head (none: an empty list). A head commit that
  // cannot be read fails with the Repo's error; so does an older commit
  // whose failure is anything but "RepoErrorDomain" -2. Null on failure.
  static std::unique_ptr<CommitList> create(const std::optional<BlobKey>& headBlobKey, Repo& repo,
                                            Error* error);

  // The pairs' keys in list order.
  std::vector<BlobKey> commitBlobKeys() const;
  // Keys, in list order, of the commits made after `start` and not after
  // `end`, up to the first commit made at or before `start`.
  std::vector<BlobKey> reverseChronoCommitBlobKeysBetween(const Date& start, const Date& end) const;
  // The first commit in list order made after `start` and not after `end`,
  // with the commit through `commit` (may be null); none (and null) when
  // the walk meets a commit made before `start` first or the list ends.
  std::optional<BlobKey> newestCommitBlobKeyBetween(const Date& start, const Date& end,
                                                    std::shared_ptr<const Commit>* commit) const;
  // The first pair's key; the list must not be empty (asserted: "must
  // contain at least 1 commit pair").
  BlobKey newestBlobKey() const;
  std::optional<BlobKey> oldestBlobKey() const;
  std::optional<Date> oldestCommitDate() const;

  size_t count() const { return pairs_.size(); }
  const std::vector<BlobKeyCommitPair>& blobKeyCommitPairs() const { return pairs_; }
  const std::vector<BlobKeyCommitPair>& reverseChronoCommitBlobKeys() const { return pairs_; }
  // The position must exist.
  const BlobKeyCommitPair& blobKeyCommitPairAtIndex(size_t index) const;

  uint64_t index() const { return index_; }
  void incrementIndex() { index_++; }
  void decrementIndex() { index_--; }
  // The keys of the pairs at positions 0 to index - 1.
  std::vector<BlobKey> reverseChronoCommitBlobKeysFromZeroToIndex() const;
  // When the key is among the pairs at positions 0 to index - 1 (all fields
  // equal), at position i: index becomes i and the pairs from i to the end
  // are removed. Otherwise, and when index is 0, nothing happens.
  void dropCommitBlobKeyAndAllOlder(const BlobKey& blobKey);
  bool hadMissingBlobs() const { return hadMissingBlobs_; }

  // "<CommitList: index=%lu pairs=%@>"
  std::string description() const;

  // A commit's creation date; a commit that has none counts as made at the
  // start of 1970.
  static Date creationDateOf(const Commit& commit);

 private:
  CommitList() = default;
  // The pairs at positions below index, as a count that is never past the
  // end.
  size_t indexedCount() const;

  uint64_t index_ = 0;
  std::vector<BlobKeyCommitPair> pairs_;
  bool hadMissingBlobs_ = false;
};
