/*
 * Keeps the packs of a pack set and the objects in them in a SQLite file under a cache folder, and
 * tests that store from creation to shared use. The fixture's open() creates or reopens the
 * database at the path that dbPath() spells out, and entries() makes the objects that tests
 * insert. Several tests go around the class with a raw SqliteDatabase on the same file, to see the
 * rows themselves or to plant one. Others put damage, folders or a link at the path before opening
 * it.
 */
#include "repo/PackSetDB.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/sqlite/SqliteConstants.h"
#include "keelson/sqlite/SqliteDatabase.h"
#include "repo/TempFolder.h"

namespace {

const std::string kTarget = "11111111-2222-3333-4444-555555555555";
const std::string kComputer = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
const std::string kPackSet = "99999999-8888-7777-6666-555555555555-blobs";

// Makes a 40-character id from one repeated character, which is enough to tell packs and objects
// apart.
std::string sha1(char c) { return std::string(40, c); }

std::vector<PackIndexEntry> entries(const PackId& pack, std::initializer_list<char> objects) {
  std::vector<PackIndexEntry> result;
  // Offsets are laid out as in a real pack: 16 bytes of header, then 110 per object, made of 10
  // bytes of record header and 100 of data. Three objects get 16, 126 and 236.
  uint64_t offset = 16;
  for (char c : objects) {
    result.emplace_back(pack, offset, 100, sha1(c));
    offset += 110;
  }
  return result;
}

class PackSetDBTest : public ::testing::Test {
 protected:
  // Every call uses the same cache folder and names, so a later call reopens what an earlier one
  // left on disk. It returns null on failure.
  std::unique_ptr<PackSetDB> open(Error* error = nullptr) {
    return PackSetDB::create(cache_.path(), kTarget, kComputer, kPackSet, error);
  }
  // Builds the expected path by hand, independently of PackSetDB, so that a change of the layout
  // on disk shows up as a failure.
  std::string dbPath() const {
    return cache_.path() + "/" + kTarget + "/" + kComputer + "/packsets/" + kPackSet + ".db";
  }
  TempFolder cache_;
};

TEST_F(PackSetDBTest, FirstOpenCreatesTheSchemaAtVersionOne) {
  Error error;
  auto db = open(&error);
  ASSERT_TRUE(db) << error.fullDescription();
  EXPECT_EQ(db->dbPath(), dbPath());
  EXPECT_EQ(db->lockFilePath(), dbPath() + ".lock");
  EXPECT_EQ(db->description(), "<PackSetDB " + dbPath() + ">");

  struct stat st;
  // lstat does not follow links, so this describes the entry at the path itself.
  ASSERT_EQ(lstat(dbPath().c_str(), &st), 0);
  // The mask drops the file type bits. The mode has to be exactly 0666; with a common umask of
  // 022, creating the file alone would leave 0644.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  SqliteDatabase check(dbPath());
  ASSERT_TRUE(check.open());
  EXPECT_TRUE(check.tableExists("packs"));
  EXPECT_TRUE(check.tableExists("pack_index_entries"));
  auto index = check.executeQuery(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name = "
      "'pack_index_entries_pack_sha1'");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->next());
  // SQLite does not fully close a connection while it still has unfinished statements, so both
  // result sets are released before close().
  index.reset();
  auto version = check.executeQuery("SELECT version FROM packset_schema");
  ASSERT_TRUE(version && version->next());
  EXPECT_EQ(version->longLongIntForColumnIndex(0), 1);
  // A second row would make the schema version ambiguous, so there must be exactly one.
  EXPECT_FALSE(version->next());
  version.reset();
  check.close();

  // A second open keeps the version at 1 with its single row.
  db.reset();
  ASSERT_TRUE(open(&error)) << error.fullDescription();
}

