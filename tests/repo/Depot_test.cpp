/*
 * Drives a Depot whose target is a plain folder, and compares what it returns, stores and refuses
 * with the files on disk. The fixtures build on RepoTestTarget, which supplies the depot, the path
 * helpers and the makers of objects and packs. The tests go from head files and object paths
 * through pack listings, indexes and the local pack cache to the pack reader, the pack builder and
 * the reflog. Many of them change files behind the Depot's back, so forgetListings() has to come
 * between such a change and a check that relies on a fresh folder listing.
 */
#include "repo/Depot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "keelson/io/support/LockHolder.h"
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/shared/ErrorCodes.h"
#include "repo/PackIndex.h"
#include "repo/RepoTestTarget.h"
#include "repo/S3PIEInputStream.h"

namespace {

using namespace repotarget;

// Forty lower-case hex digits that differ along their length, so a path that splits them in the
// wrong place does not compare equal.
const std::string kSHA1 = "0123456789abcdef0123456789abcdef01234567";

class DepotTest : public RepoTestTarget {
 protected:
  std::string headPath() const {
    return computerPath() + "/bucketdata/" + kBucketUUID + "/refs/heads/master";
  }
  // Builds a Depot for some other endpoint so that a test can ask which paths it would use. The
  // errors of creation are dropped, so a failure shows up as a null pointer.
  std::shared_ptr<Depot> depotFor(const std::string& endpoint) {
    auto t = Target::create(kTargetUUID, *URL::create(endpoint), TargetSchedule::withDefaults(), false,
                            0, 0, false, std::nullopt, false, std::nullopt, false, 4);
    return Depot::create(t, kComputerUUID, nullptr, nullptr);
  }
};

TEST_F(DepotTest, HeadFileGivesTheHeadCommitKey) {
  Error error;
  // With no head file the lookup fails with the Depot's own not-found code, which a caller can
  // tell from the -1 given for a malformed UUID further down.
  EXPECT_FALSE(depot->headBlobKeyForBucketUUID(kBucketUUID, &error));
  EXPECT_EQ(error.domain(), Depot::errorDomain());
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), std::string("head blob key not found for bucket ") + kBucketUUID);

  // Written by another process after this one cached the folder listing.
  writeFile(headPath(), dataFromString(kSHA1 + "Y"));
  // The file holds the 40 digits followed by "Y". The digits become the key's SHA-1 and the suffix
  // sets the stretch flag; storage type and compression are not in the file and come back as S3
  // and 0.
  auto key = depot->headBlobKeyForBucketUUID(kBucketUUID, &error);
  ASSERT_TRUE(key) << error.fullDescription();
  EXPECT_EQ(key->sha1(), kSHA1);
  EXPECT_TRUE(key->stretchEncryptionKey());
  EXPECT_EQ(key->storageType(), kStorageTypeS3);
  EXPECT_EQ(key->compressionType(), 0);

  // This key has the stretch flag off, so the file must shrink from 41 bytes to the bare 40
  // digits. A "Y" left behind would change how the key is read back.
  ASSERT_TRUE(depot->setHeadBlobKey(*BlobKey::createWithSHA1(kSHA1, 1, false, 0, nullptr), kBucketUUID, &error));
  EXPECT_EQ(readFile(headPath()), dataFromString(kSHA1));
  key = depot->headBlobKeyForBucketUUID(kBucketUUID, &error);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->stretchEncryptionKey());

  // The UUID becomes part of a path, so text with path steps in it is refused before a file is
  // looked for.
  EXPECT_FALSE(depot->headBlobKeyForBucketUUID("../../etc", &error));
  EXPECT_EQ(error.code(), -1);
  // The endpoint's path is the bare root here; joining it to the computer UUID must give one
  // leading slash, not two.
  EXPECT_EQ(*depotFor("file:///")->masterPathForBucketUUID(kBucketUUID, nullptr),
            std::string("/") + kComputerUUID + "/bucketdata/" + kBucketUUID + "/refs/heads/master");
}

