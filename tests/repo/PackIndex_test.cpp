/*
 * Parses pack index bytes into entries and checks what is accepted, what is refused and with which
 * message. Recorded index and pack files show that entries lead to real records, while cut or
 * hand-filled buffers probe the length checks. An index is 8 bytes of magic and version, 256
 * fan-out counts of 4 bytes, then 40 bytes for each entry, with a SHA1 trailer that reading does
 * not need. The last test covers equality, hashes and descriptions of the value types.
 */
#include "repo/PackIndex.h"

#include <gtest/gtest.h>

#include "CryptoFixtures.h"
#include "keelson/crypto/support/LogCapture.h"
#include "keelson/crypto/SHA1Hash.h"
#include "repo/PackFormat.h"

namespace {

const PackId kPackId("0E4B7C58-2D1A-4F6B-8C3E-9A7D5B1F2E60-blobs",
                     "1111111111111111111111111111111111111111");

// Writes v big-endian in place: i = 0 stores the top byte (shift 24) and i = 3 the lowest. The
// four bytes must already exist in d.
void putUInt32(Data& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) d[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST(PackIndexTest, ReadsTheWriterIndexInFileOrder) {
  Data index = cryptofixtures::read("pack_v1.index");
  Data pack = cryptofixtures::read("pack_v1.pack");
  Error error;
  auto entries = PackIndex(kPackId, index).packIndexEntries(&error);
  ASSERT_TRUE(entries) << error.description();
  const auto& ids = cryptofixtures::vectors()["packV1Ids"];
  ASSERT_EQ(entries->size(), ids.size());
  // Each entry points at its record: two absent strings, the length, the bytes.
  uint64_t expectedOffset = PackFormat::kPackHeaderLength;
  for (size_t i = 0; i < entries->size(); i++) {
    const PackIndexEntry& e = (*entries)[i];
    EXPECT_EQ(e.packId(), kPackId);
    // The recorded ids are in ascending order and the entries must come back in that same order.
    EXPECT_EQ(e.objectSHA1(), ids[i].get<std::string>());
    EXPECT_EQ(e.offset(), expectedOffset);
    // This has to be an assertion that stops the test, because the iterators below would run past
    // the pack if the entry were wrong.
    ASSERT_LE(e.offset() + 10 + e.dataLength(), pack.size());
    EXPECT_EQ(pack[e.offset()], 0);
    EXPECT_EQ(pack[e.offset() + 1], 0);
    Data stored(pack.begin() + e.offset() + 10, pack.begin() + e.offset() + 10 + e.dataLength());
    EXPECT_EQ(SHA1Hash::hashData(stored), e.objectSHA1());
    // The 10 bytes are two absent-string flags and the 8-byte length. The running offset works
    // because this pack's records lie in the same order as its index entries.
    expectedOffset += e.dataLength() + 10;
  }
}

TEST(PackIndexTest, EmptyIndexGivesNoEntriesAndAWarning) {
  // The capture is created before the call so that it sees the warning.
  LogCapture log;
  Error error;
  auto entries = PackIndex(kPackId, Data()).packIndexEntries(&error);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  // An empty file counts as an index without entries, so the caller gets an empty list and an
  // untouched error, not a failure.
  EXPECT_TRUE(error.isEmpty());
  EXPECT_EQ(log.count("WARN"), 1u);
  EXPECT_EQ(log.count("encounted a 0-length pack index file for <PackId: packset="), 1u);
}

TEST(PackIndexTest, ShortAndTruncatedIndexesFail) {
  const Data golden = cryptofixtures::read("pack_v1.index");
  // Six entries of 40 bytes after the 1032 bytes of header and fan-out end at 1272. One byte less
  // gives the 1271 in the last case.
  const uint64_t entriesEnd = golden.size() - PackFormat::kSHA1Length;
  struct Case {
    uint64_t length;
    const char* message;
  } cases[] = {
      {1, "pack index data length 1 is smaller than size of pack_index"},
      {1071, "pack index data length 1071 is smaller than size of pack_index"},
      {1072, "pack index data length 1072 is smaller than size of pack_index + index_objects"},
      {entriesEnd - 1,
       "pack index data length 1271 is smaller than size of pack_index + index_objects"},
  };
  for (const Case& c : cases) {
    // The first check wants room for the header and one entry, 1032 + 40 = 1072 bytes, so 1071
    // fails there. At 1072 the count can be read, and its six entries need 1272, so the second
    // check fails with the other message.
    Data cut(golden.begin(), golden.begin() + c.length);
    Error error;
    EXPECT_FALSE(PackIndex(kPackId, cut).packIndexEntries(&error)) << c.length;
    EXPECT_EQ(error.domain(), "PackIndexErrorDomain");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), c.message);
  }
  // Without its trailer the index still reads: only the entries are needed.
  Data noTrailer(golden.begin(), golden.begin() + entriesEnd);
  auto entries = PackIndex(kPackId, noTrailer).packIndexEntries(nullptr);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 6u);
}

