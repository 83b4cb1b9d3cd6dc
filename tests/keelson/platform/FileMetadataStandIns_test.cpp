// The Linux stand-ins for macOS file metadata: catalog references, the
// "user." attribute namespace, Finder information and the no-dump flag.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "keelson/platform/ExtendedAttributes.h"
#include "keelson/platform/FileFlags.h"
#include "keelson/platform/support/FileSystemTestSupport.h"
#include "keelson/shared/FSRef.h"
#include "keelson/shared/FinderInfo.h"

using fstest::rawXattr;
using fstest::setRawXattr;

namespace {

// Gives each test a scratch folder holding a four-byte file, a folder and a link to that file. The
// link's target is the bare name "file", so it resolves next to the link, wherever the scratch
// folder lies. A failed ASSERT in SetUp keeps the test body from running on a half-built tree.
class StandInsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    file_ = dir_.at("file");
    folder_ = dir_.at("folder");
    link_ = dir_.at("link");
    ASSERT_TRUE(fstest::writeFile(file_, "data"));
    ASSERT_EQ(0, mkdir(folder_.c_str(), 0755));
    ASSERT_EQ(0, symlink("file", link_.c_str()));
  }
  void requireUserXattrs() {
    if (!fstest::supportsUserXattrs(dir_.path())) GTEST_SKIP() << "no user xattrs on " << dir_.path();
  }

  fstest::ScratchFolder dir_;
  std::string file_, folder_, link_;
};

TEST_F(StandInsTest, ReferenceIsMadeForAnyExistingEntryWithoutFollowingALink) {
  FSRef ref;
  // Starts as true so that the false expected for a plain file must have been written by the call.
  bool isDirectory = true;
  EXPECT_EQ(0, FSRef::makeWithPath(file_, &ref, &isDirectory));
  EXPECT_FALSE(isDirectory);
  EXPECT_TRUE(ref.isRegularFile());
  EXPECT_EQ(file_, ref.path());

  EXPECT_EQ(0, FSRef::makeWithPath(folder_, &ref, &isDirectory));
  EXPECT_TRUE(isDirectory);

  // A link to a folder is a link, not a folder.
  std::string folderLink = dir_.at("folderlink");
  ASSERT_EQ(0, symlink("folder", folderLink.c_str()));
  EXPECT_EQ(0, FSRef::makeWithPath(folderLink, &ref, &isDirectory));
  EXPECT_FALSE(isDirectory);
  EXPECT_TRUE(ref.isSymbolicLink());

  // A dangling link still has a reference of its own.
  std::string dangling = dir_.at("dangling");
  ASSERT_EQ(0, symlink("nowhere", dangling.c_str()));
  // The null third argument shows that a caller who doesn't need the folder answer may leave it
  // out.
  EXPECT_EQ(0, FSRef::makeWithPath(dangling, &ref, nullptr));
  EXPECT_TRUE(ref.isSymbolicLink());

  // Inside a folder reached through a link.
  ASSERT_TRUE(fstest::writeFile(folder_ + "/inner", "x"));
  FSRef parent, inner;
  ASSERT_EQ(0, FSRef::makeWithPath(folderLink, &parent, nullptr));
  EXPECT_EQ(0, FSRef::makeWithName(parent, "inner", &inner));
  // The path is the parent's path with the name appended: the link stays in it and isn't replaced
  // by the folder it leads to.
  EXPECT_EQ(folderLink + "/inner", inner.path());
  EXPECT_TRUE(inner.isRegularFile());
}

