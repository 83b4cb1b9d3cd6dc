/*
 * Tests the adapter that keeps items as plain files and folders below a local path. The fixture
 * gives each test a fresh root with the adapter's folder target inside it, so entries placed
 * beside target can reveal a followed link. Mounted volumes are imitated with a handwritten mount
 * table and a replaced volumes root, or, in one test, with a real tmpfs in a private mount
 * namespace. The volumes root and the cache owner are shared by the whole process, so TearDown
 * sets them back. Tests that mount or change owners need root and are skipped without it.
 */
#include "keelson/remotefs/LocalItemFS.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "keelson/http/ResponseBodyLimitScope.h"
#include "keelson/io/FileManagerExtra.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ErrorCodes.h"

namespace fs = std::filesystem;

namespace {

// Replaces any earlier content of the file.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string, so comparisons with non-empty text also prove that the
// file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string text(const Data& d) { return std::string(d.begin(), d.end()); }

}  // namespace

class LocalItemFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kiv-localfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    target = root + "/target";
    fs::create_directory(target);
    Error error;
    // The folder must exist before this call, because create refuses one that it cannot list.
    adapter = LocalItemFS::create(*URL::create("file://" + target), &error);
    ASSERT_TRUE(adapter) << error.description();
  }
  void TearDown() override {
    // Tests may have changed both shared settings; left as they are, they would affect every later
    // test in the process.
    FileManagerExtra::setVolumesRoot("/Volumes");
    CacheOwnership::sharedCacheOwnership().setUID(getuid(), getgid());
    fs::remove_all(root);
  }
  // A mount table in which `path` is a mount of type `type`.
  std::string mountTable(const std::string& path, const std::string& type) {
    std::string table = root + "/mountinfo";
    // The lines follow the layout of Linux's mountinfo: the file system type comes after the lone
    // dash, and the second entry names the first, 21, as its parent. Nothing is really mounted, so
    // a test can present an ordinary folder as an ext4 or NFS volume.
    writeFile(table, "21 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                     "40 21 0:60 / " + path + " rw,relatime - " + type + " server:/export rw\n");
    return table;
  }

  std::string root;
  std::string target;
  std::unique_ptr<LocalItemFS> adapter;
};

TEST_F(LocalItemFSTest, CreationNeedsAListableFolder) {
  Error error;
  EXPECT_EQ(LocalItemFS::create(*URL::create("file://" + root + "/missing"), &error), nullptr);
  EXPECT_EQ(error.domain(), "LocalItemFSErrorDomain");
  EXPECT_EQ(error.code(), -1);
  // Only the start of the message is compared, because the reason that follows depends on the
  // system.
  EXPECT_EQ(error.description().rfind("Failed to initialize endpoint " + root + "/missing: ", 0), 0u);
  EXPECT_EQ(adapter->tempDir(), target + "/temp");
  EXPECT_EQ(adapter->itemFSDescription(), "local");
  EXPECT_TRUE(adapter->canRemoveDirectoriesAtomically());
  EXPECT_FALSE(adapter->usesFolderIds());
  EXPECT_TRUE(adapter->enforcesUniqueFilenames());
  auto rootItem = adapter->rootDirectoryItemWithTargetConnectionDelegate(nullptr, nullptr);
  ASSERT_TRUE(rootItem);
  EXPECT_EQ(rootItem->name(), "/");
  EXPECT_TRUE(rootItem->isDirectory());
}

