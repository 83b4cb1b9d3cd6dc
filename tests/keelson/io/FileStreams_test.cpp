// File streams on real files: lazy open, no link following, owner, append,
// truncate and ranges.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "keelson/io/BufferedOutputStream.h"
#include "keelson/io/FileInputStream.h"
#include "keelson/io/FileOutputStream.h"

namespace fs = std::filesystem;

namespace {

class FileStreams : public ::testing::Test {
 protected:
  // mkdtemp rewrites the six X characters in place, so the template has to be a writable array and
  // not a string literal. A new folder for each test lets the tests reuse short names such as "f"
  // without meeting each other's files.
  void SetUp() override {
    char tmpl[] = "/tmp/kiv_filestreams_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char* name) const { return dir + "/" + name; }
  static std::string contents(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void put(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // A short write counts as a failure here just as -1 does, because the result must equal the full
  // length of the string.
  static bool writeAll(OutputStream& os, const std::string& s, Error* e) {
    return os.write(reinterpret_cast<const uint8_t*>(s.data()), s.size(), e) == static_cast<int64_t>(s.size());
  }
  std::string dir;
};

TEST_F(FileStreams, UnwrittenStreamCreatesNoFile) {
  {
    FileOutputStream out(path("never"), getuid(), getgid(), false);
    EXPECT_EQ(out.write(nullptr, 0, nullptr), 0);
  }
  {
    BufferedOutputStream bos(path("neverBuffered"), getuid(), getgid(), false);
    EXPECT_TRUE(bos.flush(nullptr));
  }
  EXPECT_FALSE(fs::exists(path("never")));
  EXPECT_FALSE(fs::exists(path("neverBuffered")));
}

TEST_F(FileStreams, SymlinkAtThePathIsNotFollowed) {
  put(path("victim"), "precious");
  fs::create_symlink(path("victim"), path("link"));
  fs::create_symlink(path("missing"), path("dangling"));
  // One link has a target whose bytes could be overwritten, the other a target that following the
  // link would create. Both must end in ELOOP, and the checks after the loop look at the two
  // targets.
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    FileOutputStream out(path(name), getuid(), getgid(), false);
    Error e;
    EXPECT_FALSE(writeAll(out, "evil", &e));
    EXPECT_EQ(e.domain(), "UnixErrorDomain");
    EXPECT_EQ(e.code(), ELOOP);
    // rfind with position 0 matches only at the start, so this pins the prefix with the path and
    // leaves the system's wording after it open.
    EXPECT_EQ(e.description().rfind("failed to open " + path(name) + ": ", 0), 0u) << e.description();
  }
  EXPECT_EQ(contents(path("victim")), "precious");
  EXPECT_FALSE(fs::exists(path("missing")));

  FileInputStream in(path("link"), 0, 100);
  uint8_t buf[10];
  Error e;
  EXPECT_EQ(in.read(buf, sizeof(buf), &e), -1);
  EXPECT_EQ(e.code(), ELOOP);
}

TEST_F(FileStreams, TruncateAppendModeAndOwner) {
  put(path("f"), "0123456789");
  {
    FileOutputStream out(path("f"), 1234, 5678, false);
    // Nothing happens to the file until the first byte.
    EXPECT_EQ(contents(path("f")), "0123456789");
    ASSERT_TRUE(writeAll(out, "ab", nullptr));
    EXPECT_EQ(out.bytesWritten(), 2u);
  }
  EXPECT_EQ(contents(path("f")), "ab");
  {
    // With the last argument true the old bytes stay: "ab" followed by "cd" gives "abcd". With
    // false, the block above cut ten bytes down to two.
    FileOutputStream out(path("f"), getuid(), getgid(), true);
    ASSERT_TRUE(writeAll(out, "cd", nullptr));
  }
  EXPECT_EQ(contents(path("f")), "abcd");

  // The mode checked below depends on the umask, which belongs to the whole process, so it is
  // fixed for this block and put back afterwards.
  mode_t old = umask(022);
  {
    FileOutputStream out(path("new"), 1234, 5678, false);
    ASSERT_TRUE(writeAll(out, "x", nullptr));
    EXPECT_EQ(out.description(), "<FileOutputStream: path=" + path("new") + ">");
  }
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat(path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Giving a file to another user takes root, so the ids are compared only then. The write above
  // must succeed for other users too.
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST_F(FileStreams, SeekOpensAndMovesThePosition) {
  put(path("f"), "0123456789");
  {
    FileOutputStream out(path("f"), getuid(), getgid(), false);
    // The seek itself opens and truncates the file, so the ten old bytes are gone before "ab"
    // lands at offset 4. The gap reads as four zero bytes, 4 + 2 = 6 in all.
    ASSERT_TRUE(out.seekTo(4, nullptr));
    ASSERT_TRUE(writeAll(out, "ab", nullptr));
  }
  // The length is given because a string built from the bare literal would stop at its first zero
  // byte.
  EXPECT_EQ(contents(path("f")), std::string("\0\0\0\0ab", 6));
}

TEST_F(FileStreams, OpenFailureIsRetriedAtTheNextWrite) {
  FileOutputStream out(path("sub/f"), getuid(), getgid(), false);
  Error e;
  EXPECT_FALSE(writeAll(out, "a", &e));
  EXPECT_EQ(e.code(), ENOENT);
  fs::create_directory(path("sub"));
  EXPECT_TRUE(writeAll(out, "b", nullptr));
  // The stream is closed before the file is read back, as it would otherwise stay open until the
  // test ends. The "a" of the failed write is not kept for later, so only "b" is found.
  out.close();
  EXPECT_EQ(contents(path("sub/f")), "b");
}

TEST_F(FileStreams, InputRangeBeyondTheEndYieldsWhatExists) {
  put(path("f"), "0123456789");
  FileInputStream in(path("f"), 6, 100);
  // The number printed after "length=" is the offset plus the requested length: 6 + 100 = 106.
  EXPECT_EQ(in.description(), "<FileInputStream: offset=6,length=106,path=" + path("f") + ">");
  auto d = in.slurp(nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(stringFromData(*d), "6789");

  FileInputStream mid(path("f"), 2, 3);
  // Offset 2 and length 3 cover the bytes at 2, 3 and 4.
  EXPECT_EQ(stringFromData(*mid.slurp(nullptr)), "234");

  // Constructing the stream on a missing path reports nothing; ENOENT comes from the first read.
  FileInputStream missing(path("nothing"), 0, 1);
  Error e;
  EXPECT_FALSE(missing.slurp(&e));
  EXPECT_EQ(e.code(), ENOENT);
}

}  // namespace
