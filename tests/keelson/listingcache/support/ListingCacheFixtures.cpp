/*
 * Gives the listing cache tests temporary folders and direct access to SQLite files, without the
 * classes under test. The SQL helpers each open their own connection and close it before
 * returning, so they work on the file itself and leave no lock behind. writeOldDatabase uses them
 * to lay down a database in an older shape for the migration tests.
 */
#include "keelson/listingcache/support/ListingCacheFixtures.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

namespace listingcache_test {

std::string makeTempFolder() {
  char tmpl[] = "/tmp/kiv-listingcache-XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  return tmpl;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // The error code overload does not throw on file system errors, so cleanup cannot end a test
  // with an exception.
  std::filesystem::remove_all(path, ec);
}

bool execSQL(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a connection even when the open fails, and it has to be closed
    // too.
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 2000);
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

int64_t queryInteger(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  // The failure value is one that no count or version in these tests can equal.
  int64_t result = -1000;
  // Opening read-only makes a missing file fail instead of creating it.
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

bool writeOldDatabase(const std::string& dbPath, const OldDatabase& shape) {
  std::filesystem::create_directories(std::filesystem::path(dbPath).parent_path());
  std::string sql = "CREATE TABLE loaded_directories (path TEXT NOT NULL PRIMARY KEY);";
  sql += "CREATE TABLE items (path TEXT NOT NULL PRIMARY KEY, slashed_directory TEXT NOT NULL, "
         "name TEXT NOT NULL, item_id TEXT, parent_id TEXT, is_directory INT, file_size INTEGER, "
         "file_last_modified REAL, storage_class TEXT";
  if (shape.withChecksum) sql += ", checksum TEXT";
  if (shape.withRefcount) sql += ", refcount INTEGER NOT NULL DEFAULT 0";
  sql += ");";
  // The indexes that the migrations up to the version made.
  if (shape.version >= 1) sql += "CREATE INDEX items_slashed_directory ON items (slashed_directory);";
  if (shape.version >= 2) sql += "CREATE INDEX items_is_directory ON items (is_directory);";
  if (shape.version >= 3 && shape.withRefcount) sql += "CREATE INDEX items_refcount ON items (refcount);";
  for (const auto& index : shape.indexes) sql += index + ";";
  // A negative version leaves out the items_schema table altogether.
  if (shape.version >= 0) {
    sql += "CREATE TABLE items_schema (version INTEGER NOT NULL PRIMARY KEY);";
    sql += "INSERT INTO items_schema VALUES (" + std::to_string(shape.version) + ");";
  }
  sql += "INSERT INTO loaded_directories VALUES ('/a');";
  for (int i = 0; i < shape.rows; ++i) {
    // With two rows this gives f0 of 100 bytes and f1 of 101, both in /a.
    std::string name = "f" + std::to_string(i);
    sql += "INSERT INTO items (path, slashed_directory, name, is_directory, file_size) VALUES ('/a/" +
           name + "', '/a/', '" + name + "', 0, " + std::to_string(100 + i) + ");";
  }
  return execSQL(dbPath, sql);
}

}  // namespace listingcache_test
