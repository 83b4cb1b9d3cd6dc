/*
 * Stores blobs, trees and commits in a temporary folder target, then checks what the repository
 * answers and which files lie at the target. The usual path is storeBlob, putTree or putCommit,
 * then commitPacksIfNecessary to write out the packs, then a look at the pack files or a read
 * back, in some tests after reopenFresh has thrown the local cache away. Objects large enough to
 * stand alone are looked for through objectPath instead. The computer's keys are laid out before a
 * repository is opened, because writing and reading both depend on them. The parameterised tests
 * branch on the encryption version, since version 1 names an object by its stored bytes and
 * versions 2 and 3 by its content.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "keelson/shared/ErrorCodes.h"
#include <unordered_set>

#include "repo/Commit.h"
#include "repo/Depot.h"
#include "repo/Node.h"
#include "repo/SynchronousPackSet.h"
#include "repo/Tree.h"
#include "repo/TreeBuilder.h"
#include "repo/ValidatedSHA1sDB.h"
#include "repo/WriterTestTarget.h"

namespace {

using namespace repotarget;
using namespace writertest;

// The test parameter is the encryption version: 1, 2 or 3. Tests ask GetParam() where the versions
// differ in keys, in sizes or in the validation call.
class RepoWriterTest : public WriterTestTarget, public ::testing::WithParamInterface<int32_t> {
 protected:
  // The order matters: the base class makes the folders, keychain and target, the version's keys
  // are then written to that target, and the repository is opened last.
  void SetUp() override {
    WriterTestTarget::SetUp();
    useEncryptionVersion(GetParam());
    openRepo();
  }

  // Reopens the repository with its pack-set caches gone, so that what is
  // read comes from the packs and indexes at the target.
  void reopenFresh(uint32_t storageType = kStorageTypeS3) {
    // The repository is released before its cache folder is deleted, so that the old instance has
    // no part in what the new one reads. The target folder lies outside the home folder and is
    // left as it was.
    repo.reset();
    std::filesystem::remove_all(home + "/Library/Kiv/Cache.noindex/" + kTargetUUID + "/" + kComputerUUID);
    openRepo(storageType);
  }

  // The first two characters of the SHA-1 name a folder and the rest names the file: "ab12..."
  // lies at objects/ab/12... The storage type plays no part in the path.
  std::string objectPath(const BlobKey& key) const {
    return targetPath + "/" + kComputerUUID + "/objects/" + key.sha1().substr(0, 2) + "/" + key.sha1().substr(2);
  }
};

INSTANTIATE_TEST_SUITE_P(EncryptionVersions, RepoWriterTest, ::testing::Values(1, 2, 3));

TEST_P(RepoWriterTest, WhatTheWriterStoresTheReaderReadsBack) {
  Error error;
  const Data small = dataFromString(std::string(3000, 'a') + "small text");
  // Must still be 65,536 bytes or more once stored, even after LZ4, because the test later expects
  // this blob as a standalone object.
  const Data large = noise(200000, 1);
  struct Blob {
    Data plaintext;
    int32_t compressionType;
  } blobs[] = {
      {small, kCompressionTypeLZ4},
      {dataFromString("gzip me please, gzip me please"), kCompressionTypeGzip},
      {dataFromString("stored as it is"), kCompressionTypeNone},
      {large, kCompressionTypeLZ4},
      {Data(), kCompressionTypeNone},
  };
  // Empty data is never LZ4-compressed: its key says none.
  std::optional<BlobKey> emptyKey = GetParam() == 1
                                        ? repo->blobKeyForV1Data(Data(), kCompressionTypeLZ4, &error)
                                        : repo->blobKeyForV2Data(Data(), kCompressionTypeLZ4, &error);
  ASSERT_TRUE(emptyKey) << error.fullDescription();
  EXPECT_EQ(emptyKey->compressionType(), kCompressionTypeNone);

  // Runs parallel to blobs: keys[i] belongs to blobs[i]. Later checks rely on the positions, with
  // keys[0] the small packed blob and keys[3] the large one.
  std::vector<BlobKey> keys;
  for (const Blob& b : blobs) {
    bool uploaded = false;
    keys.push_back(storeBlob(b.plaintext, b.compressionType, &uploaded));
    if (GetParam() != 1) { EXPECT_TRUE(uploaded); }
    EXPECT_TRUE(keys.back().stretchEncryptionKey());
    EXPECT_EQ(keys.back().storageType(), kStorageTypeS3);
  }

  // Storing goes from the bottom up, because a parent holds the keys of its children: the
  // subtree's key goes into a node of the root tree, and the root's key into the commit.
  TreeBuilder sub;
  sub.setOwner(501, 20).setMode(040755).setModificationTime(1600000000, 123456789);
  std::shared_ptr<Tree> subTree = sub.build();
  std::optional<BlobKey> subKey = repo->putTree(subTree.get(), &error);
  ASSERT_TRUE(subKey) << error.fullDescription();
  EXPECT_EQ(subKey->compressionType(), kCompressionTypeLZ4);
  EXPECT_EQ(subKey->storageType(), kStorageTypeS3);

  // Hides the fixture's string member of the same name for the rest of this test. The fixture's
  // own methods still see the member.
  TreeBuilder root;
  // The file node refers to keys[0] alone, so the other four blobs are stored but belong to no
  // tree. That decides the set of reachable SHA-1s checked at the end.
  root.addNode("file.txt", std::make_shared<Node>(std::vector<BlobKey>{keys[0]}, small.size(), std::nullopt, 0,
                                                  std::nullopt, 501, 20, 0100644, 1600000001, 5, 0, 1, 2, 1, 0,
                                                  1600000002, 6, 8, 4096, 0, 0, std::nullopt, std::nullopt,
                                                  1500000000, 7, false))
      .addNode("sub", std::make_shared<Node>(*subKey, false, 0))
      .setOwner(501, 20)
      .setMode(040700)
      .setModificationTime(1600000003, 999999999);
  std::shared_ptr<Tree> rootTree = root.build();
  std::optional<BlobKey> rootKey = repo->putTree(rootTree.get(), &error);
  ASSERT_TRUE(rootKey) << error.fullDescription();

  Commit commit(std::string("me"), std::string("comment"), std::nullopt, *rootKey,
                std::string("file://host/Users/me"), Date(1600000004), std::vector<CommitFailedFile>(), false, true,
                std::nullopt, std::string("test"));
  std::optional<BlobKey> commitKey = repo->putCommit(commit, &error);
  ASSERT_TRUE(commitKey) << error.fullDescription();
  EXPECT_EQ(commitKey->compressionType(), kCompressionTypeNone);
  // Packs have to be written out before the repository is dropped, since everything below is read
  // by a new instance that starts without a cache.
  ASSERT_TRUE(repo->commitPacksIfNecessary(&error)) << error.fullDescription();

  reopenFresh();
  std::shared_ptr<Commit> readCommit = repo->commitForBlobKey(*commitKey, &error);
  ASSERT_TRUE(readCommit) << error.fullDescription();
  EXPECT_EQ(readCommit->treeBlobKey(), *rootKey);
  EXPECT_EQ(readCommit->author(), std::optional<std::string>("me"));
  EXPECT_FALSE(readCommit->parentCommitBlobKey());

  // isEqual compares against the tree built in memory, so values that a round trip could cut
  // short, such as the 999999999 nanoseconds, are part of the check.
  std::shared_ptr<Tree> readRoot = repo->treeForBlobKey(*rootKey, &error);
  ASSERT_TRUE(readRoot) << error.fullDescription();
  EXPECT_TRUE(readRoot->isEqual(*rootTree));
  std::shared_ptr<Tree> readSub = repo->treeForBlobKey(*subKey, &error);
  ASSERT_TRUE(readSub) << error.fullDescription();
  EXPECT_TRUE(readSub->isEqual(*subTree));

  for (size_t i = 0; i < keys.size(); i++) {
    EXPECT_EQ(readBlob(*repo, keys[i]), blobs[i].plaintext) << i;
    std::optional<uint64_t> size = repo->sizeOfBlobInCacheForBlobKey(keys[i], &error);
    ASSERT_TRUE(size) << error.fullDescription();
    // The empty blob under version 1 is the one case excused from having a size above zero.
    if (!blobs[i].plaintext.empty() || GetParam() != 1) { EXPECT_GT(*size, 0u) << i; }
  }
  // The large blob is a standalone object, the others are packed.
  EXPECT_TRUE(std::filesystem::exists(objectPath(keys[3])));
  bool isPacked = false;
  EXPECT_EQ(repo->containsBlobInCacheForBlobKey(keys[0], &isPacked, &error), std::optional<bool>(true));
  EXPECT_TRUE(isPacked);
  // Reset because the call before left it true, and the standalone blob must not be reported as
  // packed.
  isPacked = false;
  EXPECT_EQ(repo->containsBlobInCacheForBlobKey(keys[3], &isPacked, &error), std::optional<bool>(true));
  EXPECT_FALSE(isPacked);
  EXPECT_EQ(repo->containsBlobsInCacheForBlobKeys(keys, &error), std::optional<bool>(true));
  // Forty hex digits make a well-formed SHA-1 that belongs to no stored object. Paired with a key
  // that is present, it shows that one missing blob makes the answer for the whole list false.
  auto absent = BlobKey::createWithSHA1(std::string(40, 'e'), kStorageTypeS3, true, 0, nullptr);
  EXPECT_EQ(repo->containsBlobsInCacheForBlobKeys({keys[0], *absent}, &error), std::optional<bool>(false));

  // Everything the commit reaches.
  std::unordered_set<std::string> sha1s;
  ASSERT_TRUE(repo->addSHA1sForCommitBlobKey(*commitKey, sha1s, &error)) << error.fullDescription();
  // An exact comparison: the commit, both trees and the one blob a node refers to. The four blobs
  // without a node must not appear.
  EXPECT_EQ(sha1s, (std::unordered_set<std::string>{commitKey->sha1(), rootKey->sha1(), subKey->sha1(),
                                                    keys[0].sha1()}));
}

// An encrypted object shorter than 65,536 bytes is packed; one of that size
// or more is standalone. Version 1 ciphertext is the data rounded up to the
// next multiple of 16; versions 2 and 3 add their 116-byte header.
TEST_P(RepoWriterTest, StoredSizeDecidesPackedOrStandalone) {
  struct Case {
    size_t plaintextLength;
    bool packed;
  };
  std::vector<Case> cases;
  // For version 1, 65,519 bytes round up to 65,520. 65,520 is already a multiple of 16 and still
  // gains a full block, giving 65,536, which is exactly the limit and so standalone.
  if (GetParam() == 1) {
    cases = {{65519, true} /* 65,520 stored */, {65520, false} /* 65,536 stored */};
  } else {
    // 65,407 bytes round up to 65,408, and the 116-byte header makes 65,524. One byte more gives
    // 65,424 + 116 = 65,540. The limit itself can't be hit here, as 65,536 - 116 is no multiple of
    // 16.
    cases = {{65407, true} /* 65,524 stored */, {65408, false} /* 65,540 stored */};
  }
  for (const Case& c : cases) {
    // Stored without compression, so that the plaintext length alone decides the stored length.
    BlobKey key = storeBlob(noise(c.plaintextLength, static_cast<uint32_t>(c.plaintextLength)),
                            kCompressionTypeNone);
    bool isPacked = false;
    Error error;
    EXPECT_EQ(repo->containsBlobInCacheForBlobKey(key, &isPacked, &error), std::optional<bool>(true));
    EXPECT_EQ(isPacked, c.packed) << c.plaintextLength;
    EXPECT_EQ(std::filesystem::exists(objectPath(key)), !c.packed) << c.plaintextLength;
  }
}

