/*
 * Keeps one target's folder listings in an SQLite file, where a row in loaded_directories says
 * that a folder's listing is known and the items table holds its entries. open() builds or
 * migrates the file through initDB() and remembers its device and inode. Most operations then nest
 * three layers: locked() holds the lock file against other processes, inDatabase() supplies the
 * connection, and multi-step row writes run in inExclusiveTransaction(). Lookups and single-entry
 * changes require the folder to be loaded first. The refcount column carries marks that are
 * cleared, set per file and then queried over a folder tree.
 */
#include "keelson/listingcache/TargetItemsDB.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <set>

#include "keelson/io/FileManagerExtra.h"
#include "keelson/io/FlockFile.h"
#include "keelson/listingcache/ItemsDB.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/sqlite/SqliteConstants.h"
#include "keelson/targets/TargetType.h"
#include "keelson/targets/UUIDSyntax.h"

namespace {

// A row here is what tells an empty folder from an unknown one. The path is stored exactly as the
// caller gave it, so "/a" and "/a/" are different keys.
constexpr const char* kCreateLoadedDirectories =
    "CREATE TABLE IF NOT EXISTS loaded_directories (path TEXT NOT NULL PRIMARY KEY)";
// path is slashed_directory followed by name, so the primary key also keeps names unique within a
// folder. A new table has checksum from the start, while refcount is added by initDB().
constexpr const char* kCreateItems =
    "CREATE TABLE IF NOT EXISTS items (path TEXT NOT NULL PRIMARY KEY, slashed_directory TEXT NOT "
    "NULL, name TEXT NOT NULL, item_id TEXT, parent_id TEXT, is_directory INT, file_size INTEGER, "
    "file_last_modified REAL, storage_class TEXT, checksum TEXT)";
constexpr const char* kAddChecksum = "ALTER TABLE items ADD COLUMN checksum TEXT";
// The default gives existing rows 0, and kInsertItem does not name the column, so each inserted
// row starts unmarked too.
constexpr const char* kAddRefcount = "ALTER TABLE items ADD COLUMN refcount INTEGER NOT NULL DEFAULT 0";
// IF NOT EXISTS: an index left by an interrupted migration never stops one.
constexpr const char* kIndexSlashedDirectory =
    "CREATE INDEX IF NOT EXISTS items_slashed_directory ON items (slashed_directory)";
constexpr const char* kIndexIsDirectory =
    "CREATE INDEX IF NOT EXISTS items_is_directory ON items (is_directory)";
constexpr const char* kIndexRefcount = "CREATE INDEX IF NOT EXISTS items_refcount ON items (refcount)";
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS items_schema (version INTEGER NOT NULL PRIMARY KEY)";

// readItemRow() reads these by position, from name at 0 to checksum at 7; change both together.
constexpr const char* kItemColumns =
    "name, item_id, parent_id, is_directory, file_size, file_last_modified, storage_class, checksum";
const std::string kSelectItemAtPath =
    std::string("SELECT ") + kItemColumns + " FROM items WHERE path = ?";
const std::string kSelectItemsInDirectory =
    std::string("SELECT ") + kItemColumns + " FROM items WHERE slashed_directory = ?";
constexpr const char* kInsertItem =
    "INSERT INTO items (path, slashed_directory, name, item_id, parent_id, is_directory, "
    "file_size, file_last_modified, storage_class, checksum) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Rows of a folder and of every folder below it: slashed_directory begins
// with the folder's slashed form. Compared as bytes (a range on the index),
// so letter case counts and "_" or "%" in a name match only themselves.
constexpr const char* kTreeCondition = "slashed_directory >= ? AND slashed_directory < ?";

std::string slashedDirectory(const std::string& directory) {
  if (!directory.empty() && directory.back() == '/') return directory;
  return directory + "/";
}

std::string joinPath(const std::string& directory, const std::string& name) {
  return slashedDirectory(directory) + name;
}

// "/a/b" gives "/a", while "/a" and a path without a slash give "/". The result has no trailing
// slash, the form in which itemAtPath() looks up loaded_directories.
std::string parentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The bounds of the folder tree's slashed directories: [folder/, folder0).
std::pair<std::string, std::string> treeBounds(const std::string& directory) {
  std::string lower = slashedDirectory(directory);
  std::string upper = lower;
  // The character after '/' is '0', so "/a" gives "/a/" and "/a0". "/a/" and "/a/b/" fall inside
  // the range, while "/ab/" sorts above it and "/a-b/" below it. For the root the bounds are "/"
  // and "0", which takes in each absolute path.
  upper.back() = static_cast<char>('/' + 1);
  return {lower, upper};
}

// Reads the connection's last error, so call it directly after the failing statement, before
// anything else runs on db.
Error sqliteError(const SqliteDatabase& db, const char* format, const std::string& dbPath) {
  return Error::make(SqliteConstants::errorDomain(), db.lastErrorCode(), format,
                     db.lastErrorMessage(), dbPath);
}

Error itemsDBError(int64_t code, std::string description) {
  return Error(ItemsDB::errorDomain(), code, std::move(description));
}

Item readItemRow(const SqliteResultSet& rs) {
  Item item;
  item.setName(rs.stringForColumnIndex(0).value_or(""));
  item.setItemId(rs.stringForColumnIndex(1));
  item.setParentId(rs.stringForColumnIndex(2));
  item.setIsDirectory(rs.boolForColumnIndex(3));
  item.setFileSize(rs.unsignedLongLongIntForColumnIndex(4));
  item.setFileLastModified(rs.dateForColumnIndex(5));
  item.setStorageClass(rs.stringForColumnIndex(6));
  item.setChecksum(rs.stringForColumnIndex(7));
  return item;
}

// Has three outcomes: true, false, and nothing when the query itself failed. Callers must test for
// nothing first, or a database error would pass for a folder that is not loaded.
std::optional<bool> isLoadedForDirectory(SqliteDatabase& db, const std::string& directory,
                                         const std::string& dbPath, Error* error) {
  auto rs = db.executeQuery("SELECT COUNT(*) AS COUNT FROM loaded_directories WHERE path = ?",
                            {directory});
  if (!rs) {
    setError(error, sqliteError(db, "db select items: error=%@, db=%@", dbPath));
    return std::nullopt;
  }
  // COUNT(*) yields a row even for an empty table, so having none is an error in either branch.
  if (!rs->next()) {
    if (rs->failed()) {
      setError(error, sqliteError(db, "db select items: error=%@, db=%@", dbPath));
    } else {
      setError(error, itemsDBError(-1, "db select: no row!"));
    }
    return std::nullopt;
  }
  return rs->longLongIntForColumnIndex(0) > 0;
}

// The loaded test as a precondition: false with -31 "<op>: cache not loaded
// for directory %@" when the folder is not loaded.
bool requireLoaded(SqliteDatabase& db, const char* operation, const std::string& directory,
                   const std::string& dbPath, Error* error) {
  std::optional<bool> loaded = isLoadedForDirectory(db, directory, dbPath, error);
  if (!loaded) return false;
  if (!*loaded) {
    setError(error, itemsDBError(kErrorCacheNotLoaded,
                                 stringWithFormat("%s: cache not loaded for directory %@", operation,
                                                  directory)));
    return false;
  }
  return true;
}

// Derives both path columns from the folder and the item's name: "/d" and "a" are stored as "/d/a"
// and "/d/", and "/" and "a" as "/a" and "/". A missing date is stored as null, others as seconds
// since 1970. An existing row with the same path makes the insert fail on the primary key.
bool insertRow(SqliteDatabase& db, const Item& item, const std::string& directory,
               const std::string& dbPath, Error* error) {
  const std::optional<Date>& date = item.fileLastModified();
  if (!db.executeUpdate(kInsertItem,
                        {joinPath(directory, item.name()), slashedDirectory(directory), item.name(),
                         item.itemId(), item.parentId(), item.isDirectory() ? 1 : 0,
                         item.fileSize(), date ? SqliteValue(date->timeIntervalSince1970()) : SqliteValue(),
                         item.storageClass(), item.checksum()})) {
    setError(error, sqliteError(db, "db insert into items: error=%@, db=%@", dbPath));
    return false;
  }
  return true;
}

bool requireTransaction(SqliteDatabase& db, Error* error) {
  // Row writes are only ever made inside the caller's exclusive transaction.
  assert(db.inTransaction());
  // The assert disappears when NDEBUG is defined; this test still refuses the write then.
  if (db.inTransaction()) return true;
  VTLogError("items cache row written outside a transaction");
  setError(error, itemsDBError(-1, "row written outside a transaction"));
  return false;
}

// Looks for the path before inserting, so that a clash is reported as kErrorItemExists with the
// cached entry rather than as a bare constraint error from SQLite. The caller's exclusive
// transaction keeps another writer from adding the row between the two steps.
bool insertItem(SqliteDatabase& db, const Item& item, const std::string& directory,
                const std::string& dbPath, std::optional<Item>* previouslyExistingItem,
                Error* error) {
  if (!requireTransaction(db, error)) return false;
  auto rs = db.executeQuery(kSelectItemAtPath, {joinPath(directory, item.name())});
  if (!rs) {
    setError(error, sqliteError(db, "db select item at path: error=%@, db=%@", dbPath));
    return false;
  }
  if (rs->next()) {
    Item existing = readItemRow(*rs);
    Error e = itemsDBError(kErrorItemExists, "item exists");
    e.setEntry("previouslyExistingItem", existing.description());
    VTLogDebug("insertItem: %@", e);
    if (previouslyExistingItem) *previouslyExistingItem = existing;
    setError(error, std::move(e));
    return false;
  }
  if (rs->failed()) {
    setError(error, sqliteError(db, "db select item at path: error=%@, db=%@", dbPath));
    return false;
  }
  rs.reset();
  return insertRow(db, item, directory, dbPath, error);
}

// Deleting a path that has no row succeeds, so this serves new and known items alike. The inserted
// row starts with refcount 0; a caller that must keep a mark sets it again afterwards, as
// setItemsByName() does.
bool deleteAndInsertItem(SqliteDatabase& db, const Item& item, const std::string& directory,
                         const std::string& dbPath, Error* error) {
  if (!requireTransaction(db, error)) return false;
  if (!db.executeUpdate("DELETE FROM items WHERE path = ?", {joinPath(directory, item.name())})) {
    setError(error, sqliteError(db, "delete error: error=%@, db=%@", dbPath));
    return false;
  }
  return insertRow(db, item, directory, dbPath, error);
}

// Runs `steps` in an exclusive transaction: committed when they succeed,
// rolled back otherwise.
bool inExclusiveTransaction(SqliteDatabase& db, const std::function<bool(Error*)>& steps,
                            const char* beginFormat, const char* commitFormat,
                            const std::string& dbPath, Error* error) {
  if (!db.beginExclusiveTransaction()) {
    setError(error, sqliteError(db, beginFormat, dbPath));
    return false;
  }
  // steps must fill the error it is given before returning false, because nothing is added here.
  if (!steps(error)) {
    db.rollback();
    return false;
  }
  if (!db.commit()) {
    // The error is read before rollback(), which is itself a call on the connection and could
    // replace the commit's message.
    setError(error, sqliteError(db, commitFormat, dbPath));
    db.rollback();
    return false;
  }
  return true;
}

// Empties both tables in one transaction: were only items emptied, each folder would still count
// as loaded and be reported as having no entries. It begins its own transaction, and SQLite does
// not nest them, so never call it inside one.
bool wipeCache(SqliteDatabase& db, const std::string& dbPath, Error* error) {
  return inExclusiveTransaction(
      db,
      [&](Error* e) {
        if (!db.executeUpdate("DELETE FROM items") ||
            !db.executeUpdate("DELETE FROM loaded_directories")) {
          setError(e, sqliteError(db, "db delete: error=%@, db=%@", dbPath));
          return false;
        }
        return true;
      },
      "db begin transaction: error=%@, db=%@", "db commit: error=%@, db=%@", dbPath, error);
}

// The schema version, read over a connection of its own. A failure fails
// (it is never taken for version 0, which would run the migrations again).
std::optional<int64_t> schemaVersion(const std::string& dbPath, Error* error) {
  auto queue = SqliteDatabaseQueue::create(dbPath, error);
  if (!queue) return std::nullopt;
  return queue->inDatabase([&](SqliteDatabase& db) -> std::optional<int64_t> {
    if (!db.tableExists("items_schema") && !db.executeUpdate(kCreateSchema)) {
      Error e = sqliteError(db, "db create table: error=%@, db=%@", dbPath);
      VTLogError("%@", e);
      setError(error, std::move(e));
      return std::nullopt;
    }
    auto rs = db.executeQuery("SELECT version FROM items_schema");
    // Three cases follow: a row is the version, a failed query is an error, and an empty table is
    // a file whose version was never stored, which is entered as 0 so that setSchemaVersion() has
    // a row to update.
    if (rs && rs->next()) return rs->longLongIntForColumn("version");
    if (!rs || rs->failed()) {
      Error e = sqliteError(db, "db select version: error=%@, db=%@", dbPath);
      VTLogError("%@", e);
      setError(error, std::move(e));
      return std::nullopt;
    }
    rs.reset();
    if (!db.executeUpdate("INSERT INTO items_schema VALUES (0)")) {
      Error e = sqliteError(db, "db insert into items_schema: error=%@, db=%@", dbPath);
      VTLogError("%@", e);
      setError(error, std::move(e));
      return std::nullopt;
    }
    return int64_t{0};
  });
}

// Changes the row schemaVersion() found or inserted; from is used only in the log line.
bool setSchemaVersion(const std::string& dbPath, int64_t from, int64_t to, Error* error) {
  auto queue = SqliteDatabaseQueue::create(dbPath, error);
  if (!queue) return false;
  VTLogDebug("updating items schema version from %d to %d", from, to);
  return queue->inDatabase([&](SqliteDatabase& db) {
    if (!db.executeUpdate("UPDATE items_schema SET version = ?", {to})) {
      setError(error, sqliteError(db, "db update items_schema: error=%@, db=%@", dbPath));
      return false;
    }
    return true;
  });
}

}  // namespace

