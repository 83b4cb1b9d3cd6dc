/*
 * Keeps an SQLite cache, one file per pack set, of which packs exist and at which offset and
 * length each object lies in them. The create functions build the path and have initDB set up the
 * tables under a lock file before a PackSetDB takes over the connection queue. Each later read or
 * write goes through locked, which takes the instance's mutex and then the lock file, and from
 * there through inDatabase to the connection. Inserts and deletes add an exclusive transaction, so
 * a pack's row and its entries change together or not at all. Errors are built inside the work,
 * while the connection still holds them, and are handed outward through the Error pointers.
 */
#include "repo/PackSetDB.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keelson/io/FileManagerExtra.h"
#include "keelson/io/FlockFile.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringFormat.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/sqlite/SqliteConstants.h"
#include "keelson/targets/UUIDSyntax.h"
#include "repo/RepoNameSyntax.h"

namespace {

// The key is pack_sha1 alone, so a pack has one row and one set name here. Deletes and lookups by
// pack therefore use the SHA1 without the name.
constexpr const char* kCreatePacks =
    "CREATE TABLE IF NOT EXISTS packs (pack_sha1 TEXT NOT NULL PRIMARY KEY, pack_set_name TEXT "
    "NOT NULL)";
// The key is object_sha1, so the table holds one location per object, even when several packs
// contain that object. An insert has to remove the old location first.
constexpr const char* kCreatePackIndexEntries =
    "CREATE TABLE IF NOT EXISTS pack_index_entries (object_sha1 TEXT NOT NULL PRIMARY KEY, "
    "pack_sha1 TEXT NOT NULL, offset INTEGER NOT NULL, length INTEGER NOT NULL)";
// Serves the deletes and the grouping by pack_sha1, which the primary key on object_sha1 does not
// help. There is no IF NOT EXISTS, so running it a second time on the same database fails; the
// schema version decides whether it runs.
constexpr const char* kCreatePackSHA1Index =
    "CREATE INDEX pack_index_entries_pack_sha1 ON pack_index_entries (pack_sha1)";
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS packset_schema (version INTEGER NOT NULL PRIMARY KEY)";
constexpr const char* kSelectPackIds = "SELECT pack_set_name, pack_sha1 FROM packs";
// Callers read the columns by position: 0 object, 1 pack, 2 offset, 3 length, 4 set name. The join
// leaves out an entry whose pack has no row in packs.
constexpr const char* kSelectEntry =
    "SELECT pie.object_sha1 object_sha1, pie.pack_sha1 pack_sha1, pie.offset offset, pie.length "
    "length, p.pack_set_name pack_set_name FROM pack_index_entries pie, packs p WHERE "
    "pie.pack_sha1 = p.pack_sha1 and pie.object_sha1 = ?";

// The column order differs from kSelectEntry: the set name is column 2 here, and offset and length
// follow as 3 and 4.
constexpr const char* kSelectAllEntries =
    "SELECT pie.object_sha1, pie.pack_sha1, p.pack_set_name, pie.offset, pie.length FROM "
    "pack_index_entries pie, packs p WHERE pie.pack_sha1 = p.pack_sha1";

// Uses lstat, so a symbolic link counts as not a file even when it points to one. A missing path,
// or one that cannot be examined, gives false.
bool isPresentButNotAFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// What a failure of the database at `dbPath` concerns, for its text: the
// database file, or its journal when something other than a file stands in
// the journal's place (SQLite then says no more than "disk I/O error").
std::string filesConcerned(const std::string& dbPath) {
  const std::string journal = dbPath + "-journal";
  // The journal is checked first, so it is the one named when both paths are odd. For example, a
  // directory at a.db-journal yields the text about the journal of a.db.
  if (isPresentButNotAFile(journal)) {
    return stringWithFormat("the database %@, whose journal %@ is not a file", dbPath, journal);
  }
  if (isPresentButNotAFile(dbPath)) return stringWithFormat("the database %@, which is not a file", dbPath);
  return stringWithFormat("the database %@", dbPath);
}

// Reads the code and message of the connection's last error, so it must be called right after the
// failing statement, before anything else runs on `db`. The format takes one argument, the
// message.
Error sqliteError(const SqliteDatabase& db, const char* format) {
  return Error(SqliteConstants::errorDomain(), db.lastErrorCode(),
               stringWithFormat(format, db.lastErrorMessage()) + " (" + filesConcerned(db.databasePath()) + ")");
}

// The formats that name the database already: only an odd journal is
// added.
Error sqliteError(const SqliteDatabase& db, const char* format, const std::string& dbPath) {
  // These formats take two arguments, first the message and then the path.
  std::string text = stringWithFormat(format, db.lastErrorMessage(), dbPath);
  if (isPresentButNotAFile(dbPath + "-journal")) text += " (" + filesConcerned(dbPath) + ")";
  return Error(SqliteConstants::errorDomain(), db.lastErrorCode(), std::move(text));
}

Error packSetDBError(int64_t code, std::string description) {
  return Error(PackSetDB::errorDomain(), code, std::move(description));
}

// The schema version, read over a connection of its own; an empty table
// gets the row 0. A failure is logged and fails (it is never taken for
// version 0, whose index creation would then fail with a less helpful text).
std::optional<int64_t> schemaVersion(const std::string& dbPath, Error* error) {
  // Being a separate connection, it sees only what other connections have committed, and it can be
  // blocked by a transaction one of them holds open.
  auto queue = SqliteDatabaseQueue::create(dbPath, error);
  if (!queue) return std::nullopt;
  return queue->inDatabase([&](SqliteDatabase& db) -> std::optional<int64_t> {
    // Builds the error while the connection still has it, logs it before it is moved away, and
    // returns nullopt so that each failing step can leave with one statement.
    auto fail = [&](const char* format) -> std::optional<int64_t> {
      Error e = sqliteError(db, format, dbPath);
      VTLogError("%@", e);
      setError(error, std::move(e));
      return std::nullopt;
    };
    if (!db.tableExists("packset_schema") && !db.executeUpdate(kCreateSchema)) {
      return fail("db create table: error=%@, db=%@");
    }
    auto rs = db.executeQuery("SELECT version FROM packset_schema");
    if (!rs) return fail("db select version: error=%@, db=%@");
    if (rs->next()) return rs->longLongIntForColumn("version");
    // next() gives false both at the end of the rows and on a failure. Without this check a failed
    // read would pass for an empty table and go on to the insert.
    if (rs->failed()) return fail("db select version: error=%@, db=%@");
    // Lets go of the finished SELECT before the same connection writes.
    rs.reset();
    if (!db.executeUpdate("INSERT INTO packset_schema VALUES (0)")) {
      return fail("db insert into packset_schema: error=%@, db=%@");
    }
    return int64_t{0};
  });
}

bool setSchemaVersion(const std::string& dbPath, int64_t version, Error* error) {
  // Does more than fetch the old number for the log: it makes sure that the table and a row exist.
  // The UPDATE below would succeed on an empty table without storing anything.
  std::optional<int64_t> current = schemaVersion(dbPath, error);
  if (!current) return false;
  auto queue = SqliteDatabaseQueue::create(dbPath, error);
  if (!queue) return false;
  VTLogDebug("updating packset_schema version from %d to %d", *current, version);
  return queue->inDatabase([&](SqliteDatabase& db) {
    // Has no WHERE clause because the table is meant to hold a single row, the one schemaVersion
    // puts there.
    if (!db.executeUpdate("UPDATE packset_schema SET version = ?", {version})) {
      setError(error, sqliteError(db, "db update packset_schema: error=%@, db=%@", dbPath));
      return false;
    }
    return true;
  });
}

// An exclusive transaction around `steps`: committed when they succeed,
// rolled back otherwise.
bool inExclusiveTransaction(SqliteDatabase& db, const std::function<bool(Error*)>& steps,
                            const char* beginFormat, const char* commitFormat, Error* error) {
  // An exclusive transaction takes SQLite's lock at the start, so a conflict with another
  // connection shows here, before any step has changed something.
  if (!db.beginExclusiveTransaction()) {
    setError(error, sqliteError(db, beginFormat));
    return false;
  }
  // The steps set `error` themselves; the rollback then undoes whatever they had already done.
  if (!steps(error)) {
    db.rollback();
    return false;
  }
  if (!db.commit()) {
    // The error is recorded before the rollback, which would replace the connection's last error.
    // The rollback is needed because a failed commit can leave the transaction open, and the next
    // begin on this connection would then fail.
    setError(error, sqliteError(db, commitFormat));
    db.rollback();
    return false;
  }
  return true;
}

// Replaces all that is stored for the pack, so inserting the same pack twice leaves one copy. Must
// run inside a transaction, since a failure halfway leaves rows deleted and only some entries
// written. With no entries the pack still gets its row in packs, so containsPackId finds it.
bool doLockedInsertPackId(const PackId& packId, const std::vector<PackIndexEntry>& entries,
                          SqliteDatabase& db, Error* error) {
  if (!db.executeUpdate("DELETE FROM packs WHERE pack_sha1 = ?", {packId.packSHA1()})) {
    setError(error, sqliteError(db, "delete from packs error: %@"));
    return false;
  }
  if (!db.executeUpdate("DELETE FROM pack_index_entries WHERE pack_sha1 = ?",
                        {packId.packSHA1()})) {
    setError(error, sqliteError(db, "delete from pack_index_entries error: %@"));
    return false;
  }
  for (const PackIndexEntry& entry : entries) {
    // The object may already be recorded for another pack, or appear earlier in `entries`, and its
    // key allows one row. The last insert wins: if X is stored for pack A at offset 10 and pack B
    // is inserted with X at offset 50, X is afterwards found in B at 50.
    if (!db.executeUpdate("DELETE FROM pack_index_entries WHERE object_sha1 = ?",
                          {entry.objectSHA1()})) {
      setError(error, sqliteError(db, "delete from pack_index_entries for object error: %@"));
      return false;
    }
    if (!db.executeUpdate(
            "INSERT INTO pack_index_entries (object_sha1, pack_sha1, offset, length) VALUES (?, "
            "?, ?, ?)",
            {entry.objectSHA1(), packId.packSHA1(), entry.offset(), entry.dataLength()})) {
      setError(error, sqliteError(db, "insert into pack_index_entries error: %@"));
      return false;
    }
  }
  if (!db.executeUpdate("INSERT INTO packs (pack_sha1, pack_set_name) VALUES (?, ?)",
                        {packId.packSHA1(), packId.packSetName()})) {
    setError(error, sqliteError(db, "insert into packs error: %@"));
    return false;
  }
  return true;
}

// Deleting a pack that is not stored succeeds, as a DELETE that matches no row is no error. Needs
// a transaction around it, like the insert, so that no entries or pack row remain alone.
bool doLockedDeletePackId(const PackId& packId, SqliteDatabase& db, Error* error) {
  if (!db.executeUpdate("DELETE FROM pack_index_entries WHERE pack_sha1 = ?",
                        {packId.packSHA1()})) {
    setError(error, sqliteError(db, "delete pack_index_entries for pack error: %@"));
    return false;
  }
  if (!db.executeUpdate("DELETE FROM packs WHERE pack_sha1 = ?", {packId.packSHA1()})) {
    setError(error, sqliteError(db, "delete from packs error: %@"));
    return false;
  }
  return true;
}

// Leaves an open connection as it is and opens a closed one. Call it inside inDatabase, before the
// first statement.
bool ensureOpen(SqliteDatabase& db, const std::string& dbPath, Error* error) {
  db.setLogsErrors(true);
  if (db.isOpen() || db.open()) return true;
  setError(error, Error::make(SqliteConstants::errorDomain(), db.lastErrorCode(),
                              "open db(%@): error=%@, db=%@", dbPath, db.lastErrorMessage(),
                              dbPath));
  return false;
}

}  // namespace

