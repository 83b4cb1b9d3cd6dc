// A target that answers with the wrong files: another pack's bytes for a
// pack, another pack's index for an index, another object's bytes for an
// object, an index dated after its pack. The read fails for what needs the
// wrong file (or succeeds where the pack itself is fine), nothing is written
// to the target but a correct rebuilt "index2" (the old "index" removed only
// after it was stored), and a later run from the same home against the
// honest target reads every object, without anyone clearing a cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/sqlite/SqliteDatabase.h"
#include "repo/Repo.h"
#include "repo/RepoTestTarget.h"

namespace {

using namespace repotarget;
namespace fs = std::filesystem;

// Every file below a folder, by path relative to it, with its bytes.
using FolderFiles = std::map<std::string, Data>;

FolderFiles filesBelow(const std::string& folder) {
  FolderFiles files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
  }
  return files;
}

class WrongTargetFilesTest : public RepoTestTarget {
 protected:
  void SetUp() override {
    RepoTestTarget::SetUp();
    useEncryptionVersion(2);
    for (int pack = 0; pack < 3; ++pack) {
      std::vector<StoredObject> objects;
      for (int i = 0; i < 3; ++i) {
        objects.push_back(makeObject(dataFromString(stringWithFormat("blob %d of pack %d", i, pack))));
      }
      blobs.insert(blobs.end(), objects.begin(), objects.end());
      packs.push_back(writePack(blobsPackSet(), objects));
    }
    for (int i = 0; i < 2; ++i) {
      standalone.push_back(makeObject(Data(100000 + i, static_cast<uint8_t>(0x40 + i))));
      writeStandalone(standalone.back());
    }
    forgetListings();
    honest = filesBelow(targetPath);
  }

  std::unique_ptr<Repo> open() {
    Error error;
    auto repo = Repo::create(bucket(), nullptr, nullptr, &listener, &error);
    EXPECT_TRUE(repo) << error.fullDescription();
    return repo;
  }

  std::string relative(const PackId& pack, const std::string& suffix) const {
    return fs::relative(packPath(pack, suffix), targetPath).string();
  }

  // Blobs 3p..3p+2 lie in pack p.
  const StoredObject& blobOf(int pack, int i) const { return blobs[static_cast<size_t>(pack * 3 + i)]; }

  // Reads every object with a repository of its own; the keys of those
  // whose read failed, and a failure of any read that did succeed to give
  // the object's own bytes.
  std::vector<std::string> unreadable() {
    auto repo = open();
    std::vector<std::string> failed;
    std::vector<StoredObject> all = blobs;
    all.insert(all.end(), standalone.begin(), standalone.end());
    for (const StoredObject& object : all) {
      Error error;
      std::optional<Data> data = repo->dataForBlobKey(object.key, &error);
      if (!data) {
        failed.push_back(object.key.sha1());
      } else {
        EXPECT_EQ(*data, object.content) << object.key.sha1();
      }
    }
    return failed;
  }

  // What a run wrote to the target, compared with `before` (what the
  // target held while it ran): only "index2" files equal to the honest
  // index of their pack may appear, and an "index" may be gone only where
  // its pack's "index2" is there. Everything else is unchanged.
  void expectOnlyCorrectIndexesWritten(const FolderFiles& before) {
    FolderFiles after = filesBelow(targetPath);
    for (const auto& [path, bytes] : after) {
      auto was = before.find(path);
      if (was != before.end()) {
        EXPECT_EQ(bytes, was->second) << path << " changed";
        continue;
      }
      ASSERT_GE(path.size(), 7u);
      ASSERT_EQ(path.substr(path.size() - 7), ".index2") << path << " was written";
      auto index = honest.find(path.substr(0, path.size() - 1));
      ASSERT_NE(index, honest.end()) << path;
      EXPECT_EQ(bytes, index->second) << path << " is not its pack's index";
    }
    for (const auto& [path, bytes] : before) {
      if (after.count(path)) continue;
      ASSERT_GE(path.size(), 6u);
      EXPECT_EQ(path.substr(path.size() - 6), ".index") << path << " was removed";
      EXPECT_TRUE(after.count(path + "2")) << path << " was removed without a stored index2";
    }
  }