// lockFilePath_ reads the member dbPath_, as the parameter has been moved from by then. This needs
// dbPath_ to be declared before lockFilePath_, since members are initialized in order of
// declaration.
TargetItemsDB::TargetItemsDB(std::string targetUUID, std::string dbPath,
                             std::unique_ptr<SqliteDatabaseQueue> queue, dev_t dev, ino_t ino)
    : targetUUID_(std::move(targetUUID)),
      dbPath_(std::move(dbPath)),
      lockFilePath_(dbPath_ + ".lock"),
      queue_(std::move(queue)),
      dev_(dev),
      ino_(ino) {}

std::unique_ptr<TargetItemsDB> TargetItemsDB::open(const std::string& targetUUID,
                                                   const std::string& cachePath,
                                                   const TargetTypeLookup& targetTypeLookup,
                                                   Error* error) {
  // The UUID becomes a folder name in dbPath, so it is checked before the path is built or any
  // folder made.
  if (!UUIDSyntax::isValidUUID(targetUUID)) {
    setError(error, itemsDBError(-1, stringWithFormat("invalid target UUID '%@'", targetUUID)));
    return nullptr;
  }
  const std::string dbPath = cachePath + "/" + targetUUID + "/items.db";
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  if (!FileManagerExtra::ensureParentPathExistsForPath(dbPath, owner.uid(), owner.gid(), error)) {
    return nullptr;
  }
  auto queue = SqliteDatabaseQueue::openRecreatingDamaged(
      dbPath, "items cache", [&](Error* e) { return initDB(targetUUID, dbPath, targetTypeLookup, e); }, error);
  if (!queue) return nullptr;
  struct stat st;
  // Taken after initialization, so the device and inode recorded are those of the file that is
  // finally in place; databaseFileExists() compares against them.
  if (lstat(dbPath.c_str(), &st) != 0) {
    int err = errno;
    setError(error, Error::make(kUnixErrorDomain, err, "failed to stat %@: %s", dbPath, strerror(err)));
    return nullptr;
  }
  return std::unique_ptr<TargetItemsDB>(
      new TargetItemsDB(targetUUID, dbPath, std::move(queue), st.st_dev, st.st_ino));
}