const char* PackSetDB::errorDomain() { return "PackSetDBErrorDomain"; }

// lockFilePath_ is built from dbPath_ and lockFile_ from lockFilePath_, so the class must declare
// them in this order. The parameter dbPath has been moved from by then and must not be used for
// them.
PackSetDB::PackSetDB(std::string dbPath, std::unique_ptr<SqliteDatabaseQueue> queue)
    : dbPath_(std::move(dbPath)),
      lockFilePath_(dbPath_ + ".lock"),
      queue_(std::move(queue)),
      lockFile_(lockFilePath_) {}

std::unique_ptr<PackSetDB> PackSetDB::create(const std::string& targetUUID,
                                             const std::string& computerUUID,
                                             const std::string& packSetName, Error* error) {
  return create(UserLibrary::kivCachePath(), targetUUID, computerUUID, packSetName, error);
}

std::unique_ptr<PackSetDB> PackSetDB::create(const std::string& cachePath,
                                             const std::string& targetUUID,
                                             const std::string& computerUUID,
                                             const std::string& packSetName, Error* error) {
  // The identifiers and the set name become parts of the file path, so all three are checked
  // before any directory is created.
  if (!UUIDSyntax::isValidUUID(targetUUID)) {
    setError(error, packSetDBError(-1, stringWithFormat("invalid target UUID '%@'", targetUUID)));
    return nullptr;
  }
  if (!UUIDSyntax::isValidUUID(computerUUID)) {
    setError(error,
             packSetDBError(-1, stringWithFormat("invalid computer UUID '%@'", computerUUID)));
    return nullptr;
  }
  if (!RepoNameSyntax::isValidPathComponent(packSetName)) {
    setError(error,
             packSetDBError(-1, stringWithFormat("invalid pack set name '%@'", packSetName)));
    return nullptr;
  }
  // With cache path /c, target T, computer C and set S this gives /c/T/C/packsets/S.db, and the
  // lock file is S.db.lock beside it.
  const std::string dbPath = stringWithFormat("%@/%@/%@/packsets/%@.db", cachePath, targetUUID,
                                              computerUUID, packSetName);
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  if (!FileManagerExtra::ensureParentPathExistsForPath(dbPath, owner.uid(), owner.gid(), error)) {
    return nullptr;
  }
  // The setup is passed as a callback that takes the lock file itself through initDB.
  auto queue = SqliteDatabaseQueue::openRecreatingDamaged(
      dbPath, "packset cache", [&](Error* e) { return initDB(dbPath, e); }, error);
  if (!queue) return nullptr;
  return std::unique_ptr<PackSetDB>(new PackSetDB(dbPath, std::move(queue)));
}