  // Puts the honest files back, keeping the correct index2 files a run
  // stored and the index files it replaced with them.
  void makeTargetHonest() {
    FolderFiles now = filesBelow(targetPath);
    for (const auto& [path, bytes] : honest) {
      if (path.size() > 6 && path.substr(path.size() - 6) == ".index" && now.count(path + "2")) continue;
      writeFile(targetPath + "/" + path, bytes);
    }
    forgetListings();
  }

  RecordingListener listener;
  std::vector<StoredObject> blobs;
  std::vector<StoredObject> standalone;
  std::vector<PackId> packs;
  FolderFiles honest;
};

TEST_F(WrongTargetFilesTest, AnotherPacksBytesForAPackFailThatPackAndWriteNothing) {
  // The pack is cached by a first read, as a restore does, then the cache
  // copy is gone and the target serves pack 1's bytes under pack 0's name.
  writeFile(packPath(packs[0], "pack"), honest[relative(packs[1], "pack")]);
  const FolderFiles served = filesBelow(targetPath);

  std::vector<std::string> failed = unreadable();
  EXPECT_EQ(failed, (std::vector<std::string>{blobOf(0, 0).key.sha1(), blobOf(0, 1).key.sha1(),
                                              blobOf(0, 2).key.sha1()}));
  expectOnlyCorrectIndexesWritten(served);
  EXPECT_EQ(filesBelow(targetPath), served) << "nothing is written for a pack whose bytes are wrong";
  EXPECT_FALSE(fs::exists(cachedPackPath(packs[0]))) << "bytes that are not the pack are not cached";

  makeTargetHonest();
  EXPECT_TRUE(unreadable().empty());
  EXPECT_EQ(readFile(cachedPackPath(packs[0])), honest[relative(packs[0], "pack")]);
}

TEST_F(WrongTargetFilesTest, AnotherPacksIndexForAnIndexWritesOnlyTheCorrectIndex) {
  writeFile(packPath(packs[0], "index"), honest[relative(packs[1], "index")]);
  const FolderFiles served = filesBelow(targetPath);

  // Pack 0's objects are unknown while its index lies, unless the read of a
  // pack-1 object led to pack 0 and had its index rebuilt from its own
  // bytes; every object that is read is its own.
  std::vector<std::string> failed = unreadable();
  for (const std::string& sha1 : failed) {
    EXPECT_TRUE(sha1 == blobOf(0, 0).key.sha1() || sha1 == blobOf(0, 1).key.sha1() ||
                sha1 == blobOf(0, 2).key.sha1())
        << sha1 << " does not need pack 0";
  }
  expectOnlyCorrectIndexesWritten(served);

  makeTargetHonest();
  EXPECT_TRUE(unreadable().empty());
}

TEST_F(WrongTargetFilesTest, AnIndexTheCacheTookFromAnotherPackIsPutRightFromThePack) {
  // A first run loads pack 1's index under pack 0's name, so the cache
  // sends pack 1's objects to pack 0 (the index files are the same
  // objects' offsets); the honest target serves the rebuilt index.
  {
    auto repo = open();
    Error error;
    ASSERT_TRUE(repo->dataForBlobKey(blobOf(2, 0).key, &error)) << error.fullDescription();
  }
  {
    SqliteDatabase db(packSetDBPath(blobsPackSet()));
    ASSERT_TRUE(db.open());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(db.executeUpdate("UPDATE pack_index_entries SET pack_sha1 = ? WHERE object_sha1 = ?",
                                   {packs[0].packSHA1(), blobOf(1, i).key.sha1()}));
    }
    ASSERT_TRUE(db.executeUpdate("DELETE FROM pack_index_entries WHERE pack_sha1 = ? AND object_sha1 = ?",
                                 {packs[0].packSHA1(), blobOf(0, 2).key.sha1()}));
  }
  const FolderFiles served = filesBelow(targetPath);
  listener.activities.clear();
  EXPECT_TRUE(unreadable().empty());
  expectOnlyCorrectIndexesWritten(served);
  // One second look at the target for the whole run.
  std::vector<std::string> activities = listener.activitiesCopy();
  EXPECT_EQ(std::count(activities.begin(), activities.end(), "Reading pack list..."), 2) << activities.size();
}

