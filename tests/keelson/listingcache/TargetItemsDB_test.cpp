/*
 * Checks the SQLite store of one target's folder listings, from creation and migration through
 * lookups, edits and reference marks to deletion. The tests act through TargetItemsDB and then
 * often query the file over a separate connection, so they confirm what is on disk as well as what
 * the object reports. A rule that runs through them is that a folder must have been listed before
 * its entries can be looked up or changed. Tests of old, damaged, linked or busy files prepare the
 * file first and then check whether opening it keeps, wipes or refuses it.
 */
#include "keelson/listingcache/TargetItemsDB.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/sqlite/SqliteConstants.h"
#include "keelson/targets/TargetType.h"
#include "keelson/listingcache/support/ListingCacheFixtures.h"

using namespace listingcache_test;
namespace fs = std::filesystem;

namespace {

Item fileItem(const std::string& name, uint64_t size) {
  Item item;
  item.setName(name);
  item.setFileSize(size);
  // A quarter of a second is exact in binary floating point, so the date can be compared for
  // equality after its trip through the database.
  item.setFileLastModified(Date(1500000000.25));
  return item;
}

Item folderItem(const std::string& name) {
  Item item;
  item.setName(name);
  item.setIsDirectory(true);
  return item;
}

ItemsByName listing(std::initializer_list<Item> items) {
  ItemsByName byName;
  // Entries are keyed by name, so a repeated name keeps only the last item.
  for (const Item& item : items) byName[item.name()] = item;
  return byName;
}

// A file that cannot be opened reads as an empty string, which fails a comparison with expected
// text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

class TargetItemsDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = makeTempFolder();
    ASSERT_FALSE(cache.empty());
    dbPath = cache + "/" + kTargetUUID + "/items.db";
  }
  void TearDown() override { removeTree(cache); }

  // Without an error argument a failed open is reported here with its description. A test that
  // expects failure passes its own error, which turns that check off, and inspects the result
  // itself.
  std::unique_ptr<TargetItemsDB> open(TargetItemsDB::TargetTypeLookup lookup = nullptr,
                                      Error* error = nullptr) {
    Error local;
    auto db = TargetItemsDB::open(kTargetUUID, cache, lookup, error ? error : &local);
    EXPECT_TRUE(db || error) << local.description();
    return db;
  }
  // These two read through a separate read-only connection and give -1000 when the query fails, so
  // a missing table cannot pass for version 0 or an empty table.
  int64_t version() { return queryInteger(dbPath, "SELECT version FROM items_schema"); }
  int64_t rowCount() { return queryInteger(dbPath, "SELECT COUNT(*) FROM items"); }

  std::string cache;
  std::string dbPath;
};

TEST_F(TargetItemsDBTest, FirstOpenCreatesTheSchemaAtVersion5) {
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->dbPath(), dbPath);
  EXPECT_EQ(db->lockFilePath(), dbPath + ".lock");
  struct stat st;
  ASSERT_EQ(lstat(dbPath.c_str(), &st), 0);
  // The mode must be exactly 0666; creation under a common mask of 022 would leave 0644.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(version(), 5);
  // A single row means that migrating leaves one current version, not a history of versions.
  EXPECT_EQ(queryInteger(dbPath, "SELECT COUNT(*) FROM items_schema"), 1);
  EXPECT_EQ(queryInteger(dbPath, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                                 "('items_slashed_directory', 'items_is_directory', 'items_refcount')"),
            3);
  EXPECT_EQ(queryInteger(dbPath, "SELECT COUNT(*) FROM pragma_table_info('items') WHERE name IN "
                                 "('checksum', 'refcount')"),
            2);
  EXPECT_TRUE(db->databaseFileExists());
}

TEST_F(TargetItemsDBTest, UUIDsThatAreNotUUIDsNeverBecomePaths) {
  // The fourth value has the full 36 characters of a UUID but ends in a slash where a digit
  // belongs, so checking the length alone would let it through.
  for (const char* bad : {"", "..", "../../etc", "0A1B2C3D-0000-4000-8000-00000000000/", "x"}) {
    Error error;
    EXPECT_EQ(TargetItemsDB::open(bad, cache, nullptr, &error), nullptr) << bad;
    EXPECT_EQ(error.domain(), "ItemsDBErrorDomain");
  }
  // The refusal comes before anything is created, even the target's folder.
  EXPECT_TRUE(fs::is_empty(cache));
}