// Makes the tables, adds the columns an older file lacks, then runs the numbered schema steps. Any
// failure drops the queue and returns null with error filled. All of it can be repeated on a
// finished file: the tables use IF NOT EXISTS, the columns are tested for, and a current version
// skips the loop.
std::unique_ptr<SqliteDatabaseQueue> TargetItemsDB::initDB(const std::string& targetUUID,
                                                           const std::string& dbPath,
                                                           const TargetTypeLookup& targetTypeLookup,
                                                           Error* error) {
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  const uint32_t uid = owner.uid();
  const uint32_t gid = owner.gid();
  if (!FileManagerExtra::ensureParentPathExistsForPath(dbPath, uid, gid, error)) return nullptr;
  auto queue = SqliteDatabaseQueue::create(dbPath, error);
  if (!queue) return nullptr;

  bool ok = queue->inDatabase([&](SqliteDatabase& db) {
    if (!db.setModeAndOwnerOfFile(0666, uid, gid, error)) return false;
    if (!db.executeUpdate(kCreateLoadedDirectories) || !db.executeUpdate(kCreateItems)) {
      setError(error, sqliteError(db, "db create table: error=%@, db=%@", dbPath));
      return false;
    }
    db.setShouldCacheStatements(true);
    // Only a file whose items table predates the column gets here. Its rows would all have a null
    // checksum, so they are dropped with the loaded marks, and the folders count as not loaded
    // until they are stored again.
    if (!db.columnExists("checksum", "items")) {
      if (!db.executeUpdate(kAddChecksum)) {
        setError(error, sqliteError(db, "db alter table: error=%@, db=%@", dbPath));
        return false;
      }
      if (!wipeCache(db, dbPath, error)) return false;
    }
    // Runs for each new file as well, as kCreateItems has no refcount. It must come before the
    // schema steps, because the index built in case 2 needs the column.
    if (!db.columnExists("refcount", "items") && !db.executeUpdate(kAddRefcount)) {
      setError(error, sqliteError(db, "db alter table: error=%@, db=%@", dbPath));
      return false;
    }

    // The version is read and written over a second connection, which an open exclusive
    // transaction on db would lock out. Each step therefore has to be finished and committed
    // before the version is touched.
    std::optional<int64_t> version = schemaVersion(dbPath, error);
    if (!version) return false;
    // Takes one step per version: a file at 1 gets the is_directory index, is stored as 2, and
    // goes on with case 2, as far as kSchemaVersion reaches. A version at or above kSchemaVersion,
    // or a negative one, skips the loop and leaves the file as it is.
    while (*version >= 0 && *version < kSchemaVersion) {
      switch (*version) {
        case 0:
          if (!db.executeUpdate(kIndexSlashedDirectory)) {
            setError(error, sqliteError(db, "db create index items_slashed_directory: error=%@, db=%@", dbPath));
            return false;
          }
          break;
        case 1:
          if (!db.executeUpdate(kIndexIsDirectory)) {
            setError(error, sqliteError(db, "db create index items_is_directory: error=%@, db=%@", dbPath));
            return false;
          }
          break;
        case 2:
          if (!db.executeUpdate(kIndexRefcount)) {
            setError(error, sqliteError(db, "db create index items_refcount: error=%@, db=%@", dbPath));
            return false;
          }
          break;
        case 3:
          if (!wipeCache(db, dbPath, error)) return false;
          break;
        case 4: {
          // The one place that needs the target's type. An empty lookup function counts like an
          // unknown target: the rows stay and the version still advances.
          std::optional<int32_t> type = targetTypeLookup ? targetTypeLookup(targetUUID) : std::nullopt;
          if (!type) {
            VTLogDebug("target %@ not found!", targetUUID);
          } else if (*type == kTargetTypeDropbox) {
            VTLogDebug("clearing cache for Dropbox target");
            if (!wipeCache(db, dbPath, error)) return false;
          }
          break;
        }
      }
      // Stored after each step rather than once at the end, so an interrupted migration resumes at
      // the step it was in. That step may run twice, which an index with IF NOT EXISTS and a wipe
      // both allow.
      if (!setSchemaVersion(dbPath, *version, *version + 1, error)) return false;
      ++*version;
    }
    return true;
  });
  if (!ok) return nullptr;
  return queue;
}

