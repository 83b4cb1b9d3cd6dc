/*
 * Drives the pack rewriter against a target directory, checking which packs it replaces, what goes
 * into the new ones and that needed objects stay readable. Test packs come from two routes:
 * commits made through the repository, whose head decides which objects are needed, and junk packs
 * built directly with PackBuilder. An object stops being needed when a commit without a parent
 * takes over as head. Tests then run the rewriter on one pack set at a time and compare the pack
 * files before and after. Those that read objects back mostly reopen the repository with its
 * caches deleted first, so that stale cache rows can't answer.
 */
#include "repo/S3PackSetRewriter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "keelson/crypto/SHA1Hash.h"
#include "keelson/shared/ErrorCodes.h"
#include "repo/Commit.h"
#include "repo/Depot.h"
#include "repo/Node.h"
#include "repo/PackBuilder.h"
#include "repo/PackIndex.h"
#include "repo/SynchronousPackSet.h"
#include "repo/Tree.h"
#include "repo/TreeBuilder.h"
#include "repo/WriterTestTarget.h"

namespace {

using namespace repotarget;
using namespace writertest;

class RewriterTest : public WriterTestTarget {
 protected:
  void setUpVersion(int32_t version) {
    useEncryptionVersion(version);
    openRepo();
  }

  // A commit of one folder holding one file per blob; made the head. The
  // blob and tree packs are written by the head move.
  BlobKey commitFiles(const std::vector<BlobKey>& blobs, const std::optional<BlobKey>& parent, bool rewrite) {
    // The order matters: the commit holds the tree's key, so the tree is put first, and the head
    // moves last because that move writes the packs. Passing no parent together with `rewrite`
    // true cuts off the former history, which leaves its objects unneeded unless the new tree
    // names them.
    TreeBuilder builder;
    builder.setMode(040755);
    for (size_t i = 0; i < blobs.size(); i++) {
      builder.addNode("file" + std::to_string(i),
                      std::make_shared<Node>(std::vector<BlobKey>{blobs[i]}, 1, std::nullopt, 0, std::nullopt, 0,
                                             0, 0100644, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, std::nullopt,
                                             std::nullopt, 0, 0, false));
    }
    std::shared_ptr<Tree> tree = builder.build();
    Error error;
    std::optional<BlobKey> treeKey = repo->putTree(tree.get(), &error);
    EXPECT_TRUE(treeKey) << error.fullDescription();
    Commit commit(std::string("me"), std::string(), parent, *treeKey, std::string("file://host/x"),
                  Date::now(), std::vector<CommitFailedFile>(), false, true, std::nullopt, std::string("test"));
    std::optional<BlobKey> key = repo->putCommit(commit, &error);
    EXPECT_TRUE(key) << error.fullDescription();
    EXPECT_TRUE(repo->setHeadBlobKey(*key, rewrite, &error)) << error.fullDescription();
    return *key;
  }

  bool rewrite(const std::string& packSetName, Error* error) {
    // A new rewriter is made for each call, after the test has moved the head or added packs.
    // False means that either the creation or the rewrite failed, with the reason in `error`.
    std::unique_ptr<S3PackSetRewriter> rewriter = S3PackSetRewriter::create(*repo, repo->depot(), error);
    return rewriter && rewriter->rewritePackSetWithName(packSetName, error);
  }

  // Reopens with empty pack-set caches, as a restore on another computer.
  void reopenFresh() {
    // The repository goes first because it holds loaded caches in memory; deleting the files alone
    // would not make it forget them.
    repo.reset();
    std::filesystem::remove_all(home + "/Library/Kiv/Cache.noindex/" + kTargetUUID + "/" + kComputerUUID);
    openRepo();
  }