// For use before an instance exists: it opens the lock file for this one call. False means either
// that the lock failed, with that error in `error`, or that the work failed, with the work's own
// error.
bool PackSetDB::locked(const std::string& lockFilePath, const std::function<bool(Error*)>& work,
                       Error* error) {
  FlockFile lockFile(lockFilePath);
  bool result = false;
  Error workError;
  if (!lockFile.lockAndExecute([&] { result = work(&workError); }, error)) return false;
  // The work writes to an error of its own, which is passed on only when the work failed.
  if (!result) setError(error, std::move(workError));
  return result;
}

// The instance reuses one lock file object, and the mutex makes its threads take turns with it.
// The mutex is not recursive, so `work` must not call a method of the same PackSetDB that comes
// back here.
bool PackSetDB::locked(const std::function<bool(Error*)>& work, Error* error) {
  std::lock_guard<std::mutex> turn(lockFileLock_);
  bool result = false;
  Error workError;
  if (!lockFile_.lockAndExecuteKeepingOpen([&] { result = work(&workError); }, error)) return false;
  if (!result) setError(error, std::move(workError));
  return result;
}

std::unique_ptr<SqliteDatabaseQueue> PackSetDB::initDB(const std::string& dbPath, Error* error) {
  std::unique_ptr<SqliteDatabaseQueue> queue;
  // Must be the same path the constructor derives, or setup and later reads and writes would not
  // exclude each other. The result can be ignored, because `queue` stays null when lockedInitDB
  // fails or never runs.
  locked(dbPath + ".lock",
         [&](Error* e) {
           queue = lockedInitDB(dbPath, e);
           return queue != nullptr;
         },
         error);
  return queue;
}