TEST_F(TargetItemsDBTest, StoredListingsAnswerLookups) {
  auto db = open();
  ASSERT_TRUE(db);
  Error error;
  // A folder that was never listed is unknown, not empty. Lookups there say "not loaded", while a
  // missing name in a listed folder gives "not found", as checked further down.
  EXPECT_FALSE(db->itemAtPath("/a/f", &error));
  EXPECT_EQ(error.code(), kErrorCacheNotLoaded);
  EXPECT_EQ(error.description(), "itemAtPath: cache not loaded for directory /a");
  EXPECT_FALSE(db->itemsByNameInDirectory("/a", &error));
  EXPECT_EQ(error.code(), kErrorCacheNotLoaded);
  EXPECT_EQ(db->cacheIsLoadedForDirectory("/a", &error), false);

  // 3000000000 is above 2147483647, the largest signed 32-bit value, so the size survives only if
  // it is bound and read as 64 bits.
  Item big = fileItem("big", 3000000000ULL);
  big.setItemId("id-1");
  big.setParentId("parent-1");
  big.setStorageClass("GLACIER");
  big.setChecksum("md5:abc");
  big.setCreatedDate(Date(5));
  ASSERT_TRUE(db->setItemsByName(listing({big, folderItem("sub")}), "/a", &error)) << error.description();
  ASSERT_TRUE(db->setItemsByName(listing({fileItem("top", 1)}), "/", &error));
  EXPECT_EQ(db->cacheIsLoadedForDirectory("/a", &error), true);

  auto found = db->itemAtPath("/a/big", &error);
  ASSERT_TRUE(found) << error.description();
  EXPECT_EQ(found->name(), "big");
  EXPECT_EQ(found->fileSize(), 3000000000ULL);
  EXPECT_EQ(found->itemId(), "id-1");
  EXPECT_EQ(found->parentId(), "parent-1");
  EXPECT_EQ(found->storageClass(), "GLACIER");
  EXPECT_EQ(found->checksum(), "md5:abc");
  EXPECT_EQ(found->fileLastModified(), Date(1500000000.25));
  EXPECT_FALSE(found->createdDate());  // not stored
  EXPECT_FALSE(found->isDirectory());
  EXPECT_TRUE(db->itemAtPath("/a/sub", &error)->isDirectory());
  EXPECT_EQ(db->itemAtPath("/top", &error)->fileSize(), 1u);
  // The root already ends in a slash: its entries get the path /top, not //top, and the slashed
  // directory stays a single slash.
  EXPECT_EQ(queryInteger(dbPath, "SELECT COUNT(*) FROM items WHERE path = '/top' AND slashed_directory = '/'"), 1);

  EXPECT_FALSE(db->itemAtPath("/a/missing", &error));
  EXPECT_EQ(error.domain(), "ItemsDBErrorDomain");
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.description(), "/a/missing not found");

  auto items = db->itemsByNameInDirectory("/a", &error);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
  // A re-listing replaces the folder's rows.
  ASSERT_TRUE(db->setItemsByName({}, "/a", &error));
  items = db->itemsByNameInDirectory("/a", &error);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  EXPECT_FALSE(db->itemAtPath("/a/big", &error));
  // An empty listing still leaves /a loaded, which is why the code is "not found" here and not
  // "not loaded".
  EXPECT_EQ(error.code(), kErrorNotFound);
}

