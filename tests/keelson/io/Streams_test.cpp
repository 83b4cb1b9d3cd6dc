/*
 * Checks that writing to a path either replaces the file in one step or leaves it as it was, with
 * the asked mode and owner and no temporary file beside it. Each test works in its own scratch
 * folder under a strict umask, and expectFinalFile and entries look at the result on disk. Stub
 * streams that hand out little or fail drive the copy loop into its error paths, where the
 * stream's error must reach the caller. The owner checks give files to foreign ids, which takes
 * root. The EBUSY test needs a mount, so it forks a child.
 */
#include "keelson/io/Streams.h"

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "keelson/io/DataInputStream.h"
#include "keelson/io/DataOutputStream.h"
#include "support/IOTestSupport.h"
#include "support/ScratchFolder.h"

using filetest::entries;
using filetest::exists;
using filetest::lstatOf;
using filetest::readFile;

namespace {

// Neither id is 0, so a file whose owner was never set cannot pass for a correct one when the
// tests run as root.
constexpr uint32_t kUID = 12345;
constexpr uint32_t kGID = 23456;

// Hands out its bytes, then fails instead of ending.
class FailingInputStream : public InputStream {
 public:
  explicit FailingInputStream(Data data) : data_(std::move(data)) {}
  int64_t read(uint8_t* buffer, uint64_t bufferLength, Error* error) override {
    if (done_) {
      setError(error, Error::make("TestErrorDomain", -9, "read broke"));
      return -1;
    }
    // One read succeeds at most. Data beyond bufferLength is dropped, and the next call returns -1
    // rather than the 0 that would mean a normal end.
    done_ = true;
    size_t n = std::min<size_t>(bufferLength, data_.size());
    memcpy(buffer, data_.data(), n);
    return static_cast<int64_t>(n);
  }

 private:
  Data data_;
  bool done_ = false;
};

// Accepts nothing but fails every write.
class BrokenOutputStream : public OutputStream {
 public:
  int64_t write(const uint8_t*, uint64_t, Error* error) override {
    setError(error, Error::make("TestErrorDomain", -8, "disk full"));
    return -1;
  }
  uint64_t bytesWritten() const override { return 0; }
};

class StreamsTest : public ::testing::Test {
 protected:
  // ScratchFolder keeps an empty path when mkdtemp fails. Going on would turn tmp / "target" into
  // "/target", in the root of the file system.
  void SetUp() override { ASSERT_FALSE(tmp.path().empty()); }

  void expectFinalFile(const std::string& path, const std::string& contents) {
    struct stat st;
    // lstat does not follow links, so a symbolic link left at the path fails the regular-file
    // check even if it leads to a good file.
    ASSERT_TRUE(lstatOf(path, &st)) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The fixture's umask is 077, so a file merely created with 0664 would end up as 0664 & ~077 =
    // 0600. Seeing 0664 proves that the mode was set explicitly.
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(st.st_uid, kUID);
    EXPECT_EQ(st.st_gid, kGID);
    EXPECT_EQ(readFile(path), contents);
  }

  filetest::ScratchFolder tmp;
  // Declared after tmp, so it is destroyed first and the old mask is back before the folder is
  // removed. The mask belongs to the whole process, not to the object.
  filetest::ScopedUmask mask{077};
};

TEST_F(StreamsTest, AtomicWriteLeavesOnlyTheTargetWithModeAndOwner) {
  const std::string p = tmp / "target.dat";
  // Starts at a wrong value on purpose: 10 afterwards shows that the count is assigned, where
  // adding would give 109.
  uint64_t written = 99;
  Error error;
  ASSERT_TRUE(Streams::writeData(dataFromString("0123456789"), p, kUID, kGID, &written, &error))
      << error.description();
  EXPECT_EQ(written, 10u);
  expectFinalFile(p, "0123456789");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"target.dat"});

  // Replacing a file keeps nothing of the old one's mode or owner; without
  // setUIDs the final owner is set all the same.
  ASSERT_EQ(chmod(p.c_str(), 0600), 0);
  // Gives the old file an owner that differs from the expected one, so that an overwrite in place
  // would be noticed.
  ASSERT_EQ(chown(p.c_str(), 1, 1), 0);
  ASSERT_TRUE(Streams::writeData(dataFromString("new"), p, false, kUID, kGID, nullptr, &error));
  expectFinalFile(p, "new");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"target.dat"});

  // The unsynced write of a cached copy is the same atomic replacement,
  // also of a buffer larger than one write.
  Data big(3 * 1024 * 1024 + 17);
  // The values run through all 256 bytes before repeating, as 13 is odd. The size is 3145745
  // bytes, so the last 17 do not fill a round block and a lost tail would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(Streams::writeDataWithoutSync(big, p, kUID, kGID, &error)) << error.description();
  expectFinalFile(p, stringFromData(big));
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"target.dat"});
}