// A file at the path is not enough: when another process deletes items.db and creates a new one,
// the name matches but the inode differs, and the open connection still belongs to the old file.
// ItemsDB opens the database again when this returns false.
bool TargetItemsDB::databaseFileExists() const {
  struct stat st;
  return lstat(dbPath_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

// Keeps two failures apart: when the lock cannot be had, lockAndExecute() reports through error
// and the call ends; when work ran and returned false, its own error is passed on. work always
// receives a valid pointer, even if the caller gave null, and destroy() relies on that when it
// logs *e.
bool TargetItemsDB::locked(const std::function<bool(Error*)>& work, Error* error) {
  FlockFile lockFile(lockFilePath_);
  bool result = false;
  Error workError;
  if (!lockFile.lockAndExecute([&] { result = work(&workError); }, error)) return false;
  if (!result) setError(error, std::move(workError));
  return result;
}

// Tells two kinds of absence apart. When the parent folder is not loaded the cache cannot answer
// and the code is kErrorCacheNotLoaded; when it is loaded and has no such row, the code is
// kErrorNotFound. For "/a/b" the folder tested is "/a".
std::optional<Item> TargetItemsDB::itemAtPath(const std::string& path, Error* error) {
  std::optional<Item> found;
  bool ok = locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          const std::string directory = parentDirectory(path);
          std::optional<bool> loaded = isLoadedForDirectory(db, directory, dbPath_, e);
          if (!loaded) return false;
          if (!*loaded) {
            setError(e, itemsDBError(kErrorCacheNotLoaded,
                                     stringWithFormat("itemAtPath: cache not loaded for directory %@", directory)));
            return false;
          }
          auto rs = db.executeQuery(kSelectItemAtPath, {path});
          if (rs && rs->next()) {
            found = readItemRow(*rs);
            return true;
          }
          if (!rs || rs->failed()) {
            setError(e, sqliteError(db, "db select item at path: error=%@, db=%@", dbPath_));
          } else {
            setError(e, itemsDBError(kErrorNotFound, stringWithFormat("%@ not found", path)));
          }
          return false;
        });
      },
      error);
  if (!ok) return std::nullopt;
  return found;
}

