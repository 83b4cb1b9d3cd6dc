#include "repo/Repo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "keelson/shared/CompressionType.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/sqlite/SqliteDatabase.h"
#include "repo/Commit.h"
#include "repo/RepoTestTarget.h"
#include "repo/SynchronousPackSet.h"
#include "repo/Tree.h"

namespace {

using namespace repotarget;

const std::string kZeroSHA1(40, '0');

class RepoReadTest : public RepoTestTarget, public ::testing::WithParamInterface<int32_t> {
 protected:
  void SetUp() override {
    RepoTestTarget::SetUp();
    useEncryptionVersion(GetParam());
    commit = makeObject(fixture("commit_v012.bin"));
    tree = makeObject(fixture("tree_v022.bin"), 2);
    smallBlob = makeObject(dataFromString(std::string(3000, 'q') + "small file data"), 1);
    otherBlob = makeObject(dataFromString("another small blob"), 2);
    largeBlob = makeObject(Data(200000, 0x5a), 2);
    treesPack = writePack(treesPackSet(), {*commit, *tree});
    blobsPack = writePack(blobsPackSet(), {*smallBlob, *otherBlob});
    writeStandalone(*largeBlob);
    forgetListings();
  }

  std::unique_ptr<Repo> open() {
    Error error;
    auto repo = Repo::create(bucket(), nullptr, nullptr, &listener, &error);
    EXPECT_TRUE(repo) << error.fullDescription();
    return repo;
  }

  Data uncompressed(const Data& data, const BlobKey& key) {
    std::optional<Data> plain = uncompress(data, key.compressionType(), nullptr);
    EXPECT_TRUE(plain);
    return plain.value_or(Data());
  }

  RecordingListener listener;
  std::optional<StoredObject> commit, tree, smallBlob, otherBlob, largeBlob;
  PackId treesPack{"", ""};
  PackId blobsPack{"", ""};
};

INSTANTIATE_TEST_SUITE_P(EncryptionVersions, RepoReadTest, ::testing::Values(1, 2, 3));

TEST_P(RepoReadTest, ReturnsCommitsTreesAndDecryptedBlobData) {
  auto repo = open();
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->objectEncryptorVersion(), GetParam());
  Error error;

  // The restore engine's first read: the all-zero key loads the blob cache.
  auto zero = BlobKey::createWithSHA1(kZeroSHA1, kStorageTypeS3, false, 0, nullptr);
  EXPECT_FALSE(repo->dataForBlobKey(*zero, &error));
  EXPECT_EQ(error.domain(), "RepoErrorDomain");
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), "object not found for " + kZeroSHA1);
  EXPECT_EQ(listener.activitiesCopy(),
            (std::vector<std::string>{"Reading pack list...", "Caching pack index 1 of 1"}));
  EXPECT_EQ(listener.finished, 1);
  EXPECT_FALSE(repo->dataForBlobKey(*zero, &error));
  EXPECT_EQ(listener.activitiesCopy().size(), 2u) << "the cache is loaded once";

  uint64_t commitSize = 0;
  auto c = repo->commitForBlobKey(commit->key, &commitSize, &error);
  ASSERT_TRUE(c) << error.fullDescription();
  EXPECT_EQ(commitSize, commit->content.size());

  uint64_t treeSize = 0;
  auto t = repo->treeForBlobKey(tree->key, &treeSize, &error);
  ASSERT_TRUE(t) << error.fullDescription();
  EXPECT_EQ(treeSize, tree->content.size());
  EXPECT_FALSE(t->childNodeNames().empty());

  for (const StoredObject* blob : {&*smallBlob, &*otherBlob, &*largeBlob}) {
    std::optional<Data> data = repo->dataForBlobKey(blob->key, &error);
    ASSERT_TRUE(data) << error.fullDescription();
    EXPECT_EQ(uncompressed(*data, blob->key), blob->content);
  }
}