// An object that is nowhere: one second look at the target for the run,
// however often it is asked for; the all-zero id that loads the cache gets
// none.
TEST_F(WrongTargetFilesTest, AMissingObjectGetsOneSecondLookPerRun) {
  auto repo = open();
  auto count = [&] {
    std::vector<std::string> activities = listener.activitiesCopy();
    return std::count(activities.begin(), activities.end(), "Reading pack list...");
  };
  auto zero = BlobKey::createWithSHA1(std::string(40, '0'), kStorageTypeS3, false, 0, nullptr);
  Error error;
  EXPECT_FALSE(repo->dataForBlobKey(*zero, &error));
  EXPECT_EQ(count(), 1);
  auto missing = BlobKey::createWithSHA1(std::string(40, 'e'), kStorageTypeS3, true, 0, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(repo->dataForBlobKey(*missing, &error));
    EXPECT_EQ(error.code(), kErrorNotFound);
    EXPECT_EQ(error.description(), "object not found for " + std::string(40, 'e'));
  }
  EXPECT_EQ(count(), 2);
  std::optional<Data> data = repo->dataForBlobKey(blobOf(1, 1).key, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(*data, blobOf(1, 1).content);
  EXPECT_EQ(count(), 2);
}

TEST_F(WrongTargetFilesTest, AnotherObjectsBytesForAnObjectFailThatObjectOnly) {
  const std::string path =
      computerPath() + "/objects/" + standalone[0].key.sha1().substr(0, 2) + "/" + standalone[0].key.sha1().substr(2);
  ASSERT_TRUE(fs::exists(path));
  writeFile(path, standalone[1].stored);
  const FolderFiles served = filesBelow(targetPath);

  EXPECT_EQ(unreadable(), (std::vector<std::string>{standalone[0].key.sha1()}));
  EXPECT_EQ(filesBelow(targetPath), served);

  makeTargetHonest();
  EXPECT_TRUE(unreadable().empty());
}

TEST_F(WrongTargetFilesTest, AnIndexDatedAfterItsPackIsRebuiltOnlyFromThePacksOwnBytes) {
  for (bool packIsRight : {false, true}) {
    SCOPED_TRACE(packIsRight);
    if (!packIsRight) writeFile(packPath(packs[0], "pack"), honest[relative(packs[1], "pack")]);
    setModificationTime(packPath(packs[0], "pack"), 1700000000);
    setModificationTime(packPath(packs[0], "index"), 1700003601);
    forgetListings();
    const FolderFiles served = filesBelow(targetPath);

    std::vector<std::string> failed = unreadable();
    expectOnlyCorrectIndexesWritten(served);
    if (packIsRight) {
      EXPECT_TRUE(failed.empty());
      EXPECT_TRUE(fs::exists(packPath(packs[0], "index2")));
      EXPECT_FALSE(fs::exists(packPath(packs[0], "index")));
    } else {
      EXPECT_EQ(failed.size(), 3u);
      EXPECT_EQ(filesBelow(targetPath), served);
      // The next run is against the honest pack, still with its late index.
      writeFile(packPath(packs[0], "pack"), honest[relative(packs[0], "pack")]);
    }
  }
}

TEST_F(WrongTargetFilesTest, AFailedStoreOfTheRebuiltIndexKeepsTheOldIndex) {
  setModificationTime(packPath(packs[0], "pack"), 1700000000);
  setModificationTime(packPath(packs[0], "index"), 1700003601);
  // A folder in the way makes the store of the rebuilt index fail.
  fs::create_directories(packPath(packs[0], "index2") + "/in-the-way");
  forgetListings();

  EXPECT_TRUE(unreadable().empty()) << "the rebuilt entries serve the run all the same";
  EXPECT_EQ(readFile(packPath(packs[0], "index")), honest[relative(packs[0], "index")]);
}

}  // namespace