TEST_F(DepotTest, ObjectPlacesByTargetType) {
  const std::string c = kComputerUUID;
  // The digits are split into a folder and a file name: "01" and the remaining 38 digits.
  const std::string xx = kSHA1.substr(0, 2), r = kSHA1.substr(2);
  struct Case {
    std::string endpoint;
    uint32_t storageType;
    std::vector<std::string> places;
  };
  // The places are listed in the order in which they are to be tried, and the vector comparison
  // below checks that order too. The file target starts with objects and has one extra place with
  // the digits undivided, the googledrive one starts with objects2, and storage type 3 at the S3
  // endpoint puts the glacier folder in front.
  const std::vector<Case> cases = {
      {"file:///", 1,
       {"/" + c + "/objects/" + xx + "/" + r, "/" + c + "/objects2/" + xx + "/" + r, "/" + c + "/objects/" + kSHA1,
        "/" + c + "/objects_no_translate/" + xx + "/" + r}},
      {"googledrive://me@example.com/KivData", 1,
       {"/KivData/" + c + "/objects2/" + xx + "/" + r, "/KivData/" + c + "/objects/" + xx + "/" + r,
        "/KivData/" + c + "/objects_no_translate/" + xx + "/" + r}},
      {"https://key@s3.example.com/bucket", 3,
       {"/bucket/glacier/" + c + "/objects/" + xx + "/" + r, "/bucket/" + c + "/objects/" + xx + "/" + r,
        "/bucket/" + c + "/objects2/" + xx + "/" + r, "/bucket/" + c + "/objects_no_translate/" + xx + "/" + r}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    auto d = depotFor(tc.endpoint);
    ASSERT_TRUE(d);
    Error error;
    auto places = d->pathsToTryForSHA1(kSHA1, tc.storageType, true, &error);
    ASSERT_TRUE(places) << error.fullDescription();
    EXPECT_EQ(*places, tc.places);
  }
  // Vault archives have no place at an object store; names that are not
  // SHA-1 texts never become paths.
  Error error;
  EXPECT_FALSE(depotFor("https://key@s3.example.com/bucket")->objectPathForSHA1(kSHA1, 2, &error));
  EXPECT_EQ(error.code(), -1);
  // The first text is "../" plus 37 digits, 40 characters in all, so a check of the length alone
  // would let it through. The second has 39 digits, and the third has the right length but no hex
  // digits.
  for (const std::string& bad : {std::string("../") + kSHA1.substr(3), kSHA1.substr(1), std::string(40, 'G')}) {
    EXPECT_FALSE(depot->objectPathForSHA1(bad, 1, &error)) << bad;
    EXPECT_FALSE(depot->s3PathForPackId(PackId("x-trees", bad), "pack", 1, &error)) << bad;
  }
  // The SHA-1 is good here and the pack set name is not: both parts of a PackId are checked before
  // they form a path.
  EXPECT_FALSE(depot->s3PathForPackId(PackId("..", kSHA1), "pack", 1, &error));
}

TEST_F(DepotTest, StandaloneObjectsAreFoundAtOlderPlacesToo) {
  const Data bytes = dataFromString("stored object");
  writeFile(computerPath() + "/objects/" + kSHA1, bytes);  // the oldest place
  Error error;
  auto data = depot->dataForSHA1(kSHA1, kStorageTypeS3, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(*data, bytes);
  // The size is found at the older place as well, so it agrees with what dataForSHA1 returned.
  EXPECT_EQ(*depot->sizeOfObjectInCacheForSHA1(kSHA1, kStorageTypeS3, &error), bytes.size());

  const std::string other(40, 'e');
  EXPECT_FALSE(depot->dataForSHA1(other, kStorageTypeS3, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), "object not found at target for SHA1 " + other);
  // The same absent object gives false for S3 storage and true for Glacier storage. A true answer
  // for Glacier is therefore no proof that the object exists.
  EXPECT_EQ(*depot->containsObjectInCacheForSHA1(other, kStorageTypeS3, &error), false);
  EXPECT_EQ(*depot->containsObjectInCacheForSHA1(other, kStorageTypeGlacier, &error), true);
}

TEST_F(DepotTest, PackListSkipsNamesThatAreNotPackSHA1s) {
  const std::string folder = computerPath() + "/packsets/" + treesPackSet();
  // Only the first name counts as a pack: 40 lower-case hex digits and ".pack". An index file, a
  // bare ".pack", 39 digits and upper-case digits must not turn into pack ids.
  for (const std::string& name : {kSHA1 + ".pack", kSHA1 + ".index", std::string("../x.pack"), std::string(".pack"),
                                  kSHA1.substr(1) + ".pack", std::string(40, 'A') + ".pack"}) {
    if (name.find('/') == std::string::npos) writeFile(folder + "/" + name, dataFromString("x"));
  }
  Error error;
  auto ids = depot->packIdsForPackSet(treesPackSet(), kStorageTypeS3, &error);
  ASSERT_TRUE(ids) << error.fullDescription();
  // The whole set is compared, so the index that lies beside the pack must not add a second id.
  EXPECT_EQ(*ids, (std::unordered_set<PackId, PackIdHash>{PackId(treesPackSet(), kSHA1)}));
  // A pack set without a folder yet has no packs.
  ids = depot->packIdsForPackSet(blobsPackSet(), kStorageTypeS3, &error);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

// Adds one trees pack with two objects to the target, which the tests below read, damage or
// remove.
class DepotPackTest : public DepotTest {
 protected:
  // GoogleTest calls only the most derived SetUp, so the base one is called by hand, and first:
  // the helpers after it work on the target it prepares.
  void SetUp() override {
    DepotTest::SetUp();
    useEncryptionVersion(1);
    a = makeObject(dataFromString("first object"));
    b = makeObject(dataFromString("second object"));
    pack = writePack(treesPackSet(), {*a, *b});
  }
  // Optional because the objects cannot be made until SetUp runs, after the fixture has been
  // constructed. The PackId likewise holds a placeholder until writePack returns the real one.
  std::optional<StoredObject> a, b;
  PackId pack{"", ""};
};

TEST_F(DepotPackTest, SuspiciousIndexesAndIndexPlaces) {
  // Pins the limit from both sides: an index 3600 seconds younger than its pack is still fine, one
  // of 3601 seconds is suspicious.
  for (int late : {3600, 3601}) {
    setModificationTime(packPath(pack, "pack"), 1700000000);
    setModificationTime(packPath(pack, "index"), 1700000000 + late);
    // Without this the second round could be judged by the modification times of the first.
    forgetListings();
    EXPECT_EQ(*depot->packIsSuspicious(pack, kStorageTypeS3, nullptr), late > 3600);
  }
  Error error;
  const Data index = readFile(packPath(pack, "index"));
  EXPECT_EQ(*depot->indexDataForPackId(pack, &error), index);
  // An index2 file takes precedence over the index beside it, which still holds the writer's bytes
  // at this point.
  writeFile(packPath(pack, "index2"), dataFromString("rebuilt"));
  forgetListings();
  EXPECT_EQ(*depot->indexDataForPackId(pack, &error), dataFromString("rebuilt"));
  // Has to remove both files. If it took only index2, the next read would fall back to the old
  // index and succeed.
  ASSERT_TRUE(depot->deleteIndex(pack, &error));
  EXPECT_FALSE(depot->indexDataForPackId(pack, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(),
            "index for pack " + pack.packSetName() + "/" + pack.packSHA1() + " not found at destination");
  // A pack without an index has no times to compare; it counts as not suspicious, and the optional
  // still holds a value.
  EXPECT_EQ(*depot->packIsSuspicious(pack, kStorageTypeS3, nullptr), false);

  // The rebuilt index equals the writer's, and it is returned even when it
  // cannot be stored at the target.
  std::filesystem::create_directories(packPath(pack, "index2") + "/blocker");
  // The folder now at the index2 path must be seen by the next call, not the state from before the
  // deletion.
  forgetListings();
  auto rebuilt = depot->recreateIndexForPack(pack, kStorageTypeS3, *encryptor, &error);
  ASSERT_TRUE(rebuilt) << error.fullDescription();
  // Both index files were deleted above, so equal bytes mean the index was worked out again from
  // the pack itself.
  EXPECT_EQ(*rebuilt, index);
}

TEST_F(DepotPackTest, PackEntriesFromTheTargetAndTheLocalCopy) {
  Error error;
  auto entries = PackIndex(pack, readFile(packPath(pack, "index"))).packIndexEntries(&error);
  ASSERT_TRUE(entries);
  for (const PackIndexEntry& entry : *entries) {
    auto data = depot->dataForPackIndexEntry(entry, kStorageTypeS3, &error);
    ASSERT_TRUE(data) << error.fullDescription();
    EXPECT_EQ(SHA1Hash::hashData(*data), entry.objectSHA1());
  }
  // Reading single records has brought the whole pack into the cache, byte for byte.
  EXPECT_EQ(readFile(cachedPackPath(pack)), readFile(packPath(pack, "pack")));

  // A cached copy that no longer has the pack's SHA-1 is fetched again.
  writeFile(cachedPackPath(pack), Data(200, 0x01));
  const PackIndexEntry& first = entries->front();
  // An offset one byte too high makes the record's fields be read from the wrong positions, which
  // must end in an offset error and not in wrong data.
  auto data = depot->dataForPackIndexEntry(PackIndexEntry(pack, first.offset() + 1, 5, first.objectSHA1()),
                                           kStorageTypeS3, &error);
  EXPECT_FALSE(data);
  EXPECT_EQ(error.code(), kErrorInvalidPackEntryOffset) << error.fullDescription();
  // The damaged copy was replaced although the record read failed: the pack is checked and fetched
  // before the record is parsed.
  EXPECT_EQ(readFile(cachedPackPath(pack)), readFile(packPath(pack, "pack")));

  // A FIFO planted at the cache path neither blocks the read nor is kept.
  std::filesystem::remove(cachedPackPath(pack));
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  ASSERT_EQ(mkfifo(cachedPackPath(pack).c_str(), 0666), 0);
  data = depot->dataForPackIndexEntry(first, kStorageTypeS3, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(SHA1Hash::hashData(*data), first.objectSHA1());
  EXPECT_TRUE(std::filesystem::is_regular_file(cachedPackPath(pack)));

  // Offsets that cannot lead to a record are bad entries.
  const uint64_t packLength = readFile(packPath(pack, "pack")).size();
  // The first offset is just past the last byte, the second one further. The third, 2147483648, is
  // the first value that no longer fits a signed 32-bit integer.
  for (uint64_t offset : {packLength, packLength + 1, uint64_t{1} << 31}) {
    SCOPED_TRACE(offset);
    EXPECT_FALSE(depot->dataForPackIndexEntry(PackIndexEntry(pack, offset, 1, first.objectSHA1()),
                                              kStorageTypeS3, &error));
    EXPECT_EQ(error.code(), kErrorInvalidPackEntryOffset);
  }

  // A pack gone from both places.
  std::filesystem::remove(cachedPackPath(pack));
  // The cached copy went first, so with the target's file gone too nothing can serve the record.
  // The error must be the Depot's own not-found error.
  std::filesystem::remove(packPath(pack, "pack"));
  forgetListings();
  EXPECT_FALSE(depot->dataForPackIndexEntry(first, kStorageTypeS3, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.domain(), Depot::errorDomain());
}

// A cached pack is read no further than the pack may be long: a 4 GiB
// sparse file at the cache path is dropped and the pack fetched again,
// without the file's length in memory.
TEST_F(DepotPackTest, AnOversizedCachedPackIsFetchedAgainWithoutBeingReadWhole) {
  Error error;
  const Data honest = readFile(packPath(pack, "pack"));
  // Nothing has been cached yet in this test, so the pack's cache folder may not exist.
  std::filesystem::create_directories(std::filesystem::path(cachedPackPath(pack)).parent_path());
  const int fd = open(cachedPackPath(pack).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length to 4294967296 bytes without writing them, so the file takes hardly any disk
  // space. The off_t operand matters: 4 << 30 does not fit in a 32-bit int.
  ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);
  close(fd);

  auto data = depot->packDataForPackId(pack, kStorageTypeS3, true, &error);
  ASSERT_TRUE(data) << error.fullDescription();
  EXPECT_EQ(*data, honest);
  EXPECT_EQ(readFile(cachedPackPath(pack)), honest);
  struct rusage usage {};
  // The figure is the peak of the whole process, so tests that ran earlier in it count as well.
  // Reading the sparse file whole would take it to about 4194304 KiB, four times the limit.
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 1024L * 1024);  // KiB: under 1 GiB
}

// The temporaries a killed run left beside cached packs go when this run
// next writes a cached file into their folder; one that another live run
// holds (its writer's lock, taken here by a child process) stays, and so
// does anything that is not such a temporary.
TEST_F(DepotPackTest, AKilledRunsCacheTemporariesGoALiveRunsStay) {
  const std::string folder = std::filesystem::path(cachedPackPath(pack)).parent_path();
  std::filesystem::create_directories(folder);
  const std::string cachedName = std::filesystem::path(cachedPackPath(pack)).filename();
  // The three names differ in what the cleanup goes by. This one is a cached name plus a dot and
  // six characters; the next has the same form but belongs to another pack in the same folder; the
  // last has a five-letter ending and is no temporary.
  const std::string abandoned = folder + "/" + cachedName + ".Ab12Cd";
  const std::string live = folder + "/" + std::string(38, 'e') + ".pack.Zz99Yy";
  const std::string other = folder + "/" + cachedName + ".notes";
  for (const std::string& path : {abandoned, live, other}) writeFile(path, Data(5000, 0x02));

  // Stays in scope to the end of the test, so the lock is still held while the Depot writes into
  // the folder and cleans up.
  iotest::LockHolder holder(live);
  ASSERT_TRUE(holder.locked());

  Error error;
  // Storing the fetched pack is what sets off the cleanup, so the checks on the three files have
  // to come after it.
  ASSERT_TRUE(depot->packDataForPackId(pack, kStorageTypeS3, true, &error)) << error.fullDescription();
  EXPECT_EQ(readFile(cachedPackPath(pack)), readFile(packPath(pack, "pack")));
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));

}

// A pack fetched ahead of its reads lands in the local cache, and its
// records then come from there; a cached pack is not fetched again.
TEST_F(DepotPackTest, PackFetchedAheadServesItsRecordsFromTheCache) {
  Error error;
  ASSERT_TRUE(depot->fetchPackIntoCache(pack, kStorageTypeS3, &error)) << error.fullDescription();
  EXPECT_EQ(readFile(cachedPackPath(pack)), readFile(packPath(pack, "pack")));

  // Gone at the target: the records and a second fetch need only the copy.
  auto entries = PackIndex(pack, readFile(packPath(pack, "index"))).packIndexEntries(&error);
  ASSERT_TRUE(entries);
  std::filesystem::remove(packPath(pack, "pack"));
  forgetListings();
  // With the target's file gone, success can only come from noticing that the cached copy is
  // there.
  EXPECT_TRUE(depot->fetchPackIntoCache(pack, kStorageTypeS3, &error)) << error.fullDescription();
  for (const PackIndexEntry& entry : *entries) {
    auto data = depot->dataForPackIndexEntry(entry, kStorageTypeS3, &error);
    ASSERT_TRUE(data) << error.fullDescription();
    EXPECT_EQ(SHA1Hash::hashData(*data), entry.objectSHA1());
  }

  // Gone from both places.
  std::filesystem::remove(cachedPackPath(pack));
  EXPECT_FALSE(depot->fetchPackIntoCache(pack, kStorageTypeS3, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.domain(), Depot::errorDomain());
}

TEST_F(DepotPackTest, PackRecordsAndTheMultiPackReader) {
  // Two strings, a length and the bytes; an absurd string length is a bad
  // offset.
  Data record = {1, 0, 0, 0, 0, 0, 0, 0, 2, 'm', 't', 0, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
  // The record reads as 1 for "a string follows", eight big-endian bytes for its length 2, "mt", 0
  // for "no second string", eight bytes for the length 3, and "abc". Of these 23 bytes only the
  // last three come back.
  BufferedInputStream good(std::make_shared<DataInputStream>(record, "record"));
  EXPECT_EQ(*Depot::packDataFromBufferedInputStream(good, nullptr), dataFromString("abc"));
  Data absurd = {1, 0xff, 0, 0, 0, 0, 0, 0, 0};
  // Here the top byte of the string length is 0xff, a claim of about 18 * 10^18 bytes. It has to
  // be refused as a bad offset before room is made for it.
  BufferedInputStream bad(std::make_shared<DataInputStream>(absurd, "record"));
  Error error;
  EXPECT_FALSE(Depot::packDataFromBufferedInputStream(bad, &error));
  EXPECT_EQ(error.code(), kErrorInvalidPackEntryOffset);

  StoredObject c = makeObject(dataFromString("third object"));
  PackId second = writePack(treesPackSet(), {c});
  S3PIEInputStream reader(*depot, {pack, second});
  std::set<std::string> seen;
  // The reader returns false for a failure, and true with an empty entry once its packs are used
  // up, so the two results must be checked in this order.
  for (;;) {
    std::optional<PackIndexEntry> entry;
    std::optional<Data> data;
    ASSERT_TRUE(reader.nextPackIndexEntry(&entry, &data, &error)) << error.fullDescription();
    if (!entry) break;
    EXPECT_EQ(SHA1Hash::hashData(*data), entry->objectSHA1());
    EXPECT_EQ(entry->dataLength(), data->size());
    seen.insert(entry->objectSHA1());
  }
  // The objects of both packs have turned up, so the reader went on from the first pack to the
  // second.
  EXPECT_EQ(seen, (std::set<std::string>{a->key.sha1(), b->key.sha1(), c.key.sha1()}));

  S3PIEInputStream empty(*depot, {});
  std::optional<PackIndexEntry> entry;
  // With no packs the end comes at once and is a success. The data pointer may be null when the
  // caller wants only entries.
  EXPECT_TRUE(empty.nextPackIndexEntry(&entry, nullptr, &error));
  EXPECT_FALSE(entry);

  Data version3 = readFile(packPath(pack, "pack"));
  // Byte 7 belongs to the version number in the pack header. The changed pack is stored under the
  // SHA-1 of its changed bytes, so the hash check passes and the version check is the one that
  // fails.
  version3[7] = 3;
  writeFile(cachedPackPath(PackId(treesPackSet(), SHA1Hash::hashData(version3))), version3);
  writeFile(packPath(PackId(treesPackSet(), SHA1Hash::hashData(version3)), "pack"), version3);
  forgetListings();
  S3PIEInputStream wrongVersion(*depot, {PackId(treesPackSet(), SHA1Hash::hashData(version3))});
  EXPECT_FALSE(wrongVersion.nextPackIndexEntry(&entry, nullptr, &error));
  EXPECT_EQ(error.description(), "invalid pack version");
}

TEST_F(DepotPackTest, BuilderWritesSortedRecordsPackBeforeIndex) {
  Data buffer;
  PackBuilder builder(*depot, kStorageTypeS3, blobsPackSet(), buffer, false);
  // Added in the order b, 0, 7; the pack must hold them sorted by SHA-1 as 0, 7, b.
  const std::string s0 = std::string(40, 'b'), s1 = std::string(40, '0'), s2 = std::string(40, '7');
  builder.addData(dataFromString("bbb"), s0);
  builder.addData(dataFromString("zero"), s1);
  builder.addData(dataFromString("seven!"), s2);
  // A second add under a SHA-1 already present changes nothing; dataForSHA1 below still gives
  // "zero".
  builder.addData(dataFromString("ignored"), s1);
  builder.addData(dataFromString("gone"), std::string(40, 'f'));
  builder.removeDataForSHA1(std::string(40, 'f'));
  // 17 in all: 3 + 4 + 6 bytes for the three objects kept, plus 4, the length of the removed
  // "gone". The 7 bytes of the duplicate add are not counted.
  EXPECT_EQ(builder.size(), 3u + 4 + 6 + 4);
  EXPECT_EQ(*builder.dataForSHA1(s1, nullptr), dataFromString("zero"));
  Error error;
  EXPECT_FALSE(builder.dataForSHA1(std::string(40, 'f'), &error));
  EXPECT_EQ(error.description(), "object not found for " + std::string(40, 'f') + " in pack builder");
  auto packId = builder.commit(&error);
  ASSERT_TRUE(packId) << error.fullDescription();
  EXPECT_FALSE(builder.isModified());
  auto entries = PackIndex(*packId, readFile(packPath(*packId, "index"))).packIndexEntries(&error);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  // The first record follows a 16-byte header. Each of these records has 10 bytes before its data,
  // two flag bytes and an eight-byte length, so "zero" takes 14 bytes and the next starts at 30;
  // "seven!" takes 16 and the last starts at 46.
  EXPECT_EQ((*entries)[0], PackIndexEntry(*packId, 16, 4, s1));
  EXPECT_EQ((*entries)[1], PackIndexEntry(*packId, 16 + 14, 6, s2));
  EXPECT_EQ((*entries)[2], PackIndexEntry(*packId, 16 + 14 + 16, 3, s0));
  // A pack is named after the SHA-1 of its complete file, which is what lets a cached copy be
  // checked later.
  EXPECT_EQ(SHA1Hash::hashData(readFile(packPath(*packId, "pack"))), packId->packSHA1());

  // When the pack cannot be stored, no index is written.
  Data otherBuffer;
  // The next step puts a regular file where this pack set's folder would have to be, so storing
  // the pack cannot succeed.
  PackBuilder failing(*depot, kStorageTypeS3, "blocked-blobs", otherBuffer, false);
  writeFile(computerPath() + "/packsets/blocked-blobs", dataFromString("a file, not a folder"));
  forgetListings();
  failing.addData(dataFromString("x"), s0);
  EXPECT_FALSE(failing.commit(&error));
  // After a failed commit the builder still counts as modified, so its objects are not mistaken
  // for stored ones.
  EXPECT_TRUE(failing.isModified());
  EXPECT_FALSE(std::filesystem::is_directory(computerPath() + "/packsets/blocked-blobs"));
}

}  // namespace

namespace {

using namespace repotarget;

class DepotReflogTest : public RepoTestTarget {};

}  // namespace

// Reflog entries are only ever added: three writes within one second are
// three entries, none overwritten.
TEST_F(DepotReflogTest, EntriesWrittenInOneSecondAreAllKept) {
  Error error;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(depot->putReflogItem(dataFromString("entry " + std::to_string(i)), kBucketUUID, &error))
        << error.fullDescription();
  }
  // Listing after the writes must show the new entries. If names came from the second alone, a
  // later entry would take the place of an earlier one and the count would fall below 3.
  auto ids = depot->reflogEntryIdsForBucketUUID(kBucketUUID, &error);
  ASSERT_TRUE(ids) << error.fullDescription();
  EXPECT_EQ(ids->size(), 3u);
}
