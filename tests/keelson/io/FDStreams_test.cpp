// Descriptor streams over real pipes and files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/io/FDInputStream.h"
#include "keelson/io/FDOutputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"

namespace {

// Owns both ends of a pipe. A closed end is set to -1, so that the destructor does not close the
// same number again after a test has closed it early.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
};

TEST(FDStreams, FieldsAcrossAPipeFromAnotherThread) {
  Pipe p;
  // The records take 13 bytes plus 0 to 49 bytes of text, 75000 bytes in all. That is more than a
  // Linux pipe holds by default, so writing and reading have to run at the same time.
  std::thread writer([&] {
    BufferedOutputStream bos(p.fds[1]);
    Error e;
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(IntegerIO::writeInt32(i, bos, &e));
      ASSERT_TRUE(StringIO::write(std::string(static_cast<size_t>(i % 50), 'x'), bos, &e));
    }
    ASSERT_TRUE(bos.flush(&e));
    // The flush must come first, and the close is what lets the reader see the end. With the write
    // end open, the last read below would block.
    p.closeWrite();
  });
  BufferedInputStream r(std::make_shared<FDInputStream>(p.fds[0], "pipe"));
  for (int i = 0; i < 2000; ++i) {
    int32_t v;
    std::optional<std::string> s;
    Error e;
    ASSERT_TRUE(IntegerIO::readInt32(&v, r, &e)) << e.description();
    ASSERT_TRUE(StringIO::read(&s, r, &e)) << e.description();
    ASSERT_EQ(v, i);
    ASSERT_EQ(s, std::string(static_cast<size_t>(i % 50), 'x'));
  }
  writer.join();
  Error e;
  int32_t v;
  EXPECT_FALSE(IntegerIO::readInt32(&v, r, &e));
  EXPECT_EQ(e.code(), -4);
  EXPECT_EQ(e.description(), stringWithFormat("<BufferedInputStream <FDInputStream fd=%d pipe>> EOF after 0 of 4 bytes received",
                                              p.fds[0]));
}

TEST(FDStreams, ReadBlocksUntilBytesArrive) {
  Pipe p;
  FDInputStream in(p.fds[0], "");
  std::thread writer([&] {
    // The pause lets the read below start on an empty pipe. It then returns the 3 bytes that
    // arrive and does not wait to fill all 10.
    usleep(50 * 1000);
    ASSERT_EQ(write(p.fds[1], "abc", 3), 3);
  });
  uint8_t buf[10];
  EXPECT_EQ(in.read(buf, sizeof(buf), nullptr), 3);
  writer.join();
  // The writer uses this descriptor, so it is joined before the close.
  p.closeWrite();
  EXPECT_EQ(in.read(buf, sizeof(buf), nullptr), 0);
  EXPECT_EQ(in.bytesReceived(), 3u);
  EXPECT_EQ(in.description(), stringWithFormat("<FDInputStream fd=%d>", p.fds[0]));
}

TEST(FDStreams, TimeoutWhenNothingArrives) {
  Pipe p;
  // The write end stays open and silent, so the read meets neither bytes nor an end of stream and
  // can finish only by its timeout.
  FDInputStream in(p.fds[0], uint64_t(1), "slow");
  uint8_t buf[4];
  Error e;
  EXPECT_EQ(in.read(buf, sizeof(buf), &e), -1);
  EXPECT_EQ(e.domain(), "InputStreamErrorDomain");
  EXPECT_EQ(e.code(), -11);
  EXPECT_EQ(e.description(), "read timeout");
}

TEST(FDStreams, RangeStopsAtItsLength) {
  char path[] = "/tmp/kiv_fdrange_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(300, 'a');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(write(fd, content.data(), content.size()), 300);
  // The write left the file position at 300, so the stream has to go to offset 10 itself. It must
  // also stop at offset 110 although the file goes on.
  FDInputStream in(fd, 10, 100, "f");
  EXPECT_EQ(in.description(), stringWithFormat("<FDInputStream fd=%d offset=10 length=100 f>", fd));
  auto got = in.slurp(nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(stringFromData(*got), content.substr(10, 100));
  close(fd);
  unlink(path);
}

TEST(FDStreams, ReadErrorIsReportedWithTheLabel) {
  int fd = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // readable, but read(2) fails
  ASSERT_GE(fd, 0);
  FDInputStream in(fd, "folder");
  uint8_t buf[4];
  Error e;
  EXPECT_EQ(in.read(buf, sizeof(buf), &e), -1);
  EXPECT_EQ(e.domain(), "UnixErrorDomain");
  EXPECT_EQ(e.code(), EISDIR);
  // A search that may match only at position 0 is a prefix test. The system's own error text after
  // it is left open.
  EXPECT_EQ(e.description().rfind("failed to read from folder: ", 0), 0u) << e.description();
  close(fd);
}

TEST(FDStreams, WriteToAClosedPipeFails) {
  // By default SIGPIPE would end the whole test process before write could return EPIPE.
  signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.closeRead();
  FDOutputStream out(p.fds[1]);
  Error e;
  EXPECT_EQ(out.write(reinterpret_cast<const uint8_t*>("x"), 1, &e), -1);
  EXPECT_EQ(e.domain(), "UnixErrorDomain");
  EXPECT_EQ(e.code(), EPIPE);
  EXPECT_EQ(e.description().rfind("failed to write to file descriptor: ", 0), 0u);
  EXPECT_EQ(out.bytesWritten(), 0u);
}

}  // namespace
