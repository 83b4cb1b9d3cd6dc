// Applying file metadata to real files, folders and links, as root and as
// an unprivileged user, and reading the Finder information back.
#include "restore/lib/FileAttributes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keelson/platform/FileFlags.h"
#include "keelson/platform/support/FileSystemTestSupport.h"
#include "keelson/shared/ErrorCodes.h"

using fstest::lstatOf;
using fstest::rawXattr;

namespace {

// Gives each test a scratch folder with a file, a folder and a link that points to the file.
// Because the link's target is file_, a call that wrongly follows the link shows up as a change on
// file_, which the link tests check.
class FileAttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    file_ = dir_.at("file");
    folder_ = dir_.at("folder");
    link_ = dir_.at("link");
    ASSERT_TRUE(fstest::writeFile(file_, "data", 0644));
    ASSERT_EQ(0, mkdir(folder_.c_str(), 0755));
    ASSERT_EQ(0, symlink("file", link_.c_str()));
  }
  void requireUserXattrs() {
    if (!fstest::supportsUserXattrs(dir_.path())) GTEST_SKIP() << "no user xattrs on " << dir_.path();
  }
  void requireRoot() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  // Uses makeWithPath; the link tests call makeLinkFSRef instead, which refers to the link itself.
  // A failure here is recorded but does not end the test.
  FSRef refOf(const std::string& path) {
    FSRef ref;
    EXPECT_EQ(0, FSRef::makeWithPath(path, &ref, nullptr));
    return ref;
  }

  fstest::ScratchFolder dir_;
  std::string file_, folder_, link_;
};

TEST_F(FileAttributesTest, OwnerOfFileAndOfTheLinkItself) {
  requireRoot();
  Error error;
  ASSERT_TRUE(FileAttributes::applyUID(1234, 5678, file_, &error)) << error.description();
  EXPECT_EQ(1234u, lstatOf(file_).st_uid);
  EXPECT_EQ(5678u, lstatOf(file_).st_gid);

  // The ids differ from those the file was given above, so following the link would be visible on
  // file_.
  ASSERT_TRUE(FileAttributes::applyUID(777, 888, link_, &error));
  EXPECT_EQ(777u, lstatOf(link_).st_uid);
  EXPECT_EQ(888u, lstatOf(link_).st_gid);
  EXPECT_EQ(1234u, lstatOf(file_).st_uid);  // the target kept its owner

  EXPECT_FALSE(FileAttributes::applyUID(1, 1, dir_.at("missing"), &error));
  EXPECT_EQ(kUnixErrorDomain, error.domain());
  EXPECT_EQ(ENOENT, error.code());
  EXPECT_EQ("error changing ownership of " + dir_.at("missing") + ": " + strerror(ENOENT),
            error.description());
}

TEST_F(FileAttributesTest, ModeOfFileFolderAndLink) {
  Error error;
  // Type bits in the value are ignored.
  ASSERT_TRUE(FileAttributes::applyMode(0100600, file_, false, &error)) << error.description();
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, which
  // st_mode also carries.
  EXPECT_EQ(0600u, lstatOf(file_).st_mode & 07777);
  ASSERT_TRUE(FileAttributes::applyMode(040700, folder_, true, &error));
  EXPECT_EQ(0700u, lstatOf(folder_).st_mode & 07777);
  EXPECT_TRUE(S_ISDIR(lstatOf(folder_).st_mode));

  // A link has no mode here: success, and its target stays as it was.
  ASSERT_TRUE(FileAttributes::applyMode(0120777, link_, false, &error));
  // The folder argument is true this time, so both ways of setting a mode are tried on the link.
  // Mode 0000 would be plain to see on file_, which still has the 0600 from above.
  ASSERT_TRUE(FileAttributes::applyMode(0000, link_, true, &error));
  EXPECT_EQ(0600u, lstatOf(file_).st_mode & 07777);
  EXPECT_TRUE(S_ISLNK(lstatOf(link_).st_mode));
}

