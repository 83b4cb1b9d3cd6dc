// The installers' tree copy on real files: holes stay holes, the measured
// size bounds what is written, pinned files must be the very files that
// were checked, and the space check refuses what does not fit; walks stop
// at their depth bound, and removal takes any depth.
#include "commandline/lib/FileTree.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <gtest/gtest.h>

#include "commandline/lib/BundleManifest.h"
#include "commandline/support/Fixtures.h"

using namespace fixtures;

namespace {

class FileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kiv-filetree.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    source_ = root_ + "/source";
    ASSERT_TRUE(makeFolders(source_ + "/sub"));
    ASSERT_TRUE(writeFile(source_ + "/a", "alpha"));
    ASSERT_TRUE(writeFile(source_ + "/sub/b", "bravo bravo", 0755));
    ASSERT_EQ(symlink("sub/b", (source_ + "/link").c_str()), 0);
    // 64 MiB with 4 bytes of data in the middle.
    const std::string sparse = source_ + "/sub/sparse";
    ASSERT_TRUE(writeFile(sparse, ""));
    int fd = open(sparse.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "data", 4, 32 * 1024 * 1024), 4);
    ASSERT_EQ(ftruncate(fd, 64 * 1024 * 1024), 0);
    close(fd);
    fd_ = open(source_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    removeTree(root_);
  }

  FileTree::Identity identityOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return FileTree::Identity{st.st_dev, st.st_ino};
  }

  std::string root_, source_;
  int fd_ = -1;
};