TEST_F(TargetItemsDBTest, SingleEntryChangesNeedALoadedFolder) {
  auto db = open();
  ASSERT_TRUE(db);
  Error error;
  std::optional<Item> previous;
  EXPECT_FALSE(db->addItem(fileItem("f", 1), "/a", &previous, &error));
  EXPECT_EQ(error.code(), kErrorCacheNotLoaded);
  EXPECT_EQ(error.description(), "addItem: cache not loaded for directory /a");
  EXPECT_FALSE(db->addOrReplaceItem(fileItem("f", 1), "/a", &error));
  EXPECT_EQ(error.code(), kErrorCacheNotLoaded);
  EXPECT_FALSE(db->removeItemWithName("f", "/a", &error));
  EXPECT_EQ(error.code(), kErrorCacheNotLoaded);
  // The refused calls must not leave rows behind in a folder that does not count as loaded.
  EXPECT_EQ(rowCount(), 0);

  ASSERT_TRUE(db->setItemsByName(listing({fileItem("f", 1)}), "/a", &error));
  EXPECT_FALSE(db->addItem(fileItem("f", 2), "/a", &previous, &error));
  EXPECT_EQ(error.code(), kErrorItemExists);
  EXPECT_EQ(error.description(), "item exists");
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->fileSize(), 1u);
  // The entry in the way is also carried in the error, for callers that pass no place for the
  // previous item.
  EXPECT_TRUE(error.stringEntry("previouslyExistingItem"));
  ASSERT_TRUE(db->addItem(fileItem("g", 7), "/a", nullptr, &error));
  ASSERT_TRUE(db->addOrReplaceItem(fileItem("f", 2), "/a", &error));
  EXPECT_EQ(db->itemAtPath("/a/f", &error)->fileSize(), 2u);
  ASSERT_TRUE(db->removeItemWithName("f", "/a", &error));
  // Removing a name that is not there succeeds, as long as the folder is loaded.
  ASSERT_TRUE(db->removeItemWithName("never-there", "/a", &error));
  EXPECT_EQ(db->itemsByNameInDirectory("/a", &error)->size(), 1u);
}

TEST_F(TargetItemsDBTest, ForgettingAFolderTreeKeepsItsLookalikes) {
  auto db = open();
  ASSERT_TRUE(db);
  Error error;
  // Each lookalike catches a different loose match: /ab shares the prefix without a slash, /A
  // differs only in case, which LIKE ignores for ASCII letters, and /aXb fits /a_b if the
  // underscore acts as a wildcard.
  for (const char* folder : {"/a", "/a/b", "/ab", "/A", "/a_b", "/aXb"}) {
    ASSERT_TRUE(db->setItemsByName(listing({fileItem("f", 1)}), folder, &error)) << folder;
  }
  ASSERT_TRUE(db->clearItemsByNameInDirectory("/a", &error)) << error.description();
  EXPECT_EQ(db->cacheIsLoadedForDirectory("/a", &error), false);
  EXPECT_EQ(db->cacheIsLoadedForDirectory("/a/b", &error), false);
  // GLOB respects case, so the rows of /A, which must stay, are not counted here.
  EXPECT_EQ(queryInteger(dbPath, "SELECT COUNT(*) FROM items WHERE slashed_directory GLOB '/a/*'"), 0);
  for (const char* kept : {"/ab", "/A", "/a_b", "/aXb"}) {
    EXPECT_EQ(db->cacheIsLoadedForDirectory(kept, &error), true) << kept;
    EXPECT_TRUE(db->itemAtPath(std::string(kept) + "/f", &error)) << kept;
  }
  // "_" is no wildcard: forgetting /a_b leaves /aXb alone.
  ASSERT_TRUE(db->clearItemsByNameInDirectory("/a_b", &error));
  EXPECT_EQ(db->cacheIsLoadedForDirectory("/aXb", &error), true);
  // Forgetting the root forgets everything.
  ASSERT_TRUE(db->clearItemsByNameInDirectory("/", &error));
  EXPECT_EQ(rowCount(), 0);
  EXPECT_EQ(queryInteger(dbPath, "SELECT COUNT(*) FROM loaded_directories"), 0);
}