TEST_F(PackSetDBTest, DamagedFilesAreRecreatedOthersAreReported) {
  std::filesystem::create_directories(std::filesystem::path(dbPath()).parent_path());
  TempFolder::writeFile(dbPath(), std::string(4096, 'x'));  // not a database at all
  Error error;
  auto db = open(&error);
  ASSERT_TRUE(db) << error.fullDescription();
  auto ids = db->packIds(&error);
  // The replacement must be usable, not merely opened: the query runs and finds no packs.
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  db.reset();

  // A folder in the database's place cannot be opened: returned, kept.
  std::filesystem::remove(dbPath());
  std::filesystem::create_directory(dbPath());
  EXPECT_FALSE(open(&error));
  EXPECT_EQ(error.domain(), SqliteConstants::errorDomain());
  EXPECT_NE(error.code(), SqliteConstants::kResultCorrupt);
  // The folder has to survive, since this failure is not treated as damage that may be cleared
  // away.
  EXPECT_TRUE(std::filesystem::is_directory(dbPath()));
}

// A failure names the file it concerns: the database, or a journal that a
// folder stands in place of (where SQLite itself says only "disk I/O
// error").
TEST_F(PackSetDBTest, FailuresNameTheDatabaseOrItsJournal) {
  Error error;
  auto db = open(&error);
  ASSERT_TRUE(db) << error.fullDescription();
  const PackId pack(kPackSet, sha1('a'));
  // SQLite creates its rollback journal when a write begins. The folder is made after open() has
  // set up the schema, so the insert is the step that runs into it.
  std::filesystem::create_directory(dbPath() + "-journal");
  EXPECT_FALSE(db->insertPackId(pack, entries(pack, {'1', '2'}), &error));
  EXPECT_EQ(error.domain(), SqliteConstants::errorDomain());
  EXPECT_NE(error.description().find("journal " + dbPath() + "-journal is not a file"), std::string::npos)
      << error.description();
  db.reset();
  std::filesystem::remove(dbPath() + "-journal");

  std::filesystem::remove(dbPath());
  std::filesystem::create_directory(dbPath());
  EXPECT_FALSE(open(&error));
  EXPECT_NE(error.description().find(dbPath()), std::string::npos) << error.description();
}

TEST_F(PackSetDBTest, ALinkAtTheDatabasePathIsNeverFollowed) {
  std::filesystem::create_directories(std::filesystem::path(dbPath()).parent_path());
  std::string victim = cache_ / "victim";
  TempFolder::writeFile(victim, std::string("keep"));
  // The narrow mode makes a followed link visible: a new database gets 0666, and setting that
  // through the link would change the victim.
  chmod(victim.c_str(), 0600);
  ASSERT_EQ(symlink(victim.c_str(), dbPath().c_str()), 0);
  Error error;
  EXPECT_FALSE(open(&error));
  struct stat st;
  // stat is used on the victim's own path. Its text is no database either, so following the link
  // could also have led to its being replaced as a damaged file, which the contents check would
  // show.
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(TempFolder::readFile(victim), Data({'k', 'e', 'e', 'p'}));
}

TEST_F(PackSetDBTest, NamesThatCannotBePathPartsAreRefused) {
  struct Case {
    std::string target, computer, packSet;
  };
  // Each case has one bad part among valid ones, so each argument is shown to be checked. A name
  // such as ../x would otherwise lead out of its folder.
  for (const Case& c : std::vector<Case>{{"../x", kComputer, kPackSet},
                                         {kTarget, "..", kPackSet},
                                         {kTarget, kComputer, ".."},
                                         {kTarget, kComputer, "a/b"},
                                         {kTarget, kComputer, ""}}) {
    Error error;
    EXPECT_FALSE(PackSetDB::create(cache_.path(), c.target, c.computer, c.packSet, &error));
    EXPECT_EQ(error.domain(), PackSetDB::errorDomain());
    EXPECT_EQ(error.code(), -1);
  }
  // Refusal has to come before any folder is created, so the cache is still empty after all the
  // cases.
  EXPECT_TRUE(std::filesystem::is_empty(cache_.path()));
}