// Expects the lock file to be held. The tables are created only if absent, so it can run on each
// opening of an existing database.
std::unique_ptr<SqliteDatabaseQueue> PackSetDB::lockedInitDB(const std::string& dbPath,
                                                             Error* error) {
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  const uint32_t uid = owner.uid();
  const uint32_t gid = owner.gid();
  if (!FileManagerExtra::ensureParentPathExistsForPath(dbPath, uid, gid, error)) return nullptr;
  auto queue = SqliteDatabaseQueue::create(dbPath, error);
  if (!queue) return nullptr;
  bool ok = queue->inDatabase([&](SqliteDatabase& db) {
    if (!ensureOpen(db, dbPath, error)) return false;
    // Mode 0666 lets processes of other users read and write the same cache file.
    if (!db.setModeAndOwnerOfFile(0666, uid, gid, error)) return false;
    if (!db.executeUpdate(kCreatePacks) || !db.executeUpdate(kCreatePackIndexEntries)) {
      setError(error, sqliteError(db, "db create table: %@"));
      return false;
    }
    db.setShouldCacheStatements(true);
    // Opens a second connection while this one is in use. That works because each CREATE above was
    // committed on its own; a transaction held open here would block it.
    std::optional<int64_t> version = schemaVersion(dbPath, error);
    if (!version) return false;
    if (*version == 0) {
      if (!db.executeUpdate(kCreatePackSHA1Index)) {
        setError(error, sqliteError(db, "db create index pack_index_entries_pack_sha1: error=%@, db=%@",
                                    dbPath));
        return false;
      }
      // The version is raised only after the index exists, so a later opening reads a version
      // other than 0 and does not try to create the index again.
      if (!setSchemaVersion(dbPath, kSchemaVersion, error)) return false;
    }
    return true;
  });
  if (!ok) return nullptr;
  return queue;
}

