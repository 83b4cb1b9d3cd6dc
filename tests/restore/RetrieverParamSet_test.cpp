/*
 * Checks the byte layout of the restore record and that reading it gives back the values written.
 * The expected bytes are built separately with the field encoders, so a mistake shared by the
 * writer and the reader still shows up against them. One test goes through the tree versions at
 * which the layout changes; the other alters or shortens such bytes before handing them to the
 * reader.
 */
#include "restore/lib/RetrieverParamSet.h"

#include <gtest/gtest.h>

#include "keelson/io/BooleanIO.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/targets/Target.h"
#include "keelson/io/StringIO.h"
#include "repo/BlobKeyIO.h"

namespace {

// The two hashes differ, so a commit key and a tree key that changed places would fail the
// comparisons.
const char* kCommitSHA1 = "0123456789abcdef0123456789abcdef01234567";
const char* kTreeSHA1 = "89abcdef0123456789abcdef0123456789abcdef";

std::shared_ptr<Bucket> sampleBucket() {
  auto target = Target::create("7D3E2A10-5B4C-4E8F-9A61-C2B3D4E5F607", URL::fileURLWithPath("/Volumes/Backup/kiv"),
                               TargetSchedule::withDefaults(), false, 0, 0, false, std::nullopt, false,
                               std::nullopt, false, 4);
  return std::make_shared<Bucket>(target, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "Documents",
                                  "0F8F7A9C-1D2E-4B3A-8C7D-6E5F4A3B2C1D", "/Users/me/Documents", std::nullopt, 1);
}

// The result is dereferenced unchecked, so the hash has to be one that createWithSHA1 accepts. The
// key's stretch flag is always true here.
BlobKey key(const char* sha1, int32_t compression) {
  return *BlobKey::createWithSHA1(std::string(sha1), 1, true, compression, nullptr);
}

Data written(const RetrieverParamSet& ps) {
  Data out;
  BufferedOutputStream bos(&out);
  Error error;
  EXPECT_TRUE(ps.writeTo(bos, &error)) << error.description();
  // The stream is buffered, so it must be flushed before the bytes are returned, or the end of the
  // record could be absent.
  EXPECT_TRUE(bos.flush(&error));
  return out;
}

std::shared_ptr<RetrieverParamSet> readBack(const Data& bytes, Error* error) {
  BufferedInputStream bis(std::make_shared<DataInputStream>(bytes, "record"));
  return RetrieverParamSet::create(bis, error);
}

// The record laid out field by field with the encoders, as the parent sends it.
Data expectedBytes(const Bucket& bucket, int32_t treeVersion, const std::optional<std::string>& nodeName,
                   int64_t uid, int64_t gid) {
  Data d;
  bucket.writeTo(d);
  BlobKeyIO::write(key(kCommitSHA1, 0), d);
  StringIO::write(std::string("Documents"), d);
  IntegerIO::writeInt32(treeVersion, d);
  // This is the tree key's compression type, written on its own ahead of the key; it matches the 2
  // given to key() for the tree.
  IntegerIO::writeInt32(2, d);
  // From version 17 the tree key is written whole. Before that it is just the hash string,
  // followed from version 14 by the stretch flag.
  if (treeVersion >= 17) {
    BlobKeyIO::write(key(kTreeSHA1, 2), d);
  } else {
    StringIO::write(std::string(kTreeSHA1), d);
    if (treeVersion >= 14) BooleanIO::write(true, d);
  }
  StringIO::write(nodeName, d);
  IntegerIO::writeInt64(uid, d);
  IntegerIO::writeInt64(gid, d);
  BooleanIO::write(true, d);
  StringIO::write(std::string("/tmp/restore here"), d);
  IntegerIO::writeUInt32(5, d);
  return d;
}

}  // namespace

TEST(RetrieverParamSet, LayoutAndRoundTripForEachTreeKeyLayout) {
  // 12 has the hash alone, 14 and 16 add the flag, and 17 and 22 carry the whole key, so both
  // sides of the change at 17 are covered.
  for (int32_t treeVersion : {12, 14, 16, 17, 22}) {
    SCOPED_TRACE(treeVersion);
    auto bucket = sampleBucket();
    RetrieverParamSet ps(bucket, key(kCommitSHA1, 0), "Documents", treeVersion, key(kTreeSHA1, 2),
                         std::string("report.txt"), 501, 20, true, "/tmp/restore here", 5);
    Data bytes = written(ps);
    EXPECT_EQ(bytes, expectedBytes(*bucket, treeVersion, std::string("report.txt"), 501, 20));

    Error error;
    auto back = readBack(bytes, &error);
    ASSERT_TRUE(back) << error.description();
    EXPECT_EQ(back->bucket()->bucketUUID(), bucket->bucketUUID());
    EXPECT_EQ(back->bucket()->target()->targetUUID(), bucket->target()->targetUUID());
    EXPECT_EQ(back->commitBlobKey().sha1(), kCommitSHA1);
    EXPECT_EQ(back->commitBlobKey().compressionType(), 0);
    EXPECT_EQ(back->rootItemName(), "Documents");
    EXPECT_EQ(back->treeBlobKey().sha1(), kTreeSHA1);
    EXPECT_EQ(back->treeBlobKey().compressionType(), 2);
    // A version 12 record has no place for the flag, so it reads back false although the key
    // written had it true.
    EXPECT_EQ(back->treeBlobKey().stretchEncryptionKey(), treeVersion >= 14);
    EXPECT_EQ(back->nodeName(), "report.txt");
    EXPECT_EQ(back->targetUID(), 501u);
    EXPECT_EQ(back->targetGID(), 20u);
    EXPECT_TRUE(back->useTargetUIDAndGID());
    EXPECT_EQ(back->destinationPath(), "/tmp/restore here");
    EXPECT_EQ(back->logLevel(), 5u);
  }
}

TEST(RetrieverParamSet, ReaderEdgeCases) {
  auto bucket = sampleBucket();
  // Whole tree (absent node name), ids above 32 bits keep their low bits, any
  // non-zero byte is true.
  Data bytes = expectedBytes(*bucket, 22, std::nullopt, 0x1000001F5LL, -1);
  // Counted from the end: 4 bytes of log level, then the destination string (1 presence byte, 8 of
  // length, 17 characters), then the flag byte itself, 31 in all.
  size_t flagOffset = bytes.size() - 4 - (1 + 8 + 17) - 1;
  ASSERT_EQ(bytes[flagOffset], 1);
  bytes[flagOffset] = 0x7f;
  Error error;
  auto ps = readBack(bytes, &error);
  ASSERT_TRUE(ps) << error.description();
  EXPECT_EQ(ps->nodeName(), std::nullopt);
  // 0x1000001F5 loses its bit above the low 32 and leaves 0x1F5, which is 501; the group's -1
  // becomes 0xFFFFFFFF.
  EXPECT_EQ(ps->targetUID(), 0x1F5u);
  EXPECT_EQ(ps->targetGID(), 0xFFFFFFFFu);
  EXPECT_TRUE(ps->useTargetUIDAndGID());

  // Every cut ends the read with an error and no record.
  for (size_t cut = 0; cut < bytes.size(); cut += 7) {
    Error e;
    EXPECT_FALSE(readBack(Data(bytes.begin(), bytes.begin() + static_cast<long>(cut)), &e)) << cut;
    EXPECT_FALSE(e.isEmpty());
  }
}