TEST_F(FileAttributesTest, ModeOfMissingPathFails) {
  Error error;
  const std::string missing = dir_.at("missing");
  EXPECT_FALSE(FileAttributes::applyMode(0644, missing, false, &error));
  EXPECT_EQ(kUnixErrorDomain, error.domain());
  EXPECT_EQ(ENOENT, error.code());
  EXPECT_EQ("failed to open " + missing + ": " + strerror(ENOENT), error.description());
  // The two messages differ because the two ways do: with false the file is opened first and then
  // changed through fchmod, so a missing path already fails at the open; with true chmod gets the
  // path directly.
  EXPECT_FALSE(FileAttributes::applyMode(0755, missing, true, &error));
  EXPECT_EQ("failed to set permissions on " + missing + ": " + strerror(ENOENT),
            error.description());
}

TEST_F(FileAttributesTest, ModeOfOwnReadOnlyFileAsUnprivilegedUser) {
  requireRoot();
  if (!fstest::otherUserCanReach(dir_.path())) GTEST_SKIP() << dir_.path() << " is not reachable by other users";
  // Lets the other user create files in the scratch folder, while file_ inside it still belongs to
  // root.
  ASSERT_EQ(0, chown(dir_.path().c_str(), fstest::kOtherUID, fstest::kOtherGID));
  // The steps report through the returned text, where an empty string means success and anything
  // else names the step that failed. The check on it follows outside.
  std::string result = fstest::runAsOtherUser([&]() -> std::string {
    std::string own = dir_.at("own");
    // Mode 0400 denies writing even to the owner, so applyMode has to manage without opening the
    // file for writing.
    if (!fstest::writeFile(own, "x", 0400)) return "cannot create file";
    Error error;
    if (!FileAttributes::applyMode(0640, own, false, &error)) return error.description();
    if ((lstatOf(own).st_mode & 07777) != 0640) return "mode not applied";
    // Another user's file cannot be changed.
    if (FileAttributes::applyMode(0600, file_, false, &error)) return "chmod of foreign file";
    // file_ is readable by everyone (0644), so the refusal comes from the mode change itself, as
    // EPERM, and not from opening the file, which would give EACCES.
    if (error.code() != EPERM) return "unexpected error " + error.description();
    if (FileAttributes::applyUID(0, 0, own, &error)) return "chown to root succeeded";
    if (error.code() != EPERM) return "unexpected chown error " + error.description();
    return "";
  });
  EXPECT_EQ("", result);
  // Looks at the file once more from outside, to show that the refused call left its mode alone.
  EXPECT_EQ(0644u, lstatOf(file_).st_mode & 07777);
}

TEST_F(FileAttributesTest, TimesAreTruncatedToMicroseconds) {
  // Nanoseconds are cut to whole microseconds toward zero, and a negative rest then borrows a
  // second. For {-1, -1500}, -1500 ns becomes -1 us, and -1 s - 1 us is stored as -2 s + 999999000
  // ns. For {-1, -500} the rest is cut to 0, so the result stays at -1 s.
  struct Case {
    int64_t sec, nsec, wantSec, wantNsec;
  } cases[] = {
      {1, 999999999, 1, 999999000},
      {-1, -500, -1, 0},
      {-1, -1500, -2, 999999000},
      {1700000000, 123456789, 1700000000, 123456000},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Error error;
    ASSERT_TRUE(FileAttributes::applyMTimeSec(c.sec, c.nsec, file_, &error)) << error.description();
    struct stat st = lstatOf(file_);
    EXPECT_EQ(c.wantSec, st.st_mtim.tv_sec) << c.sec << " " << c.nsec;
    EXPECT_EQ(c.wantNsec, st.st_mtim.tv_nsec) << c.sec << " " << c.nsec;
    // One call sets the access time along with the modification time, to the same value.
    EXPECT_EQ(c.wantSec, st.st_atim.tv_sec);
    EXPECT_EQ(c.wantNsec, st.st_atim.tv_nsec);
  }
}

