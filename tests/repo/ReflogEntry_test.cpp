// Reflog entries read from reflog files written by another plist writer.
#include <gtest/gtest.h>

#include "keelson/plist/DictNode.h"
#include "repo/ReflogEntry.h"
#include "repo/StorageType.h"
#include "repo/support/RepoFixtures.h"

using repotest::fixture;

namespace {

// Reports a parse failure but still returns the null pointer, so callers assert on the result
// before they dereference it.
std::shared_ptr<DictNode> plist(const char* file) {
  Error e;
  auto d = DictNode::dictNodeWithXMLData(fixture(file), &e);
  EXPECT_TRUE(d) << e.description();
  return d;
}

TEST(ReflogEntry, MoveOfTheHead) {
  auto d = plist("reflog_move.plist");
  ASSERT_TRUE(d);
  Error e;
  auto entry = ReflogEntry::createWithId("619000000", *d, &e);
  ASSERT_TRUE(entry) << e.description();
  EXPECT_EQ(entry->reflogId(), "619000000");
  // The date equals the entry's id, read as seconds since the reference date.
  EXPECT_EQ(entry->createdDate().timeIntervalSinceReferenceDate(), 619000000.0);
  ASSERT_TRUE(entry->oldHeadBlobKey());
  EXPECT_EQ(entry->oldHeadBlobKey()->sha1(), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_TRUE(entry->oldHeadBlobKey()->stretchEncryptionKey());
  EXPECT_EQ(entry->newHeadBlobKey().sha1(), "89abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(entry->newHeadBlobKey().storageType(), kStorageTypeS3);
  EXPECT_EQ(entry->newHeadBlobKey().compressionType(), 0);
  EXPECT_TRUE(entry->isRewrite());
  EXPECT_EQ(entry->packSHA1(), std::optional<std::string>(std::string(40, 'a')));
}

TEST(ReflogEntry, FirstHeadHasNoOldKey) {
  auto d = plist("reflog_first.plist");
  ASSERT_TRUE(d);
  auto entry = ReflogEntry::createWithId("1", *d, nullptr);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->oldHeadBlobKey());
  EXPECT_FALSE(entry->isRewrite());
}

TEST(ReflogEntry, BadOrMissingKeysFail) {
  auto d = plist("reflog_move.plist");
  ASSERT_TRUE(d);
  DictNode badOld(*d);
  // The old key may be absent, but one that is present has to be valid: "abc" has 3 characters
  // where a SHA1 has 40, and the whole entry is refused.
  badOld.putString(std::string("abc"), "oldHeadSHA1");
  Error e;
  EXPECT_FALSE(ReflogEntry::createWithId("1", badOld, &e));
  EXPECT_EQ(e.domain(), "BlobKeyErrorDomain");

  DictNode noNew(*d);
  noNew.removeKey("newHeadSHA1");
  EXPECT_FALSE(ReflogEntry::createWithId("1", noNew, &e));
  EXPECT_EQ(e.domain(), "BlobKeyErrorDomain");

  DictNode sparse;
  // The new head's SHA1 alone is enough for an entry. Missing flags read as false and a missing
  // pack SHA1 stays empty. The id "x" is no number, and the date comes out as 0.
  sparse.putString(std::string(40, 'f'), "newHeadSHA1");
  auto entry = ReflogEntry::createWithId("x", sparse, nullptr);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->newHeadBlobKey().stretchEncryptionKey());
  EXPECT_FALSE(entry->packSHA1());
  EXPECT_EQ(entry->createdDate().timeIntervalSinceReferenceDate(), 0.0);
}

}  // namespace