TEST_P(RepoWriterTest, StoringAgainWritesNothing) {
  bool uploaded = false;
  const Data data = dataFromString("the same blob twice");
  BlobKey first = storeBlob(data, kCompressionTypeLZ4, &uploaded);
  EXPECT_TRUE(uploaded);
  BlobKey second = storeBlob(data, kCompressionTypeLZ4, &uploaded);
  // The flag still holds true from the first call, so this passes only if the second call sets it
  // to false.
  EXPECT_FALSE(uploaded);
  // Versions 2 and 3 derive the name from the content with a keyed SHA-1, so equal data must give
  // an equal key. For version 1 the test asks no more than that nothing is uploaded.
  if (GetParam() != 1) { EXPECT_EQ(first, second); }

  Error error;
  TreeBuilder builder;
  builder.setMode(040755);
  std::shared_ptr<Tree> tree = builder.build();
  std::optional<BlobKey> key = repo->putTree(tree.get(), &error);
  ASSERT_TRUE(key) << error.fullDescription();
  ASSERT_TRUE(repo->commitPacksIfNecessary(&error)) << error.fullDescription();
  EXPECT_EQ(packFiles(treesPackSet()).size(), 1u);
  // The tree is now in a written pack. Putting it again must find it there and return the same
  // key, and the commit that follows must have nothing to write, so the count stays at one.
  std::optional<BlobKey> again = repo->putTree(tree.get(), &error);
  ASSERT_TRUE(again) << error.fullDescription();
  EXPECT_EQ(*again, *key);
  ASSERT_TRUE(repo->commitPacksIfNecessary(&error)) << error.fullDescription();
  EXPECT_EQ(packFiles(treesPackSet()).size(), 1u);
  EXPECT_EQ(packFiles(blobsPackSet()).size(), 1u);

  // A null tree is refused with an error and no key, rather than being dereferenced.
  EXPECT_FALSE(repo->putTree(nullptr, &error));
  EXPECT_EQ(error.description(), "putTree: Tree may not be nil!");
}

