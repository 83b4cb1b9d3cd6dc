/*
 * Tests loading pack indexes into a local SQLite cache, reading objects by SHA1, repairing wrong
 * entries and building new packs. A test writes packs into the target folder through the fixture,
 * opens a pack set, then often damages or removes files or rows and checks both the result and
 * what the cache still holds. The depot remembers folder listings, so files changed directly can
 * stay listed as before until forgetListings is called. PIELoader is also run alone, with a
 * delegate that records its deliveries. The last tests read from several threads and from two
 * processes.
 */
#include "repo/PackSet.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ThreadStart.h"
#include "keelson/sqlite/SqliteDatabase.h"
#include "repo/PIELoader.h"
#include "repo/PackIndex.h"
#include "repo/PackSetDB.h"
#include "repo/RepoTestTarget.h"
#include "repo/SynchronousPackSet.h"

namespace {

using namespace repotarget;

class PackSetTest : public RepoTestTarget {
 protected:
  void SetUp() override {
    RepoTestTarget::SetUp();
    useEncryptionVersion(1);
  }

  // `count` packs of two objects each in the pack set.
  std::vector<PackId> writePacks(const std::string& packSetName, int count,
                                 uint32_t storageType = kStorageTypeS3) {
    // Pack i holds objects[2 * i] and objects[2 * i + 1], so after a first call objects[5] is the
    // second object of the third pack. Further calls append behind the earlier objects.
    std::vector<PackId> packs;
    for (int i = 0; i < count; ++i) {
      StoredObject a = makeObject(dataFromString(stringWithFormat("pack %d first", i)));
      StoredObject b = makeObject(dataFromString(stringWithFormat("pack %d second", i)));
      objects.push_back(a);
      objects.push_back(b);
      packs.push_back(writePack(packSetName, {a, b}, storageType));
    }
    forgetListings();
    return packs;
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns one. After a failure the caller gets a null pointer.
  std::unique_ptr<PackSet> openPackSet(const std::string& name = treesPackSet(),
                                       uint32_t storageType = kStorageTypeS3) {
    Error error;
    auto packSet = PackSet::create(depot, storageType, name, encryptor, false, &listener, &error);
    EXPECT_TRUE(packSet) << error.fullDescription();
    return packSet;
  }

  // Counts through a second PackSetDB on the same database, so the result shows what was stored
  // and not what an open PackSet holds in memory. A failed query also counts as 0.
  size_t storedPackCount(const std::string& name = treesPackSet()) {
    auto db = PackSetDB::create(kTargetUUID, kComputerUUID, name, nullptr);
    auto ids = db->packIds(nullptr);
    return ids ? ids->size() : 0;
  }

  RecordingListener listener;
  std::vector<StoredObject> objects;
};

// Records the deliveries of a PIELoader.
class RecordingDelegate : public PIELoaderDelegate {
 public:
  // The containers below have no lock of their own and rely on the loader making one delivery at a
  // time. exchange gives back the former value, which is true only while another delivery is still
  // inside, so an overlap is reported.
  bool pieLoaderDidLoadPackIndexEntries(const std::vector<PackIndexEntry>& entries,
                                        const PackId& packId, uint64_t index, uint64_t total,
                                        Error*) override {
    EXPECT_FALSE(inCall.exchange(true)) << "deliveries overlap";
    // Stretches each delivery, so that a second thread calling in without waiting is likely to be
    // caught by inCall.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    indexes.push_back(index);
    totals.insert(total);
    packs.insert(packId.packSHA1());
    entryCount += entries.size();
    inCall = false;
    return true;
  }
  std::atomic<bool> inCall{false};
  std::vector<uint64_t> indexes;
  std::set<uint64_t> totals;
  std::set<std::string> packs;
  size_t entryCount = 0;
};

// Three of the twelve packs lose their index, which must be rebuilt from the pack itself. The
// running index must still go from 1 to 12 in delivery order, whichever thread finishes first. Two
// objects per pack make 24 entries.
TEST_F(PackSetTest, TwelvePacksLoadOnFiveThreadsRebuildingMissingIndexes) {
  std::vector<PackId> packs = writePacks(treesPackSet(), 12);
  for (int i : {1, 5, 9}) std::filesystem::remove(packPath(packs[i], "index"));
  RecordingDelegate delegate;
  PIELoader loader(delegate, packs, *depot, kStorageTypeS3, *encryptor);
  Error error;
  ASSERT_TRUE(loader.waitForCompletion(&error)) << error.fullDescription();
  std::vector<uint64_t> expected;
  for (uint64_t i = 1; i <= 12; ++i) expected.push_back(i);
  EXPECT_EQ(delegate.indexes, expected);
  EXPECT_EQ(delegate.totals, std::set<uint64_t>{12});
  EXPECT_EQ(delegate.packs.size(), 12u);
  EXPECT_EQ(delegate.entryCount, 24u);
  for (int i = 0; i < 12; ++i) {
    // A rebuilt index is stored as index2, so that file exists for packs 1, 5 and 9 and for none
    // of the others.
    EXPECT_EQ(std::filesystem::exists(packPath(packs[i], "index2")), i == 1 || i == 5 || i == 9) << i;
  }
}

// However many of the five starts fail, all packs must arrive once each: twelve distinct packs in
// twelve deliveries.
TEST_F(PackSetTest, LoaderThreadsThatCannotStartLeaveTheirShareToTheOthers) {
  std::vector<PackId> packs = writePacks(treesPackSet(), 12);
  struct Case {
    const char* name;
    // Starts are counted from 1: {2, 2} makes starts 2 and 3 fail and leaves three threads, {2, 4}
    // leaves only the first, and {1, 5} leaves none, so the calling thread has to do the loading.
    uint64_t firstFailing, failing;
  } cases[] = {
      {"two of five fail", 2, 2},
      {"only the first starts", 2, 4},
      {"none starts: the caller loads", 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadStart::setFailingStarts(c.firstFailing, c.failing);
    RecordingDelegate delegate;
    PIELoader loader(delegate, packs, *depot, kStorageTypeS3, *encryptor);
    Error error;
    ASSERT_TRUE(loader.waitForCompletion(&error)) << error.fullDescription();
    // The setting is static and outlives the loader, so it is cleared before other code starts
    // threads.
    ThreadStart::setFailingStarts(0, 0);
    EXPECT_EQ(delegate.packs.size(), 12u);
    EXPECT_EQ(delegate.entryCount, 24u);
    EXPECT_EQ(delegate.indexes.size(), 12u);
  }
}

TEST_F(PackSetTest, LoaderEdgeCases) {
  {
    RecordingDelegate delegate;
    PIELoader loader(delegate, {}, *depot, kStorageTypeS3, *encryptor);
    EXPECT_TRUE(loader.waitForCompletion(nullptr));
    EXPECT_TRUE(delegate.indexes.empty());
  }
  {
    // Storage type 3: a pack without an index is skipped, not rebuilt.
    std::vector<PackId> packs = writePacks(blobsPackSet(), 3, kStorageTypeS3Glacier);
    std::filesystem::remove(packPath(packs[0], "index"));
    RecordingDelegate delegate;
    PIELoader loader(delegate, packs, *depot, kStorageTypeS3Glacier, *encryptor);
    Error error;
    EXPECT_TRUE(loader.waitForCompletion(&error)) << error.fullDescription();
    EXPECT_EQ(delegate.packs, (std::set<std::string>{packs[1].packSHA1(), packs[2].packSHA1()}));
  }
  {
    // A malformed index stops the whole load.
    std::vector<PackId> packs = writePacks(treesPackSet(), 2);
    // One hundred zero bytes are no valid index. The load must fail with the index's own error and
    // not quietly rebuild it from the intact pack.
    writeFile(packPath(packs[0], "index"), Data(100, 0));
    forgetListings();
    RecordingDelegate delegate;
    PIELoader loader(delegate, packs, *depot, kStorageTypeS3, *encryptor);
    Error error;
    EXPECT_FALSE(loader.waitForCompletion(&error));
    EXPECT_EQ(error.domain(), PackIndex::errorDomain());
  }
}

TEST_F(PackSetTest, AbortAtTheThirdDeliveryKeepsWhatWasStored) {
  writePacks(treesPackSet(), 12);
  listener.abortAfterActivities = 3;
  auto packSet = openPackSet();
  Error error;
  EXPECT_FALSE(packSet->loadCache(&error));
  EXPECT_EQ(error.domain(), PackSet::errorDomain());
  EXPECT_EQ(error.code(), kErrorAbortRequested);
  EXPECT_EQ(error.description(), "abort requested");
  size_t stored = storedPackCount();
  // Three deliveries are stored before the abort takes effect. Workers may have further packs
  // under way at that moment, so up to kWorkerCount more are allowed.
  EXPECT_GE(stored, 3u);
  EXPECT_LE(stored, 3u + PIELoader::kWorkerCount);
  EXPECT_EQ(listener.finished, 0);
}

TEST_F(PackSetTest, LoadDropsUnlistedPacksAndSkipsPacksThatCannotBeRebuilt) {
  std::vector<PackId> packs = writePacks(treesPackSet(), 3);
  auto packSet = openPackSet();
  ASSERT_TRUE(packSet->loadCache(nullptr));
  EXPECT_EQ(storedPackCount(), 3u);

  // Pack 0 disappears; pack 1's index was written an hour and a second
  // after a pack that is no pack at all.
  for (const char* suffix : {"pack", "index"}) std::filesystem::remove(packPath(packs[0], suffix));
  writeFile(packPath(packs[1], "pack"), dataFromString("not a pack"));
  // Without its cached copy the pack has to be read from the target, where the rebuild meets the
  // broken bytes.
  std::filesystem::remove(cachedPackPath(packs[1]));
  // The gap to the index's time is 3,601 seconds, one past the hour. That makes the loader rebuild
  // an index that is present, and the rebuild fails on the unreadable pack.
  setModificationTime(packPath(packs[1], "pack"), 1700000000);
  setModificationTime(packPath(packs[1], "index"), 1700003601);
  forgetListings();
  packSet->reloadCache();
  Error error;
  ASSERT_TRUE(packSet->loadCache(&error)) << error.fullDescription();
  auto db = PackSetDB::create(kTargetUUID, kComputerUUID, treesPackSet(), nullptr);
  // Pack 0 leaves because it is no longer listed and pack 1 because its rebuild failed, yet the
  // load as a whole succeeds, with one warning.
  EXPECT_EQ(*db->packIds(nullptr), (std::unordered_set<PackId, PackIdHash>{packs[2]}));
  ASSERT_EQ(listener.warnings.size(), 1u);
  EXPECT_EQ(listener.warnings[0].rfind("Skipping pack " + packs[1].description() + ": ", 0), 0u)
      << listener.warnings[0];
}

// A pack in the cached folder listing that is gone at the target (-42 from
// the index rebuild): the listing is dropped and the load runs once more.
TEST_F(PackSetTest, PackGoneDuringTheLoadReloadsTheListingOnce) {
  std::vector<PackId> packs = writePacks(treesPackSet(), 2);
  ASSERT_TRUE(depot->packIdsForPackSet(treesPackSet(), kStorageTypeS3, nullptr));  // cache the listing
  // forgetListings is not called after this: the depot must still list pack 0 for the load to run
  // into the missing files.
  for (const char* suffix : {"pack", "index"}) std::filesystem::remove(packPath(packs[0], suffix));
  auto packSet = openPackSet();
  Error error;
  ASSERT_TRUE(packSet->loadCache(&error)) << error.fullDescription();
  EXPECT_EQ(storedPackCount(), 1u);
}

// The cache still has a row for the object while its pack is gone. With or without retry the
// caller must see the pack set's own not-found error, and the pack must leave the cache, so the
// stored count falls to 0.
TEST_F(PackSetTest, ReadOfAGonePackEndsAsNotFoundWithOrWithoutRetry) {
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry);
    std::vector<PackId> packs = writePacks(treesPackSet(), 1);
    auto packSet = openPackSet();
    ASSERT_TRUE(packSet->loadCache(nullptr));
    for (const char* suffix : {"pack", "index"}) std::filesystem::remove(packPath(packs[0], suffix));
    Error error;
    const std::string sha1 = objects.back().key.sha1();
    EXPECT_FALSE(packSet->dataForSHA1(sha1, retry, &error));
    EXPECT_EQ(error.domain(), PackSet::errorDomain());
    EXPECT_EQ(error.code(), kErrorNotFound);
    EXPECT_EQ(error.description(), sha1 + " not found in packset");
    EXPECT_EQ(storedPackCount(), 0u);
  }
}

// An object damaged inside its pack stays damaged after the rebuild: the
// read fails with -40 and nothing is deleted at the target; the pack's
// other objects stay readable.
TEST_F(PackSetTest, DamagedObjectFailsWithInvalidObjectAndLeavesTheTargetAlone) {
  useEncryptionVersion(2);
  StoredObject good = makeObject(dataFromString("good object"));
  StoredObject bad = makeObject(dataFromString("object that gets damaged"));
  PackId pack = writePack(treesPackSet(), {good, bad});
  forgetListings();
  auto packSet = openPackSet();
  Error error;
  std::optional<PackIndexEntry> entry = packSet->packIndexEntryForSHA1(bad.key.sha1(), &error);
  ASSERT_TRUE(entry) << error.fullDescription();
  Data packData = readFile(packPath(pack, "pack"));
  // Flips the lowest bit of the byte 70 past the offset of the bad object's entry. The entry is
  // looked up before the damage, while the pack can still be read normally.
  packData[entry->offset() + 10 + 60] ^= 0x01;
  writeFile(packPath(pack, "pack"), packData);
  std::filesystem::remove(cachedPackPath(pack));

  auto check = [&](const StoredObject& object) {
    // object is held by value, so the returned check does not depend on the outer call's parameter
    // once that call has ended.
    return [&, object](const Data& stored, bool* wrongObject, Error* e) {
      std::optional<Data> plain = encryptor->decryptedDataForObject(stored, object.key, e);
      *wrongObject = !plain || encryptor->sha1HashForV2Data(*plain) != object.key.sha1();
      if (*wrongObject && e->isEmpty()) *e = Error("test", kErrorInvalidObject, "wrong object");
      return !*wrongObject;
    };
  };
  // A rebuilt index leads to the same damaged bytes, so even with retry on, the read has to end in
  // the check's error instead of going round again.
  EXPECT_FALSE(packSet->dataForSHA1(bad.key.sha1(), true, check(bad), &error));
  EXPECT_EQ(error.code(), kErrorInvalidObject) << error.fullDescription();
  EXPECT_TRUE(std::filesystem::exists(packPath(pack, "pack")));
  EXPECT_TRUE(std::filesystem::exists(packPath(pack, "index")));
  EXPECT_TRUE(packSet->dataForSHA1(good.key.sha1(), true, check(good), &error)) << error.fullDescription();
}

TEST_F(PackSetTest, BuilderCommitsPastFiveMillionBytesAndSkipsPackedObjects) {
  std::vector<PackId> packs = writePacks(blobsPackSet(), 1);
  auto packSet = openPackSet(blobsPackSet());
  Error error;
  // This object is already in a pack, so putData must leave it out of the builder. Were it added,
  // its bytes would take the total past the limit one step early, at 'b', and the pack count there
  // would be 2.
  ASSERT_TRUE(packSet->putData(objects[0].stored, objects[0].key.sha1(), &error));
  EXPECT_FALSE(packSet->containsBlobInCacheForSHA1(std::string(40, 'e'), nullptr).value());

  ASSERT_TRUE(packSet->putData(Data(4999999, 1), std::string(40, 'a'), &error));
  ASSERT_TRUE(packSet->putData(Data(1, 2), std::string(40, 'b'), &error));  // 5,000,000 bytes
  // Exactly 5,000,000 bytes do not trigger a commit, so 'b' is still pending, yet the size lookup
  // already finds it. The one stored pack is the one from writePacks.
  EXPECT_EQ(packSet->sizeOfBlobInCacheForSHA1(std::string(40, 'b'), nullptr).value(), 1u);
  EXPECT_EQ(storedPackCount(blobsPackSet()), 1u);
  // One byte more passes the limit, and the pending objects go out as the second pack.
  ASSERT_TRUE(packSet->putData(Data(1, 3), std::string(40, 'c'), &error));  // 5,000,001 bytes
  EXPECT_EQ(storedPackCount(blobsPackSet()), 2u);
  std::optional<PackIndexEntry> entry = packSet->packIndexEntryForSHA1(std::string(40, 'c'), &error);
  ASSERT_TRUE(entry) << error.fullDescription();
  EXPECT_EQ(entry->dataLength(), 1u);
  EXPECT_TRUE(packSet->commit(&error));  // nothing left to write
  EXPECT_EQ(storedPackCount(blobsPackSet()), 2u);
}

// Several threads read one pack set at once (the reads of a loaded cache
// run outside the pack set's lock) while one row of the shared cache leads
// to the wrong place: every read hands out exactly its own object, and the
// read that meets the bad row repairs it.
TEST_F(PackSetTest, ThreadsReadAtOnceWhileABadRowIsRepaired) {
  writePacks(treesPackSet(), 6);
  Error error;
  ASSERT_TRUE(openPackSet()->loadCache(&error)) << error.fullDescription();
  {
    // This connection lives only inside the block, so it is closed before the readers start. The
    // changed row claims that objects[5] begins three bytes into its pack.
    SqliteDatabase db(packSetDBPath(treesPackSet()));
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.executeUpdate("UPDATE pack_index_entries SET offset = ? WHERE object_sha1 = ?",
                                 {uint64_t{3}, objects[5].key.sha1()}));
  }
  auto packSet = SynchronousPackSet::create(depot, kStorageTypeS3, treesPackSet(), encryptor, false,
                                            nullptr, &error);
  ASSERT_TRUE(packSet) << error.fullDescription();
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < objects.size(); ++i) {
          // The threads start at objects 0, 3, 6 and 9, so they read different objects at once and
          // reach objects[5] at different steps: thread 1 on its third read, thread 0 on its
          // sixth.
          const StoredObject& object = objects[(i + static_cast<size_t>(t) * 3) % objects.size()];
          // Setting wrongObject tells the pack set that the bytes are not the object asked for,
          // which lets it correct the row instead of just failing the read.
          PackSet::ObjectCheck check = [&](const Data& stored, bool* wrongObject, Error* e) {
            if (stored == object.stored) return true;
            *wrongObject = true;
            setError(e, Error("test", -1, std::string("not the object")));
            return false;
          };
          Error readError;
          std::optional<Data> data = packSet->dataForSHA1(object.key.sha1(), true, check, &readError);
          // Readers only count, and the main thread asserts after the joins. Four threads, five
          // rounds and twelve objects make 240 reads, none of which may go wrong.
          if (!data || *data != object.stored) ++wrong;
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  std::optional<PackIndexEntry> repaired = packSet->packIndexEntryForSHA1(objects[5].key.sha1(), &error);
  ASSERT_TRUE(repaired) << error.fullDescription();
  EXPECT_NE(repaired->offset(), 3u);
}

