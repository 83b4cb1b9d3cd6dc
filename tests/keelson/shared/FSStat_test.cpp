/*
 * Checks how a path is matched to its mounted volume and what is reported about that volume. Most
 * tests read fixture mount tables, so the results do not depend on the machine; one reads the live
 * table and expects /proc to be mounted. The last test calls the parser directly on text, to cover
 * escapes and options without going through volumes.
 */
#include "keelson/shared/FSStat.h"

#include <gtest/gtest.h>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/support/SystemTestFolder.h"

using systemtest::fixturePath;

namespace {

TEST(FSStat, VolumeOfAPathIsTheLongestMountPointThatHoldsIt) {
  FSStat fs(fixturePath("mountinfo.txt"));
  // A mount point must match whole path components: /Volumes/Datax is not under /Volumes/Data and
  // falls back to the root, and /Volumes/Data2 beats /Volumes/Data for its own paths. A trailing
  // slash changes nothing.
  struct Case {
    const char* path;
    const char* mountPoint;
  } cases[] = {
      {"/", "/"},
      {"/usr/bin/env", "/"},
      {"/Volumes/Data2/backup", "/Volumes/Data2"},
      {"/Volumes/Data/backup", "/Volumes/Data"},
      {"/Volumes/Data", "/Volumes/Data"},
      {"/Volumes/Data/", "/Volumes/Data"},
      {"/Volumes/Datax/backup", "/"},
      {"/Volumes/Mac Disk/f", "/Volumes/Mac Disk"},
      {"/home/ann/remote/y", "/home/ann/remote"},
      {"/home/ann/local", "/"},   // the automounter's map is not a volume
      {"/dev/fd/3", "/dev"},      // nor is a "devfs" file system
  };
  for (const Case& c : cases) {
    Error error;
    std::optional<std::string> mountPoint = fs.mountPointForPath(c.path, &error);
    ASSERT_TRUE(mountPoint.has_value()) << c.path << ": " << error.description();
    EXPECT_EQ(*mountPoint, c.mountPoint) << c.path;
  }
  // A later mount on the same mount point hides the earlier one.
  std::optional<Volume> data = fs.volumeForPath("/Volumes/Data/x", nullptr);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->fileSystem(), "/dev/sde1");
  EXPECT_EQ(data->fsTypeName(), "btrfs");
}

TEST(FSStat, VolumeValuesFromTheMountTable) {
  FSStat fs(fixturePath("mountinfo.txt"));
  Error error;
  std::optional<std::vector<Volume>> volumes = fs.mountedVolumes(&error);
  ASSERT_TRUE(volumes.has_value()) << error.description();
  // 13 records: the malformed line, the "devfs" and the "map " records are
  // left out.
  EXPECT_EQ(volumes->size(), 11u);

  struct Case {
    const char* path;
    const char* type;
    bool remote;
    uint32_t owner;
    const char* name;
    const char* url;
  } cases[] = {
      {"/", "ext4", false, 0, "", "file:///"},
      {"/Volumes/Data2", "xfs", false, 0, "Data2", "file:///Volumes/Data2/"},
      {"/Volumes/Share", "nfs4", true, 0, "Share", "file:///Volumes/Share/"},
      {"/Volumes/Mac Disk", "hfs", false, 0, "Mac Disk", "file://localhost/Volumes/Mac%20Disk"},
      {"/Volumes/Container", "apfs", true, 0, "Container", "file://localhost/Volumes/Container"},
      {"/home/ann/remote", "fuse.sshfs", true, 1000, "remote", "file:///home/ann/remote/"},
      {"/mnt/usb", "vfat", false, 0, "usb", "file:///mnt/usb/"},
  };
  for (const Case& c : cases) {
    std::optional<Volume> v = fs.volumeForPath(c.path, &error);
    ASSERT_TRUE(v.has_value()) << c.path;
    EXPECT_EQ(v->mountPoint(), c.path);
    EXPECT_EQ(v->fsTypeName(), c.type) << c.path;
    EXPECT_EQ(v->isRemote(), c.remote) << c.path;
    EXPECT_EQ(v->owner(), c.owner) << c.path;
    EXPECT_EQ(v->name(), c.name) << c.path;
    EXPECT_EQ(v->url().absoluteString(), c.url) << c.path;
    // Looks the name up from a path below the mount point. For the root this makes "//sub", so a
    // doubled slash must be tolerated.
    EXPECT_EQ(fs.volumeNameForPath(std::string(c.path) + "/sub"), c.name) << c.path;
  }

  std::optional<Volume> share = fs.volumeForPath("/Volumes/Share", nullptr);
  ASSERT_TRUE(share.has_value());
  // Pins the whole text, including the double space after "Volume:", so changing the format means
  // changing this string too.
  EXPECT_EQ(share->description(),
            "<Volume:  url=file:///Volumes/Share/,mountpoint=/Volumes/Share,"
            "filesystem=nas:/export/share,fstypename=nfs4,fstype=0,owner=0,name=Share,"
            "remote=YES>");
}

