// The attached disk images: the loop devices with their backing files and
// mount points, read from a sysfs tree and mount table laid out by the
// test, and from a real loop device the test attaches (as root).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "keelson/shared/HDIUtil.h"
#include "keelson/shared/support/SystemTestFolder.h"

namespace fs = std::filesystem;
using systemtest::ScratchFolder;

namespace {

std::string mountLine(int id, const std::string& device, const std::string& mountPoint, const std::string& source) {
  return std::to_string(id) + " 1 " + device + " / " + mountPoint + " rw,relatime shared:1 - ext4 " + source +
         " rw\n";
}

// One loop device in the fake sysfs tree: its backing file (none: not
// attached), its device number and its partitions' numbers.
void addLoop(const ScratchFolder& sys, const std::string& name, const char* backing, const std::string& number,
             const std::vector<std::string>& partitions = {}) {
  fs::create_directories(sys / name);
  systemtest::writeFile(sys / name + "/dev", number + "\n");
  if (backing) {
    fs::create_directories(sys / name + "/loop");
    systemtest::writeFile(sys / name + "/loop/backing_file", std::string(backing) + "\n");
  }
  for (size_t i = 0; i < partitions.size(); ++i) {
    std::string part = name + "p" + std::to_string(i + 1);
    fs::create_directories(sys / name + "/" + part);
    systemtest::writeFile(sys / name + "/" + part + "/dev", partitions[i] + "\n");
  }
}

TEST(HDIUtilTest, ListsAttachedLoopDevicesWithTheirFirstMountedEntity) {
  ScratchFolder sys;
  addLoop(sys, "loop0", "/images/whole.img", "7:0");
  addLoop(sys, "loop1", "/images/parted.img", "7:1", {"259:0", "259:1"});
  addLoop(sys, "loop2", nullptr, "7:2");  // free device
  addLoop(sys, "loop10", "/images/idle.img (deleted)", "7:10");
  addLoop(sys, "loop3", "", "7:3");  // detached, file left empty
  fs::create_directories(sys / "vda");
  systemtest::writeFile(sys / "mountinfo",
                        mountLine(20, "254:1", "/", "/dev/vda1") + mountLine(30, "7:0", "/mnt/whole", "/dev/loop0") +
                            mountLine(31, "7:0", "/mnt/again", "/dev/loop0") +
                            mountLine(32, "259:1", "/mnt/with\\040space", "/dev/loop1p2"));
  Error error;
  auto images = HDIUtil::HDImages(sys.path(), sys / "mountinfo", &error);
  ASSERT_TRUE(images) << error.description();
  struct Expected {
    std::optional<std::string> device, mountPoint;
    std::string imagePath;
  };
  std::vector<Expected> expected = {
      {"/dev/loop0", "/mnt/whole", "/images/whole.img"},
      {"/dev/loop1p2", "/mnt/with space", "/images/parted.img"},
      {std::nullopt, std::nullopt, "/images/idle.img (deleted)"},
  };
  ASSERT_EQ(images->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*images)[i].device(), expected[i].device) << i;
    EXPECT_EQ((*images)[i].mountPoint(), expected[i].mountPoint) << i;
    EXPECT_EQ((*images)[i].imagePath(), expected[i].imagePath) << i;
  }
}