TEST_F(FileAttributesTest, TimesOfALinkLeaveItsTarget) {
  Error error;
  // The file gets a time of its own first, so a call on the link that reached the target would be
  // noticed. The 5000 ns used for the link are whole microseconds and come back unchanged.
  ASSERT_TRUE(FileAttributes::applyMTimeSec(1000, 0, file_, &error));
  ASSERT_TRUE(FileAttributes::applyMTimeSec(2000, 5000, link_, &error));
  EXPECT_EQ(2000, lstatOf(link_).st_mtim.tv_sec);
  EXPECT_EQ(5000, lstatOf(link_).st_mtim.tv_nsec);
  EXPECT_EQ(1000, lstatOf(file_).st_mtim.tv_sec);

  EXPECT_FALSE(FileAttributes::applyMTimeSec(1, 0, dir_.at("missing"), &error));
  EXPECT_EQ(ENOENT, error.code());
  EXPECT_EQ("failed to set timestamps on " + dir_.at("missing") + ": " + strerror(ENOENT),
            error.description());
}

TEST_F(FileAttributesTest, FlagsMapNoDumpAndSkipTheRest) {
  if (!fstest::supportsInodeFlags(dir_.path())) GTEST_SKIP() << "no inode flags here";
  Error error;
  // Starts from cleared flags, so that the bit found next can only come from the call with 0x1.
  ASSERT_TRUE(FileAttributes::applyFlags(0, file_, &error));
  // 0x1 is UF_NODUMP, which has a counterpart among the inode flags here, FS_NODUMP_FL.
  ASSERT_TRUE(FileAttributes::applyFlags(0x1, file_, &error)) << error.description();
  EXPECT_TRUE(fstest::inodeFlags(file_) & FS_NODUMP_FL);
  ASSERT_TRUE(FileAttributes::applyFlags(0x1, folder_, &error));
  EXPECT_TRUE(fstest::inodeFlags(folder_) & FS_NODUMP_FL);
  // UF_HIDDEN has no counterpart: skipped, and UF_NODUMP cleared.
  ASSERT_TRUE(FileAttributes::applyFlags(0x8000, file_, &error));
  // The new value replaces the earlier one and is not added to it: 0x8000 lacks the 0x1 bit, so
  // the no-dump flag goes although nothing else could be applied.
  EXPECT_FALSE(fstest::inodeFlags(file_) & FS_NODUMP_FL);
  // A link keeps no flags; its target is not touched.
  ASSERT_TRUE(FileAttributes::applyFlags(0x1, link_, &error));
  // The flag on file_ was cleared just before, so it would be set again here if 0x1 had passed
  // through the link.
  EXPECT_FALSE(fstest::inodeFlags(file_) & FS_NODUMP_FL);

  EXPECT_FALSE(FileAttributes::applyFlags(0x1, dir_.at("missing"), &error));
  EXPECT_EQ(kUnixErrorDomain, error.domain());
  EXPECT_EQ("stat " + dir_.at("missing") + ": " + strerror(ENOENT), error.description());
}

TEST_F(FileAttributesTest, ReadingFinderInformation) {
  Error error;
  // A path with nothing at it gives no object and a not-found error, unlike the dangling link
  // below, which does give an object.
  auto missing = FileAttributes::createWithPath(dir_.at("missing"), false, &error);
  EXPECT_FALSE(missing);
  EXPECT_EQ("FileAttributesErrorDomain", error.domain());
  EXPECT_EQ(-2, error.code());
  EXPECT_EQ(dir_.at("missing") + " not found", error.description());

  std::string dangling = dir_.at("dangling");
  ASSERT_EQ(0, symlink("nowhere", dangling.c_str()));
  auto link = FileAttributes::createWithPath(dangling, true, &error);
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->targetExists());
  EXPECT_EQ(0, link->finderFlags());
  EXPECT_EQ(0, link->extendedFinderFlags());
  // No value at all, as there is no target to read from. For an existing target without Finder
  // information the code is 0, which reads as an empty string, so callers can tell the two apart.
  EXPECT_FALSE(link->finderFileType());
  EXPECT_FALSE(link->finderFileCreator());

  auto folder = FileAttributes::createWithPath(folder_, false, &error);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->targetExists());
  EXPECT_EQ("", folder->finderFileType());
  EXPECT_EQ("", folder->finderFileCreator());

  auto plain = FileAttributes::createWithPath(file_, false, &error);
  ASSERT_TRUE(plain);
  EXPECT_EQ(0, plain->finderFlags());
  EXPECT_EQ("", plain->finderFileType());  // code 0

  auto liveLink = FileAttributes::createWithPath(link_, true, &error);
  ASSERT_TRUE(liveLink);
  EXPECT_TRUE(liveLink->targetExists());
  EXPECT_EQ("", liveLink->finderFileType());
}