// A cached pack is read record by record, without hashing it whole. A copy
// whose bytes were damaged after it was cached is found by the check of the
// object read from it: the index rebuild reads the pack whole, drops the
// damaged copy and fetches the pack again, and the read gets its object.
TEST_F(PackSetTest, ADamagedCachedPackIsFetchedAgainForTheReadThatMeetsIt) {
  useEncryptionVersion(2);
  StoredObject first = makeObject(dataFromString("first object of the pack"));
  StoredObject second = makeObject(dataFromString("second object of the pack"));
  PackId pack = writePack(treesPackSet(), {first, second});
  forgetListings();
  auto packSet = openPackSet();
  auto check = [&](const StoredObject& object) {
    return [&, object](const Data& stored, bool* wrongObject, Error* e) {
      *wrongObject = stored != object.stored;
      if (*wrongObject) setError(e, Error("test", kErrorInvalidObject, std::string("wrong object")));
      return !*wrongObject;
    };
  };
  Error error;
  // One read brings the whole pack into the local cache, as the comparison with the target's file
  // shows.
  ASSERT_TRUE(packSet->dataForSHA1(first.key.sha1(), true, check(first), &error)) << error.fullDescription();
  const Data original = readFile(packPath(pack, "pack"));
  ASSERT_EQ(readFile(cachedPackPath(pack)), original);

  std::optional<PackIndexEntry> entry = packSet->packIndexEntryForSHA1(second.key.sha1(), &error);
  ASSERT_TRUE(entry) << error.fullDescription();
  Data damaged = original;
  // The byte is counted from the second object's entry, half its length plus 20 in, so that the
  // damage is aimed at that record.
  damaged[entry->offset() + entry->dataLength() / 2 + 20] ^= 0x01;
  writeFile(cachedPackPath(pack), damaged);

  // The read has to succeed within this one call, because the target still holds the original
  // bytes.
  std::optional<Data> data = packSet->dataForSHA1(second.key.sha1(), true, check(second), &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(*data, second.stored);
  EXPECT_EQ(readFile(packPath(pack, "pack")), original);  // the target is left alone
  EXPECT_TRUE(packSet->dataForSHA1(first.key.sha1(), true, check(first), &error)) << error.fullDescription();
  EXPECT_EQ(readFile(cachedPackPath(pack)), original);
}

// Threads that need records of one pack that is not cached yet, while
// another fetches it ahead: one fetches it, the others read their records
// from the fetched bytes or from the cached copy, each exactly its own
// object.
TEST_F(PackSetTest, ThreadsReadingAPackBeingFetchedGetTheirOwnRecords) {
  useEncryptionVersion(2);
  std::vector<StoredObject> packed;
  for (int i = 0; i < 40; ++i) packed.push_back(makeObject(dataFromString(stringWithFormat("record %d", i))));
  PackId pack = writePack(blobsPackSet(), packed);
  forgetListings();
  Error error;
  auto packSet = SynchronousPackSet::create(depot, kStorageTypeS3, blobsPackSet(), encryptor, false,
                                            nullptr, &error);
  ASSERT_TRUE(packSet) << error.fullDescription();
  for (int round = 0; round < 5; ++round) {
    // Each round starts without the cached copy, so the race between the fetch and the reads is
    // run five times and not just once.
    std::filesystem::remove(cachedPackPath(pack));
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    readers.emplace_back([&] {
      Error fetchError;
      if (!depot->fetchPackIntoCache(pack, kStorageTypeS3, &fetchError)) ++wrong;
    });
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (size_t i = 0; i < packed.size(); ++i) {
          // The threads start at records 0, 7, 14 and 21, so they want different records while the
          // pack is still on its way.
          const StoredObject& object = packed[(i + static_cast<size_t>(t) * 7) % packed.size()];
          // The check accepts anything, so a wrong record would not be repaired out of sight; the
          // comparison below has to catch it.
          PackSet::ObjectCheck check = [&](const Data&, bool*, Error*) { return true; };
          Error readError;
          std::optional<Data> data = packSet->dataForSHA1(object.key.sha1(), true, check, &readError);
          if (!data || *data != object.stored) ++wrong;
        }
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    EXPECT_EQ(readFile(cachedPackPath(pack)), readFile(packPath(pack, "pack")));
  }
}

// Two processes load and read one pack set's cache at the same time.
TEST_F(PackSetTest, TwoProcessesShareOnePackSetCache) {
  writePacks(treesPackSet(), 12);
  // Opens its own pack set on each call. It first runs after the fork, so parent and child do not
  // share that pack set's SQLite connection, which must not be carried across a fork.
  auto loadAndRead = [&]() -> bool {
    Error error;
    auto packSet = SynchronousPackSet::create(depot, kStorageTypeS3, treesPackSet(), encryptor, false,
                                              nullptr, &error);
    if (!packSet) return false;
    for (const StoredObject& object : objects) {
      std::optional<Data> data = packSet->dataForSHA1(object.key.sha1(), true, &error);
      if (!data || *data != object.stored) return false;
    }
    return true;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running destructors, exit handlers or the fixture's TearDown,
  // which are left to the parent.
  if (child == 0) _exit(loadAndRead() ? 0 : 1);
  // The result is held until the child has been waited for, so a failed load here does not leave
  // the child behind.
  const bool parentOK = loadAndRead();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status means something only after a normal exit, so WIFEXITED is asked first and a
  // crashed child counts as failed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(parentOK);
  EXPECT_EQ(storedPackCount(), 12u);
}

}  // namespace