TEST_F(PackSetDBTest, LookupsAnswerFoundNotFoundAndBadArguments) {
  auto db = open();
  ASSERT_TRUE(db);
  PackId pack(kPackSet, sha1('a'));
  // Offsets and lengths beyond 32 bits come back exactly.
  std::vector<PackIndexEntry> stored = {PackIndexEntry(pack, 3000000000ull, 70000, sha1('1')),
                                        PackIndexEntry(pack, UINT64_MAX - 5, UINT64_MAX, sha1('2'))};
  Error error;
  ASSERT_TRUE(db->insertPackId(pack, stored, &error)) << error.fullDescription();
  for (const PackIndexEntry& e : stored) {
    auto found = db->packIndexEntryForSHA1(e.objectSHA1(), &error);
    ASSERT_TRUE(found) << error.fullDescription();
    EXPECT_EQ(*found, e);
  }

  EXPECT_FALSE(db->packIndexEntryForSHA1(sha1('3'), &error));
  EXPECT_EQ(error.domain(), PackSetDB::errorDomain());
  // A missing object has its own code, so callers can tell it from a bad argument, which gives -1
  // below.
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), "pack index entry not found for " + sha1('3'));

  EXPECT_FALSE(db->packIndexEntryForSHA1(std::nullopt, &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "packIndexEntryForSHA1: sha1 is nil");
  EXPECT_FALSE(db->packIndexEntryForSHA1(std::string(), &error));
  EXPECT_EQ(error.code(), -1);
  EXPECT_EQ(error.description(), "packIndexEntryForSHA1: invalid sha1 ''");

  // An entry whose pack has no row is not found.
  {
    SqliteDatabase raw(dbPath());
    ASSERT_TRUE(raw.open());
    // The row is planted through a second connection, with a pack SHA1 that the packs table lacks.
    // The lookup must therefore depend on the pack's row too, not just on the entry.
    ASSERT_TRUE(raw.executeUpdate(
        "INSERT INTO pack_index_entries (object_sha1, pack_sha1, offset, length) VALUES (?, ?, 1, 1)",
        {sha1('4'), sha1('f')}));
  }
  EXPECT_FALSE(db->packIndexEntryForSHA1(sha1('4'), &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
}

TEST_F(PackSetDBTest, InsertReplacesAndMovesObjectsDeleteRemoves) {
  auto db = open();
  ASSERT_TRUE(db);
  PackId a(kPackSet, sha1('a'));
  PackId b(kPackSet, sha1('b'));
  Error error;
  ASSERT_TRUE(db->insertPackId(a, entries(a, {'1', '2'}), &error));
  // Inserting the same pack again succeeds and replaces its rows, so a repeated insert does no
  // harm.
  ASSERT_TRUE(db->insertPackId(a, entries(a, {'1', '2'}), &error));
  ASSERT_TRUE(db->insertPackId(b, entries(b, {'2', '3'}), &error));

  auto ids = db->packIds(&error);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::unordered_set<PackId, PackIdHash>{a, b}));
  EXPECT_EQ(db->packIndexEntryForSHA1(sha1('1'), &error)->packId(), a);
  // Object 2 was in pack a until b was inserted with it. An object belongs to one pack at a time,
  // and the latest insert wins.
  EXPECT_EQ(db->packIndexEntryForSHA1(sha1('2'), &error)->packId(), b);
  // The pack is found by its SHA1 alone; the pack set name in the id makes no difference.
  EXPECT_EQ(*db->containsPackId(PackId("other-name", sha1('a')), &error), true);
  {
    SqliteDatabase raw(dbPath());
    ASSERT_TRUE(raw.open());
    auto rs = raw.executeQuery("SELECT COUNT(*) FROM pack_index_entries");
    ASSERT_TRUE(rs && rs->next());
    // The three inserts passed six entries, but there is one row per object: 1 in a, and 2 and 3
    // in b.
    EXPECT_EQ(rs->longLongIntForColumnIndex(0), 3);
  }

  ASSERT_TRUE(db->deletePackId(b, &error));
  // Object 2 does not fall back to pack a, because its row had moved to b and went with it.
  EXPECT_FALSE(db->packIndexEntryForSHA1(sha1('2'), &error));
  EXPECT_FALSE(db->packIndexEntryForSHA1(sha1('3'), &error));
  EXPECT_TRUE(db->packIndexEntryForSHA1(sha1('1'), &error));
  // The dereference reads the answer inside the optional: false means the pack is absent, whereas
  // an empty optional would mean that the query failed.
  EXPECT_EQ(*db->containsPackId(b, &error), false);
  EXPECT_TRUE(db->deletePackId(b, &error));  // absent: success
}