TEST(PackIndexTest, CountIsCheckedAgainstTheBytesBeforeAnythingIsRead) {
  Data index(PackFormat::kIndexMinimumLength, 0);
  // A zero count fails even when the bytes would hold an entry.
  Error error;
  EXPECT_FALSE(PackIndex(kPackId, index).packIndexEntries(&error));
  EXPECT_EQ(error.code(), -1);
  // The largest count fails at once; no entry is read or allocated.
  putUInt32(index, PackFormat::kIndexCountOffset, 0xffffffff);
  EXPECT_FALSE(PackIndex(kPackId, index).packIndexEntries(&error));
  EXPECT_EQ(error.description(),
            "pack index data length 1072 is smaller than size of pack_index + index_objects");
  // One entry fits exactly; magic, version and fan-out are not looked at.
  putUInt32(index, PackFormat::kIndexCountOffset, 1);
  // An entry is an 8-byte offset, an 8-byte length and the 20-byte id. Bytes 7 and 15 are the
  // lowest bytes of the two big-endian numbers, and byte 16 is the first of the id.
  index[PackFormat::kIndexHeaderLength + 7] = 0x2a;   // offset 42
  index[PackFormat::kIndexHeaderLength + 15] = 0x07;  // length 7
  index[PackFormat::kIndexHeaderLength + 16] = 0xab;
  auto entries = PackIndex(kPackId, index).packIndexEntries(&error);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].offset(), 42u);
  EXPECT_EQ((*entries)[0].dataLength(), 7u);
  EXPECT_EQ((*entries)[0].objectSHA1(), "ab00000000000000000000000000000000000000");
}

TEST(PackIndexTest, ValuesCompareAndDescribeThemselves) {
  PackId same(kPackId.packSetName(), kPackId.packSHA1());
  PackId other(kPackId.packSetName(), "2222222222222222222222222222222222222222");
  EXPECT_EQ(same, kPackId);
  // Equal values must have equal hashes, or the unordered containers keyed by them would miss
  // entries.
  EXPECT_EQ(same.hash(), kPackId.hash());
  EXPECT_FALSE(other == kPackId);
  EXPECT_EQ(kPackId.description(),
            "<PackId: packset=0E4B7C58-2D1A-4F6B-8C3E-9A7D5B1F2E60-blobs,"
            "sha1=1111111111111111111111111111111111111111>");

  PackIndexEntry e(kPackId, 16, 100, "00aa00aa00aa00aa00aa00aa00aa00aa00aa00aa");
  PackIndexEntry copy = e;
  EXPECT_EQ(copy, e);
  EXPECT_EQ(copy.hash(), e.hash());
  // Each of these three differs from e in one field, so each field is shown to take part in the
  // comparison by itself.
  EXPECT_FALSE(PackIndexEntry(kPackId, 17, 100, e.objectSHA1()) == e);
  EXPECT_FALSE(PackIndexEntry(kPackId, 16, 101, e.objectSHA1()) == e);
  EXPECT_FALSE(PackIndexEntry(other, 16, 100, e.objectSHA1()) == e);
  EXPECT_EQ(e.description(),
            "<PackIndexEntry: packId=" + kPackId.description() +
                " offset=16 dataLength=100 objectSHA1=00aa00aa00aa00aa00aa00aa00aa00aa00aa00aa>");
  EXPECT_EQ(PackIndex(kPackId, Data()).description(), "<PackIndex: " + kPackId.description() + ">");
}

}  // namespace
