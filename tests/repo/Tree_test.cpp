// Tree and node records of every version read against golden bytes (see
// tests/fixtures/repo/make_fixtures.py for the values), the version-22
// writer, headers, truncation and absurd counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "keelson/io/IntegerIO.h"
#include "repo/StorageType.h"
#include "repo/Tree.h"
#include "repo/support/RepoFixtures.h"

using repotest::fixture;
using repotest::opaqueReader;
using repotest::prefix;
using repotest::reader;

// Largest single allocation while a test watches: a count read from the
// bytes must never size a buffer by itself.
static size_t gLargestAllocation = 0;
// Recording happens only while this is set, so that allocations of fixtures and other tests do not
// count.
static bool gWatchAllocations = false;
// Replaces the allocator of the whole test program, so outside the watched stretch it has to
// behave just like the standard one, including bad_alloc instead of a null result.
void* operator new(size_t n) {
  if (gWatchAllocations && n > gLargestAllocation) gLargestAllocation = n;
  // malloc(0) may return null, which operator new must not do, so a size of zero asks for one
  // byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Kept out of line, so that the compiler pairs each delete of the test with
// the operator new above rather than with the free() inside.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Reads through a stream that can tell how many bytes are left, which is what lets an absurd count
// fail early; opaqueReader gives the other kind. Tests that do not look at the error pass null for
// e.
std::shared_ptr<Tree> readTree(const Data& d, Error* e) {
  auto r = reader(d);
  return Tree::createWithBufferedInputStream(*r, e);
}

// Pads the version to three digits, so 10 gives "tree_v010.bin".
std::string treeFile(int v) {
  char name[32];
  snprintf(name, sizeof name, "tree_v%03d.bin", v);
  return name;
}

// What a record of version v can say about a compression type.
int32_t storedType(int v, int32_t t) {
  // Type 2 stays 2 from version 19, becomes 1 in versions 12 to 18, which tell only zero from
  // non-zero, and is 0 before that.
  if (v >= 19) return t;
  if (v >= 12) return t ? 1 : 0;
  return 0;
}

TEST(Tree, ReadsEveryVersion) {
  // Version 13 is not in this list, since the Headers test expects it to be refused.
  for (int v : {10, 11, 12, 14, 15, 16, 17, 18, 19, 22}) {
    SCOPED_TRACE(treeFile(v));
    Error e;
    auto t = readTree(fixture(treeFile(v)), &e);
    ASSERT_TRUE(t) << e.description();
    EXPECT_EQ(t->treeVersion(), v);

    // The folder's own fields.
    ASSERT_TRUE(t->xattrsBlobKey());
    EXPECT_EQ(t->xattrsBlobKey()->sha1(), std::string(40, '1'));
    EXPECT_EQ(t->xattrsBlobKey()->compressionType(), storedType(v, 2));
    EXPECT_EQ(t->xattrsBlobKey()->stretchEncryptionKey(), v >= 14);
    EXPECT_EQ(t->xattrsSize(), 77u);
    EXPECT_FALSE(t->aclBlobKey());
    EXPECT_EQ(t->uid(), 501);
    EXPECT_EQ(t->gid(), 20);
    EXPECT_EQ(t->mode(), 040755);
    EXPECT_EQ(t->mtime_sec(), 1600000000);
    EXPECT_EQ(t->mtime_nsec(), 123456789);
    EXPECT_EQ(t->flags(), 0x40);
    EXPECT_EQ(t->finderFlags(), 0x0100);
    EXPECT_EQ(t->extendedFinderFlags(), 0x0010);
    EXPECT_EQ(t->st_dev(), 16777220);
    EXPECT_EQ(t->st_ino(), 1234567);
    EXPECT_EQ(t->st_nlink(), 5u);
    EXPECT_EQ(t->st_rdev(), 7);
    EXPECT_EQ(t->ctime_sec(), 1600000100);
    EXPECT_EQ(t->ctime_nsec(), 987);
    EXPECT_EQ(t->st_blocks(), 16);
    EXPECT_EQ(t->st_blksize(), 4096u);
    // The folder's creation time is expected only from version 15 and is 0 before, while the file
    // node further down has one in every version.
    EXPECT_EQ(t->createTime_sec(), v >= 15 ? 1500000000 : 0);
    EXPECT_EQ(t->createTime_nsec(), v >= 15 ? 555 : 0);

    // Missing entries exist from version 18.
    EXPECT_EQ(t->missingNodes().size(), v >= 18 ? 1u : 0u);
    EXPECT_EQ(t->containsMissingItems(), v >= 18);
    if (v >= 18) {
      auto gone = t->missingChildNodeWithName("gone.txt");
      ASSERT_TRUE(gone);
      EXPECT_EQ(gone->mode(), 0100600);
      EXPECT_EQ(gone->dataBlobKeys().at(0).sha1(), std::string(40, 'e'));
    }

    ASSERT_EQ(t->nodes().size(), 3u);
    auto names = t->childNodeNames();
    // Sorting a copy of the names makes the comparison independent of the order in which the tree
    // returns them.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a-dir", "b.txt", "link"}));

    auto file = t->childNodeWithName("b.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->treeVersion(), v);
    EXPECT_FALSE(file->isTree());
    ASSERT_EQ(file->dataBlobKeys().size(), 2u);
    EXPECT_EQ(file->dataBlobKeys()[0].sha1(), std::string(40, 'a'));
    EXPECT_EQ(file->dataBlobKeys()[0].stretchEncryptionKey(), v >= 14);
    EXPECT_EQ(file->dataBlobKeys()[0].storageType(), kStorageTypeS3);
    EXPECT_EQ(file->dataBlobKeys()[1].sha1(), std::string(40, 'b'));
    // The second key has this flag off in every version, so a reader that set it for all keys from
    // version 14 on would fail here.
    EXPECT_FALSE(file->dataBlobKeys()[1].stretchEncryptionKey());
    // Before version 17 the Glacier key is expected to read as plain S3.
    EXPECT_EQ(file->dataBlobKeys()[1].storageType(), v >= 17 ? kStorageTypeS3Glacier : kStorageTypeS3);
    // The expected type is 2 from version 19 and 1 for versions 12 to 18; storedType turns that 1
    // into 0 for versions 10 and 11.
    for (const auto& k : file->dataBlobKeys()) EXPECT_EQ(k.compressionType(), storedType(v, v >= 19 ? 2 : 1));
    EXPECT_EQ(file->uncompressedDataSize(), 10000u);
    ASSERT_TRUE(file->xattrsBlobKey());
    EXPECT_EQ(file->xattrsBlobKey()->compressionType(), storedType(v, 1));
    EXPECT_EQ(file->xattrsSize(), 33u);
    EXPECT_FALSE(file->aclBlobKey());
    EXPECT_EQ(file->uid(), 502);
    EXPECT_EQ(file->gid(), 21);
    EXPECT_EQ(file->mode(), 0100644);
    EXPECT_EQ(file->mtime_sec(), 1600000200);
    EXPECT_EQ(file->mtime_nsec(), 42);
    EXPECT_EQ(file->flags(), 0x8000);
    EXPECT_EQ(file->finderFlags(), 0x4000);
    EXPECT_EQ(file->extendedFinderFlags(), 0x0020);
    EXPECT_EQ(file->finderFileType(), std::optional<std::string>("TEXT"));
    EXPECT_EQ(file->finderFileCreator(), std::optional<std::string>("ttxt"));
    EXPECT_TRUE(file->isFileExtensionHidden());
    EXPECT_EQ(file->st_dev(), 16777221);
    EXPECT_EQ(file->st_ino(), 7654321);
    EXPECT_EQ(file->st_nlink(), 2u);
    EXPECT_EQ(file->st_rdev(), 0);
    EXPECT_EQ(file->ctime_sec(), 1600000300);
    EXPECT_EQ(file->ctime_nsec(), 43);
    EXPECT_EQ(file->createTime_sec(), 1400000000);
    EXPECT_EQ(file->createTime_nsec(), 44);
    EXPECT_EQ(file->st_blocks(), 8);
    EXPECT_EQ(file->st_blksize(), 4096u);

    auto dir = t->childNodeWithName("a-dir");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->isTree());
    EXPECT_EQ(dir->treeContainsMissingItems(), v >= 18);
    ASSERT_TRUE(dir->treeBlobKey());
    EXPECT_EQ(dir->treeBlobKey()->sha1(), std::string(40, 'c'));
    EXPECT_FALSE(dir->finderFileType());

    auto link = t->childNodeWithName("link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->mode(), 0120755);
    EXPECT_EQ(link->dataBlobKeys().at(0).sha1(), std::string(40, 'd'));

    // The folder's own 77 bytes of xattrs count as well as the 10000 of b.txt; the whole sum is
    // 15088.
    EXPECT_EQ(t->aggregateUncompressedDataSize(), 77u + 10000u + 5000u + 11u);
    EXPECT_FALSE(t->childNodeWithName("nothing"));
    EXPECT_TRUE(t->containsNodeNamed("link"));
  }
}

TEST(Tree, WriterProducesTheVersion22GoldenBytes) {
  auto t = readTree(fixture("tree_v022.bin"), nullptr);
  ASSERT_TRUE(t);
  // Reading and then writing has to give back identical bytes, so a field that either side drops
  // or moves shows up here.
  EXPECT_EQ(t->toData(), fixture("tree_v022.bin"));
  // Entries stored as b, a, C are written as C, a, b.
  auto unsorted = readTree(fixture("tree_v022_unsorted.bin"), nullptr);
  ASSERT_TRUE(unsorted);
  // This order agrees with byte values: C is 0x43, a is 0x61 and b is 0x62, so the capital comes
  // first.
  EXPECT_EQ(unsorted->toData(), fixture("tree_v022_sorted.bin"));
}

TEST(Tree, OldVersionsRewriteAsVersion22AndReadBack) {
  // These start from different amounts of information: 10 has no compression types, 16 has them as
  // 0 or 1, and 18 adds missing entries.
  for (int v : {10, 16, 18}) {
    SCOPED_TRACE(v);
    auto old = readTree(fixture(treeFile(v)), nullptr);
    ASSERT_TRUE(old);
    auto again = readTree(old->toData(), nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->treeVersion(), 22);
    EXPECT_FALSE(again->aclBlobKey());
    // The comparison is with the old tree as read, not with the version-22 fixture, because a
    // rewrite cannot restore what the old record never held.
    EXPECT_EQ(again->xattrsBlobKey(), old->xattrsBlobKey());
    EXPECT_EQ(again->aggregateUncompressedDataSize(), old->aggregateUncompressedDataSize());
    EXPECT_EQ(again->childNodeWithName("b.txt")->dataBlobKeys(), old->childNodeWithName("b.txt")->dataBlobKeys());
  }
}

TEST(Tree, DuplicateNamesKeepTheLaterEntry) {
  auto t = readTree(fixture("tree_v022_duplicate.bin"), nullptr);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->nodes().size(), 1u);
  // The mode is what shows which of the entries named x was kept.
  EXPECT_EQ(t->childNodeWithName("x")->mode(), 0100644);
}

TEST(Tree, Headers) {
  struct Case {
    const char* header;
    bool ok;
    int32_t version;
    const char* failure;
  };
  // 13 gets a message of its own, while a version that is too low, one that is not a number and a
  // wrong prefix share the header message. Version 99 is accepted.
  std::vector<Case> cases = {
      {"TreeV022", true, 22, nullptr},
      {"TreeV099", true, 99, nullptr},
      {"TreeV013", false, 0, "invalid Tree version 13"},
      {"TreeV009", false, 0, "invalid Tree header: TreeV009"},
      {"TreeVabc", false, 0, "invalid Tree header: TreeVabc"},
      {"TreeX022", false, 0, "invalid Tree header: TreeX022"},
  };
  Data body = fixture("tree_v022.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Data d = body;
    // Only the eight header bytes change; the body keeps its version-22 layout, which is why
    // TreeV099 also yields three nodes.
    std::copy(c.header, c.header + 8, d.begin());
    Error e;
    auto t = readTree(d, &e);
    EXPECT_EQ(bool(t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t->treeVersion(), c.version);
      EXPECT_EQ(t->nodes().size(), 3u);
    } else {
      EXPECT_EQ(e.domain(), "TreeErrorDomain");
      EXPECT_EQ(e.code(), -3);
      EXPECT_EQ(e.description(), c.failure);
    }
  }
}

TEST(Tree, TruncationAtEachFieldFails) {
  for (int v : {10, 22}) {
    Data full = fixture(treeFile(v));
    // Covers each proper prefix, from no bytes at all to one byte short of the whole record.
    for (size_t n = 0; n < full.size(); ++n) {
      Error e;
      auto t = readTree(prefix(full, n), &e);
      ASSERT_FALSE(t) << "version " << v << " cut at " << n;
      // The end of the bytes, or a count that the bytes left cannot hold.
      ASSERT_TRUE(e.code() == -4 || (e.code() == -28 && e.domain() == "TreeErrorDomain"))
          << "version " << v << " cut at " << n << ": " << e.description();
    }
  }
}

// Offsets in tree_v022.bin: the missing-entry count follows the fixed fields
// and the creation time; the missing entry's node follows its name
// "gone.txt"; its key count follows isTree, the flag and three Int32 types.
constexpr size_t kMissingCountOffset = 208;
// Steps over the four-byte count, giving 212.
constexpr size_t kMissingNameOffset = kMissingCountOffset + 4;
// Nine bytes precede the eight letters of the name, then come two single bytes and three four-byte
// types: 212 + 9 + 8 + 1 + 1 + 12 = 243.
constexpr size_t kMissingKeyCountOffset = kMissingNameOffset + 9 + 8 + 1 + 1 + 12;

// Overwrites four bytes in place, highest first: 0x7FFFFFFF becomes 7F FF FF FF. The data must
// already reach offset + 4, as nothing is grown here.
void putUInt32(Data& d, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[offset + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Guards the offsets that the tests below patch: if the fixture's layout moved, this would fail
// instead of those tests silently changing other bytes.
TEST(Tree, FixtureOffsetsAreWhereTheTestsExpect) {
  Data d = fixture("tree_v022.bin");
  // Counts are big-endian, so a count of 1 shows in the last of its four bytes.
  EXPECT_EQ(d[kMissingCountOffset + 3], 1);
  EXPECT_EQ(std::string(d.begin() + kMissingNameOffset + 9, d.begin() + kMissingNameOffset + 17), "gone.txt");
  EXPECT_EQ(d[kMissingKeyCountOffset + 3], 1);
}

TEST(Tree, AbsurdCountsFailBeforeAllocating) {
  struct Case {
    const char* name;
    size_t offset;
    uint32_t value;
  };
  // The key count stops at 0x7FFFFFFF, the largest positive signed value, because a count with the
  // top bit set reads as no keys (see KeyCountsAndAbsentDataKeys) and would not test the limit.
  std::vector<Case> cases = {
      {"entry count", kMissingCountOffset, 0xFFFFFFFFu},
      {"data key count", kMissingKeyCountOffset, 0x7FFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data d = fixture("tree_v022.bin");
    putUInt32(d, c.offset, c.value);
    Error e;
    // Reset for each case, so that the size seen in one does not carry over to the next.
    gLargestAllocation = 0;
    gWatchAllocations = true;
    auto t = readTree(d, &e);
    // Where the stream cannot tell what is left, the read runs into the end
    // of the bytes instead, still without allocating for the count.
    Error opaqueError;
    auto r = opaqueReader(d);
    auto t2 = Tree::createWithBufferedInputStream(*r, &opaqueError);
    // Watching ends before the checks, so that whatever they allocate is not measured.
    gWatchAllocations = false;
    EXPECT_FALSE(t);
    EXPECT_EQ(e.domain(), "TreeErrorDomain");
    EXPECT_EQ(e.code(), -28);
    EXPECT_FALSE(t2);
    // Only some error is required here, since the read fails wherever the bytes happen to run out.
    EXPECT_FALSE(opaqueError.isEmpty());
    // The limit is 1 MiB; a buffer sized by the smaller count would need about 2 GiB even at one
    // byte for each element.
    EXPECT_LT(gLargestAllocation, size_t(1) << 20);
  }
}

TEST(Tree, AbsentNamesFail) {
  Data d = fixture("tree_v022.bin");
  d[kMissingNameOffset] = 0;  // the missing entry's name becomes absent
  Error e;
  EXPECT_FALSE(readTree(d, &e));
  EXPECT_EQ(e.domain(), "TreeErrorDomain");
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(e.description(), "nodeName is nil!");

  Data bad = fixture("tree_v022.bin");
  bad[kMissingNameOffset + 9] = 0xC3;  // not UTF-8 with the byte after it
  bad[kMissingNameOffset + 10] = 0x28;
  // A name that is present but cannot be decoded is refused with the same message as an absent
  // one.
  EXPECT_FALSE(readTree(bad, &e));
  EXPECT_EQ(e.description(), "nodeName is nil!");
}

// Everything but the keys and the last argument is fixed, so two nodes made here can differ in
// those two alone.
Node fileNode(std::vector<BlobKey> keys, bool hidden) {
  return Node(std::move(keys), 3, std::nullopt, 0, std::nullopt, 1, 2, 0100644, 4, 5, 0, 6, 7, 1, 0, 8, 9, 1, 4096,
              0, 0, std::nullopt, std::nullopt, 10, 11, hidden);
}

TEST(Node, KeyCountsAndAbsentDataKeys) {
  auto key = *BlobKey::createWithSHA1(std::string(40, 'a'), 1, true, 0, nullptr);
  Data none;
  // With no keys the four count bytes are 0 and the next field follows them directly.
  fileNode({}, false).writeToData(none);
  // Isolated node records: the count sits after isTree, the flag and the
  // three compression types.
  constexpr size_t kCountOffset = 2 + 12;
  // As signed numbers the last two are -1 and the lowest 32-bit value, and both read as no keys,
  // just like 0. The record holds no key bytes, so the fields after the count still line up, which
  // the size of 3 confirms.
  for (uint32_t count : {0u, 0xFFFFFFFFu, 0x80000000u}) {
    SCOPED_TRACE(count);
    Data d = none;
    putUInt32(d, kCountOffset, count);
    auto r = reader(d);
    Error e;
    auto n = Node::createWithInputStream(*r, 22, &e);
    ASSERT_TRUE(n) << e.description();
    EXPECT_TRUE(n->dataBlobKeys().empty());
    EXPECT_EQ(n->uncompressedDataSize(), 3u);
  }

  Data withKey;
  fileNode({key}, false).writeToData(withKey);
  Data absentKey = withKey;
  absentKey[kCountOffset + 4] = 0;  // the key's SHA-1 present flag
  auto r = reader(absentKey);
  Error e;
  // The count still announces one key, so a key without its SHA-1 is an error and not a shorter
  // list.
  EXPECT_FALSE(Node::createWithInputStream(*r, 22, &e));
  EXPECT_EQ(e.domain(), "TreeErrorDomain");
  EXPECT_EQ(e.code(), -1);
  EXPECT_EQ(e.description(), "Node dataBlobKey is nil!");
}

TEST(Node, EqualityIgnoresTheTwoFlags) {
  auto key = *BlobKey::createWithSHA1(std::string(40, 'a'), 1, true, 0, nullptr);
  auto lz4 = *BlobKey::createWithSHA1(std::string(40, 'a'), 1, true, 2, nullptr);
  EXPECT_TRUE(fileNode({key}, false).isEqual(fileNode({key}, true)));
  // The SHA-1 is the same; compression type 0 against 2 is enough to make the nodes differ.
  EXPECT_FALSE(fileNode({key}, false).isEqual(fileNode({lz4}, false)));
  EXPECT_FALSE(fileNode({key}, false).isEqual(fileNode({key, key}, false)));
  // Nodes that compare equal must also hash equal, so the hash has to leave out the flag that
  // isEqual ignores.
  EXPECT_EQ(fileNode({key}, false).hash(), fileNode({key}, true).hash());
  Node dir(key, true, 9);
  EXPECT_TRUE(dir.isEqual(Node(key, false, 9)));
  EXPECT_TRUE(dir.isTree());
  EXPECT_EQ(dir.treeBlobKey(), key);
  // A node made in memory, not read from a record, reports the version that the writer produces.
  EXPECT_EQ(dir.treeVersion(), 22);
}

TEST(Tree, EmptyTree) {
  Tree t;
  EXPECT_EQ(t.aggregateUncompressedDataSize(), 0u);
  EXPECT_FALSE(t.containsMissingItems());
  // A tree that was never filled must still write a record that its own reader accepts.
  auto back = readTree(t.toData(), nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->treeVersion(), 22);
  EXPECT_TRUE(back->nodes().empty());
  EXPECT_FALSE(back->xattrsBlobKey());
}

}  // namespace