TEST_F(FileTreeTest, MeasuresDataNotHolesAndCopiesHolesAsHoles) {
  Error error;
  std::optional<FileTree::Size> size = FileTree::measureTree(fd_, source_, &error);
  ASSERT_TRUE(size) << error.fullDescription();
  // The data bytes of a sparse file are its allocated regions, a page or a
  // few at most here.
  EXPECT_GE(size->dataBytes, 5u + 11u + 4u);
  EXPECT_LT(size->dataBytes, 1024u * 1024u);
  EXPECT_EQ(size->entries, 6u);  // the folder itself, sub, a, b, link, sparse

  const std::string copy = root_ + "/copy";
  ASSERT_TRUE(FileTree::copyTree(source_, copy, &error)) << error.fullDescription();
  RunResult same = run({"/usr/bin/diff", "-r", "--no-dereference", source_, copy});
  EXPECT_EQ(same.status, 0) << same.output;
  struct stat st {};
  ASSERT_EQ(lstat((copy + "/sub/sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 * 1024 * 1024);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1024u * 1024u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(lstat((copy + "/sub/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(FileTreeTest, ACopyFailsOnAnotherFileWhereAPinnedOneWasOrOnMoreDataThanMeasured) {
  Error error;
  std::optional<FileTree::Size> size = FileTree::measureTree(fd_, source_, &error);
  ASSERT_TRUE(size);
  struct Case {
    const char* what;
    std::map<std::string, FileTree::Identity> pinned;
    uint64_t maxDataBytes;
    uint64_t maxEntries;
    std::string expected;
  } cases[] = {
      {"the pinned files themselves", {{"a", identityOf(source_ + "/a")}, {"sub/b", identityOf(source_ + "/sub/b")}},
       size->dataBytes, size->entries, ""},
      {"another file at a pinned path", {{"a", identityOf(source_ + "/sub/b")}}, size->dataBytes, size->entries,
       "not the file that was checked"},
      {"a pinned file that is not there", {{"sub/missing", identityOf(source_ + "/a")}}, size->dataBytes, size->entries,
       "a file that was checked is missing"},
      {"more data than measured", {}, size->dataBytes - 1, size->entries, "the tree grew while it was copied"},
      {"more entries than measured", {}, size->dataBytes, size->entries - 1, "the tree grew while it was copied"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileTree::CopyOptions options;
    options.pinned = c.pinned;
    options.maxDataBytes = c.maxDataBytes;
    options.maxEntries = c.maxEntries;
    const std::string copy = root_ + "/copy" + std::to_string(++n);
    Error copyError;
    bool ok = FileTree::copyTree(fd_, source_, copy, options, &copyError);
    EXPECT_EQ(ok, c.expected.empty()) << copyError.fullDescription();
    if (!c.expected.empty()) {
      EXPECT_EQ(copyError.domain(), "UnixErrorDomain");
      EXPECT_NE(copyError.description().find(c.expected), std::string::npos) << copyError.description();
    }
  }
}

TEST_F(FileTreeTest, TheSpaceCheckRefusesWhatDoesNotFit) {
  Error error;
  EXPECT_TRUE(FileTree::checkFreeSpace(root_, FileTree::Size{1024, 3}, &error)) << error.fullDescription();
  EXPECT_FALSE(FileTree::checkFreeSpace(root_, FileTree::Size{UINT64_MAX / 2, 3}, &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), ENOSPC);
  EXPECT_NE(error.description().find("not enough free space in " + root_), std::string::npos) << error.description();
}

// Makes a chain of `levels` folders "d" below `top` (beyond PATH_MAX, so
// through descriptors), with a file and a link at the bottom.
void makeDeepTree(const std::string& top, int levels) {
  ASSERT_TRUE(makeFolders(top));
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(fd);
    fd = next;
  }
  int file = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  ASSERT_EQ(symlinkat("f", fd, "l"), 0);
  close(fd);
}

// A fresh folder on a tmpfs where there is one (removing tens of
// thousands of folders from a journalled disk takes a minute), else below
// `fallback`.
std::string scratchFolder(const std::string& fallback) {
  struct statfs fs {};
  char dir[] = "/dev/shm/kiv-filetree.XXXXXX";
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && mkdtemp(dir)) return dir;
  return fallback;
}

TEST_F(FileTreeTest, RemoveTreeTakesAnyDepthWithFewDescriptors) {
  const std::string scratch = scratchFolder(root_);
  const std::string deep = scratch + "/deep";
  makeDeepTree(deep, 30000);
  // Beside the chain, folders with files at a few levels.
  ASSERT_TRUE(makeFolders(deep + "/d/d/side/more"));
  ASSERT_TRUE(writeFile(deep + "/d/d/side/more/x", "x"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit {16, 16};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    Error error;
    _exit(FileTree::removeTree(deep, &error) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(exists(deep));
  run({"/bin/rm", "-rf", deep});
  if (scratch != root_) rmdir(scratch.c_str());
}

TEST_F(FileTreeTest, WalksRefuseTreesDeeperThanTheBound) {
  const std::string deep = source_ + "/deep";
  makeDeepTree(deep, FileTree::kMaxTreeDepth + 10);
  Error error;
  EXPECT_FALSE(FileTree::measureTree(fd_, source_, &error));
  EXPECT_EQ(error.code(), ELOOP);
  EXPECT_NE(error.description().find("more than 256 levels deep"), std::string::npos) << error.description();
  EXPECT_FALSE(FileTree::copyTree(source_, root_ + "/copy", &error));
  EXPECT_EQ(error.code(), ELOOP);
  EXPECT_FALSE(BundleManifest::scan(source_, &error));
  EXPECT_NE(error.description().find("more than 256 levels deep"), std::string::npos) << error.description();
  // Just within the bound everything walks.
  ASSERT_TRUE(FileTree::removeTree(deep, &error)) << error.description();
  makeDeepTree(deep, FileTree::kMaxTreeDepth - 2);
  EXPECT_TRUE(FileTree::measureTree(fd_, source_, &error)) << error.description();
  EXPECT_TRUE(FileTree::copyTree(source_, root_ + "/copy2", &error)) << error.description();
  EXPECT_TRUE(BundleManifest::scan(source_, &error)) << error.description();
}

}  // namespace