// An empty table gives an empty set; nullopt means failure. The set is handed over only after the
// whole scan, so a read that breaks off gives no partial result.
std::optional<std::unordered_set<PackId, PackIdHash>> PackSetDB::packIds(Error* error) {
  std::optional<std::unordered_set<PackId, PackIdHash>> result;
  locked(
         [&](Error* e) {
           return queue_->inDatabase([&](SqliteDatabase& db) {
             auto rs = db.executeQuery(kSelectPackIds);
             if (!rs) {
               setError(e, sqliteError(db, "SELECT pack_set_name, pack_sha1 FROM packs: %@"));
               return false;
             }
             std::unordered_set<PackId, PackIdHash> ids;
             while (rs->next()) {
               ids.insert(PackId(rs->stringForColumnIndex(0).value_or(""),
                                 rs->stringForColumnIndex(1).value_or("")));
             }
             if (rs->failed()) {
               setError(e, sqliteError(db, "SELECT pack_set_name, pack_sha1 FROM packs: %@"));
               return false;
             }
             result = std::move(ids);
             return true;
           });
         },
         error);
  return result;
}

// A missing or empty sha1 fails with -1 before any lock is taken. An object that is not in the
// cache fails with kErrorNotFound, so a caller can tell it from a database error.
std::optional<PackIndexEntry> PackSetDB::packIndexEntryForSHA1(
    const std::optional<std::string>& sha1, Error* error) {
  if (!sha1) {
    setError(error, packSetDBError(-1, "packIndexEntryForSHA1: sha1 is nil"));
    return std::nullopt;
  }
  if (sha1->empty()) {
    setError(error,
             packSetDBError(-1, stringWithFormat("packIndexEntryForSHA1: invalid sha1 '%@'", *sha1)));
    return std::nullopt;
  }
  std::optional<PackIndexEntry> result;
  locked(
         [&](Error* e) {
           return queue_->inDatabase([&](SqliteDatabase& db) {
             auto rs = db.executeQuery(kSelectEntry, {*sha1});
             if (!rs) {
               setError(e, sqliteError(db, "select pack index entry failed: %@"));
               return false;
             }
             if (!rs->next()) {
               // No row may mean that the object is unknown or that the read failed, and only the
               // first may be reported as not found.
               if (rs->failed()) {
                 setError(e, sqliteError(db, "select pack index entry failed: %@"));
               } else {
                 setError(e, packSetDBError(kErrorNotFound, stringWithFormat(
                                                                "pack index entry not found for %@", *sha1)));
               }
               return false;
             }
             // PackId takes the set name first and the SHA1 second, hence column 4 before column
             // 1.
             PackId packId(rs->stringForColumnIndex(4).value_or(""),
                           rs->stringForColumnIndex(1).value_or(""));
             result.emplace(packId, rs->unsignedLongLongIntForColumnIndex(2),
                            rs->unsignedLongLongIntForColumnIndex(3),
                            rs->stringForColumnIndex(0).value_or(""));
             return true;
           });
         },
         error);
  return result;
}