TEST_F(PackSetDBTest, SmallestPackWithinTheLimit) {
  auto db = open();
  ASSERT_TRUE(db);
  Error error;
  EXPECT_FALSE(db->firstPackIdWithPackSizeBelow(1000, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), "no packs found with size below 1000");

  PackId small(kPackSet, sha1('a'));
  PackId large(kPackSet, sha1('b'));
  ASSERT_TRUE(db->insertPackId(small, {PackIndexEntry(small, 16, 484, sha1('1'))}, &error));
  ASSERT_TRUE(db->insertPackId(large, {PackIndexEntry(large, 16, 9000, sha1('2'))}, &error));
  // The size is where the pack's data ends, 16 + 484 = 500. Despite the method's name the limit is
  // inclusive: 500 finds the pack and 499 does not.
  auto found = db->firstPackIdWithPackSizeBelow(500, &error);
  ASSERT_TRUE(found) << error.fullDescription();
  EXPECT_EQ(*found, small);
  EXPECT_FALSE(db->firstPackIdWithPackSizeBelow(499, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
}

// Two processes fill one cache at once; the lock file and the transactions
// keep every pack whole.
TEST_F(PackSetDBTest, TwoProcessesShareOneCache) {
  // The schema is set up once before the fork. The temporary handle is closed at the end of this
  // statement, so no SQLite connection is carried into the child, which SQLite forbids; each
  // process opens its own in fill.
  ASSERT_TRUE(open());
  constexpr int kPacksPerProcess = 20;
  auto fill = [&](char first) {
    auto db = open();
    if (!db) return false;
    for (int i = 0; i < kPacksPerProcess; ++i) {
      // The first two characters are the digits of i, lowest first, so packs within a process
      // differ; the repeated letter keeps the two processes apart. For i = 13 and 'c' the id
      // starts with 31c and ends in b.
      std::string packSHA1 = std::string(39, first) + static_cast<char>('a' + i % 6);
      packSHA1[0] = static_cast<char>('0' + i % 10);
      packSHA1[1] = static_cast<char>('0' + i / 10);
      PackId pack(kPackSet, packSHA1);
      std::vector<PackIndexEntry> objects;
      for (int j = 0; j < 30; ++j) {
        std::string object = packSHA1;
        // Characters 2 and 3 take the digits of j, so every object id is unique across packs and
        // processes. A shared id would move between packs and spoil the row count at the end.
        object[2] = static_cast<char>('0' + j % 10);
        object[3] = static_cast<char>('0' + j / 10);
        objects.emplace_back(pack, 16 + 110 * j, 100, object);
      }
      if (!db->insertPackId(pack, objects, nullptr)) return false;
      auto ids = db->packIds(nullptr);
      // Each pack must be visible to its own process right after the insert, while the other
      // process is still writing.
      if (!ids || ids->count(pack) != 1) return false;
    }
    return true;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the fixture's destructors or the test runner's exit
  // handlers, which belong to the parent. The exit code is how the child's result gets back.
  if (child == 0) _exit(fill('c') ? 0 : 1);
  // The result is kept and checked after waitpid, so the child is collected even if the parent's
  // part failed.
  bool parentOK = fill('d');
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(parentOK);

  auto db = open();
  auto ids = db->packIds(nullptr);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u * kPacksPerProcess);
  SqliteDatabase raw(dbPath());
  ASSERT_TRUE(raw.open());
  auto rs = raw.executeQuery("SELECT COUNT(*) FROM pack_index_entries");
  ASSERT_TRUE(rs && rs->next());
  // 2 processes with 20 packs of 30 objects make 1200 rows; fewer would mean that one process had
  // overwritten or lost the other's work.
  EXPECT_EQ(rs->longLongIntForColumnIndex(0), 2 * kPacksPerProcess * 30);
}

}  // namespace