TEST_F(FileAttributesTest, FinderValuesReadBackAsApplied) {
  requireUserXattrs();
  FSRef ref = refOf(file_);
  Error error;
  // Bytes outside the three fields are kept.
  ASSERT_TRUE(fstest::setRawXattr(file_, "user.com.apple.FinderInfo",
                                  std::string(10, '\0') + "LOCN" + std::string(18, '\0')));
  // The three calls write to the same attribute. Each has to read it, change its own field and
  // keep the rest, or the later calls would wipe out the earlier ones. The bit above the low 16 is
  // dropped: 0x10100 & 0xFFFF is 0x0100.
  ASSERT_TRUE(FileAttributes::applyFinderFlags(0x10100, ref, false, &error)) << error.description();
  ASSERT_TRUE(FileAttributes::applyExtendedFinderFlags(0x0004, ref, false, &error));
  ASSERT_TRUE(FileAttributes::applyFinderFileType("TEXT", "ttxt", ref, &error));

  auto attributes = FileAttributes::createWithPath(file_, false, &error);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(0x0100, attributes->finderFlags());  // low 16 bits only
  EXPECT_EQ(0x0004, attributes->extendedFinderFlags());
  EXPECT_EQ("TEXT", attributes->finderFileType());
  EXPECT_EQ("ttxt", attributes->finderFileCreator());
  // The attribute has 32 bytes: type at 0, creator at 4, flags at 8, the untouched "LOCN" at 10
  // and the extended flags at 24. Both flag fields are big-endian, so 0x0100 is stored as 01 00
  // and 0x0004 as 00 04. The explicit lengths are needed because a string built from a plain
  // literal ends at its first zero byte.
  std::string expected = std::string("TEXTttxt\x01\x00", 10) + "LOCN" + std::string(10, '\0') +
                         std::string("\x00\x04", 2) + std::string(6, '\0');
  EXPECT_EQ(expected, rawXattr(file_, "user.com.apple.FinderInfo"));

  // Folders keep their flags at the same place.
  FSRef folderRef = refOf(folder_);
  ASSERT_TRUE(FileAttributes::applyFinderFlags(0x4000, folderRef, true, &error));
  ASSERT_TRUE(FileAttributes::applyExtendedFinderFlags(0x0010, folderRef, true, &error));
  auto folder = FileAttributes::createWithPath(folder_, false, &error);
  ASSERT_TRUE(folder);
  EXPECT_EQ(0x4000, folder->finderFlags());
  EXPECT_EQ(0x0010, folder->extendedFinderFlags());
  EXPECT_EQ("", folder->finderFileType());

  // Clearing everything removes the attribute.
  ASSERT_TRUE(FileAttributes::applyFinderFlags(0, folderRef, true, &error));
  // After the call before this one, the extended flags 0x0010 still fill the attribute. Only when
  // this call leaves all the bytes zero is it removed.
  ASSERT_TRUE(FileAttributes::applyExtendedFinderFlags(0, folderRef, true, &error));
  EXPECT_FALSE(rawXattr(folder_, "user.com.apple.FinderInfo"));
}