TEST_F(StandInsTest, ReferenceStatusesForMissingAndBadNames) {
  FSRef ref, parent;
  EXPECT_EQ(FSRef::kStatusFileNotFound, FSRef::makeWithPath(dir_.at("missing"), &ref, nullptr));
  // A path that goes on below a regular file counts as not found, the same status as a missing
  // entry.
  EXPECT_EQ(FSRef::kStatusFileNotFound, FSRef::makeWithPath(file_ + "/below", &ref, nullptr));
  EXPECT_EQ(FSRef::kStatusBadName, FSRef::makeWithPath("", &ref, nullptr));
  // 300 bytes is over the 255-byte limit Linux sets for one name, so the status is bad name, not
  // file not found.
  EXPECT_EQ(FSRef::kStatusBadName,
            FSRef::makeWithPath(dir_.path() + "/" + std::string(300, 'n'), &ref, nullptr));
  ASSERT_EQ(0, FSRef::makeWithPath(dir_.path(), &parent, nullptr));
  // A name must be exactly one real level: empty, the two dot entries and anything with a slash
  // are refused before existence matters, since "." and ".." do exist.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(FSRef::kStatusBadName, FSRef::makeWithName(parent, bad, &ref)) << bad;
  }
  // The explicit length 5 keeps the NUL inside the string; built from the literal alone it would
  // end after "fi".
  EXPECT_EQ(FSRef::kStatusBadName, FSRef::makeWithName(parent, std::string("fi\0le", 5), &ref));
  EXPECT_EQ(FSRef::kStatusFileNotFound, FSRef::makeWithName(parent, "missing", &ref));
}

TEST(ExtendedAttributeNames, OnlyUserNamesAreListedWithoutTheirPrefix) {
  // The list has the form listxattr returns, names each ended by a NUL. The length 81 stops right
  // after "user.cut", leaving out the literal's own NUL, so that last name is unterminated and
  // must be dropped. The bare "user." is dropped too, as nothing remains after its prefix.
  const std::string list("security.selinux\0user.a\0user.\0trusted.x\0user.b.c\0system.posix_acl_access\0user.cut", 81);
  ASSERT_EQ(81u, list.size());
  EXPECT_EQ((std::vector<std::string>{"a", "b.c"}),
            ExtendedAttributes::userNames(list.data(), list.size()));
  EXPECT_TRUE(ExtendedAttributes::userNames(list.data(), 0).empty());
}

TEST_F(StandInsTest, BackupNamesAreStoredInTheUserNamespace) {
  requireUserXattrs();
  ASSERT_EQ(0, ExtendedAttributes::set(file_, "com.example.tag", "v", 1));
  EXPECT_EQ("v", rawXattr(file_, "user.com.example.tag"));
  char buf[8];
  EXPECT_EQ(1, ExtendedAttributes::get(file_, "com.example.tag", buf, sizeof buf));
  // With a null buffer and size 0 the call only reports the value's length, here 1 for "v".
  EXPECT_EQ(1, ExtendedAttributes::get(file_, "com.example.tag", nullptr, 0));
  ASSERT_EQ(0, ExtendedAttributes::remove(file_, "com.example.tag"));
  EXPECT_FALSE(rawXattr(file_, "user.com.example.tag"));
  // Removing a missing attribute is an error at this level, with the reason in errno; FinderInfo's
  // write treats the same state as success.
  EXPECT_EQ(-1, ExtendedAttributes::remove(file_, "com.example.tag"));
  EXPECT_EQ(ENODATA, errno);
}

TEST_F(StandInsTest, FinderInfoRoundTripsThroughTheFinderInfoAttribute) {
  requireUserXattrs();
  FSRef ref;
  ASSERT_EQ(0, FSRef::makeWithPath(file_, &ref, nullptr));
  FinderInfo info;
  ASSERT_EQ(0, FinderInfo::read(ref, &info));
  EXPECT_TRUE(info.isZero());

  info.setFileType(0x54455854);  // "TEXT"
  info.setFileCreator(0x74747874);
  info.setFinderFlags(0x0110);
  info.setExtendedFinderFlags(0x8004);
  bool stored = false;
  ASSERT_EQ(0, info.write(ref, &stored));
  EXPECT_TRUE(stored);
  // The stored value is 32 bytes with big-endian numbers: type at 0, creator at 4, Finder flags at
  // 8 (0x0110 becomes 01 10), extended flags at 24 (0x8004 becomes 80 04). The 14 and 6 zero bytes
  // fill the gaps: 10 + 14 + 2 + 6 = 32.
  std::string expected("TEXTttxt\x01\x10", 10);
  expected += std::string(14, '\0') + std::string("\x80\x04", 2) + std::string(6, '\0');
  EXPECT_EQ(expected, rawXattr(file_, "user.com.apple.FinderInfo"));

  FinderInfo back;
  ASSERT_EQ(0, FinderInfo::read(ref, &back));
  EXPECT_EQ(info.bytes(), back.bytes());
  EXPECT_EQ(0x0110, back.finderFlags());
  EXPECT_EQ(0x8004, back.extendedFinderFlags());

  // All zero removes the attribute; removing it again is no failure.
  ASSERT_EQ(0, FinderInfo().write(ref, &stored));
  EXPECT_FALSE(rawXattr(file_, "user.com.apple.FinderInfo"));
  EXPECT_EQ(0, FinderInfo().write(ref, &stored));
}