// The restore's read: each blob's plaintext uncompressed once and checked
// against its id, never more of it than the caller allows.
TEST_P(RepoReadTest, UncompressedReadGivesTheCheckedPlaintextWithinItsLimit) {
  auto repo = open();
  ASSERT_TRUE(repo);
  for (const StoredObject* blob : {&*smallBlob, &*otherBlob, &*largeBlob}) {
    SCOPED_TRACE(blob->key.sha1());
    Error error;
    const uint64_t size = blob->content.size();
    std::optional<Data> data = repo->uncompressedDataForBlobKey(blob->key, size, &error);
    ASSERT_TRUE(data) << error.fullDescription();
    EXPECT_TRUE(*data == blob->content);
    EXPECT_FALSE(repo->uncompressedDataForBlobKey(blob->key, size - 1, &error));
    EXPECT_EQ(error.domain(), "RepoErrorDomain");
    EXPECT_EQ(error.code(), kErrorAbsurdLength);
    EXPECT_EQ(error.description(),
              "data of " + blob->key.sha1() + " exceed " + std::to_string(size - 1) + " bytes");
  }
  // Bytes that are not the object stay an error on this read too.
  StoredObject damaged = *largeBlob;
  damaged.stored[damaged.stored.size() / 2] ^= 0x01;
  writeStandalone(damaged);
  forgetListings();
  auto again = open();
  Error error;
  EXPECT_FALSE(again->uncompressedDataForBlobKey(largeBlob->key, largeBlob->content.size(), &error));
  EXPECT_NE(error.code(), 0);
}

// A tree whose record would uncompress to more than a tree record may have
// is refused before anything is uncompressed, with an error that names the
// tree and the bound.
TEST_P(RepoReadTest, TreeRecordAboveTheBoundIsRefusedNamingTheTreeAndTheBound) {
  // An LZ4 chunk whose header claims one byte more than the bound, over a
  // block long enough for the claim to be possible.
  const uint64_t claimed = Repo::kMaxTreeRecordLength + 1;
  Data chunk = {static_cast<uint8_t>(claimed >> 24), static_cast<uint8_t>(claimed >> 16),
                static_cast<uint8_t>(claimed >> 8), static_cast<uint8_t>(claimed)};
  chunk.resize(chunk.size() + claimed / 255 + 1024, 0x11);
  Data stored;
  std::string sha1;
  if (GetParam() == 1) {
    stored = *encryptor->encryptV1Data(chunk, nullptr);
    sha1 = SHA1Hash::hashData(stored);
  } else {
    sha1 = *encryptor->sha1HashForV2Data(dataFromString("a folder of very many entries"));
    stored = *encryptor->v2EncryptedObjectFromData(chunk, std::nullopt, std::nullopt, nullptr);
  }
  std::optional<BlobKey> key = BlobKey::createWithSHA1(sha1, kStorageTypeS3, true, kCompressionTypeLZ4, nullptr);
  ASSERT_TRUE(key);
  writePack(treesPackSet(), {StoredObject{*key, stored, Data()}});
  forgetListings();
  auto repo = open();
  ASSERT_TRUE(repo);
  Error error;
  EXPECT_FALSE(repo->treeForBlobKey(*key, &error));
  EXPECT_EQ(error.domain(), "RepoErrorDomain");
  EXPECT_EQ(error.code(), kErrorAbsurdLength);
  EXPECT_EQ(error.description(),
            "the record of tree " + sha1 + " is above the 268435456 bytes (256 MiB) that a tree record may have");
}