TEST_F(FileAttributesTest, FinderTypeOfWrongLengthChangesNothing) {
  requireUserXattrs();
  FSRef ref = refOf(file_);
  Error error;
  // Type and creator are taken together or not at all: if either is absent or not four characters
  // long, the valid one is not written either. This counts as skipped, not failed, so the call
  // returns true.
  for (auto [type, creator] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {"TXT", "ttxt"}, {"TEXT", "toolong"}, {std::nullopt, "ttxt"}, {"TEXT", std::nullopt}}) {
    EXPECT_TRUE(FileAttributes::applyFinderFileType(type, creator, ref, &error));
    EXPECT_FALSE(rawXattr(file_, "user.com.apple.FinderInfo"));
  }
  // Four characters, more than four bytes: the first four bytes make the code.
  ASSERT_TRUE(FileAttributes::applyFinderFileType("\xC3\xA9t\xC3\xA9s", "abcd", ref, &error));
  auto attributes = FileAttributes::createWithPath(file_, false, &error);
  ASSERT_TRUE(attributes);
  auto raw = rawXattr(file_, "user.com.apple.FinderInfo");
  ASSERT_TRUE(raw);
  // The length check counts characters and the code takes bytes. The text has 4 characters in the
  // 6 bytes C3 A9 74 C3 A9 73; the first four end in C3, which opens a two-byte character whose
  // second byte is cut off.
  EXPECT_EQ("\xC3\xA9t\xC3", raw->substr(0, 4));
  EXPECT_FALSE(attributes->finderFileType());  // the cut code is not UTF-8
  EXPECT_EQ("abcd", attributes->finderFileCreator());
}

TEST_F(FileAttributesTest, FinderValuesOnALinkAreSkippedAndItsTargetIsUntouched) {
  requireUserXattrs();
  FSRef ref;
  // The reference must name the link itself; one made for its target would let the calls below
  // write to file_.
  ASSERT_EQ(0, makeLinkFSRef(link_.c_str(), &ref));
  Error error;
  // The calls succeed without writing anything, so a restore is not stopped by Finder values
  // recorded for a link.
  EXPECT_TRUE(FileAttributes::applyFinderFlags(0x0100, ref, false, &error));
  EXPECT_TRUE(FileAttributes::applyFinderFileType("slnk", "rhap", ref, &error));
  EXPECT_FALSE(rawXattr(file_, "user.com.apple.FinderInfo"));
  EXPECT_FALSE(rawXattr(link_, "user.com.apple.FinderInfo"));
  EXPECT_TRUE(FileAttributes::applyCreateTimeSec(978307200, 0, ref, &error));
}

TEST_F(FileAttributesTest, UnprivilegedUserSetsFinderValuesOnOwnFilesOnly) {
  requireRoot();
  requireUserXattrs();
  if (!fstest::otherUserCanReach(dir_.path())) GTEST_SKIP() << dir_.path() << " is not reachable by other users";
  ASSERT_EQ(0, chown(dir_.path().c_str(), fstest::kOtherUID, fstest::kOtherGID));
  std::string result = fstest::runAsOtherUser([&]() -> std::string {
    std::string own = dir_.at("own");
    if (!fstest::writeFile(own, "x", 0644)) return "cannot create file";
    FSRef ref;
    if (FSRef::makeWithPath(own, &ref, nullptr) != 0) return "no reference";
    Error error;
    if (!FileAttributes::applyFinderFlags(0x0400, ref, false, &error)) return error.description();
    auto back = FileAttributes::createWithPath(own, false, &error);
    if (!back || back->finderFlags() != 0x0400) return "flags not read back";
    FSRef foreign;
    // A reference to the foreign file can be made, so the failure that follows comes from applying
    // the flags.
    if (FSRef::makeWithPath(file_, &foreign, nullptr) != 0) return "no foreign reference";
    if (FileAttributes::applyFinderFlags(0x0400, foreign, false, &error)) return "foreign file changed";
    // A refused Finder change is reported with the file manager's domain and code -1, unlike
    // applyMode and applyUID, where the same refusal shows as EPERM.
    if (error.domain() != FileAttributes::kFileManagerErrorDomain || error.code() != -1) {
      return "unexpected error " + error.fullDescription();
    }
    return "";
  });
  EXPECT_EQ("", result);
  EXPECT_FALSE(rawXattr(file_, "user.com.apple.FinderInfo"));
}