// A folder target keeps standalone objects of both storage types in one
// place; packs of storage type 3 lie under "glacier/".
TEST_P(RepoWriterTest, VaultBackupSetStoresNewDataAsS3Glacier) {
  // Replaces the repository that SetUp opened for S3. The type asked for is kStorageTypeGlacier,
  // while the keys of new data must carry kStorageTypeS3Glacier.
  openRepo(kStorageTypeGlacier);
  const Data large = noise(100000, 9);
  const Data small = dataFromString("small blob of a vault backup set");
  BlobKey key = storeBlob(large, kCompressionTypeNone);
  BlobKey smallKey = storeBlob(small, kCompressionTypeNone);
  EXPECT_EQ(key.storageType(), kStorageTypeS3Glacier);
  EXPECT_EQ(smallKey.storageType(), kStorageTypeS3Glacier);
  Error error;
  ASSERT_TRUE(repo->commitPacksIfNecessary(&error)) << error.fullDescription();
  EXPECT_TRUE(std::filesystem::exists(objectPath(key)));
  EXPECT_EQ(packFiles(blobsPackSet(), true).size(), 1u);
  EXPECT_TRUE(packFiles(blobsPackSet(), false).empty());
  // The storage type has to be passed again, as reopenFresh would otherwise open the repository
  // for S3.
  reopenFresh(kStorageTypeGlacier);
  EXPECT_EQ(readBlob(*repo, key), large);
  EXPECT_EQ(readBlob(*repo, smallKey), small);
}