  // A pack of unneeded objects (random bytes under random ids), written
  // past the pack set.
  // `extra` objects (stored bytes, id) go into the pack too.
  void writeJunkPack(const std::vector<std::pair<Data, std::string>>& extra, uint32_t seed) {
    Data buffer;
    PackBuilder builder(*depot, kStorageTypeS3, blobsPackSet(), buffer, false);
    // These bytes are already in stored form, so they go in unchanged under their existing id,
    // making a second copy of the same object.
    for (const auto& [stored, sha1] : extra) builder.addData(stored, sha1);
    // The seed must differ between packs, since equal seeds give equal bytes and so the same
    // object id.
    Data junk = noise(2000, seed);
    builder.addData(junk, SHA1Hash::hashData(junk));
    Error error;
    EXPECT_TRUE(builder.commit(&error)) << error.fullDescription();
  }
};

class RewriterVersionTest : public RewriterTest, public ::testing::WithParamInterface<int32_t> {};
// The two versions form ids differently: version 1 hashes the stored bytes, while version 3
// derives the id from the plaintext.
INSTANTIATE_TEST_SUITE_P(EncryptionVersions, RewriterVersionTest, ::testing::Values(1, 3));

TEST_P(RewriterVersionTest, KeepsEveryNeededObjectAndDropsPoorlyUsedPacks) {
  setUpVersion(GetParam());
  std::vector<Data> contents;
  std::vector<BlobKey> blobs;
  for (uint32_t i = 0; i < 4; i++) {
    contents.push_back(noise(2000, i + 1));
    blobs.push_back(storeBlob(contents.back(), kCompressionTypeNone));
  }
  BlobKey first = commitFiles(blobs, std::nullopt, false);
  ASSERT_EQ(packFiles(blobsPackSet()).size(), 1u);
  const std::string oldBlobPack = packFiles(blobsPackSet()).front();
  const std::string oldTreePack = packFiles(treesPackSet()).front();

  // A rewritten history that keeps only the first blob and adds one.
  const Data added = noise(3000, 77);
  BlobKey addedKey = storeBlob(added, kCompressionTypeNone);
  // With no parent, only blobs[0] and the added blob remain reachable. The first pack is then
  // about a quarter used: one of four 2,000-byte blobs.
  BlobKey second = commitFiles({blobs[0], addedKey}, std::nullopt, true);
  ASSERT_EQ(packFiles(blobsPackSet()).size(), 2u);
  ASSERT_EQ(packFiles(treesPackSet()).size(), 2u);

  Error error;
  ASSERT_TRUE(rewrite(blobsPackSet(), &error)) << error.fullDescription();
  ASSERT_TRUE(rewrite(treesPackSet(), &error)) << error.fullDescription();
  std::vector<std::string> blobPacks = packFiles(blobsPackSet());
  std::vector<std::string> treePacks = packFiles(treesPackSet());
  // One is the pack of the added blob, still fully used; the other is new and holds blobs[0],
  // carried over from the old pack.
  EXPECT_EQ(blobPacks.size(), 2u);
  EXPECT_EQ(std::count(blobPacks.begin(), blobPacks.end(), oldBlobPack), 0);
  // Nothing in the old tree pack is reachable from the new head, so it goes without a replacement.
  EXPECT_EQ(treePacks.size(), 1u);
  EXPECT_EQ(std::count(treePacks.begin(), treePacks.end(), oldTreePack), 0);
  EXPECT_FALSE(std::filesystem::exists(targetPath + "/" + kComputerUUID + "/packsets/" + blobsPackSet() + "/" +
                                       oldBlobPack.substr(0, 40) + ".index"));

  reopenFresh();
  std::shared_ptr<Commit> commit = repo->commitForBlobKey(second, &error);
  ASSERT_TRUE(commit) << error.fullDescription();
  ASSERT_TRUE(repo->treeForBlobKey(commit->treeBlobKey(), &error)) << error.fullDescription();
  EXPECT_EQ(readBlob(*repo, blobs[0]), contents[0]);
  EXPECT_EQ(readBlob(*repo, addedKey), added);
  EXPECT_FALSE(repo->dataForBlobKey(blobs[1], &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_FALSE(repo->commitForBlobKey(first, &error));
}

TEST_P(RewriterVersionTest, NeededObjectInTwoSelectedPacksIsWrittenOnce) {
  setUpVersion(GetParam());
  const Data small = dataFromString("needed in three packs");
  BlobKey smallKey = storeBlob(small, kCompressionTypeNone);
  BlobKey bigKey = storeBlob(noise(3000, 5), kCompressionTypeNone);
  commitFiles({smallKey, bigKey}, std::nullopt, false);
  Error error;
  // Fetches the object as stored, not its plaintext, so the junk packs can carry exact copies.
  std::optional<Data> stored = repo->blobsPackSet().dataForSHA1(smallKey.sha1(), false, &error);
  ASSERT_TRUE(stored) << error.fullDescription();
  // In each junk pack the needed share is tiny: under version 1, 32 of 2,032 stored bytes, about
  // 1.6 %. Both are therefore selected, while the first pack, fully needed, stays.
  writeJunkPack({{*stored, smallKey.sha1()}}, 1);
  writeJunkPack({{*stored, smallKey.sha1()}}, 2);
  ASSERT_EQ(packFiles(blobsPackSet()).size(), 3u);
  const std::vector<std::string> before = packFiles(blobsPackSet());

  ASSERT_TRUE(rewrite(blobsPackSet(), &error)) << error.fullDescription();
  std::vector<std::string> after = packFiles(blobsPackSet());
  ASSERT_EQ(after.size(), 2u);
  for (const std::string& pack : after) {
    // Packs that existed before are skipped, leaving the newly written one, whose index must list
    // the object a single time although two selected packs held it.
    if (std::count(before.begin(), before.end(), pack)) continue;
    PackId id(blobsPackSet(), pack.substr(0, 40));
    std::optional<Data> index = depot->indexDataForPackId(id, &error);
    ASSERT_TRUE(index) << error.fullDescription();
    std::optional<std::vector<PackIndexEntry>> entries = PackIndex(id, *index).packIndexEntries(&error);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().objectSHA1(), smallKey.sha1());
  }
  reopenFresh();
  EXPECT_EQ(readBlob(*repo, smallKey), small);
}

TEST_F(RewriterTest, OnePackIsNeverRewrittenAndAtMostTwentyPerRun) {
  setUpVersion(1);
  BlobKey needed = storeBlob(noise(1000, 3), kCompressionTypeNone);
  commitFiles({needed}, std::nullopt, false);
  Error error;
  ASSERT_TRUE(rewrite(blobsPackSet(), &error)) << error.fullDescription();
  EXPECT_EQ(packFiles(blobsPackSet()).size(), 1u);

  // 25 packs of nothing needed: only 20 go in one run.
  for (uint32_t i = 0; i < 25; i++) writeJunkPack({}, 100 + i);
  ASSERT_EQ(packFiles(blobsPackSet()).size(), 26u);
  ASSERT_TRUE(rewrite(blobsPackSet(), &error)) << error.fullDescription();
  // 26 - 20 = 6: a pack with nothing needed leaves no replacement behind. The second run takes the
  // remaining 5 and keeps the needed one.
  EXPECT_EQ(packFiles(blobsPackSet()).size(), 6u);
  ASSERT_TRUE(rewrite(blobsPackSet(), &error)) << error.fullDescription();
  EXPECT_EQ(packFiles(blobsPackSet()).size(), 1u);
  reopenFresh();
  EXPECT_EQ(readBlob(*repo, needed), noise(1000, 3));
}

// Version-1 objects are the data rounded up to a multiple of 16 bytes.
TEST_F(RewriterTest, PacksBelowFortyPercentAreSelected) {
  struct Case {
    size_t neededLength, unneededLength;  // plaintext
    bool rewritten;
  } cases[] = {
      {20, 40, false},     // 32 of 80 stored bytes: exactly 40 %
      {6370, 9605, true},  // 6,384 of 16,000: 39.9 %
  };
  for (const Case& c : cases) {
    // Each case needs an empty target, so that front() below is the pack just written and not one
    // from the previous case. The framework's own SetUp and TearDown surround the whole loop.
    TearDown();
    SetUp();
    setUpVersion(1);
    BlobKey needed = storeBlob(noise(c.neededLength, 1), kCompressionTypeNone);
    BlobKey unneeded = storeBlob(noise(c.unneededLength, 2), kCompressionTypeNone);
    commitFiles({needed, unneeded}, std::nullopt, false);
    const std::string oldPack = packFiles(blobsPackSet()).front();
    // Puts a second pack in the set, since a lone pack is never rewritten and the percentage would
    // not matter.
    BlobKey other = storeBlob(noise(500, 3), kCompressionTypeNone);
    commitFiles({needed, other}, std::nullopt, true);
    Error error;
    ASSERT_TRUE(rewrite(blobsPackSet(), &error)) << error.fullDescription();
    std::vector<std::string> packs = packFiles(blobsPackSet());
    // The old name disappears just when the pack was rewritten. The 40 % case pins the comparison
    // as strict: a pack exactly at the limit stays.
    EXPECT_EQ(std::count(packs.begin(), packs.end(), oldPack) == 0, c.rewritten) << c.neededLength;
  }
}

}  // namespace