// Hands over rows as they are read, so `visit` may have seen some of them when this returns false.
// It runs with the mutex and the lock file held: it must not call back into this PackSetDB, and a
// slow visitor keeps others waiting.
bool PackSetDB::enumeratePackIndexEntries(const EntryVisitor& visit, Error* error) {
  return locked(
                [&](Error* e) {
                  return queue_->inDatabase([&](SqliteDatabase& db) {
                    auto rs = db.executeQuery(kSelectAllEntries);
                    if (!rs) {
                      setError(e, sqliteError(db, "select pack index entries failed: %@"));
                      return false;
                    }
                    while (rs->next()) {
                      visit(rs->stringForColumnIndex(0).value_or(""), rs->stringForColumnIndex(1).value_or(""),
                            rs->stringForColumnIndex(2).value_or(""), rs->unsignedLongLongIntForColumnIndex(3),
                            rs->unsignedLongLongIntForColumnIndex(4));
                    }
                    if (rs->failed()) {
                      setError(e, sqliteError(db, "select pack index entries failed: %@"));
                      return false;
                    }
                    return true;
                  });
                },
                error);
}

// Stores the pack together with its entries, replacing earlier ones for the same SHA1. The entries
// supply object, offset and length; the pack they are filed under is `packId`, whatever pack they
// name themselves.
bool PackSetDB::insertPackId(const PackId& packId, const std::vector<PackIndexEntry>& entries,
                             Error* error) {
  VTLogDetail("inserting %@ entries into cache db (%ld entries)", packId,
              static_cast<long>(entries.size()));
  return locked(
                [&](Error* e) {
                  return queue_->inDatabase([&](SqliteDatabase& db) {
                    if (!ensureOpen(db, dbPath_, e)) return false;
                    return inExclusiveTransaction(
                        db, [&](Error* se) { return doLockedInsertPackId(packId, entries, db, se); },
                        "begin transaction in storePackIndexEntries failed: %@",
                        "commit in storePackIndexEntries failed: %@", e);
                  });
                },
                error);
}

bool PackSetDB::deletePackId(const PackId& packId, Error* error) {
  VTLogDetail("deleting entries from cache db for %@", packId);
  return locked(
                [&](Error* e) {
                  return queue_->inDatabase([&](SqliteDatabase& db) {
                    return inExclusiveTransaction(
                        db, [&](Error* se) { return doLockedDeletePackId(packId, db, se); },
                        "begin transaction in replacePackIndexEntries failed: %@",
                        "commit in replacePackIndexEntries failed: %@", e);
                  });
                },
                error);
}

