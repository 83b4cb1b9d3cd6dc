#include "keelson/sqlite/SqliteDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "keelson/sqlite/SqliteConstants.h"
#include "keelson/sqlite/SqliteDatabaseQueue.h"
#include "keelson/sqlite/SqliteResultSet.h"

namespace fs = std::filesystem;

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kiv-sqlite-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/test.db";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
  std::string path;
};

TEST_F(SqliteDatabaseTest, BoundValuesComeBackByIndexAndName) {
  SqliteDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (s TEXT, i INTEGER, d REAL, b BLOB, n TEXT)"));
  const uint64_t big = std::numeric_limits<uint64_t>::max() - 1;
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                               {"text", big, 1.5, Data{0, 1, 2}, std::optional<std::string>()}));
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                               {"", uint64_t{3000000000ULL}, Date(1234.25), Data{}, nullptr}));
  auto rs = db.executeQuery("SELECT s, i, d, b, n FROM t ORDER BY rowid");
  ASSERT_TRUE(rs);
  ASSERT_TRUE(rs->next());
  EXPECT_EQ(rs->stringForColumnIndex(0), "text");
  EXPECT_EQ(rs->unsignedLongLongIntForColumn("I"), big);
  EXPECT_DOUBLE_EQ(rs->doubleForColumn("d"), 1.5);
  EXPECT_EQ(rs->dataForColumnIndex(3), (Data{0, 1, 2}));
  EXPECT_EQ(rs->stringForColumn("n"), std::nullopt);
  EXPECT_TRUE(rs->columnIsNull("n"));
  EXPECT_EQ(rs->columnIndexForName("missing"), -1);
  EXPECT_EQ(rs->stringForColumn("missing"), std::nullopt);
  ASSERT_TRUE(rs->next());
  EXPECT_EQ(rs->stringForColumnIndex(0), std::string());  // empty text is not NULL
  EXPECT_EQ(rs->unsignedLongLongIntForColumnIndex(1), 3000000000ULL);
  EXPECT_EQ(rs->dateForColumnIndex(2), Date(1234.25));
  EXPECT_EQ(rs->dataForColumnIndex(3), Data{});
  EXPECT_EQ(rs->dateForColumnIndex(4), std::nullopt);
  EXPECT_FALSE(rs->next());
  EXPECT_FALSE(rs->failed());

  auto sum = db.executeQuery("SELECT SUM(i) FROM t WHERE i > 0");
  ASSERT_TRUE(sum && sum->next());
  EXPECT_EQ(sum->unsignedLongLongIntForColumnIndex(0), 3000000000ULL);
}

TEST_F(SqliteDatabaseTest, FailuresLeaveTheErrorAndSuccessClearsIt) {
  SqliteDatabase db(path);
  db.setLogsErrors(false);
  ASSERT_TRUE(db.open());
  EXPECT_FALSE(db.executeUpdate("INSERT INTO nowhere VALUES (1)"));
  EXPECT_EQ(db.lastErrorCode(), SQLITE_ERROR);
  EXPECT_NE(db.lastErrorMessage().find("no such table"), std::string::npos);
  EXPECT_EQ(db.executeQuery("SELECT * FROM nowhere"), nullptr);
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  EXPECT_EQ(db.lastErrorCode(), 0);
  // Wrong number of arguments is refused before anything runs.
  EXPECT_FALSE(db.executeUpdate("INSERT INTO t VALUES (?)", {}));
  EXPECT_EQ(db.lastErrorCode(), SQLITE_MISUSE);
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (?)", {"a"}));
  EXPECT_FALSE(db.executeUpdate("INSERT INTO t VALUES (?)", {"a"}));
  EXPECT_EQ(db.lastErrorCode(), SQLITE_CONSTRAINT);
}

TEST_F(SqliteDatabaseTest, TablesColumnsAndTransactions) {
  SqliteDatabase db(path);
  ASSERT_TRUE(db.open());
  EXPECT_FALSE(db.tableExists("items"));
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE items (path TEXT, Checksum TEXT)"));
  EXPECT_TRUE(db.tableExists("ITEMS"));
  EXPECT_TRUE(db.columnExists("checksum", "items"));
  EXPECT_FALSE(db.columnExists("refcount", "items"));
  EXPECT_FALSE(db.columnExists("path", "other"));

  EXPECT_FALSE(db.inTransaction());
  ASSERT_TRUE(db.beginExclusiveTransaction());
  EXPECT_TRUE(db.inTransaction());
  ASSERT_TRUE(db.executeUpdate("INSERT INTO items VALUES ('a', NULL)"));
  EXPECT_EQ(db.changes(), 1);
  ASSERT_TRUE(db.rollback());
  EXPECT_FALSE(db.inTransaction());
  ASSERT_TRUE(db.beginExclusiveTransaction());
  ASSERT_TRUE(db.executeUpdate("INSERT INTO items VALUES ('b', NULL)"));
  ASSERT_TRUE(db.commit());
  auto rs = db.executeQuery("SELECT path FROM items");
  ASSERT_TRUE(rs && rs->next());
  EXPECT_EQ(rs->stringForColumnIndex(0), "b");
  EXPECT_FALSE(rs->next());
}