// Goes without the lock file, as a single SELECT is already a consistent read in SQLite. The
// answer can be outdated once returned, so operations such as addItem() test again under the lock.
std::optional<bool> TargetItemsDB::cacheIsLoadedForDirectory(const std::string& directory,
                                                             Error* error) {
  return queue_->inDatabase(
      [&](SqliteDatabase& db) { return isLoadedForDirectory(db, directory, dbPath_, error); });
}

// A loaded folder without rows gives an empty map. If reading breaks off halfway, the rows
// gathered so far are discarded and nothing is returned.
std::optional<ItemsByName> TargetItemsDB::itemsByNameInDirectory(const std::string& directory,
                                                                 Error* error) {
  ItemsByName items;
  bool ok = locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          if (!requireLoaded(db, "itemsByNameInDirectory", directory, dbPath_, e)) return false;
          auto rs = db.executeQuery(kSelectItemsInDirectory, {slashedDirectory(directory)});
          if (!rs) {
            setError(e, sqliteError(db, "db select items: error=%@, db=%@", dbPath_));
            return false;
          }
          while (rs->next()) {
            Item item = readItemRow(*rs);
            // Copied first, because the item it comes from is moved in the same call.
            std::string name = item.name();
            items.emplace(std::move(name), std::move(item));
          }
          if (rs->failed()) {
            setError(e, sqliteError(db, "db select items: error=%@, db=%@", dbPath_));
            return false;
          }
          return true;
        });
      },
      error);
  if (!ok) return std::nullopt;
  return items;
}