TEST_F(TargetItemsDBTest, MoveDeletesTheEntryByItsOldName) {
  auto db = open();
  ASSERT_TRUE(db);
  Error error;
  ASSERT_TRUE(db->setItemsByName(listing({fileItem("f", 5), fileItem("g", 9)}), "/a", &error));
  Item moved = fileItem("g", 5);  // renamed to the name of a file that stays in /a
  // The target folder /b is not loaded yet, so the move is refused and both rows of /a must still
  // be there.
  EXPECT_FALSE(db->moveItem(moved, "f", "/a", "/b", &error));
  EXPECT_EQ(error.code(), kErrorCacheNotLoaded);
  EXPECT_EQ(db->itemsByNameInDirectory("/a", &error)->size(), 2u);

  ASSERT_TRUE(db->setItemsByName({}, "/b", &error));
  // The item carries the new name and the second argument the old one. Deleting by the item's own
  // name would remove the 9-byte /a/g and leave /a/f behind.
  ASSERT_TRUE(db->moveItem(moved, "f", "/a", "/b", &error)) << error.description();
  auto a = db->itemsByNameInDirectory("/a", &error);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(a->at("g").fileSize(), 9u);  // the other /a/g is untouched
  EXPECT_EQ(db->itemAtPath("/b/g", &error)->fileSize(), 5u);

  // A move onto a cached name fails and changes nothing.
  ASSERT_TRUE(db->setItemsByName(listing({fileItem("x", 1)}), "/c", &error));
  ASSERT_TRUE(db->setItemsByName(listing({fileItem("x", 2)}), "/d", &error));
  EXPECT_FALSE(db->moveItem(fileItem("x", 1), "x", "/c", "/d", &error));
  EXPECT_EQ(error.code(), kErrorItemExists);
  // The source entry must outlive the refusal; a move that deleted first and did not roll back
  // would lose it.
  EXPECT_TRUE(db->itemAtPath("/c/x", &error));
}

TEST_F(TargetItemsDBTest, ReferenceMarksSurviveARelisting) {
  auto db = open();
  ASSERT_TRUE(db);
  Error error;
  // The two packs together make 6000000000 bytes, past the 32-bit range, so the sum is tested as
  // well as the single sizes.
  ASSERT_TRUE(db->setItemsByName(listing({fileItem("p1", 3000000000ULL), fileItem("p2", 3000000000ULL),
                                          fileItem("old", 10), folderItem("sub")}),
                                 "/t/packs", &error));
  ASSERT_TRUE(db->setItemsByName(listing({fileItem("q", 4)}), "/t/packs/sub", &error));
  // /T/packs differs from /t/packs only in case, and its file must stay out of every answer about
  // /t.
  ASSERT_TRUE(db->setItemsByName(listing({fileItem("other", 4)}), "/T/packs", &error));
  EXPECT_EQ(db->totalSizeOfReferencedFilesInDirectory("/t", &error), 0u);
  ASSERT_TRUE(db->clearReferenceCounts(&error));
  // The last path has no row. Marking it still succeeds and adds nothing, so the total is
  // 3000000000 + 3000000000 + 4 = 6000000004.
  for (const char* path : {"/t/packs/p1", "/t/packs/p2", "/t/packs/sub/q", "/t/packs/nothing"}) {
    ASSERT_TRUE(db->setReferenceCountOfFileAtPath(path, &error)) << path;
  }
  EXPECT_EQ(db->totalSizeOfReferencedFilesInDirectory("/t", &error), 6000000004ULL);

  // Another listing of the folder between marking and deleting: p1 and p2
  // stay and keep their marks, "old" is gone, "new" arrives unmarked.
  ASSERT_TRUE(db->setItemsByName(listing({fileItem("p1", 3000000000ULL), fileItem("p2", 3000000000ULL),
                                          fileItem("new", 1), folderItem("sub")}),
                                 "/t/packs", &error));
  // The 4 bytes of /t/packs/sub/q are still included: re-listing a folder replaces only the
  // entries directly in it, not those of its subfolders.
  EXPECT_EQ(db->totalSizeOfReferencedFilesInDirectory("/t/packs", &error), 6000000004ULL);
  auto unreferenced = db->pathsOfUnreferencedFilesInDirectory("/t", &error);
  ASSERT_TRUE(unreferenced) << error.description();
  EXPECT_EQ(*unreferenced, std::vector<std::string>{"/t/packs/new"});  // not /T, not folders

  ASSERT_TRUE(db->clearReferenceCounts(&error));
  EXPECT_EQ(db->totalSizeOfReferencedFilesInDirectory("/", &error), 0u);
  // With the marks cleared, the five files are p1, p2, new, q and /T/packs/other; the folder entry
  // "sub" is not counted.
  EXPECT_EQ(db->pathsOfUnreferencedFilesInDirectory("/", &error)->size(), 5u);
}

