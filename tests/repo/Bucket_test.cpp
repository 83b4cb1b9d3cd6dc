/*
 * Exercises Bucket first in memory and then against a folder that stands in for a backup target.
 * The in-memory tests build buckets on plainTarget() and check the plist form, the stream form and
 * the choice of paths. The BucketFolderTest tests add a real directory tree, then save, load, move
 * and delete plist files through the target connection and look at the files on disk. Tests that
 * save or load encrypted plists set the password first, and version 3 also needs its key file in
 * the cache. Password, computer UUID and key file come from the shared crypto fixtures.
 */
#include "repo/Bucket.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "keelson/crypto/CryptoKey.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/NotificationCenter.h"
#include "keelson/targets/Target.h"
#include "repo/CryptoFixtures.h"
#include "repo/FolderTargetConnection.h"
#include "repo/StorageType.h"

namespace {

using cryptofixtures::read;
using cryptofixtures::vectors;

constexpr const char* kBucketUUID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr const char* kOtherBucketUUID = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

// The bucket, the stored password and the cached key file are given this same UUID, so that they
// belong to one computer.
std::string computerUUID() { return vectors()["computerUUID"].get<std::string>(); }

std::shared_ptr<Target> plainTarget() {
  return Target::create("7D3E2A10-5B4C-4E8F-9A61-C2B3D4E5F607", URL::fileURLWithPath("/Volumes/Backup/kiv"),
                        TargetSchedule::withDefaults(), false, 0, 0, false, std::nullopt, false, std::nullopt,
                        false, 4);
}

std::shared_ptr<BufferedInputStream> reader(const Data& d) {
  return std::make_shared<BufferedInputStream>(std::make_shared<DataInputStream>(d, "bucket"));
}

// A missing key gives an empty vector, because a null array ends the loop at once. Elements that
// are present must be string nodes, since each one is dereferenced without a check.
std::vector<std::string> arrayStrings(const DictNode& plist, const char* key) {
  std::vector<std::string> out;
  auto array = plist.arrayNodeForKey(key);
  for (int32_t i = 0; array && i < array->size(); i++) out.push_back(*array->stringNodeAtIndex(i)->stringValue());
  return out;
}

TEST(BucketTest, PlistDefaultsAndIgnoredPathOrder) {
  DictNode plist;
  plist.putString(std::string("ignored"), "Endpoint");
  plist.putString(std::string(kBucketUUID), "BucketUUID");
  plist.putString(std::string("Documents"), "BucketName");
  auto paths = std::make_shared<ArrayNode>();
  // Five entries go in but four are expected back: the repeated /b collapses, while /b and /B stay
  // apart because the comparison for equality is case-sensitive.
  for (const char* p : {"/b", "/a/x", "/a", "/b", "/B"}) paths->add(std::make_shared<StringNode>(std::string(p)));
  plist.put(paths, "IgnoredRelativePaths");
  auto bucket = Bucket::createWithPlist(plainTarget(), plist);
  // The plist has no StorageType key, so this is the default, as are the false flags and the empty
  // computer UUID below.
  EXPECT_EQ(bucket->storageType(), kStorageTypeS3);
  EXPECT_FALSE(bucket->skipDuringBackup());
  EXPECT_FALSE(bucket->skipIfNotMounted());
  EXPECT_FALSE(bucket->localMountPoint());
  EXPECT_EQ(bucket->computerUUID(), "");
  // Short paths come first. The three two-character paths are in byte order, B (0x42) before a
  // (0x61) before b (0x62), and /a/x follows as the longest.
  EXPECT_EQ(bucket->orderedIgnoredRelativePaths(), (std::vector<std::string>{"/B", "/a", "/b", "/a/x"}));
  // The plist uses another order than the accessor: letters compare without regard to case, so /a
  // and /a/x precede both forms of b, and the capital breaks the tie.
  EXPECT_EQ(arrayStrings(*bucket->toPlist(), "IgnoredRelativePaths"),
            (std::vector<std::string>{"/a", "/a/x", "/B", "/b"}));
  // No LocalPath was given, so the empty text between its two separators leaves two spaces after
  // the colon.
  EXPECT_EQ(bucket->description(), std::string("<Bucket ") + kBucketUUID + ":  (4 ignored paths)>");
}

TEST(BucketTest, PlistKeysInOrderAndValuesRoundTrip) {
  BucketExcludeSet excludes;
  excludes.addExcludeWithType(kBucketExcludeTypeFileNameIs, std::string(".DS_Store"));
  // The fractions .5 and .25 are exact in binary, so the dates can be compared for equality after
  // passing through text. Every optional field is set here, to make the full list of keys appear.
  Bucket bucket(plainTarget(), kBucketUUID, "Photos", computerUUID(), "/Users/me/Photos", std::string("/"),
                kStorageTypeGlacier, {"/raw"}, excludes, std::string("vault-1"),
                Date::dateWithTimeIntervalSinceReferenceDate(500000000.5),
                Date::dateWithTimeIntervalSinceReferenceDate(600000000.25), true, true, true);
  auto plist = bucket.toPlist();
  // Comparing a vector pins the order of writing as well as the names; moving a put in toPlist()
  // breaks this test even when the content is the same.
  EXPECT_EQ(plist->orderedKeySet(),
            (std::vector<std::string>{"Endpoint", "BucketUUID", "BucketName", "ComputerUUID", "LocalPath",
                                      "LocalMountPoint", "StorageType", "VaultName", "VaultCreatedTime",
                                      "PlistDeletedTime", "SkipDuringBackup",
                                      "ExcludeItemsWithTimeMachineExcludeMetadataFlag", "IgnoredRelativePaths",
                                      "Excludes", "SkipIfNotMounted"}));
  // The endpoint is derived from the target's URL, where an empty host gives the three slashes.
  EXPECT_EQ(*plist->stringNodeForKey("Endpoint")->stringValue(), "file:///Volumes/Backup/kiv");
  auto reread = Bucket::createWithPlist(plainTarget(), *DictNode::dictNodeWithXMLData(bucket.toXMLData(), nullptr));
  // Equal XML shows that no field is lost or changed on the way through createWithPlist; the
  // checks below name single fields, so that a failure is easier to place.
  EXPECT_EQ(reread->toXMLData(), bucket.toXMLData());
  EXPECT_EQ(reread->vaultCreatedDate()->timeIntervalSinceReferenceDate(), 500000000.5);
  EXPECT_EQ(reread->bucketExcludeSet(), excludes);
  // One ignored path takes the singular form, against the plural for four in the test above.
  EXPECT_EQ(reread->description(), std::string("<Bucket ") + kBucketUUID + ": /Users/me/Photos (1 ignored path)>");
  // Optional fields that are not set are not written.
  Bucket fresh(plainTarget(), kBucketUUID, "Photos", computerUUID(), "/Users/me/Photos", std::nullopt, 1);
  auto freshPlist = fresh.toPlist();
  EXPECT_FALSE(freshPlist->containsKey("VaultName"));
  EXPECT_FALSE(freshPlist->containsKey("PlistDeletedTime"));
  // The unset mount point must come back as absent and not as an empty string.
  EXPECT_FALSE(Bucket::createWithPlist(plainTarget(), *DictNode::dictNodeWithXMLData(fresh.toXMLData(), nullptr))
                   ->localMountPoint());
}

TEST(BucketTest, StreamFormRoundTripAndFailures) {
  Bucket bucket(plainTarget(), kBucketUUID, "Music", computerUUID(), "/Users/me/Music", std::string("/"), 3);
  Data bytes;
  bucket.writeTo(bytes);
  // The stream writer gives the same bytes.
  Data streamed;
  BufferedOutputStream out(&streamed);
  ASSERT_TRUE(bucket.writeTo(out, nullptr));
  ASSERT_TRUE(out.flush(nullptr));
  EXPECT_EQ(streamed, bytes);
  // Target first, then the plist in a Data field.
  Data targetBytes;
  plainTarget()->writeTo(targetBytes);
  // The 8 is the length in front of the Data field, so the record must hold at least one byte of
  // plist beyond it.
  ASSERT_GT(bytes.size(), targetBytes.size() + 8);
  EXPECT_TRUE(std::equal(targetBytes.begin(), targetBytes.end(), bytes.begin()));

  Error error;
  auto in = reader(bytes);
  auto reread = Bucket::createWithBufferedInputStream(*in, &error);
  ASSERT_TRUE(reread) << error.description();
  EXPECT_EQ(*reread->target(), *bucket.target());
  EXPECT_EQ(reread->toXMLData(), bucket.toXMLData());
  EXPECT_EQ(reread->storageType(), 3u);
  // The reader must stop exactly at the end of the record, or whatever follows in a longer stream
  // would be read from the wrong place.
  EXPECT_EQ(in->remainingLength(), 0u);

  // Cut anywhere, the record fails with a reader's error.
  for (size_t length : {size_t{0}, targetBytes.size() - 1, targetBytes.size() + 4, bytes.size() - 1}) {
    EXPECT_FALSE(Bucket::createWithBufferedInputStream(*reader(Data(bytes.begin(), bytes.begin() + length)), &error))
        << length;
  }
  // An empty plist fails in the XML reader.
  Data empty = targetBytes;
  // Eight zero bytes are a length of 0, so the Data field itself reads well and the failure has to
  // come from parsing no bytes as XML.
  for (int i = 0; i < 8; i++) empty.push_back(0);
  EXPECT_FALSE(Bucket::createWithBufferedInputStream(*reader(empty), &error));
}

TEST(BucketTest, SelectionStates) {
  Bucket bucket(plainTarget(), kBucketUUID, "L", computerUUID(), "/L", std::nullopt, 1);
  bucket.setIgnoredRelativePaths({"/a"});
  // State 1 means the path is backed up, 0 that it is left out, and -1 that it is a folder with
  // something left out below it.
  struct Case {
    const char* path;
    int32_t state;
  } withA[] = {{"/L/a/x", 0}, {"/L/a", 0}, {"/L", -1}, {"/L/ab", 1}, {"/L/b", 1}};
  // With /a ignored, /L/ab must stay at 1: it shares the leading characters of /L/a but is not
  // inside it, so matching has to stop at a path separator.
  for (const Case& c : withA) EXPECT_EQ(bucket.stateForPath(c.path, false), c.state) << c.path;
  bucket.setIgnoredRelativePaths({"/a/b"});
  // The ignored path now lies one level deeper, which turns /L/a from left out into mixed.
  EXPECT_EQ(bucket.stateForPath("/L/a", false), -1);
  EXPECT_EQ(bucket.stateForPath("/L/a/bc", false), 1);
  bucket.setIgnoredRelativePaths({});
  EXPECT_EQ(bucket.stateForPath("/L", false), 1);
  // Excludes leave a path out unless they are ignored.
  bucket.bucketExcludeSet().addExcludeWithType(kBucketExcludeTypeFileNameEndsWith, std::string(".tmp"));
  // The pattern is .tmp and the name ends in .TMP, so the suffix match disregards case. The second
  // argument false applies the excludes; true skips them.
  EXPECT_EQ(bucket.stateForPath("/L/x.TMP", false), 0);
  EXPECT_EQ(bucket.stateForPath("/L/x.TMP", true), 1);
  // An empty string stands for the bucket's folder itself and leaves out everything below it,
  // unlike the empty list above, which ignores nothing.
  bucket.setIgnoredRelativePaths({""});
  EXPECT_EQ(bucket.stateForPath("/L/anything", true), 0);
}

// Fixture for tests that need real files. It adds a local directory tree to the folder target of
// the base class, whose target, connection and counters the tests use directly.
class BucketFolderTest : public foldertarget::FolderTargetSetUp {
 protected:
  // The base setup has to run first, because root is read straight after it. The shape of the tree
  // matters to the ignore tests: f has a single child, a has the children b and e, and b has c and
  // d.
  void SetUp() override {
    FolderTargetSetUp::SetUp();
    local = root + "/local";
    for (const char* d : {"a/b/c", "a/b/d", "a/e", "f", "g"}) std::filesystem::create_directories(local + "/" + d);
    std::ofstream(local + "/f/only") << "x";
  }
  // Each call makes a separate object with the same UUID, so two of them would share one plist
  // file on the target.
  std::shared_ptr<Bucket> localBucket() {
    return std::make_shared<Bucket>(target, kBucketUUID, "local", computerUUID(), local, std::nullopt, 1);
  }
  // Call this before saving or loading. The password and the key file must come from the same
  // fixture set, or the keys in the file cannot be opened; without the key file the version 1
  // scheme is used instead.
  void useVersion3Keys() {
    setPassword(vectors()["password"].get<std::string>(), computerUUID());
    putCachedFile(computerUUID(), "encryptionv3.dat", read("encryptionv3.dat"));
  }
  // Gives the place of a set's plist on disk. Deleting and undeleting show up as a move between
  // the two directories, under the same file name.
  std::string plistFile(const std::string& uuid, bool deleted = false) {
    return targetPath + "/" + computerUUID() + (deleted ? "/deletedbuckets/" : "/buckets/") + uuid;
  }
  // Has no trailing slash, because tests append both child paths and a bare "2" to form a sibling.
  std::string local;
};

// One bucket is carried through all the steps, so each expected list depends on the calls before
// it.
TEST_F(BucketFolderTest, IgnoringAndUnignoring) {
  auto bucket = localBucket();
  Error error;
  // The only child of f is ignored: f itself is left out instead (g is still
  // backed up, so the climb stops there).
  ASSERT_TRUE(bucket->ignorePath(local + "/f/only", &error)) << error.description();
  EXPECT_EQ(bucket->orderedIgnoredRelativePaths(), (std::vector<std::string>{"/f"}));
  // Ignoring the folder itself leaves only the empty text.
  ASSERT_TRUE(bucket->ignorePath(local, &error));
  EXPECT_EQ(bucket->orderedIgnoredRelativePaths(), (std::vector<std::string>{""}));
  EXPECT_EQ(bucket->stateForPath(local + "/g", true), 0);

  // Unignoring a/b/c while a is ignored: a goes, the siblings on the way
  // are ignored instead.
  bucket->setIgnoredRelativePaths({"/a"});
  ASSERT_TRUE(bucket->unignorePath(local + "/a/b/c", &error)) << error.description();
  EXPECT_EQ(bucket->orderedIgnoredRelativePaths(), (std::vector<std::string>{"/a/e", "/a/b/d"}));
  EXPECT_EQ(bucket->stateForPath(local + "/a/b/c", true), 1);
  // The folder a holds both c, which is backed up, and the ignored e and d, hence the mixed state.
  EXPECT_EQ(bucket->stateForPath(local + "/a", true), -1);

  // The earlier list is replaced, not extended: d was ignored and is now the one path kept. What
  // remains ignored are its siblings at each level, f and g, then e, then c.
  ASSERT_TRUE(bucket->ignoreAllButPath(local + "/a/b/d", &error)) << error.description();
  EXPECT_EQ(bucket->orderedIgnoredRelativePaths(), (std::vector<std::string>{"/f", "/g", "/a/e", "/a/b/c"}));

  // Outside the folder, also a sibling whose name merely begins with it.
  std::filesystem::create_directories(local + "2/x");
  for (const std::string& outside : {std::string("/elsewhere"), local + "2/x", local + "2"}) {
    SCOPED_TRACE(outside);
    // A refused call must leave the selection as it was; the copy is compared after all three
    // calls.
    const auto before = bucket->orderedIgnoredRelativePaths();
    EXPECT_FALSE(bucket->ignorePath(outside, &error));
    EXPECT_EQ(error.description(), "thePath must start with localPath");
    EXPECT_FALSE(bucket->unignorePath(outside, &error));
    EXPECT_EQ(error.description(), "thePath must be subset of localPath");
    EXPECT_FALSE(bucket->ignoreAllButPath(outside, &error));
    EXPECT_EQ(error.description(), "thePath must be subset of localPath");
    EXPECT_EQ(bucket->orderedIgnoredRelativePaths(), before);
  }
  // This path is inside the folder and passes the prefix check, so the error comes from the file
  // system, as the directory missing does not exist.
  EXPECT_FALSE(bucket->ignorePath(local + "/missing/x", &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
}

TEST_F(BucketFolderTest, SavedEncryptedAndLoadedBack) {
  useVersion3Keys();
  auto bucket = localBucket();
  std::vector<NotificationCenter::UserInfo> posted;
  // The observer collects into a local vector by reference. It is removed right after the save, so
  // the count of one covers that save alone.
  const uint64_t token = NotificationCenter::defaultCenter().addObserver(
      Bucket::kBucketWasModifiedNotification,
      [&](const std::string&, const NotificationCenter::UserInfo& info) { posted.push_back(info); });
  Error error;
  ASSERT_TRUE(bucket->saveWithTargetConnectionDelegate(nullptr, &error)) << error.description();
  NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].at("bucketUUID"), kBucketUUID);
  EXPECT_EQ(posted[0].at("targetUUID"), kTargetUUID);

  Data stored = *foldertarget::readFile(plistFile(kBucketUUID), nullptr);
  // The nine bytes are the plain marker "encrypted"; the encrypted object starts directly behind
  // it with its own four-byte header KIVO.
  ASSERT_GT(stored.size(), 9u + 132u);
  EXPECT_EQ(std::string(stored.begin(), stored.begin() + 9), "encrypted");
  EXPECT_EQ(std::string(stored.begin() + 9, stored.begin() + 13), "KIVO");

  auto loaded = Bucket::bucketWithTarget(target, *connection, computerUUID(), kBucketUUID, false, nullptr, &error);
  ASSERT_TRUE(loaded) << error.description();
  EXPECT_EQ(loaded->toXMLData(), bucket->toXMLData());

  // Exactly "encrypted" hands an empty object to the encryptor.
  foldertarget::writeFile(plistFile(kBucketUUID), dataFromString("encrypted"), nullptr);
  EXPECT_FALSE(Bucket::bucketWithTarget(target, *connection, computerUUID(), kBucketUUID, false, nullptr, &error));
  EXPECT_EQ(error.description(), "encrypted object is too small");
}

TEST_F(BucketFolderTest, Version1PlistsUseTheFixedSalt) {
  // No key file and no salt file: version 1 with the fixed plist salt.
  setPassword(vectors()["password"].get<std::string>(), computerUUID());
  auto bucket = localBucket();
  Error error;
  ASSERT_TRUE(bucket->saveWithTargetConnectionDelegate(nullptr, &error)) << error.description();
  // The counter shows that the salt was not fetched from the target during the save.
  EXPECT_EQ(counters->read("salt"), 0);
  Data stored = *foldertarget::readFile(plistFile(kBucketUUID), nullptr);
  // The nine-byte marker is not part of the encrypted object and must be cut off before
  // decrypting.
  Data object(stored.begin() + 9, stored.end());
  // The key is derived here apart from Bucket, so the test fails if the save used another salt or
  // another password.
  auto key = CryptoKey::createWithPassword(vectors()["password"].get<std::string>(), dataFromString("QvR7mZp2"),
                                           nullptr);
  EXPECT_EQ(key->decrypt(object, nullptr), bucket->toXMLData());
}

TEST_F(BucketFolderTest, LoadingAComputersSets) {
  useVersion3Keys();
  auto b1 = std::make_shared<Bucket>(target, kBucketUUID, "zeta", computerUUID(), "/z", std::nullopt, 1);
  ASSERT_TRUE(b1->saveWithTargetConnectionDelegate(nullptr, nullptr));
  // A plain plist (short data, never taken as encrypted), and one that is not XML.
  auto b2 = std::make_shared<Bucket>(target, kOtherBucketUUID, "Alpha", computerUUID(), "/a", std::nullopt, 1);
  foldertarget::writeFile(plistFile(kOtherBucketUUID), b2->toXMLData(), nullptr);
  // A plist that cannot be parsed is skipped and does not fail the load: three files have UUID
  // names but two buckets come back. The file with the other name is not considered at all.
  foldertarget::writeFile(plistFile("9B2D7C1E-0A3F-4E5D-8C6B-7A8F9E0D1C2B"), dataFromString("not xml"), nullptr);
  foldertarget::writeFile(plistFile("not-a-uuid"), dataFromString("ignored"), nullptr);

  struct Listener : BucketActivityListener {
    std::vector<std::string> texts;
    void bucketActivity(const std::string& text) override { texts.push_back(text); }
  } listener;
  Error error;
  auto buckets = Bucket::bucketsWithTarget(target, computerUUID(), true, nullptr, &listener, &error);
  ASSERT_TRUE(buckets) << error.description();
  ASSERT_EQ(buckets->size(), 2u);
  // The result is sorted by name. In order of UUID, zeta (3F...) would precede Alpha (6B...).
  EXPECT_EQ((*buckets)[0]->bucketName(), "Alpha");
  EXPECT_EQ((*buckets)[1]->bucketName(), "zeta");
  EXPECT_EQ(listener.texts.front(), "Loading folder list...");
  // The total of 3 includes the unreadable plist but not the file whose name is no UUID.
  EXPECT_EQ(listener.texts.back(), "Loading folder 3 of 3");
  // The plain plist was stored again, encrypted.
  Data rewritten = *foldertarget::readFile(plistFile(kOtherBucketUUID), nullptr);
  EXPECT_EQ(std::string(rewritten.begin(), rewritten.begin() + 9), "encrypted");

  // A set whose plist read fails otherwise fails the whole call.
  counters->failure = Error("NSURLErrorDomain", -1005, "The network connection was lost.");
  // In contrast to the bad XML above, a failed read returns no list at all, not a shorter one. The
  // call also shows that a null listener is accepted.
  EXPECT_FALSE(Bucket::bucketsWithTarget(target, computerUUID(), false, nullptr, nullptr, &error));
  EXPECT_EQ(error.domain(), "NSURLErrorDomain");
}

TEST_F(BucketFolderTest, DestroyUndeleteAndDelete) {
  useVersion3Keys();
  auto vaultSet = std::make_shared<Bucket>(target, kBucketUUID, "vault", computerUUID(), "/v", std::nullopt,
                                           kStorageTypeGlacier);
  Error error;
  ASSERT_TRUE(vaultSet->saveWithTargetConnectionDelegate(nullptr, &error)) << error.description();
  // Destroying moves the plist to the deleted directory and sets the deletion date on the object
  // in memory as well.
  ASSERT_TRUE(vaultSet->destroy(&error)) << error.description();
  EXPECT_TRUE(vaultSet->plistDeletedDate());
  EXPECT_FALSE(std::filesystem::exists(plistFile(kBucketUUID)));
  EXPECT_TRUE(std::filesystem::exists(plistFile(kBucketUUID, true)));
  auto deleted = Bucket::deletedBucketsWithTarget(target, computerUUID(), nullptr, &error);
  ASSERT_TRUE(deleted) << error.description();
  ASSERT_EQ(deleted->size(), 1u);
  // This object was loaded afresh, so the date must have been written into the moved plist.
  EXPECT_TRUE((*deleted)[0]->plistDeletedDate());

  ASSERT_TRUE(vaultSet->undelete(&error)) << error.description();
  EXPECT_TRUE(std::filesystem::exists(plistFile(kBucketUUID)));
  EXPECT_FALSE(std::filesystem::exists(plistFile(kBucketUUID, true)));

  // Saving does not need these directories, so they are made by hand to give the deletion
  // something to remove.
  const std::string computer = targetPath + "/" + computerUUID();
  for (const std::string& d : {computer + "/bucketdata/" + kBucketUUID + "/plist_history",
                               computer + "/packsets/" + kBucketUUID + "-blobs",
                               computer + "/packsets/" + kBucketUUID + "-trees"}) {
    std::filesystem::create_directories(d);
  }
  ASSERT_TRUE(vaultSet->deleteWithTargetConnectionDelegate(nullptr, &error)) << error.description();
  EXPECT_FALSE(std::filesystem::exists(plistFile(kBucketUUID)));
  // Only the plist_history child was created explicitly, so this checks that the parent goes with
  // everything below it.
  EXPECT_FALSE(std::filesystem::exists(computer + "/bucketdata/" + kBucketUUID));
  EXPECT_FALSE(std::filesystem::exists(computer + "/packsets/" + kBucketUUID + "-blobs"));
  EXPECT_FALSE(std::filesystem::exists(computer + "/packsets/" + kBucketUUID + "-trees"));
  // Exactly one entry is expected: the bucketdata directory is cleared through this call, the two
  // pack set directories are not.
  EXPECT_EQ(foldertarget::FolderTargetConnection::clearedDirectories,
            (std::vector<std::string>{computer + "/bucketdata/" + kBucketUUID}));

  // Without a password the deleted sets cannot be listed.
  removePassword(computerUUID());
  EXPECT_FALSE(Bucket::deletedBucketsWithTarget(target, computerUUID(), nullptr, &error));
  EXPECT_EQ(error.domain(), "AppKeychainErrorDomain");
}

}  // namespace