TEST_P(RepoWriterTest, ValidationReplacesADamagedStandaloneObjectAndRemembersTheDate) {
  const Data large = noise(100000, 3);
  Error error;
  std::optional<Data> compressed = compress(large, kCompressionTypeNone, &error);
  // What the writer has for the object: for version 1 the stored bytes, for
  // versions 2 and 3 the compressed plaintext.
  Data given;
  BlobKey key = storeBlob(large, kCompressionTypeNone);
  if (GetParam() == 1) {
    // Read while the object is still intact. Taken after the damage, these bytes would no longer
    // match the SHA-1 in the key.
    given = readFile(objectPath(key));
  } else {
    given = *compressed;
  }
  // Calls the validation that fits the encryption version and expects success in each case.
  // Whether the object had to be written again is told through uploaded alone.
  auto validate = [&](bool* uploaded) {
    Error e;
    bool ok = GetParam() == 1
                  ? repo->validateBlobKeyV1CompressedEncryptedData(key, given, uploaded, nullptr, &e)
                  : repo->validateBlobKeyV2CompressedData(key, given, uploaded, nullptr, &e);
    EXPECT_TRUE(ok) << e.fullDescription();
  };
  // Changes the last byte and keeps the length, so the size gives nothing away. The XOR undoes
  // itself when applied twice, so the second use below counts as damage only because validation
  // has put back an intact object in between. The write bypasses the connection, hence the cached
  // listings must be dropped.
  auto damage = [&] {
    Data stored = readFile(objectPath(key));
    stored[stored.size() - 1] ^= 0x55;
    writeFile(objectPath(key), stored);
    // The target reports the checksum of what it holds now.
    forgetListings();
  };

  // Storing an object does not count as validating it.
  EXPECT_FALSE(repo->didValidateBlobKey(key));
  damage();
  bool uploaded = false;
  validate(&uploaded);
  EXPECT_TRUE(uploaded);
  EXPECT_TRUE(repo->didValidateBlobKey(key));
  EXPECT_EQ(readBlob(*repo, key), large);

  // Validated 179 days ago: not looked at again, so damage goes unseen.
  damage();
  // The clock is moved by hand and each step adds to the last: 179 days here, then 2 more for 181.
  // The limit is thus shown to lie between the two.
  clock->setNow(clock->now().dateByAddingTimeInterval(179 * 86400.0));
  uploaded = false;
  validate(&uploaded);
  EXPECT_FALSE(uploaded);
  // 181 days: validated again and replaced.
  clock->setNow(clock->now().dateByAddingTimeInterval(2 * 86400.0));
  // The skipped validation must not have renewed the date. Had it done so, just 2 days would have
  // passed and the key would still count as validated.
  EXPECT_FALSE(repo->didValidateBlobKey(key));
  validate(&uploaded);
  EXPECT_TRUE(uploaded);
  EXPECT_EQ(readBlob(*repo, key), large);

  // An intact object is only dated.
  clock->setNow(clock->now().dateByAddingTimeInterval(200 * 86400.0));
  // Counted from the replacement, 200 days is past the limit again, so the object really is
  // checked. It is found intact, and therefore gets a new date without an upload.
  uploaded = false;
  validate(&uploaded);
  EXPECT_FALSE(uploaded);
  EXPECT_TRUE(repo->didValidateBlobKeys({key}));
}