TEST_F(StreamsTest, LargeStreamIsCopiedWhole) {
  Data big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // Each read gives at most 1000 of the 10000 bytes, so at least ten reads are needed. A short
  // read must not be taken for the end of the stream; only 0 is.
  iotest::TrickleInputStream in(big, 1000);
  const std::string p = tmp / "big";
  uint64_t written = 0;
  ASSERT_TRUE(Streams::transferFrom(in, p, kUID, kGID, &written, nullptr));
  EXPECT_EQ(written, big.size());
  expectFinalFile(p, stringFromData(big));
}

TEST_F(StreamsTest, MissingFolderFailsAndCreatesNothing) {
  const std::string p = tmp / "absent/target";
  Error error;
  EXPECT_FALSE(Streams::writeData(dataFromString("x"), p, kUID, kGID, nullptr, &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), ENOENT);
  // The template is the target path plus a suffix, so the temporary file lies in the target's own
  // folder. A rename within one folder does not cross file systems, which it could not do.
  EXPECT_EQ(error.description(), "failed to make temp file with template " + p + ".XXXXXX: " + strerror(ENOENT));
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(StreamsTest, FailingInputLeavesOldFileAndNoTemporaryFile) {
  const std::string p = tmp / "target";
  filetest::writeFile(p, "old contents");
  // The first read yields 7 bytes and the second fails, so the error arrives after data has
  // already been taken in.
  FailingInputStream in(dataFromString("partial"));
  Error error;
  EXPECT_FALSE(Streams::transferFrom(in, p, kUID, kGID, nullptr, &error));
  EXPECT_EQ(error.domain(), "TestErrorDomain");
  EXPECT_EQ(error.code(), -9);
  EXPECT_EQ(readFile(p), "old contents");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"target"});
}

TEST_F(StreamsTest, RenameFailureRemovesTemporaryFile) {
  const std::string p = tmp / "folder";
  // A regular file cannot be renamed over a folder, so the write gets as far as the rename and
  // fails there with EISDIR.
  ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
  Error error;
  EXPECT_FALSE(Streams::writeData(dataFromString("x"), p, kUID, kGID, nullptr, &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), EISDIR);
  // The comparison is a prefix test: rfind from position 0 finds the text at the start or not at
  // all. It stops at the dot because the temporary file's random ending is not known.
  EXPECT_EQ(error.description().rfind("failed to rename " + p + ".", 0), 0u) << error.description();
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"folder"});
}

// A link planted at the target path is replaced; its target is not touched.
TEST_F(StreamsTest, LinkAtTargetPathIsReplacedNotFollowed) {
  const std::string victim = tmp / "victim";
  filetest::writeFile(victim, "precious");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  const std::string p = tmp / "target";
  ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);

  ASSERT_TRUE(Streams::writeData(dataFromString("fresh"), p, kUID, kGID, nullptr, nullptr));
  expectFinalFile(p, "fresh");
  struct stat st;
  ASSERT_TRUE(lstatOf(victim, &st));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The test process made this file, so owner 0 holds when it runs as root. Following the link
  // would have changed it to kUID.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(readFile(victim), "precious");
}

