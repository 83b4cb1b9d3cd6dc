// The commit history of a Repo: reading and moving the head, the reflog,
// and the thinning of a long history.
#include <time.h>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "keelson/plist/DictNode.h"
#include "keelson/plist/XMLPListWriter.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ErrorExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/targets/Target.h"
#include "repo/Bucket.h"
#include "repo/CommitList.h"
#include "repo/Depot.h"
#include "repo/PackIndexEntry.h"
#include "repo/ReflogFormat.h"
#include "repo/Repo.h"
#include "repo/RepoClock.h"
#include "repo/RepoDelegate.h"
#include "repo/SynchronousPackSet.h"

namespace {

// The waits run 2, 4, 8, 16 and then 30 seconds, so all 21 reads together sleep 30 + 17 * 30 = 540
// seconds.
constexpr double kFirstHeadWaitSeconds = 2;
constexpr double kMaxHeadWaitSeconds = 30;
constexpr int kMaxHeadReads = 21;

constexpr double kHourSeconds = 3600;
constexpr double kDaySeconds = 86400;
constexpr double kWeekSeconds = 604800;
constexpr int kHourlyWindows = 24;
constexpr int kDailyWindows = 30;

bool containsKey(const std::vector<BlobKey>& keys, const BlobKey& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The broken-down local time of a date (whole seconds).
struct tm localTimeOf(const Date& date) {
  // Rounds down rather than toward zero, which matters before 1970: -0.5 becomes -1, where a bare
  // cast would give 0.
  time_t t = static_cast<time_t>(std::floor(date.timeIntervalSince1970()));
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// Takes a copy because mktime normalizes the struct it is given. The fields are read as local
// time, with tm_isdst deciding between the two readings of an hour that the clocks repeat.
Date dateOfLocalTime(struct tm tm) { return Date(static_cast<double>(mktime(&tm))); }

// The date with minutes and seconds set to 0, in the local time zone.
Date topOfHour(const Date& date) {
  struct tm tm = localTimeOf(date);
  tm.tm_min = 0;
  tm.tm_sec = 0;
  return dateOfLocalTime(tm);
}

Date midnightOf(const Date& date) {
  struct tm tm = localTimeOf(date);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Midnight can lie on the other side of a clock change from the given time, so mktime has to
  // work out daylight saving itself. Keeping the flag of an afternoon on such a day would put the
  // result an hour off.
  tm.tm_isdst = -1;
  return dateOfLocalTime(tm);
}

// 1 for Sunday to 7 for Saturday.
int weekdayOf(const Date& date) { return localTimeOf(date).tm_wday + 1; }

}  // namespace

// Passing null goes back to the system clock.
void Repo::setClock(std::shared_ptr<const RepoClock> clock) { clock_ = std::move(clock); }

const RepoClock& Repo::clock() const { return clock_ ? *clock_ : *RepoClock::systemClock(); }

// Turns the depot's "not found" into one of the Repo's own domain, so that callers can tell a
// bucket without a head from a failed read. Other depot errors pass through unchanged.
std::optional<BlobKey> Repo::headBlobKey(Error* error) {
  Error depotError;
  std::optional<BlobKey> key = depot_->headBlobKeyForBucketUUID(bucket_->bucketUUID(), &depotError);
  if (key) return key;
  if (isErrorWithDomain(depotError, Depot::errorDomain(), static_cast<int32_t>(kErrorNotFound))) {
    setError(error, Error::make(errorDomain(), kErrorNotFound, "head blob key not found for bucket %@",
                                bucket_->bucketUUID()));
  } else {
    setError(error, std::move(depotError));
  }
  return std::nullopt;
}

// Follows the parent links from the head, so the keys come newest first. A missing head gives an
// empty list, not an error, while one commit that can't be loaded fails the whole call.
std::optional<std::vector<BlobKey>> Repo::allCommitBlobKeys(Error* error) {
  std::vector<BlobKey> keys;
  Error headError;
  std::optional<BlobKey> key = headBlobKey(&headError);
  if (!key) {
    if (isErrorWithDomain(headError, errorDomain(), static_cast<int32_t>(kErrorNotFound))) return keys;
    setError(error, std::move(headError));
    return std::nullopt;
  }
  while (key) {
    keys.push_back(*key);
    std::shared_ptr<Commit> commit = commitForBlobKey(*key, error);
    if (!commit) return std::nullopt;
    key = commit->parentCommitBlobKey();
  }
  return keys;
}

// Moves the head in a fixed order: commit both pack sets, find the new head's pack, write the
// head, write the reflog, then wait until the new head can be read back. The delegate hears of the
// move only after that last step.
bool Repo::setHeadBlobKey(const BlobKey& newHead, bool rewrite, Error* error) {
  if (!newHead.stretchEncryptionKey()) {
    assert(!"head SHA1 must use stretched key");
    setError(error, Error(errorDomain(), -1, "head SHA1 must use stretched key"));
    return false;
  }
  VTLogDebug("entered setHeadBlobKey:%@ rewrite:%@", newHead, rewrite ? "YES" : "NO");

  Error readError;
  // A failed read does not stop the move. The old head then counts as absent, in the reflog and
  // for the delegate too.
  std::optional<BlobKey> currentHead = headBlobKey(&readError);
  if (!currentHead) VTLogError("error reading current headBlobKey: %@", readError);
  // Nothing is committed, logged in the reflog or reported to the delegate when the head is
  // already the wanted one.
  if (currentHead && *currentHead == newHead) {
    VTLogDebug("current head blob key %@ already matches %@", *currentHead, newHead);
    return true;
  }

  // Every object the new commit refers to must be at the target first.
  Error commitError;
  if (!blobsPackSet_->commit(&commitError)) {
    VTLogError("error committing blobs packset: %@", commitError);
    setError(error, std::move(commitError));
    return false;
  }
  if (!treesPackSet_->commit(&commitError)) {
    VTLogError("error committing trees packset: %@", commitError);
    setError(error, std::move(commitError));
    return false;
  }
  // Looked up after the commit of the trees pack set and before the head is written: a new head
  // without an index entry must not become the head. The entry also supplies the pack SHA1 for the
  // reflog.
  Error entryError;
  std::optional<PackIndexEntry> entry = treesPackSet_->packIndexEntryForSHA1(newHead.sha1(), &entryError);
  if (!entry) {
    VTLogError("failed to get pack index entry for our head blob key!: %@", entryError);
    setError(error, std::move(entryError));
    return false;
  }
  VTLogDebug("%@ putting head BlobKey %@ in repo", *this, newHead);
  // From here on the new head has been written, so a later false means only that it was not
  // confirmed, not that the old head is still in place.
  if (!depot_->setHeadBlobKey(newHead, bucket_->bucketUUID(), error)) return false;

  Error reflogError;
  // The reflog is only a record of the move, so failing to write it is logged and the move goes
  // on.
  if (!writeReflogForOldHeadBlobKey(currentHead, newHead, rewrite, *entry, &reflogError)) {
    VTLogError("error writing to reflog: %@", reflogError);
  }

  // Some storage services show a new object late: read the head back until
  // it is the new one.
  double wait = kFirstHeadWaitSeconds;
  for (int reads = 1;; reads++) {
    clock().sleep(wait);
    Error rereadError;
    std::optional<BlobKey> received = headBlobKey(&rereadError);
    if (received && received->isEqualToBlobKey(newHead)) {
      VTLogDebug("received head BlobKey %@ matches expected %@", *received, newHead);
      if (repoDelegate_) {
        repoDelegate_->headBlobKeyDidChangeForTargetUUID(depot_->targetUUID(), bucket_->computerUUID(),
                                                         bucket_->bucketUUID(), currentHead, newHead,
                                                         rewrite);
      }
      return true;
    }
    // With no earlier head known, a read error other than "not found" ends the wait at once. If
    // there was one, a failed read is treated like a stale head and may be retried.
    if (!received && !currentHead && rereadError.code() != kErrorNotFound) {
      VTLogError("error re-reading headBlobKey");
      setError(error, std::move(rereadError));
      return false;
    }
    Error giveUp = Error::make(errorDomain(), kErrorEventualConsistency,
                               "%@ seems to be experiencing long eventual-consistency delays",
                               bucket_->target()->endpointDisplayName());
    // Tested before the delegate is asked, so the delegate can grant at most 20 retries.
    if (reads >= kMaxHeadReads) {
      VTLogError("received head BlobKey %@ still doesn't match expected %@; giving up",
                 received ? received->description() : std::string("(null)"), newHead);
      setError(error, std::move(giveUp));
      return false;
    }
    // Without a delegate the answer counts as no, and the mismatch is the
    // failure reported.
    Error delegateError = giveUp;
    if (!targetConnectionDelegate_ ||
        !targetConnectionDelegate_->targetConnectionShouldRetryOnTransientError(&delegateError)) {
      setError(error, std::move(delegateError));
      return false;
    }
    wait = std::min(wait * 2, kMaxHeadWaitSeconds);
    VTLogDetail("received head BlobKey %@ doesn't match expected %@; retrying",
                received ? received->description() : std::string("(null)"), newHead);
  }
}

bool Repo::writeReflogForOldHeadBlobKey(const std::optional<BlobKey>& oldHead, const BlobKey& newHead,
                                        bool isRewrite, const PackIndexEntry& packIndexEntry,
                                        Error* error) {
  DictNode plist;
  // A first head leaves out the old SHA1 but still writes the old stretch flag, as false. The
  // missing SHA1 is what marks the entry as having no predecessor.
  if (oldHead) plist.putString(oldHead->sha1(), ReflogFormat::kOldHeadSHA1);
  plist.putBoolean(oldHead ? oldHead->stretchEncryptionKey() : false, ReflogFormat::kOldHeadStretchKey);
  plist.putString(newHead.sha1(), ReflogFormat::kNewHeadSHA1);
  plist.putBoolean(newHead.stretchEncryptionKey(), ReflogFormat::kNewHeadStretchKey);
  plist.putBoolean(isRewrite, ReflogFormat::kIsRewrite);
  plist.putString(packIndexEntry.packId().packSHA1(), ReflogFormat::kPackSHA1);
  Data xml;
  XMLPListWriter(&xml).write(plist);
  return depot_->putReflogItem(xml, bucket_->bucketUUID(), error);
}

// The delegate is told only after the depot has deleted the head; unlike a move, nothing is read
// back.
bool Repo::deleteHeadBlobKey(Error* error) {
  if (!depot_->deleteHeadBlobKeyForBucketUUID(bucket_->bucketUUID(), error)) return false;
  if (repoDelegate_) {
    repoDelegate_->headBlobKeyWasDeletedForTargetUUID(depot_->targetUUID(), bucket_->computerUUID(),
                                                      bucket_->bucketUUID());
  }
  return true;
}

// Works out which commits to keep, going back in time: all since the top of the hour, then the
// newest of each hourly, daily and weekly window, and finally the oldest commit. It only returns
// the list; the stored history is not changed here.
std::optional<std::vector<BlobKey>> Repo::condensedBlobKeyListForHead(const BlobKey& head,
                                                                      bool* isModified,
                                                                      Error* error) {
  VTLogDetail("getting condensed backup record list for %@", head.sha1());
  std::unique_ptr<CommitList> list = CommitList::create(head, *this, error);
  if (!list) return std::nullopt;
  const std::optional<Date> oldestDate = list->oldestCommitDate();
  const std::vector<BlobKey> all = list->commitBlobKeys();
  if (oldestDate) VTLogDetail("oldest backup record is %@", *oldestDate);

  // Read once, so that all windows are measured from the same moment.
  const Date now = clock().now();
  const Date hourTop = topOfHour(now);
  std::vector<BlobKey> kept = list->reverseChronoCommitBlobKeysBetween(hourTop, now);
  VTLogDetail("added all backup records since the top of the hour (%@): %ld backup record%@", hourTop,
              static_cast<long>(kept.size()), kept.size() == 1 ? "" : "s");
  // The head must survive even when it is older than the top of the hour or dated after now, and
  // it belongs first in a list that runs from new to old.
  if (!containsKey(kept, head)) {
    kept.insert(kept.begin(), head);
    VTLogDetail("added current head backup record to front of list");
  }

  // Keeps the newest commit of a window unless it is kept already; true
  // when the window holds one.
  auto keepNewest = [&](const char* kind, const char* alreadyText, const Date& start, const Date& end) {
    std::shared_ptr<const Commit> commit;
    std::optional<BlobKey> key = list->newestCommitBlobKeyBetween(start, end, &commit);
    if (!key) {
      VTLogDetail("%s %@-%@: no backup record found", kind, start, end);
      return;
    }
    const Date created = CommitList::creationDateOf(*commit);
    // Happens, for example, when the head was put in front above: at 10:15 a head from 9:40 is
    // found again as the newest of the hour from 9 to 10.
    if (containsKey(kept, *key)) {
      // Used as a format string, so a text passed here must take the start, the end and the SHA1,
      // in that order.
      if (alreadyText) {
        VTLogDetail(alreadyText, start, end, key->sha1());
      } else {
        VTLogDetail("%s %@-%@: already keeping backup record %@ (%@)", kind, start, end, created,
                    key->sha1());
      }
      return;
    }
    kept.push_back(*key);
    VTLogDetail("%s %@-%@: keeping backup record %@ (%@)", kind, start, end, created, key->sha1());
  };

  // Each window ends where the one before it started. At 14:25 on a Wednesday the hours run back
  // from 14:00 to Tuesday 14:00; an hour without commits keeps nothing.
  Date end = hourTop;
  Date start = end;
  for (int i = 0; i < kHourlyWindows; i++) {
    start = end.dateByAddingTimeInterval(-kHourSeconds);
    keepNewest("hourly", "hour %@-%@: already keeping %@", start, end);
    end = start;
  }

  // The first daily window is cut short to reach midnight, so the following ones start from there:
  // Tuesday 14:00 back to Tuesday 0:00 in the example. An end already in the midnight hour takes a
  // whole day instead, as the short window would be empty.
  start = localTimeOf(end).tm_hour == 0 ? end.dateByAddingTimeInterval(-kDaySeconds) : midnightOf(end);
  for (int i = 0; i < kDailyWindows; i++) {
    if (i > 0) start = end.dateByAddingTimeInterval(-kDaySeconds);
    keepNewest("daily", nullptr, start, end);
    end = start;
  }

  // The first weekly window is likewise cut to end on a Sunday. The example's 30 daily windows
  // reach back to a Monday, weekday 2, so it spans one day; a Sunday takes a full week.
  const int weekday = weekdayOf(end);
  start = weekday == 1 ? end.dateByAddingTimeInterval(-kWeekSeconds)
                       : end.dateByAddingTimeInterval(-(weekday - 1) * kDaySeconds);
  const Date oldest = oldestDate.value_or(Date());
  for (;;) {
    keepNewest("weekly", nullptr, start, end);
    // Checked after the window is handled, so the window that reaches the oldest commit is still
    // searched.
    if (start <= oldest) break;
    end = start;
    start = end.dateByAddingTimeInterval(-kWeekSeconds);
  }

  // A weekly window keeps its newest commit, which need not be the oldest of all. If the last week
  // holds commits from Monday and Friday, Friday's is kept there and Monday's is added here.
  std::optional<BlobKey> oldestKey = list->oldestBlobKey();
  if (oldestKey && !containsKey(kept, *oldestKey)) {
    VTLogDebug("adding oldest commit %@", *oldestKey);
    kept.push_back(*oldestKey);
  }
  assert(!kept.empty() && "Must find at least 1 Commit");

  // Compares order as well as content, so the same keys in another order count as modified.
  const bool modified = kept != all;
  if (isModified) *isModified = modified;
  if (!modified) {
    VTLogDetail("did not modify backup record list");
  } else {
    std::string original, condensed;
    for (const BlobKey& k : all) original += (original.empty() ? "" : ",") + k.sha1();
    for (const BlobKey& k : kept) condensed += (condensed.empty() ? "" : ",") + k.sha1();
    VTLogDetail("condensed from %lu to %lu backup records: original list = %@; condensed list = %@",
                static_cast<unsigned long>(all.size()), static_cast<unsigned long>(kept.size()), original,
                condensed);
  }
  return kept;
}