TEST_F(StandInsTest, FinderInfoOfAnotherLengthReadsAsItsFirst32Bytes) {
  requireUserXattrs();
  FSRef ref;
  ASSERT_EQ(0, FSRef::makeWithPath(file_, &ref, nullptr));
  FinderInfo info;
  // Ten bytes reach just past the Finder flags at offset 8, so those read as 0x1234, while the
  // extended flags at offset 24 lie beyond the value and read as zero.
  ASSERT_TRUE(setRawXattr(file_, "user.com.apple.FinderInfo", std::string("ABCD\0\0\0\0\x12\x34", 10)));
  ASSERT_EQ(0, FinderInfo::read(ref, &info));
  EXPECT_EQ(0x41424344u, info.fileType());
  EXPECT_EQ(0x1234, info.finderFlags());
  EXPECT_EQ(0, info.extendedFinderFlags());
  // Of 40 bytes the first 32 count; bytes 24 and 25 are both 01, giving 0x0101.
  ASSERT_TRUE(setRawXattr(file_, "user.com.apple.FinderInfo", std::string(40, '\x01')));
  ASSERT_EQ(0, FinderInfo::read(ref, &info));
  EXPECT_EQ(0x0101, info.extendedFinderFlags());
}

TEST_F(StandInsTest, LinksHoldNoFinderInfoAndTheirTargetIsUntouched) {
  requireUserXattrs();
  FSRef ref;
  ASSERT_EQ(0, FSRef::makeWithPath(link_, &ref, nullptr));
  FinderInfo info;
  ASSERT_EQ(0, FinderInfo::read(ref, &info));
  EXPECT_TRUE(info.isZero());
  info.setFinderFlags(0x4000);
  // Starts as true so that write must clear it: for a link it returns 0 yet reports that nothing
  // was stored.
  bool stored = true;
  EXPECT_EQ(0, info.write(ref, &stored));
  EXPECT_FALSE(stored);
  EXPECT_FALSE(rawXattr(file_, "user.com.apple.FinderInfo"));
  EXPECT_FALSE(rawXattr(link_, "user.com.apple.FinderInfo"));
}

TEST_F(StandInsTest, NoDumpFlagOnFilesAndFoldersOnly) {
  if (!fstest::supportsInodeFlags(dir_.path())) GTEST_SKIP() << "no inode flags here";
  for (const std::string& path : {file_, folder_}) {
    EXPECT_EQ(0u, FileFlags::flagsOfPath(path));
    ASSERT_EQ(0, FileFlags::setNoDump(path, true)) << path;
    // Checked through the inode flags as well as through FileFlags, so a setter and getter that
    // merely agree with each other wouldn't pass.
    EXPECT_TRUE(fstest::inodeFlags(path) & FS_NODUMP_FL);
    EXPECT_EQ(FileFlags::kNoDump, FileFlags::flagsOfPath(path));
    ASSERT_EQ(0, FileFlags::setNoDump(path, false));
    EXPECT_FALSE(fstest::inodeFlags(path) & FS_NODUMP_FL);
    EXPECT_EQ(0u, FileFlags::flagsOfPath(path));
  }
  // Neither a link (nor its target) nor a named pipe is opened.
  EXPECT_EQ(EOPNOTSUPP, FileFlags::setNoDump(link_, true));
  EXPECT_FALSE(fstest::inodeFlags(file_) & FS_NODUMP_FL);
  std::string fifo = dir_.at("fifo");
  // A plain open of a pipe for reading waits for a writer, and none ever comes here.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  EXPECT_EQ(EOPNOTSUPP, FileFlags::setNoDump(fifo, true));
  EXPECT_EQ(0u, FileFlags::flagsOfPath(fifo));
  EXPECT_EQ(ENOENT, FileFlags::setNoDump(dir_.at("missing"), true));
}

}  // namespace