TEST_F(FileAttributesTest, LogLinesNameWhatWasDoneOrSkipped) {
  fstest::LogLines log;
  Error error;
  ASSERT_TRUE(FileAttributes::applyMode(0600, file_, false, &error));
  // The digits after the leading 0 are padded with blanks to a width of six, so 0600 is logged as
  // "0   600". The line for a skipped mode prints 0644 without padding.
  EXPECT_TRUE(log.contains("fchmod(" + file_ + ", 0   600)"));
  ASSERT_TRUE(FileAttributes::applyMode(0700, folder_, true, &error));
  EXPECT_TRUE(log.contains("chmod(" + folder_ + ", 0   700)"));
  ASSERT_TRUE(FileAttributes::applyMode(0644, link_, false, &error));
  EXPECT_TRUE(log.contains("not applying mode 0644 to " + link_));
  ASSERT_TRUE(FileAttributes::applyFlags(0x8000, file_, &error));
  EXPECT_TRUE(log.contains("not applying flags 0x8000 to " + file_));
  // 978307200 Unix seconds is 2001-01-01 00:00 UTC. The logged time counts from that date, hence
  // 0.000000.
  ASSERT_TRUE(FileAttributes::applyCreateTimeSec(978307200, 0, refOf(file_), &error));
  EXPECT_TRUE(log.contains("not applying creation time 0.000000 to " + file_));
  ASSERT_TRUE(FileAttributes::applyFinderFileType("TXT", "ttxt", refOf(file_), &error));
  EXPECT_TRUE(log.contains(
      "not applying finder file type 'TXT': invalid length (must be 4 characters)"));
  EXPECT_FALSE(FileAttributes::applyUID(1, 1, dir_.at("missing"), &error));
  // Error 2 is ENOENT; the log gives the number of the failed call where the returned error gives
  // its text.
  EXPECT_TRUE(log.contains("lchown(" + dir_.at("missing") + ") error 2: "));
}

TEST(FourCharacterCodes, TextAndCodes) {
  // The first character goes into the highest byte: T, E, X, T are 54, 45, 58, 54.
  EXPECT_EQ(0x54455854u, FileAttributes::codeForString("TEXT"));
  // A text shorter than four bytes is filled up with zero bytes at the end.
  EXPECT_EQ(0x41420000u, FileAttributes::codeForString("AB"));
  EXPECT_EQ("TEXT", FileAttributes::stringForCode(0x54455854));
  EXPECT_EQ("", FileAttributes::stringForCode(0));
  // The 0x43 after the zero byte is lost, so turning a code into text and back need not give the
  // same code.
  EXPECT_EQ("AB", FileAttributes::stringForCode(0x41420043));  // stops at the zero byte
  // The byte FF cannot occur in UTF-8, so there is no text for this code, which is different from
  // the empty text for code 0.
  EXPECT_FALSE(FileAttributes::stringForCode(0xFF414243));
}

TEST_F(FileAttributesTest, LinkReferences) {
  FSRef ref;
  ASSERT_EQ(0, makeLinkFSRef(link_.c_str(), &ref));
  EXPECT_TRUE(ref.isSymbolicLink());
  EXPECT_EQ(link_, ref.path());
  // A trailing slash names the last component itself.
  ASSERT_EQ(0, makeLinkFSRef((folder_ + "/").c_str(), &ref));
  EXPECT_EQ(folder_, ref.path());
  EXPECT_TRUE(ref.isDirectory());

  EXPECT_NE(0, makeLinkFSRef("relative", &ref));
  EXPECT_NE(0, makeLinkFSRef((dir_.path() + "/" + std::string(1100, 'x')).c_str(), &ref));
  EXPECT_EQ(FSRef::kStatusFileNotFound, makeLinkFSRef(dir_.at("missing").c_str(), &ref));
  // A missing parent folder gives the same status as a missing last component.
  EXPECT_EQ(FSRef::kStatusFileNotFound, makeLinkFSRef((dir_.path() + "/no/x").c_str(), &ref));

  std::string longName = dir_.at(std::string(255, 'n'));
  ASSERT_EQ(0, symlink("file", longName.c_str()));
  // 255 bytes is the longest name the file system takes, so the link does exist and the refusal
  // comes from makeLinkFSRef itself.
  EXPECT_EQ(5, makeLinkFSRef(longName.c_str(), &ref));
  std::string notUTF8 = dir_.at("bad\xFFname");
  ASSERT_EQ(0, symlink("file", notUTF8.c_str()));
  // The link is on disk here too. FF makes its name invalid UTF-8, which is answered with a status
  // of its own and not as a missing file.
  EXPECT_EQ(4, makeLinkFSRef(notUTF8.c_str(), &ref));
}

}  // namespace