// Replaces a folder's whole listing and marks it loaded in one transaction, so a failure at any
// step leaves the old listing and the old loaded state. The match on slashed_directory is exact:
// rows of subfolders stay.
bool TargetItemsDB::setItemsByName(const ItemsByName& itemsByName, const std::string& directory,
                                   Error* error) {
  return locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          return inExclusiveTransaction(
              db,
              [&](Error* te) {
                std::optional<bool> loaded = isLoadedForDirectory(db, directory, dbPath_, te);
                if (!loaded) return false;
                // path is the primary key, so inserting it again for a folder already loaded would
                // fail.
                if (!*loaded &&
                    !db.executeUpdate("INSERT INTO loaded_directories (path) VALUES (?)", {directory})) {
                  setError(te, sqliteError(db, "insert into loaded_directories: error=%@, db=%@", dbPath_));
                  return false;
                }
                const std::string slashed = slashedDirectory(directory);
                // Entries that stay keep their marks: a listing stored while
                // the backup side marks files must not unmark live data.
                std::set<std::string> marked;
                auto rs = db.executeQuery(
                    "SELECT path FROM items WHERE slashed_directory = ? AND refcount > 0", {slashed});
                while (rs && rs->next()) marked.insert(rs->stringForColumnIndex(0).value_or(""));
                if (!rs || rs->failed()) {
                  setError(te, sqliteError(db, "db select marked items: error=%@, db=%@", dbPath_));
                  return false;
                }
                rs.reset();
                if (!db.executeUpdate("DELETE FROM items WHERE slashed_directory = ?", {slashed})) {
                  setError(te, sqliteError(db, "delete items: error=%@, db=%@", dbPath_));
                  return false;
                }
                VTLogDebug("inserting %ld rows into the cache db for %@", itemsByName.size(), directory);
                for (const auto& [name, item] : itemsByName) {
                  // The row is named by item.name(), not by the map's key. Deleting first means
                  // that two items with the same name leave the later one instead of failing on
                  // the primary key.
                  if (!deleteAndInsertItem(db, item, slashed, dbPath_, te)) return false;
                }
                VTLogDebug("inserted %ld rows into the cache db for %@", itemsByName.size(), directory);
                // If "/d/a" and "/d/b" were marked and the new listing has only a, then a gets its
                // mark back and the update for b matches no row, which is not an error. Entries
                // new to the listing keep 0.
                for (const std::string& path : marked) {
                  if (!db.executeUpdate("UPDATE items SET refcount = 1 WHERE path = ?", {path})) {
                    setError(te, sqliteError(db, "db update refcount: error=%@, db=%@", dbPath_));
                    return false;
                  }
                }
                return true;
              },
              "begin transaction in setItemsByName failed: error=%@, db=%@",
              "commit in setItemsByName failed: error=%@, db=%@", dbPath_, e);
        });
      },
      error);
}