TEST_F(LocalItemFSTest, ListingDescribesEntriesWithoutFollowingLinks) {
  Error error;
  // Starts as true so that the check below proves the call wrote false into it.
  bool merged = true;
  // A folder that does not exist lists as empty and is not an error. A file standing where the
  // folder should be is one, as the end of this test shows.
  auto none = adapter->itemsByNameInDirectoryItem(nullptr, target + "/nothing", nullptr, &merged, &error);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(merged);

  fs::create_directory(target + "/sub");
  writeFile(target + "/.hidden", "12345");
  // The size of a symbolic link is the length of the path it holds. A size of 1000 in the listing
  // would therefore mean that the link had been followed.
  writeFile(root + "/outside", std::string(1000, 'x'));
  ASSERT_EQ(symlink((root + "/outside").c_str(), (target + "/link").c_str()), 0);
  auto items = adapter->itemsByNameInDirectoryItem(nullptr, target, nullptr, &merged, &error);
  ASSERT_TRUE(items) << error.description();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_TRUE(items->at("sub").isDirectory());
  EXPECT_EQ(items->at("sub").fileSize(), 0u);
  EXPECT_EQ(items->at(".hidden").fileSize(), 5u);
  EXPECT_TRUE(items->at(".hidden").fileLastModified().has_value());
  EXPECT_FALSE(items->at("link").isDirectory());
  EXPECT_EQ(items->at("link").fileSize(), (root + "/outside").size());  // the link's own size
  EXPECT_EQ(items->at("link").name(), "link");

  EXPECT_FALSE(adapter->itemsByNameInDirectoryItem(nullptr, target + "/.hidden", nullptr, &merged, &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), target + "/.hidden exists and is not a directory");
}

TEST_F(LocalItemFSTest, RangeReadsCheckTheEdgesWithoutOverflow) {
  std::string content;
  // Letters repeat only every 26 bytes, so a read shifted by a few bytes gives a different text.
  for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('a' + i % 26));
  writeFile(target + "/f", content);
  const uint64_t max64 = std::numeric_limits<uint64_t>::max();
  // A whole-file read ignores its length, so 0 and 7 both return all 100 bytes. Otherwise the
  // range must lie inside the file: an empty read at 100 is allowed, one at 101 is not, and 95
  // with length 10 would end at 105. The values near the 64-bit maximum check that a wrapped sum
  // is not taken for a small one; the maximum itself is an ordinary location and not the
  // whole-file marker.
  struct Case {
    uint64_t location, length;
    bool ok;
  } cases[] = {
      {ByteRange::kWholeFile, 0, true}, {ByteRange::kWholeFile, 7, true}, {0, 100, true},
      {10, 5, true},    {100, 0, true},   {95, 10, false}, {0, 101, false}, {101, 0, false},
      {max64 - 4, 10, false},  // location + length wraps to 5
      {50, max64 - 10, false}, {max64, 0, false},
  };
  // The read into a buffer gives the same bytes whatever the buffer held
  // before (here first more bytes than any read, then each earlier read).
  Data reused(200, 'z');
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.location << "," << c.length);
    Error error;
    auto data = adapter->contentsOfRange(ByteRange{c.location, c.length}, nullptr, target + "/f",
                                         nullptr, nullptr, &error);
    ASSERT_EQ(data.has_value(), c.ok) << error.description();
    Error intoError;
    const bool readInto = adapter->contentsOfRangeInto(ByteRange{c.location, c.length}, nullptr, target + "/f",
                                                       reused, nullptr, nullptr, &intoError);
    ASSERT_EQ(readInto, c.ok) << intoError.description();
    if (!c.ok) {
      EXPECT_EQ(error.domain(), "LocalItemFSErrorDomain");
      EXPECT_EQ(error.code(), -1);
      EXPECT_EQ(intoError.description(), error.description());
      // The buffer's content after a refused read is not specified here. Refilling it gives the
      // next successful read a longer buffer that it must shorten.
      reused.assign(200, 'z');
      continue;
    }
    const std::string expected =
        c.location == ByteRange::kWholeFile ? content : content.substr(c.location, c.length);
    EXPECT_EQ(text(*data), expected);
    EXPECT_EQ(text(reused), expected);
  }
  Error error;
  EXPECT_FALSE(adapter->contentsOfRange(ByteRange{95, 10}, nullptr, target + "/f", nullptr, nullptr, &error));
  // The numbers are the requested location, the requested length and the size of the file.
  EXPECT_EQ(error.description(), "requested bytes at 95 length 10 but got 100 bytes");
  EXPECT_FALSE(adapter->contentsOfRange(ByteRange::wholeFile(), nullptr, target + "/missing", nullptr,
                                        nullptr, &error));
  EXPECT_EQ(error.domain(), "LocalItemFSErrorDomain");
  // A missing file has its own code, apart from the -1 of a bad range. The concurrent reader test
  // uses it to recognise a gap.
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), target + "/missing not found");
}