TEST(HDIUtilTest, UnreadableSourcesFailInTheDomain) {
  ScratchFolder sys;
  systemtest::writeFile(sys / "mountinfo", "");
  Error error;
  EXPECT_FALSE(HDIUtil::HDImages(sys / "absent", sys / "mountinfo", &error));
  EXPECT_EQ(error.domain(), "HDIUtilErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "failed to read " + sys / "absent" + ": No such file or directory");
  EXPECT_FALSE(HDIUtil::HDImages(sys.path(), sys / "no-mountinfo", &error));
  EXPECT_EQ(error.description(), "failed to read " + sys / "no-mountinfo" + ": No such file or directory");
}

// The listing through stand-ins for the loop tool: only a whole listing
// from a tool that exits with 0 is an answer.
TEST(HDIUtilTest, TheListingIsWholeOrAFailure) {
  ScratchFolder bin;
  struct Case {
    const char* name;
    std::string script;  // body of a /bin/sh script
    bool succeeds;
    std::string text;  // the whole output, or the error's description
  };
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "{\"name\": \"/dev/loop" + std::to_string(i) + "\"},\n";
  const Case cases[] = {
      {"whole", "printf '%s' '{\"loopdevices\": []}'", true, "{\"loopdevices\": []}"},
      {"longer than the pipe holds", "i=0; while [ $i -lt 3000 ]; do printf '{\"name\": \"/dev/loop%d\"},\\n' $i; "
                                     "i=$((i+1)); done",
       true, big},
      {"fails after part of it", "printf '{\"loopdevices\": ['; exit 3", false, "losetup exited with status 3"},
      {"killed after part of it", "printf '{\"loopdevices\": ['; kill -9 $$", false,
       "losetup exited with status 137"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool = bin / "losetup";
    ASSERT_TRUE(systemtest::writeFile(tool, "#!/bin/sh\n" + c.script + "\n", 0755));
    Error error;
    auto listing = HDIUtil::hdiutilOutput(tool, &error);
    if (c.succeeds) {
      ASSERT_TRUE(listing) << error.description();
      EXPECT_EQ(std::string(listing->begin(), listing->end()), c.text);
    } else {
      EXPECT_FALSE(listing);
      EXPECT_EQ(error.domain(), "HDIUtilErrorDomain");
      EXPECT_EQ(error.code(), -1);
      EXPECT_EQ(error.description(), c.text);
    }
  }
  Error error;
  EXPECT_FALSE(HDIUtil::hdiutilOutput(bin / "absent", &error));
  EXPECT_EQ(error.description(), "popen failed");
}

// A read that fails after part of the listing has come: the peer of a
// socket pair closes with bytes of ours unread, so our reads give what it
// sent and then ECONNRESET.
TEST(HDIUtilTest, AReadErrorAfterPartOfTheListingFailsIt) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string part = "{\"loopdevices\": [";
  ASSERT_EQ(write(pair[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  ASSERT_EQ(write(pair[0], "x", 1), 1);  // left unread by the peer
  close(pair[1]);
  Error error;
  EXPECT_FALSE(HDIUtil::readToolOutput(pair[0], &error));
  close(pair[0]);
  EXPECT_EQ(error.domain(), "HDIUtilErrorDomain");
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "failed to read 'losetup --json --list' output: Connection reset by peer");
}

// A loop device attached to an image file for the test's length, detached
// in every case.
class AttachedImage {
 public:
  explicit AttachedImage(const std::string& image) {
    std::string cmd = "losetup --find --show " + image + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return;
    char buf[64] = {};
    if (fgets(buf, sizeof buf, p)) device_ = buf;
    if (pclose(p) != 0) device_.clear();
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
  }
  ~AttachedImage() {
    if (!device_.empty()) std::system(("losetup -d " + device_ + " 2>/dev/null").c_str());
  }
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

const HDImage* imageFor(const std::vector<HDImage>& images, const std::string& path) {
  for (const HDImage& i : images) {
    if (i.imagePath() == path) return &i;
  }
  return nullptr;
}

TEST(HDIUtilTest, ReadsARealLoopDeviceAndItsMount) {
  if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  if (access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "no loop devices here";
  ScratchFolder scratch;
  const std::string image = scratch / "disk.img";
  ASSERT_EQ(std::system(("truncate -s 8M " + image).c_str()), 0);
  if (std::system(("mkfs.ext4 -q -F " + image + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "mkfs.ext4 is not available";
  }
  AttachedImage attached(image);
  if (attached.device().empty()) GTEST_SKIP() << "no loop device could be attached";

  // Attached, not mounted: listed without a mount point, and left out of
  // the mount-point map.
  Error error;
  auto images = HDIUtil::HDImages(&error);
  ASSERT_TRUE(images) << error.description();
  const HDImage* ours = imageFor(*images, image);
  ASSERT_NE(ours, nullptr);
  EXPECT_FALSE(ours->device());
  EXPECT_FALSE(ours->mountPoint());
  auto byMountPoint = HDIUtil::diskImagePathsByMountPoint(&error);
  ASSERT_TRUE(byMountPoint) << error.description();
  for (const auto& [mountPoint, path] : *byMountPoint) EXPECT_NE(path, image) << mountPoint;
  auto listing = HDIUtil::hdiutilOutput(&error);
  ASSERT_TRUE(listing) << error.description();
  std::string text(listing->begin(), listing->end());
  EXPECT_NE(text.find("\"" + attached.device() + "\""), std::string::npos) << text;
  EXPECT_NE(text.find(image), std::string::npos) << text;

  // Mounted in a mount namespace of a child of its own, which sees it.
  const std::string mountPoint = scratch / "mnt";
  fs::create_directories(mountPoint);
  const std::string result = scratch / "result";
  int status = systemtest::runInChild([&] {
    if (unshare(CLONE_NEWNS) != 0) return 10;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (mount(attached.device().c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0) return 12;
    auto seen = HDIUtil::HDImages(nullptr);
    auto map = HDIUtil::diskImagePathsByMountPoint(nullptr);
    if (!seen || !map) return 13;
    const HDImage* mine = imageFor(*seen, image);
    std::string line = mine ? mine->device().value_or("-") + "\n" + mine->mountPoint().value_or("-") + "\n" : "";
    auto it = map->find(mountPoint);
    line += it == map->end() ? "-" : it->second;
    umount(mountPoint.c_str());
    return systemtest::writeFile(result, line) ? 0 : 14;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(systemtest::readFile(result), attached.device() + "\n" + mountPoint + "\n" + image);
}

}  // namespace