// Removes the loaded marks before the rows, as two separate statements. Should the second fail,
// the rows left over belong to folders that no longer count as loaded, so lookups refuse them. The
// extra test for path = ? is needed because "/a" itself sorts below the lower bound "/a/".
bool TargetItemsDB::clearItemsByNameInDirectory(const std::string& directory, Error* error) {
  return locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          VTLogDebug("deleting cached data for %@ and all subdirectories", directory);
          auto [lower, upper] = treeBounds(directory);
          if (!db.executeUpdate("DELETE FROM loaded_directories WHERE path = ? OR (path >= ? AND path < ?)",
                                {directory, lower, upper})) {
            setError(e, Error::make(SqliteConstants::errorDomain(), db.lastErrorCode(),
                                    "delete from loaded_directories for %@: error=%@, db=%@", directory,
                                    db.lastErrorMessage(), dbPath_));
            return false;
          }
          if (!db.executeUpdate(std::string("DELETE FROM items WHERE ") + kTreeCondition, {lower, upper})) {
            setError(e, Error::make(SqliteConstants::errorDomain(), db.lastErrorCode(),
                                    "delete from items for %@: error=%@, db=%@", directory,
                                    db.lastErrorMessage(), dbPath_));
            return false;
          }
          return true;
        });
      },
      error);
}

bool TargetItemsDB::destroy(Error* error) {
  return locked(
      [&](Error* e) {
        struct stat st;
        // A file that is already gone leaves nothing to do and counts as success.
        if (lstat(dbPath_.c_str(), &st) != 0) return true;
        VTLogDebug("deleting database %@", dbPath_);
        if (!SqliteDatabase::removeDatabaseFiles(dbPath_, e)) {
          VTLogDebug("error deleting database %@: %@", dbPath_, *e);
          return false;
        }
        return true;
      },
      error);
}

// The loaded test runs before the transaction but under the lock file, so another process that
// takes the lock cannot clear the folder in between. Adding to a folder that is not loaded is
// refused, since one row would not make a full listing.
bool TargetItemsDB::addItem(const Item& item, const std::string& directory,
                            std::optional<Item>* previouslyExistingItem, Error* error) {
  return locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          if (!requireLoaded(db, "addItem", directory, dbPath_, e)) return false;
          return inExclusiveTransaction(
              db,
              [&](Error* te) {
                return insertItem(db, item, directory, dbPath_, previouslyExistingItem, te);
              },
              "begin transaction in addItem failed: error=%@, db=%@",
              "commit in addItem failed: error=%@, db=%@", dbPath_, e);
        });
      },
      error);
}

bool TargetItemsDB::addOrReplaceItem(const Item& item, const std::string& directory, Error* error) {
  return locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          if (!requireLoaded(db, "addOrReplaceItem", directory, dbPath_, e)) return false;
          return inExclusiveTransaction(
              db, [&](Error* te) { return deleteAndInsertItem(db, item, directory, dbPath_, te); },
              "begin transaction in addOrReplaceItem failed: error=%@, db=%@",
              "commit in addOrReplaceItem failed: error=%@, db=%@", dbPath_, e);
        });
      },
      error);
}

// A name without a row is no failure: the DELETE then simply matches nothing.
bool TargetItemsDB::removeItemWithName(const std::string& name, const std::string& directory,
                                       Error* error) {
  return locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          if (!requireLoaded(db, "removeItemWithName", directory, dbPath_, e)) return false;
          if (!db.executeUpdate("DELETE FROM items WHERE name = ? AND slashed_directory = ?",
                                {name, slashedDirectory(directory)})) {
            setError(e, Error::make(SqliteConstants::errorDomain(), db.lastErrorCode(),
                                    "delete from items for %@ in %@: error=%@, db=%@", name, directory,
                                    db.lastErrorMessage(), dbPath_));
            return false;
          }
          return true;
        });
      },
      error);
}