TEST(FSStat, FailuresOfTheTableAndOfTheLookup) {
  Error error;
  // Without a root entry a path can lie under no mount point at all. Lookups below a listed mount
  // still work, while /tmp/x reports that no volume was found.
  FSStat noRoot(fixturePath("mountinfo-no-root.txt"));
  EXPECT_EQ(noRoot.mountPointForPath("/Volumes/Data/x", &error), "/Volumes/Data");
  EXPECT_FALSE(noRoot.volumeForPath("/tmp/x", &error).has_value());
  EXPECT_EQ(error.domain(), "FSStatErrorDomain");
  EXPECT_EQ(error.code(), -2);
  EXPECT_EQ(error.description(), "volume not found for /tmp/x");
  // This call takes no error pointer, so a failed lookup gives the same empty name as the root
  // volume does.
  EXPECT_EQ(noRoot.volumeNameForPath("/tmp/x"), "");

  // Constructing with an unreadable path raises no error here; the failure shows when the volumes
  // are requested, with errno as the code.
  FSStat missing(fixturePath("no-such-mountinfo"));
  EXPECT_FALSE(missing.mountedVolumes(&error).has_value());
  EXPECT_EQ(error.domain(), kUnixErrorDomain);
  EXPECT_EQ(error.code(), ENOENT);
  EXPECT_EQ(error.description(), std::string("failed to get filesystem info: ") + strerror(ENOENT));
}

TEST(FSStat, LiveMountTable) {
  FSStat fs;
  Error error;
  std::optional<std::vector<Volume>> volumes = fs.mountedVolumes(&error);
  ASSERT_TRUE(volumes.has_value()) << error.description();
  EXPECT_FALSE(volumes->empty());
  EXPECT_EQ(fs.mountPointForPath("/", &error), "/");
  std::optional<Volume> proc = fs.volumeForPath("/proc/self/status", &error);
  ASSERT_TRUE(proc.has_value()) << error.description();
  EXPECT_EQ(proc->mountPoint(), "/proc");
  EXPECT_EQ(proc->fsTypeName(), "proc");
}

// Mount tables write special characters as octal escapes: \134 is a backslash, \011 a tab and \040
// a space. The backslashes are doubled here because this is a C++ literal. The second record lacks
// the "-" separator and the fields after it, so it is dropped and one entry remains.
TEST(MountInfo, UnescapesAndReadsOptions) {
  std::vector<MountEntry> entries = MountInfo::parse(
      "40 1 0:3 / /mnt/a\\134b\\011c rw - fuse.x src\\040one rw,user_id=501,x\n"
      "41 1 0:3 / /short rw\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mountPoint, "/mnt/a\\b\tc");
  EXPECT_EQ(entries[0].source, "src one");
  EXPECT_EQ(entries[0].fsType, "fuse.x");
  EXPECT_EQ(MountInfo::option(entries[0].superOptions, "user_id"), "501");
  // Option names are compared whole, so "user" must not match the start of "user_id".
  EXPECT_EQ(MountInfo::option(entries[0].superOptions, "user"), std::nullopt);
}

}  // namespace