TEST_P(RepoReadTest, MissingRecordsAndObjectsAreNotFound) {
  auto repo = open();
  ASSERT_TRUE(repo);
  Error error;
  // A vault key is refused before anything is read.
  BlobKey vault(smallBlob->key, kStorageTypeGlacier);
  EXPECT_FALSE(repo->dataForBlobKey(vault, &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "invalid method doDataBlobForBlobKey: for Glacier BlobKey");
  EXPECT_TRUE(listener.activitiesCopy().empty());

  StoredObject absent = makeObject(dataFromString("never stored"));
  EXPECT_FALSE(repo->commitForBlobKey(absent.key, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), "Backup record " + absent.key.sha1() + " not found");
  EXPECT_FALSE(repo->treeForBlobKey(absent.key, &error));
  EXPECT_EQ(error.description(), "tree " + absent.key.sha1() + " not found");
  EXPECT_FALSE(repo->dataForBlobKey(absent.key, &error));
  EXPECT_EQ(error.description(), "object not found for " + absent.key.sha1());
}

// A blob in the pack set is read from there, never from a standalone copy
// (here a damaged one under the same name).
TEST_P(RepoReadTest, PackedBlobWinsOverAStandaloneCopy) {
  StoredObject copy = *smallBlob;
  copy.stored.assign(copy.stored.size(), 0x42);
  writeStandalone(copy);
  auto repo = open();
  Error error;
  std::optional<Data> data = repo->dataForBlobKey(smallBlob->key, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(uncompressed(*data, smallBlob->key), smallBlob->content);
}

// Stored bytes that do not decrypt, or are not the object asked for, are an
// error for the caller: never handed out as data.
TEST_P(RepoReadTest, DamagedStandaloneObjectIsAnErrorNotData) {
  StoredObject damaged = *largeBlob;
  damaged.stored[damaged.stored.size() / 2] ^= 0x01;
  writeStandalone(damaged);
  auto repo = open();
  Error error;
  EXPECT_FALSE(repo->dataForBlobKey(largeBlob->key, &error));
  EXPECT_EQ(error.code(), kErrorInvalidObject) << error.fullDescription();
}

// A cache row whose offset is wrong (the cache file is shared and
// writable): the read rebuilds the pack's index and then succeeds. The
// repository that meets the row is opened after the row went wrong, since a
// loaded cache is held in memory.
TEST_P(RepoReadTest, CorruptedCacheOffsetIsRepairedForTheReadThatFoundIt) {
  for (uint64_t bad : {uint64_t{3}, uint64_t{5000000000}}) {
    SCOPED_TRACE(bad);
    auto repo = open();
    Error error;
    ASSERT_TRUE(repo->dataForBlobKey(smallBlob->key, &error)) << error.fullDescription();
    {
      SqliteDatabase db(packSetDBPath(blobsPackSet()));
      ASSERT_TRUE(db.open());
      ASSERT_TRUE(db.executeUpdate("UPDATE pack_index_entries SET offset = ? WHERE object_sha1 = ?",
                                   {bad, smallBlob->key.sha1()}));
    }
    repo = open();
    std::optional<Data> data = repo->dataForBlobKey(smallBlob->key, &error);
    ASSERT_TRUE(data) << error.fullDescription();
    EXPECT_EQ(uncompressed(*data, smallBlob->key), smallBlob->content);
    EXPECT_TRUE(std::filesystem::exists(packPath(blobsPack, "index2")));
    std::filesystem::remove(packPath(blobsPack, "index2"));
  }
}

// A row that points at another object's record hands out nothing wrong.
TEST_P(RepoReadTest, RowPointingAtAnotherObjectIsRepaired) {
  auto repo = open();
  Error error;
  ASSERT_TRUE(repo->dataForBlobKey(otherBlob->key, &error));
  {
    SqliteDatabase db(packSetDBPath(blobsPackSet()));
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.executeUpdate(
        "UPDATE pack_index_entries SET offset = (SELECT offset FROM pack_index_entries WHERE "
        "object_sha1 = ?), length = (SELECT length FROM pack_index_entries WHERE object_sha1 = ?) "
        "WHERE object_sha1 = ?",
        {otherBlob->key.sha1(), otherBlob->key.sha1(), smallBlob->key.sha1()}));
  }
  repo = open();  // a loaded cache is held in memory
  std::optional<Data> data = repo->dataForBlobKey(smallBlob->key, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(uncompressed(*data, smallBlob->key), smallBlob->content);
}

// A pack whose index is gone at the target is rebuilt from the pack.
TEST_P(RepoReadTest, DeletedIndexIsRebuilt) {
  std::filesystem::remove(packPath(treesPack, "index"));
  auto repo = open();
  Error error;
  ASSERT_TRUE(repo->treeForBlobKey(tree->key, &error)) << error.fullDescription();
  ASSERT_TRUE(repo->commitForBlobKey(commit->key, &error)) << error.fullDescription();
  EXPECT_EQ(readFile(packPath(treesPack, "index2")).size(), 1032u + 2 * 40 + 20);
}

// An index written more than an hour after its pack is rebuilt before the
// load; one written exactly an hour later is used as it is.
TEST_P(RepoReadTest, SuspiciousIndexTimeMakesTheLoadRebuildIt) {
  for (int late : {3600, 3601}) {
    SCOPED_TRACE(late);
    std::filesystem::remove(packPath(blobsPack, "index2"));
    std::filesystem::remove(packSetDBPath(blobsPackSet()));
    setModificationTime(packPath(blobsPack, "pack"), 1700000000);
    setModificationTime(packPath(blobsPack, "index"), 1700000000 + late);
    forgetListings();
    auto repo = open();
    Error error;
    ASSERT_TRUE(repo->dataForBlobKey(smallBlob->key, &error)) << error.fullDescription();
    EXPECT_EQ(std::filesystem::exists(packPath(blobsPack, "index2")), late > 3600);
  }
}

// A pack replaced by another (its objects repacked) while this process's
// listing cache still shows the old one: the read lists the pack set afresh
// once and finds the object in the new pack.
TEST_P(RepoReadTest, PackRemovedAfterCachingMakesTheListingReloadOnce) {
  PackId repacked = writePack(blobsPackSet(), {*smallBlob});
  const std::string aside = root + "/aside";
  std::filesystem::create_directories(aside);
  for (const char* suffix : {"pack", "index"}) {
    std::filesystem::rename(packPath(repacked, suffix), aside + "/" + suffix);
  }
  forgetListings();
  auto repo = open();
  Error error;
  ASSERT_TRUE(repo->dataForBlobKey(otherBlob->key, &error)) << error.fullDescription();
  // Another process repacks: the new pack appears, the old one goes.
  for (const char* suffix : {"pack", "index"}) {
    std::filesystem::rename(aside + "/" + suffix, packPath(repacked, suffix));
    std::filesystem::remove(packPath(blobsPack, suffix));
  }
  std::filesystem::remove(cachedPackPath(blobsPack));

  std::optional<Data> data = repo->dataForBlobKey(smallBlob->key, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(uncompressed(*data, smallBlob->key), smallBlob->content);
  // An object that was only in the removed pack is missing now.
  EXPECT_FALSE(repo->dataForBlobKey(otherBlob->key, &error));
  EXPECT_EQ(error.description(), "object not found for " + otherBlob->key.sha1());
}

TEST_P(RepoReadTest, CancelDuringTheCacheLoadStopsTheRead) {
  listener.abortAfterActivities = 1;
  auto repo = open();
  Error error;
  EXPECT_FALSE(repo->dataForBlobKey(smallBlob->key, &error));
  EXPECT_EQ(error.domain(), "PackSetErrorDomain");
  EXPECT_EQ(error.code(), kErrorAbortRequested);
  EXPECT_EQ(error.description(), "abort requested");
}

// A standalone object fetched ahead is handed to the one read that takes
// it, checked against its key like every object; a read after that, and a
// read after the reader gave it up, read the target again.
TEST_P(RepoReadTest, ObjectFetchedAheadIsReadOnceAndChecked) {
  auto repo = open();
  ASSERT_TRUE(repo);
  Error error;
  EXPECT_FALSE(repo->isStandaloneDataBlob(largeBlob->key)) << "the cache is not loaded yet";
  auto zero = BlobKey::createWithSHA1(kZeroSHA1, kStorageTypeS3, false, 0, nullptr);
  EXPECT_FALSE(repo->dataForBlobKey(*zero, &error));
  EXPECT_TRUE(repo->isStandaloneDataBlob(largeBlob->key));
  EXPECT_FALSE(repo->isStandaloneDataBlob(smallBlob->key));
  EXPECT_FALSE(repo->isStandaloneDataBlob(BlobKey(largeBlob->key, kStorageTypeS3Glacier)));

  StoredObject damaged = *largeBlob;
  damaged.stored[damaged.stored.size() / 2] ^= 0x01;
  const uint64_t size = largeBlob->content.size();
  repo->startFetchingObjectsAhead(1024 * 1024);

  // Fetched ahead, then damaged at the target: the read gets the bytes
  // fetched ahead; the next read meets the damage.
  ASSERT_TRUE(repo->fetchDataObjectAhead(largeBlob->key, size, &error)) << error.fullDescription();
  writeStandalone(damaged);
  std::optional<Data> data = repo->uncompressedDataForBlobKey(largeBlob->key, size, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_TRUE(*data == largeBlob->content);
  EXPECT_FALSE(repo->uncompressedDataForBlobKey(largeBlob->key, size, &error));
  EXPECT_EQ(error.code(), kErrorInvalidObject) << error.fullDescription();

  // Damaged bytes fetched ahead fail the read that takes them.
  repo->stopFetchingObjectsAhead();
  repo->startFetchingObjectsAhead(1024 * 1024);
  ASSERT_TRUE(repo->fetchDataObjectAhead(largeBlob->key, size, &error));
  writeStandalone(*largeBlob);
  EXPECT_FALSE(repo->uncompressedDataForBlobKey(largeBlob->key, size, &error));
  EXPECT_EQ(error.code(), kErrorInvalidObject) << error.fullDescription();

  // Given up: the bytes held go, and the read finds the target's.
  repo->stopFetchingObjectsAhead();
  repo->startFetchingObjectsAhead(1024 * 1024);
  writeStandalone(damaged);
  ASSERT_TRUE(repo->fetchDataObjectAhead(largeBlob->key, size, &error));
  repo->doneWithDataBlob(largeBlob->key);
  writeStandalone(*largeBlob);
  data = repo->uncompressedDataForBlobKey(largeBlob->key, size, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_TRUE(*data == largeBlob->content);
}

class RepoOpenTest : public RepoTestTarget {};

TEST_F(RepoOpenTest, BlobsPackSetOfAVaultBackupSetAndDamagedSideDatabases) {
  useEncryptionVersion(3);
  Error error;
  auto repo = Repo::create(bucket(kStorageTypeGlacier), nullptr, nullptr, nullptr, &error);
  ASSERT_TRUE(repo) << error.fullDescription();
  EXPECT_EQ(repo->blobsPackSet().storageType(), kStorageTypeS3Glacier);
  EXPECT_EQ(repo->treesPackSet().storageType(), kStorageTypeS3);
  EXPECT_EQ(repo->blobsPackSet().packSetName(), blobsPackSet());
  EXPECT_EQ(repo->description(), "<Repo:bucket=" + repo->bucket()->description() + ">");

  // A damaged validated-object database does not stop the read side.
  writeFile(home + "/Library/Kiv/Cache.noindex/" + kTargetUUID + "/validated_sha1s.db", Data(4096, 'x'));
  repo = Repo::create(bucket(), nullptr, nullptr, nullptr, &error);
  ASSERT_TRUE(repo) << error.fullDescription();
  EXPECT_FALSE(repo->validatedSHA1sDB(&error));

  // Without the password in the keychain there is no repository.
  keychain->destroyItemForLabel(
      AppKeychain::sharedAppKeychain().encryptionPasswordLabelForS3BucketName("backups", kComputerUUID),
      kComputerUUID, nullptr);
  EXPECT_FALSE(Repo::create(bucket(), nullptr, nullptr, nullptr, &error));
}

}  // namespace
