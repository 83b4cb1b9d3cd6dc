// Cached files read as untrusted local files: whatever was put at the path
// (a link, a FIFO, a device, a huge sparse file) is refused at once, without
// blocking and without reading it, while a regular file up to the bound is
// read whole.
#include "keelson/io/CachedFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "keelson/shared/ErrorCodes.h"
#include "support/ScratchFolder.h"

namespace {

class CachedFileTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  filetest::ScratchFolder dir;
};

TEST_F(CachedFileTest, RegularFilesUpToTheBoundAreReadWhole) {
  const std::string bytes(196, 'k');
  for (uint64_t bound : {uint64_t{196}, uint64_t{197}, UINT64_MAX}) {
    Error error;
    auto data = CachedFile::contents(put("dat", bytes), bound, &error);
    ASSERT_TRUE(data) << bound << ": " << error.description();
    EXPECT_EQ(std::string(data->begin(), data->end()), bytes);
  }
  Error error;
  auto empty = CachedFile::contents(put("empty", ""), 0, &error);
  ASSERT_TRUE(empty) << error.description();
  EXPECT_TRUE(empty->empty());

  const int fd = CachedFile::openForReading(dir / "dat");
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(pread(fd, &c, 1, 195), 1);
  EXPECT_EQ(c, 'k');
  close(fd);
}

TEST_F(CachedFileTest, AnythingElseAtThePathIsRefusedWithoutBlockingOrReading) {
  const std::string target = put("real", "secret");
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "zero").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  // 4 GiB that take no room on the disk.
  {
    const int fd = open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);
    close(fd);
  }
  put("one-too-many", std::string(197, 'k'));
  struct Case {
    const char* name;
    std::string path;
    int code;
    std::string description;
  } cases[] = {
      {"missing", dir / "missing", ENOENT, "failed to open " + (dir / "missing") + ": No such file or directory"},
      {"below a file", dir / "real/below", ENOTDIR, ""},
      {"link to a file", dir / "link", ELOOP, dir / "link" + " is a symbolic link"},
      {"link to /dev/zero", dir / "zero", ELOOP, dir / "zero" + " is a symbolic link"},
      {"FIFO", dir / "fifo", EINVAL, dir / "fifo" + " is not a regular file"},
      {"device", "/dev/zero", EINVAL, "/dev/zero is not a regular file"},
      {"folder", dir / "folder", EINVAL, dir / "folder" + " is not a regular file"},
      {"4 GiB sparse file", dir / "sparse", EFBIG, dir / "sparse" + " holds more than the 196 bytes it may have"},
      {"one byte too many", dir / "one-too-many", EFBIG,
       dir / "one-too-many" + " holds more than the 196 bytes it may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(CachedFile::contents(c.path, 196, &error));
    EXPECT_EQ(error.domain(), kUnixErrorDomain);
    EXPECT_EQ(error.code(), c.code);
    if (!c.description.empty()) {
      EXPECT_EQ(error.description(), c.description);
    }
    EXPECT_EQ(CachedFile::isMissingFileError(error), c.code == ENOENT || c.code == ENOTDIR);
    if (c.code != EFBIG) {
      errno = 0;
      EXPECT_EQ(CachedFile::openForReading(c.path), -1);
      EXPECT_EQ(errno, c.code);
    }
  }
  // The sparse file opens (it is a regular file); only reading it whole is
  // refused.
  const int fd = CachedFile::openForReading(dir / "sparse");
  EXPECT_GE(fd, 0);
  close(fd);
}

}  // namespace
