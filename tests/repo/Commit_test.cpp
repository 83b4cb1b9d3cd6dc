// Commit records of every version read against golden bytes (values in
// tests/fixtures/repo/make_fixtures.py), the version-12 writer, headers,
// truncation and absurd counts.
#include <gtest/gtest.h>

#include "keelson/shared/Log.h"
#include "repo/Commit.h"
#include "repo/StorageType.h"
#include "repo/support/RepoFixtures.h"

using repotest::fixture;
using repotest::prefix;
using repotest::reader;

namespace {

// Both hashes must match the ones in the golden files. They differ, so a reader that swaps the
// parent and the tree is caught.
const char* kParent = "0123456789abcdef0123456789abcdef01234567";
const char* kRoot = "89abcdef0123456789abcdef0123456789abcdef";

// The number is padded to three digits, so 12 gives commit_v012.bin, which fits well inside the 32
// characters.
std::string commitFile(int v) {
  char name[32];
  snprintf(name, sizeof name, "commit_v%03d.bin", v);
  return name;
}

// The stream is held in a local for the whole call, since the factory takes it by reference.
// Callers may pass a null error.
std::shared_ptr<Commit> readCommit(const Data& d, Error* e) {
  auto r = reader(d);
  return Commit::createWithBufferedInputStream(*r, e);
}

TEST(Commit, ReadsEveryVersion) {
  for (int v : {2, 3, 4, 5, 7, 8, 9, 10, 12}) {
    SCOPED_TRACE(commitFile(v));
    Error e;
    auto c = readCommit(fixture(commitFile(v)), &e);
    ASSERT_TRUE(c) << e.description();
    EXPECT_EQ(c->commitVersion(), v);
    EXPECT_EQ(c->author(), std::optional<std::string>("alice"));
    EXPECT_EQ(c->comment(), std::optional<std::string>("nightly"));
    ASSERT_TRUE(c->parentCommitBlobKey());
    EXPECT_EQ(c->parentCommitBlobKey()->sha1(), kParent);
    // Key stretching is on from version 4; older records must read as false.
    EXPECT_EQ(c->parentCommitBlobKey()->stretchEncryptionKey(), v >= 4);
    EXPECT_EQ(c->parentCommitBlobKey()->compressionType(), 0);
    EXPECT_EQ(c->parentCommitBlobKey()->storageType(), kStorageTypeS3);
    EXPECT_EQ(c->treeBlobKey().sha1(), kRoot);
    EXPECT_EQ(c->treeBlobKey().stretchEncryptionKey(), v >= 4);
    // Versions 8 and 9 give 1, from 10 on the value is 2, and older records fall back to 0. The
    // parent key stays at 0 in all of them.
    EXPECT_EQ(c->treeBlobKey().compressionType(), v >= 10 ? 2 : v >= 8 ? 1 : 0);
    EXPECT_EQ(c->location(), std::optional<std::string>("file://My%20Mac/Users/alice"));
    EXPECT_EQ(c->computer(), "My Mac");
    ASSERT_TRUE(c->creationDate());
    // The comparison is exact, so the milliseconds must survive reading in each version.
    EXPECT_EQ(c->creationDate()->timeIntervalSince1970(), 1600000000.123);
    if (v >= 3) {
      ASSERT_TRUE(c->commitFailedFiles());
      ASSERT_EQ(c->commitFailedFiles()->size(), 1u);
      EXPECT_EQ((*c->commitFailedFiles())[0], CommitFailedFile("/Users/alice/x", "permission denied"));
    } else {
      // Version 2 has no such list, and that must read as absent, which differs from an empty
      // list.
      EXPECT_FALSE(c->commitFailedFiles());
    }
    EXPECT_EQ(c->hasMissingNodes(), v >= 8);
    // The golden files from version 9 on say the commit is incomplete; older ones count as
    // complete.
    EXPECT_EQ(c->isComplete(), v < 9);
    if (v >= 5) {
      EXPECT_EQ(c->bucketXMLData(), dataFromString("<plist version=\"1.0\"><dict/></plist>"));
    } else {
      EXPECT_FALSE(c->bucketXMLData());
    }
    EXPECT_EQ(c->kivVersion(), v >= 12 ? std::optional<std::string>("7.2.1") : std::nullopt);
  }
}

TEST(Commit, WriterProducesTheVersion12GoldenBytes) {
  for (const char* file : {"commit_v012.bin", "commit_v012_noparent.bin"}) {
    SCOPED_TRACE(file);
    auto c = readCommit(fixture(file), nullptr);
    ASSERT_TRUE(c);
    // Reading and writing back must give identical bytes, so a field the reader dropped or altered
    // would show here.
    EXPECT_EQ(c->toData(), fixture(file));
  }
  // The writer's constructor gives the same record.
  auto parent = *BlobKey::createWithSHA1(kParent, kStorageTypeS3, true, 0, nullptr);
  auto root = *BlobKey::createWithSHA1(kRoot, kStorageTypeS3, true, 2, nullptr);
  // The two flags are missing nodes (true) and complete (false), in that order; swapping them
  // changes the bytes compared below.
  Commit built("alice", "nightly", parent, root, "file://My%20Mac/Users/alice", Date(1600000000.123),
               std::vector<CommitFailedFile>{{"/Users/alice/x", "permission denied"}}, true, false,
               dataFromString("<plist version=\"1.0\"><dict/></plist>"), "7.2.1");
  EXPECT_EQ(built.commitVersion(), 12);
  EXPECT_EQ(built.computer(), "My Mac");
  EXPECT_EQ(built.toData(), fixture("commit_v012.bin"));
  // Copying with no parent gives an object whose version reads 0, yet it is still written as
  // version 12.
  Commit orphan(built, std::nullopt);
  EXPECT_EQ(orphan.commitVersion(), 0);
  EXPECT_EQ(orphan.toData(), fixture("commit_v012_noparent.bin"));
}

TEST(Commit, OldVersionRewritesAsVersion12) {
  auto old = readCommit(fixture("commit_v002.bin"), nullptr);
  ASSERT_TRUE(old);
  auto again = readCommit(old->toData(), nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->commitVersion(), 12);
  EXPECT_EQ(again->treeBlobKey(), old->treeBlobKey());
  // The old record had no list, but version 12 writes a count of zero, so it comes back present
  // and empty.
  EXPECT_TRUE(again->commitFailedFiles() && again->commitFailedFiles()->empty());
  EXPECT_TRUE(again->isComplete());
}

// Collects log messages in memory. It must stay alive while it is installed, which is why the test
// resets the sink to null as soon as the read is done.
class CapturingSink : public LogSink {
 public:
  void writeLine(int64_t, const std::string& message, bool) override { lines.push_back(message); }
  std::vector<std::string> lines;
};

TEST(Commit, ExtraParentsAreDroppedWithOneLogLine) {
  CapturingSink sink;
  LogOutput::setSink(&sink);
  auto c = readCommit(fixture("commit_v012_twoparents.bin"), nullptr);
  LogOutput::setSink(nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->parentCommitBlobKey()->sha1(), kParent);
  // This field comes after the parents, so a right value shows that the extra key was read through
  // to its end and the stream stayed aligned.
  EXPECT_EQ(c->kivVersion(), std::optional<std::string>("7.2.1"));
  int count = 0;
  // The comparison yields 0 or 1, so the sum is the number of lines with the message.
  for (const auto& l : sink.lines) count += l.find("IGNORING EXTRA PARENT COMMIT BLOB KEY!") != std::string::npos;
  EXPECT_EQ(count, 1);

  auto none = readCommit(fixture("commit_v012_noparent.bin"), nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->parentCommitBlobKey());
}

TEST(Commit, Headers) {
  struct Case {
    const char* header;
    int64_t code;
    const char* failure;
  };
  // A wrong word or a letter other than V is a header error (-20), while an unsupported number is
  // a version error (-3). The text xyz parses as 0 and so lands in the second group.
  std::vector<Case> cases = {
      {"CommitV013", -3, "invalid Commit version 13"},
      {"CommitV001", -3, "invalid Commit version 1"},
      {"CommitVxyz", -3, "invalid Commit version 0"},
      {"CommitX012", -20, "invalid header CommitX012"},
      {"Tree012345", -20, "invalid header Tree012345"},
  };
  Data body = fixture("commit_v012.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Data d = body;
    // Each header is exactly ten characters and overwrites the old one in place; the terminator is
    // not copied and the body stays valid.
    std::copy(c.header, c.header + 10, d.begin());
    Error e;
    EXPECT_FALSE(readCommit(d, &e));
    EXPECT_EQ(e.domain(), "CommitErrorDomain");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.description(), c.failure);
  }
}