TEST_F(TargetItemsDBTest, MigrationsFromOlderVersions) {
  struct Case {
    const char* name;
    // The values are, in order, the schema version (-1 for no items_schema table), whether the
    // checksum and refcount columns exist, extra index statements, and the number of rows.
    OldDatabase shape;
    std::optional<int32_t> targetType;
    // Either both rows survive or none do; a wipe also has to empty loaded_directories.
    int64_t rowsAfter;
  } cases[] = {
      {"version 3 is wiped", {3, true, true, {}, 2}, std::nullopt, 0},
      {"version 4 of a Dropbox target is wiped", {4, true, true, {}, 2}, kTargetTypeDropbox, 0},
      {"version 4 of a folder target keeps its rows", {4, true, true, {}, 2}, kTargetTypeLocal, 2},
      {"version 4 of an unknown target keeps its rows", {4, true, true, {}, 2}, std::nullopt, 2},
      {"no checksum column: added and wiped", {5, false, true, {}, 2}, std::nullopt, 0},
      {"no refcount column at version 2", {2, true, false, {}, 2}, std::nullopt, 0},
      {"version 0 with its first index already made",
       {0, true, true, {"CREATE INDEX items_slashed_directory ON items (slashed_directory)"}, 2},
       std::nullopt, 0},
      {"no schema table at all", {-1, true, false, {}, 2}, std::nullopt, 0},
      {"version 5 is left as it is", {5, true, true, {}, 2}, kTargetTypeDropbox, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty place, because the old database is written with plain CREATE TABLE
    // statements that fail on existing tables.
    removeTree(cache + "/" + kTargetUUID);
    ASSERT_TRUE(writeOldDatabase(dbPath, c.shape));
    int lookups = 0;
    auto db = open([&](const std::string& uuid) {
      ++lookups;
      EXPECT_EQ(uuid, kTargetUUID);
      return c.targetType;
    });
    ASSERT_TRUE(db);
    EXPECT_EQ(version(), 5);
    EXPECT_EQ(rowCount(), c.rowsAfter);
    // The old database has one loaded folder, /a. If its mark outlived its rows, the folder would
    // pass for listed and empty.
    EXPECT_EQ(queryInteger(dbPath, "SELECT COUNT(*) FROM loaded_directories"), c.rowsAfter > 0 ? 1 : 0);
    // The indexes SQLite makes for primary keys are named sqlite_autoindex_ and so on, so they do
    // not match and only the three named ones count.
    EXPECT_EQ(queryInteger(dbPath, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'items_%'"), 3);
    // The target type is looked up once for any version below 5, including a missing schema table,
    // and not at version 5, even when the checksum column has to be added.
    EXPECT_EQ(lookups, c.shape.version < 5 ? 1 : 0);
    db.reset();
    // A second open migrates nothing.
    db = open([&](const std::string&) { return std::optional<int32_t>(kTargetTypeDropbox); });
    ASSERT_TRUE(db);
    // The second lookup answers Dropbox, the type whose version 4 database is wiped, so surviving
    // rows show that the migration did not run again.
    EXPECT_EQ(rowCount(), c.rowsAfter);
  }
}

TEST_F(TargetItemsDBTest, DamagedFilesAreRecreatedOtherFailuresKeepTheFile) {
  // Not a database at all (SQLITE_NOTADB).
  fs::create_directories(cache + "/" + kTargetUUID);
  { std::ofstream(dbPath, std::ios::binary) << std::string(4096, 'g'); }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(version(), 5);
  db.reset();

  // A database whose first page is damaged (SQLITE_CORRUPT).
  removeTree(cache + "/" + kTargetUUID);
  ASSERT_TRUE(writeOldDatabase(dbPath, {5, true, true, {}, 2}));
  {
    std::fstream f(dbPath, std::ios::binary | std::ios::in | std::ios::out);
    // The first 100 bytes are the SQLite file header. Writing just after it breaks the first
    // page's tree header while the file still looks like a database.
    f.seekp(100);
    f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  }
  // -1000 is the helper's failure value; it confirms that the damage is real before the open is
  // tested.
  EXPECT_EQ(queryInteger(dbPath, "SELECT COUNT(*) FROM items"), -1000);
  db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(rowCount(), 0);
  EXPECT_EQ(version(), 5);
  db.reset();

  // A folder where the file should be: the open fails, the folder stays.
  removeTree(cache + "/" + kTargetUUID);
  fs::create_directories(dbPath + "/keep");
  Error error;
  EXPECT_FALSE(open(nullptr, &error));
  EXPECT_EQ(error.domain(), SqliteConstants::errorDomain());
  // Corruption is a result that gets the file recreated, so this failure must carry another code.
  // The "keep" folder inside would show any deletion.
  EXPECT_NE(error.code(), SqliteConstants::kResultCorrupt);
  EXPECT_TRUE(fs::is_directory(dbPath + "/keep"));
}

TEST_F(TargetItemsDBTest, ALinkPlantedAtTheDatabaseLeavesItsTargetUntouched) {
  const std::string victim = cache + "/victim";
  { std::ofstream(victim) << "not yours"; }
  // The mode differs from the 0666 given to a database file, so a change of mode made through the
  // link would show.
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  fs::create_directories(cache + "/" + kTargetUUID);
  ASSERT_EQ(symlink(victim.c_str(), dbPath.c_str()), 0);
  Error error;
  EXPECT_FALSE(open(nullptr, &error));
  // The open fails at the link itself instead of following it, and the link is left where it is.
  EXPECT_EQ(error.code(), SQLITE_CANTOPEN);
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(victim), "not yours");
  EXPECT_TRUE(fs::is_symlink(dbPath));
}

TEST_F(TargetItemsDBTest, AnOpenWhileAnotherConnectionHoldsTheDatabaseLeavesVersion5) {
  // The returned object is destroyed at the end of this statement, so its connection is closed
  // before the other one takes the lock.
  ASSERT_TRUE(open());
  ASSERT_TRUE(execSQL(dbPath, "INSERT INTO loaded_directories VALUES ('/a');"
                              "INSERT INTO items (path, slashed_directory, name) VALUES ('/a/f', '/a/', 'f')"));
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &holder), SQLITE_OK);
  // While this transaction is open the version cannot be read. The open must report busy and not
  // take that for a missing or old schema, which would wipe the rows.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr), SQLITE_OK);
  Error error;
  EXPECT_FALSE(open(nullptr, &error));  // busy for longer than the 2-second retry
  EXPECT_EQ(error.code(), SQLITE_BUSY);
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  EXPECT_EQ(version(), 5);
  auto db = open();
  ASSERT_TRUE(db);
  // Finding the row written by hand shows that the failed open neither wiped nor recreated the
  // database.
  EXPECT_TRUE(db->itemAtPath("/a/f", &error)) << error.description();
}

TEST_F(TargetItemsDBTest, DestroyDeletesTheFile) {
  auto db = open();
  ASSERT_TRUE(db);
  Error error;
  ASSERT_TRUE(db->destroy(&error));
  EXPECT_FALSE(fs::exists(dbPath));
  EXPECT_FALSE(db->databaseFileExists());
  ASSERT_TRUE(db->destroy(&error));  // nothing there: success
  // A file made anew at the path is not the one this object opened.
  auto other = open();
  ASSERT_TRUE(other);
  // The first object must answer false although the path exists again, since its connection
  // belongs to the deleted file; checking the path alone would give true.
  EXPECT_FALSE(db->databaseFileExists());
  EXPECT_TRUE(other->databaseFileExists());
}