TEST_F(StreamsTest, CopyLoopAddsToCounterAndReportsFailures) {
  Data sink;
  BufferedOutputStream bos(&sink);
  iotest::TrickleInputStream in(dataFromString("abcdefghij"), 3);
  // A count other than zero shows that the loop adds to the caller's value: 5 + 10 = 15.
  uint64_t counter = 5;
  ASSERT_TRUE(Streams::transferFrom(in, bos, counter, nullptr));
  EXPECT_EQ(counter, 15u);
  // bos is still alive here, so the bytes must have reached the sink by the end of the copy and
  // not through its destructor.
  EXPECT_EQ(stringFromData(sink), "abcdefghij");

  // Through a new buffered stream over a plain output stream.
  Data sink2;
  DataOutputStream dos(&sink2);
  DataInputStream din(dataFromString("xyz"), "d");
  ASSERT_TRUE(Streams::transferFrom(din, dos, nullptr));
  EXPECT_EQ(stringFromData(sink2), "xyz");

  // A failing read: false with the read's error, the bytes before it flushed.
  Data sink3;
  BufferedOutputStream bos3(&sink3);
  FailingInputStream bad(dataFromString("abc"));
  uint64_t c3 = 0;
  Error error;
  EXPECT_FALSE(Streams::transferFrom(bad, bos3, c3, &error));
  EXPECT_EQ(error.code(), -9);
  EXPECT_EQ(stringFromData(sink3), "abc");

  // A failing write below: the flush fails and reports the stream's error.
  BrokenOutputStream broken;
  DataInputStream din4(dataFromString("abc"), "d");
  // Clears the -9 of the failing read above, so the code checked below must come from this call.
  error = Error();
  EXPECT_FALSE(Streams::transferFrom(din4, broken, &error));
  EXPECT_EQ(error.code(), -8);
}

TEST_F(StreamsTest, RenameOtherErrorsFailAtOnce) {
  Error error;
  EXPECT_FALSE(Streams::rename(tmp / "nothing", tmp / "else", &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), ENOENT);
  // The slash operator binds tighter than plus, so the paths are joined first and the message is
  // put together from them.
  EXPECT_EQ(error.description(), "failed to rename " + tmp / "nothing" + " to " + tmp / "else" + ": " +
                                     strerror(ENOENT));
}

// A rename onto a mount point keeps failing with EBUSY; the retries end. The
// bind mount lives in a private mount namespace of a child process.
TEST_F(StreamsTest, RenameKeepsFailingWithEBUSYAndGivesUp) {
  const std::string from = tmp / "from";
  const std::string to = tmp / "to";
  const std::string other = tmp / "other";
  filetest::writeFile(from, "f");
  filetest::writeFile(to, "t");
  filetest::writeFile(other, "o");
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through one byte in the pipe: 0 for the expected failure, 1 for another
  // outcome, 2 for no mount. A failed gtest check in the child would not be seen by the parent.
  if (pid == 0) {
    close(pipefd[0]);
    int result = 2;  // no mount namespace here: skip
    // Mounts are made private throughout the tree before the bind mount; otherwise a shared root
    // could pass the mount on to the parent's namespace.
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(other.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      Error error;
      bool ok = Streams::rename(from, to, &error);
      result = (!ok && error.code() == EBUSY && error.domain() == "UnixErrorDomain") ? 0 : 1;
    }
    char c = static_cast<char>(result);
    (void)!write(pipefd[1], &c, 1);
    // Leaves without unwinding, so the child's copy of the fixture does not remove the scratch
    // folder the parent still uses, and no further tests run in the child.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies without reporting makes the read return
  // 0 and the check fail, instead of blocking forever.
  close(pipefd[1]);
  char c = 1;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (c == 2) GTEST_SKIP() << "cannot make a private mount namespace here";
  EXPECT_EQ(c, 0);
  EXPECT_EQ(readFile(from), "f");
}

}  // namespace