TEST(Commit, TruncationAtEachFieldFails) {
  for (int v : {2, 12}) {
    Data full = fixture(commitFile(v));
    // The loop stops before the full size, so each prefix is too short, starting with the empty
    // one.
    for (size_t n = 0; n < full.size(); ++n) {
      Error e;
      ASSERT_FALSE(readCommit(prefix(full, n), &e)) << "version " << v << " cut at " << n;
      // Either a read runs out of bytes (-4), or a count is refused as too large for what is left
      // (-28).
      ASSERT_TRUE(e.code() == -4 || (e.code() == -28 && e.domain() == "CommitErrorDomain"))
          << "version " << v << " cut at " << n << ": " << e.description();
    }
  }
}

TEST(Commit, AbsurdCounts) {
  // In commit_v012.bin the parent count follows the header and two Strings
  // ("alice", "nightly"); the failed-file count follows the creation date.
  const size_t parentCountOffset = 10 + 14 + 16;
  Data base = fixture("commit_v012.bin");
  ASSERT_EQ(base[parentCountOffset + 7], 1);
  // Zero can mean "not found", because a match gives at least 9.
  size_t failedCountOffset = 0;
  for (size_t i = 0; i + 8 <= base.size(); ++i) {
    // The date 1600000000123 ms, then the count 1.
    const uint8_t date[] = {0x01, 0x00, 0x00, 0x01, 0x74, 0x87, 0x6e, 0x80, 0x7b};
    if (std::equal(date, date + 9, base.begin() + static_cast<ptrdiff_t>(i))) failedCountOffset = i + 9;
  }
  ASSERT_NE(failedCountOffset, 0u);
  ASSERT_EQ(base[failedCountOffset + 7], 1);
  for (size_t offset : {parentCountOffset, failedCountOffset}) {
    SCOPED_TRACE(offset);
    Data d = base;
    // Eight bytes of 0xFF make the largest 64-bit count, which must be refused before it is used
    // to reserve memory or drive a loop.
    for (int i = 0; i < 8; ++i) d[offset + i] = 0xFF;
    Error e;
    EXPECT_FALSE(readCommit(d, &e));
    EXPECT_EQ(e.domain(), "CommitErrorDomain");
    EXPECT_EQ(e.code(), -28);
    auto r = repotest::opaqueReader(d);
    Error e2;
    EXPECT_FALSE(Commit::createWithBufferedInputStream(*r, &e2));
    // With this reader some error is required, but not a particular code.
    EXPECT_FALSE(e2.isEmpty());
  }
}

TEST(Commit, ComputerFromLocation) {
  struct Case {
    std::optional<std::string> location;
    const char* computer;
  };
  // A name needs the file scheme and a slash after the host. Percent escapes are decoded, and C3
  // followed by 28 is not valid UTF-8, so that name becomes empty.
  std::vector<Case> cases = {
      {"file://My%20Mac/Users/a", "My Mac"}, {"file://host/", "host"},      {"file:///Users/a", ""},
      {"smb://host/share", ""},              {"file://nohostslash", ""},    {std::nullopt, ""},
      {"file://bad%C3%28/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location.value_or("(none)"));
    EXPECT_EQ(Commit::computerFromLocation(c.location), c.computer);
  }
}

TEST(Commit, Description) {
  auto c = readCommit(fixture("commit_v012.bin"), nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->description(), "<Commit: created=" + c->creationDate()->description() + " tree=" +
                                  c->treeBlobKey().description() + " parent=" +
                                  c->parentCommitBlobKey()->description() + " complete=NO missingnodes=YES>");
  // The suffix appears because this golden commit is not complete.
  EXPECT_NE(c->displayDescription().find(" (in progress)"), std::string::npos);
}

}  // namespace
