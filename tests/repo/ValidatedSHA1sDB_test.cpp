/*
 * Opens the database of validation dates for one target in a temporary cache folder and checks
 * both the file and the answers. One test covers the path, permissions, empty table and a refused
 * target name; the other stores dates, reads them back and looks at them through a second opener.
 * Both count rows over a separate raw connection, so the result does not depend on the class under
 * test.
 */
#include "repo/ValidatedSHA1sDB.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "keelson/sqlite/SqliteDatabase.h"
#include "repo/TempFolder.h"

namespace {

const std::string kTarget = "11111111-2222-3333-4444-555555555555";
const std::string kSHA1 = "0123456789abcdef0123456789abcdef01234567";

TEST(ValidatedSHA1sDBTest, OpenCreatesTheFoldersAndAnEmptyTable) {
  TempFolder cache;
  const std::string base = cache / "deep/er";
  Error error;
  auto db = ValidatedSHA1sDB::create(base, kTarget, &error);
  ASSERT_TRUE(db) << error.fullDescription();
  EXPECT_EQ(db->dbPath(), base + "/" + kTarget + "/validated_sha1s.db");
  EXPECT_STREQ(db->errorDomain(), "ValidatedSHA1sDB");
  struct stat st;
  ASSERT_EQ(lstat(db->dbPath().c_str(), &st), 0);
  // The mask drops the file type bits. A common umask of 022 would reduce 0666 to 0644 at
  // creation, so the full mode has to be set explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  SqliteDatabase raw(db->dbPath());
  ASSERT_TRUE(raw.open());
  auto rs = raw.executeQuery("SELECT COUNT(*) FROM validated_sha1s");
  ASSERT_TRUE(rs && rs->next());
  EXPECT_EQ(rs->longLongIntForColumnIndex(0), 0);

  // Used as a folder name, this target would lead out of the base folder.
  EXPECT_FALSE(ValidatedSHA1sDB::create(base, "../etc", &error));
  EXPECT_EQ(error.code(), -1);
}

TEST(ValidatedSHA1sDBTest, DatesReadBackAndUnknownObjectsAreDistantPast) {
  TempFolder cache;
  auto db = ValidatedSHA1sDB::create(cache.path(), kTarget, nullptr);
  ASSERT_TRUE(db);
  Error error;
  auto never = db->lastValidatedDateForSHA1(kSHA1, &error);
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, ValidatedSHA1sDB::distantPast());
  EXPECT_EQ(db->lastValidatedDateForSHA1(kSHA1), ValidatedSHA1sDB::distantPast());
  EXPECT_LT(ValidatedSHA1sDB::distantPast(), Date(-1e10));

  ASSERT_TRUE(db->setLastValidatedDate(Date(1000.25), kSHA1, &error)) << error.fullDescription();
  // The fraction .125 is exact in binary, so the equality checks below need no tolerance.
  db->setLastValidatedDate(Date(1700000000.125), kSHA1);
  EXPECT_EQ(db->lastValidatedDateForSHA1(kSHA1), Date(1700000000.125));

  // A second object and a second opener (another backup set of the target)
  // see the same file.
  auto other = ValidatedSHA1sDB::create(cache.path(), kTarget, nullptr);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->dbPath(), db->dbPath());
  EXPECT_EQ(other->lastValidatedDateForSHA1(kSHA1), Date(1700000000.125));
  SqliteDatabase raw(db->dbPath());
  ASSERT_TRUE(raw.open());
  auto rs = raw.executeQuery("SELECT COUNT(*) FROM validated_sha1s");
  ASSERT_TRUE(rs && rs->next());
  // Two stores for one SHA-1 leave a single row, so the second replaced the first.
  EXPECT_EQ(rs->longLongIntForColumnIndex(0), 1);
}

}  // namespace
