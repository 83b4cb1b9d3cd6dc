#pragma once
// A commit together with the key it was read under. Immutable; both are
// held for the pair's life.
#include <memory>
#include <string>

#include "repo/BlobKey.h"
#include "repo/Commit.h"

class BlobKeyCommitPair {
 public:
  // `commit` must not be null.
  BlobKeyCommitPair(BlobKey blobKey, std::shared_ptr<const Commit> commit);
  static BlobKeyCommitPair pairWithBlobKey(BlobKey blobKey, std::shared_ptr<const Commit> commit) {
    return BlobKeyCommitPair(std::move(blobKey), std::move(commit));
  }

  const BlobKey& blobKey() const { return blobKey_; }
  const std::shared_ptr<const Commit>& commit() const { return commit_; }

  // "<BlobKeyCommitPair: blobKey=%@ commit=%@>"
  std::string description() const;

 private:
  BlobKey blobKey_;
  std::shared_ptr<const Commit> commit_;
};