TEST_F(SqliteDatabaseTest, CachedStatementsServeOverlappingResultSets) {
  SqliteDatabase db(path);
  ASSERT_TRUE(db.open());
  db.setShouldCacheStatements(true);
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (v INTEGER)"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (?)", {i}));
  const std::string q = "SELECT v FROM t WHERE v >= ? ORDER BY v";
  auto a = db.executeQuery(q, {0});
  auto b = db.executeQuery(q, {2});  // same text while the first is still open
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->next());
  ASSERT_TRUE(b->next());
  EXPECT_EQ(a->intForColumnIndex(0), 0);
  EXPECT_EQ(b->intForColumnIndex(0), 2);
  b.reset();
  auto c = db.executeQuery(q, {1});  // reuses a returned statement with fresh bindings
  ASSERT_TRUE(c && c->next());
  EXPECT_EQ(c->intForColumnIndex(0), 1);
  ASSERT_TRUE(a->next());
  EXPECT_EQ(a->intForColumnIndex(0), 1);
  // Closing the database closes what is still open.
  db.close();
  EXPECT_FALSE(a->next());
  EXPECT_FALSE(c->next());
}

TEST_F(SqliteDatabaseTest, LockedDatabaseFailsWithBusyAfterTheTimeout) {
  SqliteDatabase holder(path);
  ASSERT_TRUE(holder.open());
  ASSERT_TRUE(holder.executeUpdate("CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE(holder.beginExclusiveTransaction());
  SqliteDatabase other(path);
  other.setLogsErrors(false);
  ASSERT_TRUE(other.open());
  EXPECT_FALSE(other.executeUpdate("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(other.lastErrorCode(), SQLITE_BUSY);
  ASSERT_TRUE(holder.commit());
  EXPECT_TRUE(other.executeUpdate("INSERT INTO t VALUES (1)"));
}

TEST_F(SqliteDatabaseTest, LinksAtTheDatabasePathAreNeverFollowed) {
  std::string victim = dir + "/victim";
  { std::ofstream(victim) << "precious"; }
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);

  Error error;
  EXPECT_EQ(SqliteDatabaseQueue::create(path, &error), nullptr);
  EXPECT_EQ(error.domain(), SqliteConstants::errorDomain());
  EXPECT_EQ(error.code(), SQLITE_CANTOPEN);

  SqliteDatabase db(path);
  EXPECT_FALSE(db.setModeAndOwnerOfFile(0666, getuid(), getgid(), &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), ELOOP);

  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious");
}

// A hard link planted at the database path (another user's file): neither
// its mode nor its owner changes.
TEST_F(SqliteDatabaseTest, HardLinkAtTheDatabasePathKeepsItsModeAndOwner) {
  std::string victim = dir + "/victim.db";
  { std::ofstream(victim) << "precious"; }
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);

  SqliteDatabase db(path);
  Error error;
  EXPECT_FALSE(db.setModeAndOwnerOfFile(0666, 4242, 4343, &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), EMLINK);

  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());
}

TEST_F(SqliteDatabaseTest, ModeAndOwnerAreSetOnTheFile) {
  SqliteDatabase db(path);
  ASSERT_TRUE(db.open());
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (v INTEGER)"));
  Error error;
  ASSERT_TRUE(db.setModeAndOwnerOfFile(0666, getuid(), getgid(), &error)) << error.description();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(SqliteDatabaseTest, QueueSerialisesBlocksFromManyThreads) {
  Error error;
  auto queue = SqliteDatabaseQueue::create(path, &error);
  ASSERT_TRUE(queue) << error.description();
  ASSERT_TRUE(queue->inDatabase([](SqliteDatabase& db) {
    return db.executeUpdate("CREATE TABLE t (v INTEGER)");
  }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&queue] {
      for (int i = 0; i < 50; ++i) {
        queue->inDatabase([](SqliteDatabase& db) {
          // Read-modify-write inside one block: only correct if blocks never overlap.
          auto rs = db.executeQuery("SELECT COUNT(*) FROM t");
          int64_t n = rs && rs->next() ? rs->longLongIntForColumnIndex(0) : -1;
          rs.reset();
          db.executeUpdate("INSERT INTO t VALUES (?)", {n});
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t distinct = queue->inDatabase([](SqliteDatabase& db) -> int64_t {
    auto rs = db.executeQuery("SELECT COUNT(DISTINCT v) FROM t");
    return rs && rs->next() ? rs->longLongIntForColumnIndex(0) : -1;
  });
  EXPECT_EQ(distinct, 200);
}

TEST_F(SqliteDatabaseTest, BlockSubmittingToItsOwnQueueStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = SqliteDatabaseQueue::create(path, nullptr);
        queue->inDatabase([&](SqliteDatabase&) { queue->inDatabase([](SqliteDatabase&) {}); });
      },
      "from inside its own block");
}