TEST_F(LocalItemFSTest, WritesReplaceFilesAndDescribeThem) {
  // Neither a nor b exists yet, so the write has to create both folders on the way.
  const std::string path = target + "/a/b/file";
  Data first(10, 'x');
  Error error;
  Date before = Date::now();
  auto item = adapter->createFileWithData(first, "file", nullptr, nullptr, path, nullptr, nullptr, &error);
  ASSERT_TRUE(item) << error.description();
  EXPECT_EQ(readFile(path), "xxxxxxxxxx");
  Data second = {'h', 'e', 'l', 'l', 'o'};
  // The old item is passed in while the result goes to the same variable. That works because the
  // assignment happens only after the call has returned.
  item = adapter->createFileWithData(second, "file", nullptr, &*item, path, nullptr, nullptr, &error);
  ASSERT_TRUE(item) << error.description();
  // The new content is shorter, so any x left over would show that the old file had been
  // overwritten in place without being cut.
  EXPECT_EQ(readFile(path), "hello");
  EXPECT_EQ(item->name(), "file");
  EXPECT_FALSE(item->isDirectory());
  EXPECT_EQ(item->fileSize(), 5u);
  ASSERT_TRUE(item->fileLastModified());
  // One second of slack allows for file times that are coarser than the clock.
  EXPECT_GE(*item->fileLastModified(), before.dateByAddingTimeInterval(-1));
  // The checksum is the MD5 of the content in lower-case hex, behind a prefix that names the
  // method.
  EXPECT_EQ(item->checksum(), "md5:5d41402abc4b2a76b9719d911017c592");
  EXPECT_FALSE(item->itemId());
  // Only the finished files are left; the temporary folder is empty.
  EXPECT_TRUE(fs::is_directory(target + "/temp"));
  EXPECT_TRUE(fs::is_empty(target + "/temp"));

  // A new adapter has not written anything yet, so its first write is the one that finds a plain
  // file where the temporary folder belongs.
  auto other = LocalItemFS::create(*URL::create("file://" + target), &error);
  ASSERT_TRUE(other);
  fs::remove_all(target + "/temp");
  writeFile(target + "/temp", "in the way");
  EXPECT_FALSE(other->createFileWithData(first, "g", nullptr, nullptr, target + "/g", nullptr, nullptr, &error));
  EXPECT_EQ(error.description(), "temp path " + target + "/temp exists and is not a directory");
}

