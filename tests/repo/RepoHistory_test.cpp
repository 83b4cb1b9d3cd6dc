/*
 * Tests how a repo records its history: setting and deleting the head key, the reflog entry
 * written with each change, the wait until the target shows the new head, and the lists of commits
 * walked back from a head. Commits are stored through the fixture, and results are read both
 * through the repo and from the files in the target folder. A test clock records the waits instead
 * of sleeping and can run a callback at each one, which the tests use to put an old or new head in
 * place before the next read.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/shared/ErrorCodes.h"
#include "repo/Commit.h"
#include "repo/CommitList.h"
#include "repo/Depot.h"
#include "repo/ReflogEntry.h"
#include "repo/RepoDelegate.h"
#include "repo/WriterTestTarget.h"

namespace {

using namespace repotarget;
using namespace writertest;

// Counts its questions and answers as told.
class CountingDelegate : public TargetConnectionDelegate {
 public:
  // Asked after a read that still shows the old head. On false the error set here is the one that
  // setHeadBlobKey hands to its caller, so the method must fill it before it refuses.
  bool targetConnectionShouldRetryOnTransientError(Error* error) override {
    queries++;
    if (answer) return true;
    setError(error, Error("TestDelegateErrorDomain", -7, "cancel requested"));
    return false;
  }
  int queries = 0;
  bool answer = true;
};

class RecordingRepoDelegate : public RepoDelegate {
 public:
  void headBlobKeyDidChangeForTargetUUID(const std::string&, const std::string&, const std::string& bucketUUID,
                                         const std::optional<BlobKey>& from, const BlobKey& to,
                                         bool rewrite) override {
    changes.push_back({bucketUUID, from, to, rewrite});
  }
  void headBlobKeyWasDeletedForTargetUUID(const std::string&, const std::string&,
                                          const std::string& bucketUUID) override {
    deleted.push_back(bucketUUID);
  }
  struct Change {
    std::string bucketUUID;
    // Empty when the bucket had no head before the change.
    std::optional<BlobKey> from;
    BlobKey to;
    bool rewrite;
  };
  std::vector<Change> changes;
  std::vector<std::string> deleted;
};

// Dates in these tests are UTC wall-clock times.
Date utc(int year, int month, int day, int hour, int minute) {
  // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2. timegm reads the
  // fields as UTC whatever TZ says and gives seconds since 1970; fields not set here stay 0.
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return Date(static_cast<double>(timegm(&tm)));
}

class RepoHistoryTest : public WriterTestTarget {
 protected:
  void SetUp() override {
    WriterTestTarget::SetUp();
    const char* tz = getenv("TZ");
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    if (tz) savedTZ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again, so that local time is UTC and calendar windows have the
    // same edges on each machine.
    tzset();
    useEncryptionVersion(3);
    openWithDelegates();
    rootTreeKey = *BlobKey::createWithSHA1(std::string(40, 'a'), kStorageTypeS3, true, 2, nullptr);
  }
  void TearDown() override {
    // An empty savedTZ means that TZ was not set at all, which differs from being set to an empty
    // string, so the variable is removed.
    if (savedTZ) {
      setenv("TZ", savedTZ->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    WriterTestTarget::TearDown();
  }

  void openWithDelegates(TargetConnectionDelegate* connectionDelegate = nullptr) {
    // Releases the old repo before a new one is opened on the same bucket. A null argument selects
    // the counting delegate; it does not open the repo without one.
    repo.reset();
    Error error;
    repo = Repo::create(bucket(), connectionDelegate ? connectionDelegate : &delegate, &repoDelegate, nullptr,
                        &error);
    ASSERT_TRUE(repo) << error.fullDescription();
    // Without the test clock the polling for a new head would really wait, up to nine minutes in
    // the longest case here.
    repo->setClock(clock);
  }

  // Stores a commit (its tree need not exist for the history) and gives
  // its key.
  BlobKey putCommit(const std::optional<BlobKey>& parent, Date created) {
    Commit commit(std::string("me"), std::string(), parent, rootTreeKey, std::string("file://host/x"), created,
                  std::vector<CommitFailedFile>(), false, true, std::nullopt, std::string("test"));
    Error error;
    std::optional<BlobKey> key = repo->putCommit(commit, &error);
    EXPECT_TRUE(key) << error.fullDescription();
    return *key;
  }

  // A chain of commits made at the given dates, oldest first; the keys
  // newest first.
  std::vector<BlobKey> chain(const std::vector<Date>& oldestFirst) {
    std::vector<BlobKey> keys;
    std::optional<BlobKey> parent;
    for (const Date& d : oldestFirst) {
      BlobKey key = putCommit(parent, d);
      // Inserting at the front turns the order round: for dates 100, 200 and 300, keys[0] is the
      // commit made at 300, and the parent of keys[i] is keys[i + 1].
      keys.insert(keys.begin(), key);
      parent = key;
    }
    Error error;
    // Writes out commits still pending in a pack builder, so the whole chain is stored when it is
    // handed over.
    EXPECT_TRUE(repo->commitPacksIfNecessary(&error)) << error.fullDescription();
    return keys;
  }

  std::string headFilePath() const {
    return computerPath() + "/bucketdata/" + kBucketUUID + "/refs/heads/master";
  }
  std::vector<std::string> reflogIds() const {
    return listFolder(computerPath() + "/bucketdata/" + kBucketUUID + "/refs/logs/master");
  }

  CountingDelegate delegate;
  RecordingRepoDelegate repoDelegate;
  BlobKey rootTreeKey = *BlobKey::createWithSHA1(std::string(40, 'a'), 1, true, 2, nullptr);
  std::optional<std::string> savedTZ;
};

TEST_F(RepoHistoryTest, FirstHeadWritesReflogWithoutOldHead) {
  Error error;
  EXPECT_FALSE(repo->headBlobKey(&error));
  EXPECT_EQ(error.domain(), "RepoErrorDomain");
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), std::string("head blob key not found for bucket ") + kBucketUUID);
  // A bucket without a head is an error for headBlobKey but an empty list here. The comparison is
  // with a filled optional, so a failed call would not pass as an empty history.
  EXPECT_EQ(repo->allCommitBlobKeys(&error), std::optional<std::vector<BlobKey>>(std::vector<BlobKey>{}));

  BlobKey first = putCommit(std::nullopt, Date(1600000000));
  ASSERT_TRUE(repo->setHeadBlobKey(first, false, &error)) << error.fullDescription();
  // One wait of 2 seconds comes before the first read. That read already shows the new head, so
  // the delegate is not asked.
  EXPECT_EQ(clock->sleeps(), std::vector<double>{2});
  EXPECT_EQ(delegate.queries, 0);
  ASSERT_EQ(repoDelegate.changes.size(), 1u);
  EXPECT_FALSE(repoDelegate.changes[0].from);
  EXPECT_EQ(repoDelegate.changes[0].to, first);
  // The head file holds the SHA1 followed by "Y". Later tests write the same form by hand to make
  // the target show an old head.
  EXPECT_EQ(readFile(headFilePath()), dataFromString(first.sha1() + "Y"));

  std::vector<std::string> ids = reflogIds();
  ASSERT_EQ(ids.size(), 1u);
  std::shared_ptr<DictNode> plist = DictNode::dictNodeWithXMLData(
      readFile(computerPath() + "/bucketdata/" + kBucketUUID + "/refs/logs/master/" + ids[0]), &error);
  ASSERT_TRUE(plist) << error.fullDescription();
  // oldHeadSHA1 is left out when there was no head, while oldHeadStretchKey is still written, as
  // false. The comparison also fixes the order of the keys.
  EXPECT_EQ(plist->orderedKeySet(), (std::vector<std::string>{"oldHeadStretchKey", "newHeadSHA1",
                                                              "newHeadStretchKey", "isRewrite", "packSHA1"}));
  EXPECT_FALSE(plist->booleanNodeForKey("oldHeadStretchKey")->booleanValue());
  std::shared_ptr<ReflogEntry> entry = repo->depot().reflogEntryWithId(ids[0], kBucketUUID, &error);
  ASSERT_TRUE(entry) << error.fullDescription();
  EXPECT_FALSE(entry->oldHeadBlobKey());
  EXPECT_TRUE(entry->newHeadBlobKey().isEqualToBlobKey(first));
  // The entry names the pack in the trees pack set; the first 40 characters of the file name are
  // the pack's SHA1.
  EXPECT_EQ(entry->packSHA1(), packFiles(treesPackSet()).front().substr(0, 40));

  // The same head again: nothing committed, written or polled.
  ASSERT_TRUE(repo->setHeadBlobKey(first, false, &error));
  EXPECT_EQ(clock->sleeps().size(), 1u);
  EXPECT_EQ(reflogIds().size(), 1u);
  EXPECT_EQ(repoDelegate.changes.size(), 1u);

  EXPECT_EQ(repo->allCommitBlobKeys(&error), std::optional<std::vector<BlobKey>>(std::vector<BlobKey>{first}));
  ASSERT_TRUE(repo->deleteHeadBlobKey(&error)) << error.fullDescription();
  EXPECT_EQ(repoDelegate.deleted, std::vector<std::string>{kBucketUUID});
  EXPECT_FALSE(std::filesystem::exists(headFilePath()));
}

TEST_F(RepoHistoryTest, NewHeadSeenOnTheThirdRead) {
  Error error;
  BlobKey first = putCommit(std::nullopt, Date(1600000000));
  ASSERT_TRUE(repo->setHeadBlobKey(first, false, &error));
  BlobKey second = putCommit(first, Date(1600000100));
  // The target shows the old head until the third read.
  clock->setOnSleep([&](size_t n) {
    // n counts all waits in the test, and the first head used number 1. Waits 2 and 3 put the old
    // head back before the read that follows, and wait 4 shows the new one. That gives waits of 2,
    // 4 and 8 seconds and two questions, one after each stale read.
    if (n == 2 || n == 3) writeFile(headFilePath(), dataFromString(first.sha1() + "Y"));
    if (n == 4) writeFile(headFilePath(), dataFromString(second.sha1() + "Y"));
  });
  ASSERT_TRUE(repo->setHeadBlobKey(second, true, &error)) << error.fullDescription();
  EXPECT_EQ(clock->sleeps(), (std::vector<double>{2, 2, 4, 8}));
  EXPECT_EQ(delegate.queries, 2);
  ASSERT_EQ(repoDelegate.changes.size(), 2u);
  EXPECT_EQ(repoDelegate.changes[1].from, std::optional<BlobKey>(first));
  EXPECT_TRUE(repoDelegate.changes[1].rewrite);
}

TEST_F(RepoHistoryTest, GivesUpAfterTheTwentyFirstRead) {
  Error error;
  BlobKey first = putCommit(std::nullopt, Date(1600000000));
  ASSERT_TRUE(repo->setHeadBlobKey(first, false, &error));
  BlobKey second = putCommit(first, Date(1600000100));
  clock->setOnSleep([&](size_t) { writeFile(headFilePath(), dataFromString(first.sha1() + "Y")); });
  EXPECT_FALSE(repo->setHeadBlobKey(second, false, &error));
  EXPECT_EQ(error.domain(), "RepoErrorDomain");
  EXPECT_EQ(error.code(), -19);
  EXPECT_EQ(error.description(), target->endpointDisplayName() +
                                     " seems to be experiencing long eventual-consistency delays");
  std::vector<double> waits = clock->sleeps();
  waits.erase(waits.begin());  // the first head's
  ASSERT_EQ(waits.size(), 21u);
  double total = 0;
  for (double w : waits) total += w;
  // The waits double from 2 and stop growing at 30: 2 + 4 + 8 + 16 is 30, and 17 more waits of 30
  // add 510.
  EXPECT_EQ(total, 540);
  EXPECT_EQ(waits.back(), 30);
  // The delegate is asked between reads, so 21 reads make 20 questions; after the last read the
  // repo gives up without asking.
  EXPECT_EQ(delegate.queries, 20);
}

TEST_F(RepoHistoryTest, DelegateOrNoDelegateEndsThePolling) {
  Error error;
  BlobKey first = putCommit(std::nullopt, Date(1600000000));
  ASSERT_TRUE(repo->setHeadBlobKey(first, false, &error));
  BlobKey second = putCommit(first, Date(1600000100));
  clock->setOnSleep([&](size_t) { writeFile(headFilePath(), dataFromString(first.sha1() + "Y")); });
  delegate.answer = false;
  EXPECT_FALSE(repo->setHeadBlobKey(second, false, &error));
  EXPECT_EQ(error.domain(), "TestDelegateErrorDomain");
  EXPECT_EQ(delegate.queries, 1);
}

TEST_F(RepoHistoryTest, CommitListStopsAtAMissingOlderCommit) {
  Error error;
  BlobKey missing = *BlobKey::createWithSHA1(std::string(40, 'd'), kStorageTypeS3, true, 0, nullptr);
  // The parent of this commit was never stored. The walk takes that as the end of the history, so
  // the list succeeds with two commits, whereas a missing head is an error and no head at all
  // gives an empty list.
  BlobKey third = putCommit(missing, Date(1600000000));
  BlobKey head = putCommit(third, Date(1600000100));
  ASSERT_TRUE(repo->commitPacksIfNecessary(&error));
  std::unique_ptr<CommitList> list = CommitList::create(head, *repo, &error);
  ASSERT_TRUE(list) << error.fullDescription();
  EXPECT_EQ(list->commitBlobKeys(), (std::vector<BlobKey>{head, third}));
  EXPECT_EQ(list->oldestBlobKey(), std::optional<BlobKey>(third));
  EXPECT_EQ(list->oldestCommitDate(), std::optional<Date>(Date(1600000000)));

  EXPECT_FALSE(CommitList::create(missing, *repo, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  std::unique_ptr<CommitList> empty = CommitList::create(std::nullopt, *repo, &error);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count(), 0u);
  EXPECT_FALSE(empty->oldestBlobKey());
}

TEST_F(RepoHistoryTest, CommitListWindowsAndDropping) {
  // Made at 100, 200, 300, 400, 500.
  // The hourly windows reach back to 12 March 15:00, the daily ones to 12
  // February; weekly windows run from Sunday to Sunday before that.
  std::vector<BlobKey> keys = chain({Date(100), Date(200), Date(300), Date(400), Date(500)});
  Error error;
  std::unique_ptr<CommitList> list = CommitList::create(keys.front(), *repo, &error);
  ASSERT_TRUE(list) << error.fullDescription();
  ASSERT_EQ(list->count(), 5u);
  EXPECT_EQ(list->newestBlobKey(), keys[0]);

  // The start is excluded and the end included: the commit at 200 is left out and the one at 400
  // is in. For the same reason the range from 500 to 900 finds nothing.
  EXPECT_EQ(list->reverseChronoCommitBlobKeysBetween(Date(200), Date(400)),
            (std::vector<BlobKey>{keys[1], keys[2]}));
  EXPECT_EQ(list->reverseChronoCommitBlobKeysBetween(Date(500), Date(900)), std::vector<BlobKey>{});
  std::shared_ptr<const Commit> commit;
  // Both 300 and 400 lie in the range and the newer one wins. The commit itself is handed out too,
  // and a search without a match sets that pointer back to null.
  EXPECT_EQ(list->newestCommitBlobKeyBetween(Date(250), Date(450), &commit), std::optional<BlobKey>(keys[1]));
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->creationDate(), std::optional<Date>(Date(400)));
  EXPECT_FALSE(list->newestCommitBlobKeyBetween(Date(510), Date(900), &commit));
  EXPECT_FALSE(commit);
  // The walk gives up at a commit made before the start.
  EXPECT_FALSE(list->newestCommitBlobKeyBetween(Date(450), Date(460), &commit));

  list->dropCommitBlobKeyAndAllOlder(keys[2]);
  EXPECT_EQ(list->count(), 5u) << "index 0: nothing happens";
  // Moves the index to 4. The list up to the index covers positions 0 to 3 and leaves out the
  // index itself.
  for (int i = 0; i < 4; i++) list->incrementIndex();
  EXPECT_EQ(list->reverseChronoCommitBlobKeysFromZeroToIndex(),
            (std::vector<BlobKey>{keys[0], keys[1], keys[2], keys[3]}));
  list->dropCommitBlobKeyAndAllOlder(keys[4]);
  EXPECT_EQ(list->count(), 5u) << "position 4 is not below index 4";
  // Position 2 is below index 4, so positions 2, 3 and 4 go. Two keys remain, and the index moves
  // back from 4 to 2 so that it does not point past the end.
  list->dropCommitBlobKeyAndAllOlder(keys[2]);
  EXPECT_EQ(list->count(), 2u);
  EXPECT_EQ(list->index(), 2u);
  EXPECT_TRUE(list->hadMissingBlobs());
}

TEST_F(RepoHistoryTest, ThinningKeepsOnePerWindow) {
  Error error;
  // Wednesday 2024-03-13 15:30 UTC.
  clock->setNow(utc(2024, 3, 13, 15, 30));
  std::vector<BlobKey> single = chain({utc(2024, 3, 13, 15, 10)});
  // Starts as true, so the false expected below proves that the call writes the flag even when
  // nothing is thinned out.
  bool modified = true;
  std::optional<std::vector<BlobKey>> kept = repo->condensedBlobKeyListForHead(single[0], &modified, &error);
  ASSERT_TRUE(kept) << error.fullDescription();
  EXPECT_EQ(*kept, single);
  EXPECT_FALSE(modified);

  // The hourly windows reach back to 12 March 15:00, the daily ones to 12
  // February; weekly windows run from Sunday to Sunday before that.
  std::vector<BlobKey> keys = chain({
      utc(2024, 1, 1, 9, 0),     // [7] oldest
      utc(2024, 1, 16, 12, 0),   // [6] week of Sunday 14 January
      utc(2024, 1, 17, 12, 0),   // [5] same week, newer
      utc(2024, 3, 11, 10, 0),   // [4] two days ago
      utc(2024, 3, 11, 11, 0),   // [3] same day, newer
      utc(2024, 3, 13, 13, 20),  // [2] hour 13 to 14
      utc(2024, 3, 13, 13, 40),  // [1] same hour, newer
      utc(2024, 3, 13, 15, 10),  // [0] head, since the top of the hour
  });
  // The head is passed in directly, so the chain does not have to become the bucket's head first.
  kept = repo->condensedBlobKeyListForHead(keys[0], &modified, &error);
  ASSERT_TRUE(kept) << error.fullDescription();
  // The newest commit of each window stays: 13:40 wins over 13:20, 11:00 over 10:00 on 11 March,
  // and 17 January over 16 January. The head and the commit of 1 January have no rival in their
  // windows, so five of eight remain.
  EXPECT_EQ(*kept, (std::vector<BlobKey>{keys[0], keys[1], keys[3], keys[5], keys[7]}));
  EXPECT_TRUE(modified);
}

}  // namespace