TEST_P(RepoWriterTest, ValidationOfPackedAndAbsentObjects) {
  const Data small = dataFromString("a small packed blob");
  Error error;
  std::optional<Data> compressed = compress(small, kCompressionTypeLZ4, &error);
  BlobKey key = storeBlob(small, kCompressionTypeLZ4);
  ASSERT_TRUE(repo->commitPacksIfNecessary(&error)) << error.fullDescription();
  Data given = *compressed;
  // Version 1 validation takes the stored, encrypted bytes. For a packed object they come out of
  // the pack set, as there is no file of its own to read.
  if (GetParam() == 1) given = *repo->blobsPackSet().dataForSHA1(key.sha1(), false, nullptr);
  bool uploaded = false;
  bool ok = GetParam() == 1 ? repo->validateBlobKeyV1CompressedEncryptedData(key, given, &uploaded, nullptr, &error)
                            : repo->validateBlobKeyV2CompressedData(key, given, &uploaded, nullptr, &error);
  ASSERT_TRUE(ok) << error.fullDescription();
  // A packed object that is present is not written again, yet it is recorded as validated.
  EXPECT_FALSE(uploaded);
  EXPECT_TRUE(repo->didValidateBlobKey(key));

  if (GetParam() != 1) {
    // Not stored yet: validation stores it.
    const Data other = dataFromString("never stored before");
    // Computes the key without storing anything. With no compression the plaintext is also the
    // compressed data, so the same bytes can be handed to the validation call.
    std::optional<BlobKey> otherKey = repo->blobKeyForV2Data(other, kCompressionTypeNone, &error);
    ASSERT_TRUE(otherKey);
    uploaded = false;
    ASSERT_TRUE(repo->validateBlobKeyV2CompressedData(*otherKey, other, &uploaded, nullptr, &error));
    EXPECT_TRUE(uploaded);
    ASSERT_TRUE(repo->commitPacksIfNecessary(&error)) << error.fullDescription();
    EXPECT_EQ(readBlob(*repo, *otherKey), other);
  }
}

}  // namespace

namespace {

using namespace repotarget;
using namespace writertest;

// Takes no parameter and opens no repository in SetUp, so a test must call useEncryptionVersion
// and then openRepo itself.
class RepoWriterHousekeepingTest : public WriterTestTarget {};

TEST_F(RepoWriterHousekeepingTest, DeletedTreeIsGoneAndItsPackNeighboursStay) {
  useEncryptionVersion(3);
  openRepo();
  Error error;
  // The trees differ in their mode alone, which is enough to give them different content and so
  // different keys.
  TreeBuilder a, b;
  a.setMode(040700);
  b.setMode(040755);
  std::shared_ptr<Tree> treeA = a.build(), treeB = b.build();
  std::optional<BlobKey> keyA = repo->putTree(treeA.get(), &error);
  std::optional<BlobKey> keyB = repo->putTree(treeB.get(), &error);
  ASSERT_TRUE(keyA && keyB) << error.fullDescription();
  // Both trees are put before this one commit, so that they end up as neighbours in a pack.
  ASSERT_TRUE(repo->commitPacksIfNecessary(&error)) << error.fullDescription();
  ASSERT_TRUE(repo->consolidatePacks(&error)) << error.fullDescription();

  ASSERT_TRUE(repo->deleteTreeWithBlobKey(*keyA, &error)) << error.fullDescription();
  // Clears the local pack-set caches, so that the lookups below can't be answered from entries
  // made before the deletion.
  ASSERT_TRUE(repo->clearItemsDBCachesForPackSetsAndRefs(&error)) << error.fullDescription();
  // One pack remains because the second tree still needs it.
  EXPECT_EQ(packFiles(treesPackSet()).size(), 1u);
  EXPECT_FALSE(repo->treeForBlobKey(*keyA, &error));
  // The error code matters as much as the failure: a deleted tree must read as not found, not as a
  // damaged pack or a failed read.
  EXPECT_EQ(error.code(), kErrorNotFound);
  std::shared_ptr<Tree> readB = repo->treeForBlobKey(*keyB, &error);
  ASSERT_TRUE(readB) << error.fullDescription();
  EXPECT_TRUE(readB->isEqual(*treeB));
  // Deleting what is not there is no failure.
  EXPECT_TRUE(repo->deleteTreeWithBlobKey(*keyA, &error)) << error.fullDescription();
}

}  // namespace