// Deletes the old row, then inserts the new one, in a single transaction. Renaming "/d/a" to "b"
// removes a from "/d/" and adds "/d/b"; if "/d/b" is already cached, insertItem() fails and the
// rollback brings "/d/a" back. The delete comes first so that an item may also keep its name and
// folder without clashing with itself. An old row that is missing is no error.
bool TargetItemsDB::moveItem(const Item& item, const std::string& oldName,
                             const std::string& fromDirectory, const std::string& toDirectory,
                             Error* error) {
  return locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          return inExclusiveTransaction(
              db,
              [&](Error* te) {
                if (!requireLoaded(db, "moveItem", fromDirectory, dbPath_, te) ||
                    !requireLoaded(db, "moveItem", toDirectory, dbPath_, te)) {
                  return false;
                }
                if (!db.executeUpdate("DELETE FROM items WHERE name = ? AND slashed_directory = ?",
                                      {oldName, slashedDirectory(fromDirectory)})) {
                  setError(te, Error::make(SqliteConstants::errorDomain(), db.lastErrorCode(),
                                           "delete from items for %@ in %@: error=%@, db=%@", oldName,
                                           fromDirectory, db.lastErrorMessage(), dbPath_));
                  return false;
                }
                return insertItem(db, item, toDirectory, dbPath_, nullptr, te);
              },
              "begin transaction in moveItem failed: error=%@, db=%@",
              "commit in moveItem failed: error=%@, db=%@", dbPath_, e);
        });
      },
      error);
}

// Covers the whole target, whatever the folder, so marks from an earlier round do not carry over.
bool TargetItemsDB::clearReferenceCounts(Error* error) {
  return locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          if (!db.executeUpdate("UPDATE items SET refcount = 0")) {
            setError(e, sqliteError(db, "update refcount to 0 error: %@, db=%@", dbPath_));
            return false;
          }
          VTLogDebug("set refcount to 0 on %d rows", db.changes());
          return true;
        });
      },
      error);
}

// Sets the mark to 1 rather than counting up, so marking a file twice changes nothing. A path that
// is not cached updates no row and still returns true.
bool TargetItemsDB::setReferenceCountOfFileAtPath(const std::string& path, Error* error) {
  return locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          if (!db.executeUpdate("UPDATE items SET refcount = 1 WHERE path = ?", {path})) {
            setError(e, sqliteError(db, "db update refcount: error=%@, db=%@", dbPath_));
            return false;
          }
          return true;
        });
      },
      error);
}

// Sums marked rows in the folder and all folders below it. No loaded test is made: folders that
// are not cached add nothing to the total.
std::optional<uint64_t> TargetItemsDB::totalSizeOfReferencedFilesInDirectory(
    const std::string& directory, Error* error) {
  uint64_t total = 0;
  bool ok = locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          auto [lower, upper] = treeBounds(directory);
          auto rs = db.executeQuery(
              std::string("SELECT SUM(file_size) FROM items WHERE refcount > 0 AND ") + kTreeCondition,
              {lower, upper});
          // SUM returns one row even when nothing matches, with null as its value, so an empty
          // tree takes this branch.
          if (rs && rs->next()) {
            total = rs->unsignedLongLongIntForColumnIndex(0);
            return true;
          }
          if (!rs || rs->failed()) {
            setError(e, sqliteError(db, "db select sum(file_size): error=%@, db=%@", dbPath_));
            return false;
          }
          return true;
        });
      },
      error);
  if (!ok) return std::nullopt;
  return total;
}

// Lists the files in the tree that were not marked since the last clearReferenceCounts(). Before
// any marking that is each cached file, so the answer means something only after a full marking
// round. Folders are left out by is_directory = 0, and files the cache does not hold cannot
// appear.
std::optional<std::vector<std::string>> TargetItemsDB::pathsOfUnreferencedFilesInDirectory(
    const std::string& directory, Error* error) {
  std::vector<std::string> paths;
  bool ok = locked(
      [&](Error* e) {
        return queue_->inDatabase([&](SqliteDatabase& db) {
          auto [lower, upper] = treeBounds(directory);
          auto rs = db.executeQuery(
              std::string("SELECT path FROM items WHERE refcount = 0 AND is_directory = 0 AND ") +
                  kTreeCondition,
              {lower, upper});
          while (rs && rs->next()) paths.push_back(rs->stringForColumnIndex(0).value_or(""));
          if (!rs || rs->failed()) {
            setError(e, sqliteError(db, "db select unreferenced paths: error=%@, db=%@", dbPath_));
            return false;
          }
          return true;
        });
      },
      error);
  if (!ok) return std::nullopt;
  return paths;
}