// Three outcomes: true, false, or nullopt when the query failed. Do not read nullopt as absent.
// The match is by SHA1 alone, so the set name in `packId` plays no part.
std::optional<bool> PackSetDB::containsPackId(const PackId& packId, Error* error) {
  std::optional<bool> result;
  locked(
         [&](Error* e) {
           return queue_->inDatabase([&](SqliteDatabase& db) {
             auto rs = db.executeQuery("SELECT pack_set_name, pack_sha1 FROM packs WHERE pack_sha1 = ?",
                                       {packId.packSHA1()});
             if (!rs) {
               setError(e, sqliteError(db, "db select from packs: %@"));
               return false;
             }
             // Kept in a local until failed() has been checked, so that a failed read does not
             // come out as false.
             bool found = rs->next();
             if (rs->failed()) {
               setError(e, sqliteError(db, "db select from packs: %@"));
               return false;
             }
             result = found;
             return true;
           });
         },
         error);
  return result;
}

// Finds the smallest pack and returns it if it fits the limit. Fails with kErrorNotFound when
// there are no entries or the smallest is too large.
std::optional<PackId> PackSetDB::firstPackIdWithPackSizeBelow(uint64_t sizeLimit, Error* error) {
  std::optional<PackId> result;
  locked(
         [&](Error* e) {
           return queue_->inDatabase([&](SqliteDatabase& db) {
             auto notFound = [&] {
               setError(e, packSetDBError(kErrorNotFound,
                                          stringWithFormat("no packs found with size below %ld",
                                                           static_cast<long>(sizeLimit))));
               return false;
             };
             // A pack's size is taken as the end of its furthest recorded object: entries at 0
             // with length 40 and at 40 with length 60 give 100. A pack without entries forms no
             // group and is not considered. The ascending order puts the smallest first, so one
             // row is enough.
             auto rs = db.executeQuery(
                 "SELECT MAX(offset+length) size, pack_sha1 FROM pack_index_entries GROUP BY "
                 "pack_sha1 ORDER BY size");
             if (!rs) {
               setError(e, sqliteError(db, "db select pack sizes: %@"));
               return false;
             }
             if (!rs->next()) {
               if (rs->failed()) {
                 setError(e, sqliteError(db, "db select pack sizes: %@"));
                 return false;
               }
               return notFound();
             }
             const uint64_t size = rs->unsignedLongLongIntForColumnIndex(0);
             const std::string packSHA1 = rs->stringForColumnIndex(1).value_or("");
             // Ends the first query before the next one runs on the same connection; size and SHA1
             // were copied out above.
             rs.reset();
             VTLogDebug("smallest pack %@: %qu bytes", packSHA1, size);
             // A limit of 100 accepts a size of 100 and refuses 101. If the smallest is refused,
             // so would be the rest.
             if (size > sizeLimit) return notFound();
             auto names = db.executeQuery("SELECT pack_set_name FROM packs WHERE pack_sha1 = ?",
                                          {packSHA1});
             if (!names) {
               setError(e, sqliteError(db, "db select pack_set_name: %@"));
               return false;
             }
             if (!names->next()) {
               if (names->failed()) {
                 setError(e, sqliteError(db, "db select pack_set_name: %@"));
               } else {
                 // Entries without a row in packs contradict what the transactions keep, so this
                 // is -1 and not kErrorNotFound.
                 setError(e, packSetDBError(-1, stringWithFormat(
                                                    "pack_sha1 %@ not found in packs table", packSHA1)));
               }
               return false;
             }
             result.emplace(names->stringForColumnIndex(0).value_or(""), packSHA1);
             VTLogDebug("found pack smaller than %ld bytes: %@", static_cast<long>(sizeLimit),
                        *result);
             return true;
           });
         },
         error);
  return result;
}

std::string PackSetDB::description() const { return stringWithFormat("<PackSetDB %@>", dbPath_); }