// One thread keeps replacing a file while another reads it through an adapter of its own. Each
// read must return one complete version, which requires that the new file takes the old one's
// place in a single step, with no moment in between where the path is empty.
TEST_F(LocalItemFSTest, ConcurrentReaderNeverSeesAMissingFile) {
  const std::string path = target + "/packs/p";
  // The versions differ in both length and letter, so a cut or mixed read equals neither of them
  // and counts as torn.
  Data a(4096, 'a'), b(8192, 'b');
  ASSERT_TRUE(adapter->createFileWithData(a, "p", nullptr, nullptr, path, nullptr, nullptr, nullptr));
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, torn{0}, reads{0};
  std::thread reader([&] {
    Error error;
    auto readerFS = LocalItemFS::create(*URL::create("file://" + target), &error);
    while (!done.load()) {
      auto data = readerFS->contentsOfRange(ByteRange::wholeFile(), nullptr, path, nullptr, nullptr, &error);
      reads++;
      if (!data) {
        // Only a not-found error means that the path was briefly empty, so other errors are not
        // counted here.
        if (error.code() == kErrorNotFound) missing++;
        continue;
      }
      if (*data != a && *data != b) torn++;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Starts with b, since a is already in place, and then alternates, so that each write really
    // changes the content.
    ASSERT_TRUE(adapter->createFileWithData(i % 2 ? a : b, "p", nullptr, nullptr, path, nullptr,
                                            nullptr, nullptr));
  }
  done = true;
  reader.join();
  // Without at least one read the two zero counts below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(LocalItemFSTest, FolderCreation) {
  Error error;
  auto item = adapter->createDirectoryWithName("c", nullptr, target + "/a/b/c", nullptr, &error);
  ASSERT_TRUE(item) << error.description();
  EXPECT_EQ(item->name(), "c");
  EXPECT_TRUE(item->isDirectory());
  // The missing parents are made along the way and must get the same mode as the folder that was
  // asked for.
  for (const char* level : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat((target + level).c_str(), &st), 0);
    // The group write bit matters here: a plain mkdir under the common umask 022 would give 0755.
    EXPECT_EQ(st.st_mode & 07777, 0775u) << level;
  }
  // Again: an existing folder is success.
  EXPECT_TRUE(adapter->createDirectoryWithName("c", nullptr, target + "/a/b/c", nullptr, &error));
  // A file in the way is not a folder.
  writeFile(target + "/file", "x");
  // The existing entry is what makes this fail, so it must not be confused with the success for an
  // existing folder just above.
  EXPECT_FALSE(adapter->createDirectoryWithName("file", nullptr, target + "/file", nullptr, &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), EEXIST);
}

TEST_F(LocalItemFSTest, NothingIsCreatedBelowAnUnmountedVolume) {
  const std::string volumes = root + "/Volumes";
  fs::create_directories(volumes + "/Disk/backups");
  FileManagerExtra::setVolumesRoot(volumes);
  Error error;
  // The table lists only Disk as mounted, so any other name below the volumes root stands for a
  // volume that is not there.
  auto onDisk = LocalItemFS::create(*URL::create("file://" + volumes + "/Disk/backups"),
                                    mountTable(volumes + "/Disk", "ext4"), &error);
  ASSERT_TRUE(onDisk) << error.description();

  EXPECT_FALSE(onDisk->createDirectoryWithName("x", nullptr, volumes + "/Backup/x", nullptr, &error));
  EXPECT_EQ(error.domain(), "LocalItemFSErrorDomain");
  EXPECT_EQ(error.code(), kErrorVolumeNotMounted);
  EXPECT_EQ(error.description(), "volume " + volumes + "/Backup is not mounted");
  // Creating the missing parents of x would have made this folder, and later writes would have
  // filled the disk beneath instead of the volume.
  EXPECT_FALSE(fs::exists(volumes + "/Backup"));
  // The volume folder itself has nothing after the volume name: no test.
  EXPECT_TRUE(onDisk->createDirectoryWithName("Backup", nullptr, volumes + "/Backup", nullptr, &error));

  // The disk goes away: neither folders nor files appear in its place.
  fs::rename(volumes + "/Disk", root + "/unplugged");
  // The table file still lists Disk; only the folder itself is gone, and that alone must be enough
  // for the error.
  EXPECT_FALSE(onDisk->createDirectoryWithName("y", nullptr, volumes + "/Disk/backups/y", nullptr, &error));
  EXPECT_EQ(error.code(), kErrorVolumeNotMounted);
  EXPECT_FALSE(onDisk->createFileWithData(Data(3, 'z'), "f", nullptr, nullptr,
                                          volumes + "/Disk/backups/f", nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorVolumeNotMounted);
  // Also shows that neither call rebuilt the path as ordinary folders before failing.
  EXPECT_FALSE(fs::exists(volumes + "/Disk"));
}

// A disk unmounted under a live adapter leaves its mount-point folder on the
// parent file system: every operation then fails with -35 and nothing lands
// in that folder. The disk is a tmpfs in a mount namespace of this test
// process's own, so the host never sees it.
TEST_F(LocalItemFSTest, AnUnmountedDiskIsNoticedByEveryOperation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  // Gives the test its own view of the mounts. This is not undone, so it also applies to whatever
  // runs afterwards in this process.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  // A new namespace may still pass mounts on to the one it was copied from. Making the whole tree
  // private stops that, so this has to come before the tmpfs is mounted.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  const std::string disk = root + "/disk";
  fs::create_directory(disk);
  ASSERT_EQ(mount("kivtest", disk.c_str(), "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
  // Runs at the end of the test body and so before TearDown, which could not remove a folder that
  // is still a mount point. It matters when an assertion leaves the test early; after the regular
  // umount below it merely fails, and the result is ignored.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmountAtEnd{disk};
  const std::string backups = disk + "/backups";
  fs::create_directory(backups);
  Error error;
  auto onDisk = LocalItemFS::create(*URL::create("file://" + backups), &error);
  ASSERT_TRUE(onDisk) << error.description();
  // The adapter finds its volume when it is created, from the path alone. The later errors name
  // this mount point and not the folder of the adapter.
  EXPECT_EQ(onDisk->volume().mountPoint(), disk);
  // Writing and reading work while the disk is mounted, so the failures below are due to the
  // unmounting.
  ASSERT_TRUE(onDisk->createFileWithData(Data(5, 'a'), "first", nullptr, nullptr, backups + "/packs/first",
                                         nullptr, nullptr, &error))
      << error.description();
  auto read = onDisk->contentsOfRange(ByteRange::wholeFile(), nullptr, backups + "/packs/first", nullptr,
                                      nullptr, &error);
  ASSERT_TRUE(read) << error.description();
  EXPECT_EQ(*read, Data(5, 'a'));

  // A plain umount fails while a file on the volume is open, so this also requires that the
  // adapter holds nothing open between operations.
  ASSERT_EQ(umount(disk.c_str()), 0) << strerror(errno);
  Item first;
  first.setName("first");
  Data into;
  // Wraps each operation as a function that returns success, so that calls with a bool result and
  // calls with an optional one go through the same checks.
  const std::pair<const char*, std::function<bool(Error*)>> operations[] = {
      {"write", [&](Error* e) {
         return onDisk->createFileWithData(Data(5, 'b'), "second", nullptr, nullptr, backups + "/packs/second",
                                           nullptr, nullptr, e).has_value();
       }},
      {"read", [&](Error* e) {
         return onDisk->contentsOfRange(ByteRange::wholeFile(), nullptr, backups + "/packs/first", nullptr,
                                        nullptr, e).has_value();
       }},
      {"read into", [&](Error* e) {
         return onDisk->contentsOfRangeInto(ByteRange{0, 1}, nullptr, backups + "/packs/first", into, nullptr,
                                            nullptr, e);
       }},
      {"listing", [&](Error* e) {
         // The path no longer exists on the parent file system, and a missing folder normally
         // lists as empty. An empty answer here would look as if all files were gone, so the
         // volume has to be checked first.
         return onDisk->itemsByNameInDirectoryItem(nullptr, backups + "/packs", nullptr, nullptr, e).has_value();
       }},
      {"folder", [&](Error* e) {
         return onDisk->createDirectoryWithName("made", nullptr, backups + "/made", nullptr, e).has_value();
       }},
      {"move", [&](Error* e) {
         return onDisk->moveItem(first, "moved", nullptr, backups + "/packs", nullptr, backups + "/packs", nullptr,
                                 e);
       }},
      {"file removal", [&](Error* e) {
         // Without the volume check this would report ENOENT, as if the file had already been
         // removed.
         return onDisk->removeFileItem(first, backups + "/packs/first", nullptr, e);
       }},
      {"folder removal", [&](Error* e) {
         return onDisk->removeDirectoryItem(Item(), nullptr, backups + "/packs", nullptr, e);
       }},
      {"free space", [&](Error* e) { return onDisk->freeBytesAtPath(backups, nullptr, e).has_value(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    Error e;
    // Every operation must give the same domain, code and text, so a caller can treat a lost
    // volume alike wherever it is noticed.
    EXPECT_FALSE(operation(&e));
    EXPECT_EQ(e.domain(), "LocalItemFSErrorDomain");
    EXPECT_EQ(e.code(), kErrorVolumeNotMounted);
    EXPECT_EQ(e.description(), "volume " + disk + " is not mounted");
  }
  // Nothing reached the parent file system.
  EXPECT_TRUE(fs::is_empty(disk));

  // Gone altogether: folder creation says so in its own words.
  ASSERT_EQ(rmdir(disk.c_str()), 0);
  // The mount point folder is now gone as well. Folder creation names both the folder it was asked
  // for and the mount point, while a file write keeps the general message; the code is the same as
  // before.
  EXPECT_FALSE(onDisk->createDirectoryWithName("made", nullptr, backups + "/made", nullptr, &error));
  EXPECT_EQ(error.code(), kErrorVolumeNotMounted);
  EXPECT_EQ(error.description(),
            "Error creating directory " + backups + "/made: mount point " + disk + " does not exist");
  EXPECT_FALSE(onDisk->createFileWithData(Data(1, 'c'), "third", nullptr, nullptr, backups + "/third", nullptr,
                                          nullptr, &error));
  EXPECT_EQ(error.description(), "volume " + disk + " is not mounted");
  // Neither attempt may bring the mount point back as an ordinary folder.
  EXPECT_FALSE(fs::exists(disk));
}

TEST_F(LocalItemFSTest, CreatedEntriesGetTheCacheOwnerOnLocalVolumesOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  // Ids that the process itself does not have, so they can appear on an entry only by being set.
  CacheOwnership::sharedCacheOwnership().setUID(4321, 4322);
  Error error;
  ASSERT_TRUE(adapter->createFileWithData(Data(1, 'x'), "f", nullptr, nullptr, target + "/d/f", nullptr,
                                          nullptr, &error)) << error.description();
  ASSERT_TRUE(adapter->createDirectoryWithName("e", nullptr, target + "/e", nullptr, &error));
  struct stat st;
  ASSERT_EQ(lstat((target + "/d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  ASSERT_EQ(lstat((target + "/e").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);

  // The same folder is now described as an nfs4 mount, which makes the volume count as remote
  // although the files are still on the local disk. The cache owner set above stays in force, so
  // the missing change of owner must come from the kind of volume.
  auto remote = LocalItemFS::create(*URL::create("file://" + target), mountTable(target, "nfs4"), &error);
  ASSERT_TRUE(remote) << error.description();
  EXPECT_TRUE(remote->volume().isRemote());
  ASSERT_TRUE(remote->createDirectoryWithName("r", nullptr, target + "/r", nullptr, &error));
  ASSERT_EQ(lstat((target + "/r").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  // A file, and the folder made for it, keep the process's ids too.
  ASSERT_TRUE(remote->createFileWithData(Data(1, 'y'), "g", nullptr, nullptr, target + "/rd/g", nullptr,
                                         nullptr, &error)) << error.description();
  // The folder made on the way to the file is checked too, since it is created separately from the
  // file.
  for (const char* made : {"/rd", "/rd/g"}) {
    ASSERT_EQ(lstat((target + made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, getuid()) << made;
    EXPECT_EQ(st.st_gid, getgid()) << made;
  }
}

// A file larger than any read may return (here a sparse one) fails with an
// error before anything is allocated, for the whole file and for a range.
TEST_F(LocalItemFSTest, ReadsOfHugeFilesFailCleanly) {
  const std::string huge = target + "/huge";
  writeFile(huge, "");
  // The extra 4096 bytes leave room for a range that is longer than the limit and still lies
  // inside the file.
  const uint64_t size = LocalItemFS::kMaximumReadLength + 4096;
  // Extends the file without writing data, so it takes up almost no disk space.
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(size)), 0);
  // The range starts at 1 and ends 4094 bytes before the end of the file, so it is inside the file
  // and only its length can be the reason for the refusal.
  for (ByteRange range : {ByteRange::wholeFile(), ByteRange{1, LocalItemFS::kMaximumReadLength + 1}}) {
    Error error;
    EXPECT_FALSE(adapter->contentsOfRange(range, nullptr, huge, nullptr, nullptr, &error));
    EXPECT_EQ(error.domain(), "LocalItemFSErrorDomain");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description().rfind(huge + " is too large to read: ", 0), 0u) << error.description();
  }
  Error error;
  // The limit applies to the bytes a read returns and not to the size of the file, so ten bytes at
  // its very end are still readable.
  auto tail = adapter->contentsOfRange(ByteRange{size - 10, 10}, nullptr, huge, nullptr, nullptr, &error);
  ASSERT_TRUE(tail) << error.description();
  // Parts of a sparse file that were never written read as zeros.
  EXPECT_EQ(*tail, Data(10, 0));
}

// A whole file keeps the calling thread's read bound (a pack's, as over
// the network): a larger one fails before it is read; a range keeps its
// own length.
TEST_F(LocalItemFSTest, WholeFileReadsKeepTheCallersBound) {
  const std::string pack = target + "/pack";
  writeFile(pack, std::string(5000, 'p'));
  Error error;
  {
    // The bound holds for this thread as long as the object lives, and it is one byte less than
    // the file has.
    ResponseBodyLimitScope bound(4999);
    EXPECT_FALSE(adapter->contentsOfRange(ByteRange::wholeFile(), nullptr, pack, nullptr, nullptr, &error));
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), pack + " is too large to read: 5000 bytes (at most 4999)");
    Data into;
    EXPECT_FALSE(adapter->contentsOfRangeInto(ByteRange::wholeFile(), nullptr, pack, into, nullptr, nullptr, &error));
    // A refused read adds nothing to the caller's buffer.
    EXPECT_TRUE(into.empty());
    // The same 5000 bytes are allowed under the same bound, because here the caller named the
    // length itself.
    auto range = adapter->contentsOfRange(ByteRange{0, 5000}, nullptr, pack, nullptr, nullptr, &error);
    ASSERT_TRUE(range) << error.description();
    EXPECT_EQ(range->size(), 5000u);
  }
  {
    // The bound is inclusive: a file of exactly this size is still read.
    ResponseBodyLimitScope bound(5000);
    auto whole = adapter->contentsOfRange(ByteRange::wholeFile(), nullptr, pack, nullptr, nullptr, &error);
    ASSERT_TRUE(whole) << error.description();
    EXPECT_EQ(whole->size(), 5000u);
  }
}

TEST_F(LocalItemFSTest, MovesAndRemovals) {
  Error error;
  writeFile(target + "/f", "1");
  writeFile(target + "/g", "2");
  fs::create_directory(target + "/sub");
  Item f;
  f.setName("f");
  // A move does not overwrite: with g already there it fails, f stays where it was, and the next
  // move can still use it.
  EXPECT_FALSE(adapter->moveItem(f, "g", nullptr, target, nullptr, target, nullptr, &error));
  EXPECT_EQ(error.code(), EEXIST);
  EXPECT_EQ(readFile(target + "/g"), "2");
  // One call changes both the folder and the name, from target/f to target/sub/h.
  EXPECT_TRUE(adapter->moveItem(f, "h", nullptr, target, nullptr, target + "/sub", nullptr, &error));
  EXPECT_EQ(readFile(target + "/sub/h"), "1");
  Item dotdot;
  // The source path is built from the item's name, so this name would lead out of the given folder
  // to its parent; such a move is refused.
  dotdot.setName("..");
  EXPECT_FALSE(adapter->moveItem(dotdot, "x", nullptr, target, nullptr, target, nullptr, &error));

  // The path decides what is removed; an item without any fields set is enough.
  EXPECT_TRUE(adapter->removeFileItem(Item(), target + "/g", nullptr, &error));
  // Removing a file that is already gone is an error and not a silent success.
  EXPECT_FALSE(adapter->removeFileItem(Item(), target + "/g", nullptr, &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), ENOENT);

  // A folder goes with everything in it, but never through a link.
  writeFile(root + "/keep", "keep");
  fs::create_directories(target + "/sub/deep/er");
  // The link leads to the folder that holds both target and keep. Following it during the removal
  // would delete keep, while removing just the link leaves it alone.
  ASSERT_EQ(symlink(root.c_str(), (target + "/sub/deep/up").c_str()), 0);
  EXPECT_TRUE(adapter->removeDirectoryItem(Item(), nullptr, target + "/sub", nullptr, &error))
      << error.description();
  EXPECT_FALSE(fs::exists(target + "/sub"));
  EXPECT_EQ(readFile(root + "/keep"), "keep");
  // The root of the file system is refused outright.
  EXPECT_FALSE(adapter->removeDirectoryItem(Item(), nullptr, "/", nullptr, &error));

  // Items have no ids here, so removal by id fails with a message and not quietly.
  EXPECT_FALSE(adapter->removeItemById("id", nullptr, &error));
  EXPECT_EQ(error.description(), "removeItemById not implemented");
  EXPECT_TRUE(adapter->freeBytesAtPath(target, nullptr, &error).has_value());
  // Comparing the optional with true requires both that there is an answer and that it is yes.
  EXPECT_EQ(adapter->isObjectRestoredAtPath(target, nullptr, &error), true);
  bool flag = false;
  EXPECT_TRUE(adapter->restoreObjectAtPath(target, 10, 2, &flag, nullptr, &error));
  // The restore call succeeds without setting the flag, in line with the answer above that the
  // object already counts as restored.
  EXPECT_FALSE(flag);
  EXPECT_TRUE(adapter->updateFingerprintWithTargetConnectionDelegate(nullptr, &error));
}
