/*
 * Builds the history of a backup set by following parent keys from the head, and answers questions
 * about it from memory. The pairs are kept in chain order, head first, and the date searches rely
 * on creation dates falling along that order. index_ bounds a leading part of the list: the key
 * listing up to the index and the dropping of commits look no further than that.
 */
#include "repo/CommitList.h"

#include <cassert>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringFormat.h"
#include "repo/Bucket.h"
#include "repo/Commit.h"
#include "repo/Repo.h"

// An absent head key gives an empty list, not an error.
std::unique_ptr<CommitList> CommitList::create(const std::optional<BlobKey>& headBlobKey, Repo& repo,
                                               Error* error) {
  std::unique_ptr<CommitList> list(new CommitList());
  std::optional<BlobKey> key = headBlobKey;
  while (key) {
    Error readError;
    std::shared_ptr<Commit> commit = repo.commitForBlobKey(*key, &readError);
    if (!commit) {
      // A head that cannot be read fails the call, whatever the cause. Further down the chain a
      // not-found error merely ends the list, keeping the newer commits already gathered, while
      // other errors still fail the call.
      if (*key == *headBlobKey ||
          !isErrorWithDomain(readError, Repo::errorDomain(), static_cast<int32_t>(kErrorNotFound))) {
        setError(error, std::move(readError));
        return nullptr;
      }
      VTLogInfo("commit %@ not found! skipping it (and therefore all before it)", *key);
      break;
    }
    // The parent key is copied out before the commit is moved into the list, as the pointer must
    // not be used after that.
    std::optional<BlobKey> parent = commit->parentCommitBlobKey();
    list->pairs_.emplace_back(*key, std::move(commit));
    key = std::move(parent);
  }
  VTLogDetail("found %ld commits for bucket %@ (%@)", static_cast<long>(list->pairs_.size()),
              repo.bucket()->bucketUUID(), repo.bucket()->bucketName());
  return list;
}

Date CommitList::creationDateOf(const Commit& commit) {
  return commit.creationDate().value_or(Date());
}

std::vector<BlobKey> CommitList::commitBlobKeys() const {
  std::vector<BlobKey> keys;
  keys.reserve(pairs_.size());
  for (const BlobKeyCommitPair& pair : pairs_) keys.push_back(pair.blobKey());
  return keys;
}

std::vector<BlobKey> CommitList::reverseChronoCommitBlobKeysBetween(const Date& start,
                                                                    const Date& end) const {
  std::vector<BlobKey> keys;
  for (const BlobKeyCommitPair& pair : pairs_) {
    Date created = creationDateOf(*pair.commit());
    // The start is exclusive and the end inclusive. With dates 250, 180 and 100, start 100 and end
    // 200, the first is passed over, 180 is taken and 100 ends the loop.
    if (created <= start) break;
    if (created <= end) keys.push_back(pair.blobKey());
  }
  return keys;
}

std::optional<BlobKey> CommitList::newestCommitBlobKeyBetween(
    const Date& start, const Date& end, std::shared_ptr<const Commit>* commit) const {
  if (commit) commit->reset();
  for (const BlobKeyCommitPair& pair : pairs_) {
    Date created = creationDateOf(*pair.commit());
    if (created < start) break;
    // A commit dated exactly at the start is passed over without ending the search, which stops at
    // the first older one.
    if (created > start && created <= end) {
      if (commit) *commit = pair.commit();
      return pair.blobKey();
    }
  }
  return std::nullopt;
}

// The list must not be empty; oldestBlobKey() by contrast returns nothing in that case.
BlobKey CommitList::newestBlobKey() const {
  assert(!pairs_.empty() && "must contain at least 1 commit pair");
  return pairs_.front().blobKey();
}

std::optional<BlobKey> CommitList::oldestBlobKey() const {
  if (pairs_.empty()) return std::nullopt;
  return pairs_.back().blobKey();
}

std::optional<Date> CommitList::oldestCommitDate() const {
  if (pairs_.empty()) return std::nullopt;
  return creationDateOf(*pairs_.back().commit());
}

const BlobKeyCommitPair& CommitList::blobKeyCommitPairAtIndex(size_t index) const {
  assert(index < pairs_.size());
  return pairs_.at(index);
}

// Clamps the index to the list: with 3 pairs, an index of 5 gives 3 and an index of 2 gives 2.
size_t CommitList::indexedCount() const {
  return index_ < pairs_.size() ? static_cast<size_t>(index_) : pairs_.size();
}

std::vector<BlobKey> CommitList::reverseChronoCommitBlobKeysFromZeroToIndex() const {
  std::vector<BlobKey> keys;
  for (size_t i = 0; i < indexedCount(); i++) keys.push_back(pairs_[i].blobKey());
  return keys;
}

void CommitList::dropCommitBlobKeyAndAllOlder(const BlobKey& blobKey) {
  if (index_ == 0) return;
  for (size_t i = 0; i < indexedCount(); i++) {
    if (pairs_[i].blobKey() == blobKey) {
      // Older commits follow the match, so erasing to the end removes them too. With 5 pairs,
      // index 4 and a match at 2, pairs 0 and 1 remain and the index becomes 2. A key not found
      // within the index changes nothing, not even the missing-blobs flag.
      index_ = i;
      pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i), pairs_.end());
      hadMissingBlobs_ = true;
      return;
    }
  }
}

std::string CommitList::description() const {
  std::string pairs = "(";
  for (size_t i = 0; i < pairs_.size(); i++) {
    if (i) pairs += ", ";
    pairs += pairs_[i].description();
  }
  pairs += ")";
  return stringWithFormat("<CommitList: index=%lu pairs=%@>", static_cast<unsigned long>(index_), pairs);
}
