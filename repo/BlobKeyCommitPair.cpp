/*
 * Takes over a key and a shared commit and prints both; description dereferences the commit, hence
 * the non-null rule.
 */
#include "repo/BlobKeyCommitPair.h"

#include <cassert>

#include "keelson/shared/StringFormat.h"

BlobKeyCommitPair::BlobKeyCommitPair(BlobKey blobKey, std::shared_ptr<const Commit> commit)
    : blobKey_(std::move(blobKey)), commit_(std::move(commit)) {
  assert(commit_);
}

std::string BlobKeyCommitPair::description() const {
  return stringWithFormat("<BlobKeyCommitPair: blobKey=%@ commit=%@>", blobKey_, *commit_);
}
