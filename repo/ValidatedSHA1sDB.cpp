/*
 * Keeps one row per SHA-1 with the date of its last validation and answers lookups from it.
 * Creation checks the target UUID, derives the path, prepares the file and table in initDB, and
 * only then constructs the object, so an instance always has a queue whose table exists. Reads and
 * writes each run as one block on that queue. Both come in two forms: one reports the error to the
 * caller, the other wraps it and logs instead.
 */
#include "repo/ValidatedSHA1sDB.h"

#include "keelson/io/FileManagerExtra.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/targets/UUIDSyntax.h"

namespace {

constexpr const char* kDomain = "ValidatedSHA1sDB";
constexpr const char* kSelectDate = "SELECT date_validated FROM validated_sha1s WHERE sha1 = ?";

// Takes code and message from the handle's most recent call, so it has to run inside the queue
// block, before another statement replaces them.
Error dbError(const SqliteDatabase& db, const char* format, const std::string& dbPath) {
  return Error::make(kDomain, db.lastErrorCode(), format, db.lastErrorMessage(), dbPath);
}

}  // namespace

// The interval is 730,487 days of 86,400 seconds before the reference date.
Date ValidatedSHA1sDB::distantPast() {
  return Date::dateWithTimeIntervalSinceReferenceDate(-63114076800.0);
}

ValidatedSHA1sDB::ValidatedSHA1sDB(std::string dbPath, std::unique_ptr<SqliteDatabaseQueue> queue)
    : dbPath_(std::move(dbPath)), queue_(std::move(queue)) {}

const char* ValidatedSHA1sDB::errorDomain() const { return kDomain; }

std::unique_ptr<ValidatedSHA1sDB> ValidatedSHA1sDB::create(const std::string& targetUUID,
                                                           Error* error) {
  return create(UserLibrary::kivCachePath(), targetUUID, error);
}

std::unique_ptr<ValidatedSHA1sDB> ValidatedSHA1sDB::create(const std::string& cachePath,
                                                           const std::string& targetUUID,
                                                           Error* error) {
  // The UUID becomes a folder name in the path below, so it is checked before anything is created
  // on disk.
  if (!UUIDSyntax::isValidUUID(targetUUID)) {
    setError(error, Error::make(kDomain, -1, "invalid target UUID '%@'", targetUUID));
    return nullptr;
  }
  std::string dbPath = cachePath + "/" + targetUUID + "/validated_sha1s.db";
  auto queue = initDB(dbPath, error);
  if (!queue) return nullptr;
  return std::unique_ptr<ValidatedSHA1sDB>(new ValidatedSHA1sDB(std::move(dbPath), std::move(queue)));
}

std::unique_ptr<SqliteDatabaseQueue> ValidatedSHA1sDB::initDB(const std::string& dbPath,
                                                              Error* error) {
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  const uint32_t uid = owner.uid();
  const uint32_t gid = owner.gid();
  // SQLite creates a missing database file but not its folders, so these must exist first.
  if (!FileManagerExtra::ensureParentPathExistsForPath(dbPath, uid, gid, error)) return nullptr;
  auto queue = SqliteDatabaseQueue::create(dbPath, error);
  if (!queue) return nullptr;
  bool ok = queue->inDatabase([&](SqliteDatabase& db) {
    // Runs before the first statement, so a failed change of mode or owner stops the opening
    // before the table is touched.
    if (!db.setModeAndOwnerOfFile(0666, uid, gid, error)) return false;
    // Does nothing on a database that already has the table. The primary key allows one row per
    // SHA-1, which is why a write has to choose between update and insert.
    if (!db.executeUpdate("CREATE TABLE IF NOT EXISTS validated_sha1s (sha1 TEXT NOT NULL PRIMARY "
                          "KEY, date_validated DATETIME NOT NULL)")) {
      setError(error, dbError(db, "db create table: error=%@, db=%@", dbPath));
      return false;
    }
    db.setShouldCacheStatements(true);
    return true;
  });
  if (!ok) return nullptr;
  return queue;
}

// Three outcomes: the stored date, distantPast() for a SHA-1 without a row, and nullopt with the
// error set when the query fails.
std::optional<Date> ValidatedSHA1sDB::lastValidatedDateForSHA1(const std::string& sha1,
                                                               Error* error) {
  return queue_->inDatabase([&](SqliteDatabase& db) -> std::optional<Date> {
    auto rs = db.executeQuery(kSelectDate, {sha1});
    if (!rs) {
      setError(error, dbError(db, "db select items: error=%@, db=%@", dbPath_));
      return std::nullopt;
    }
    if (rs->next()) return Date(rs->doubleForColumnIndex(0));
    // next() returns false both at the end of the rows and on an error; without this check a
    // failed read would pass for "never validated".
    if (rs->failed()) {
      setError(error, dbError(db, "db select items: error=%@, db=%@", dbPath_));
      return std::nullopt;
    }
    return distantPast();
  });
}

// A caller of this form can't tell a failed lookup from a missing row: both give distantPast(), so
// the object simply counts as not yet validated.
Date ValidatedSHA1sDB::lastValidatedDateForSHA1(const std::string& sha1) {
  Error error;
  std::optional<Date> date = lastValidatedDateForSHA1(sha1, &error);
  if (date) return *date;
  VTLogError("error selecting last validated date for sha1: %@", error);
  return distantPast();
}

// The select and the write that depends on it share one queue block, so no other thread using this
// object can add the row in between.
bool ValidatedSHA1sDB::setLastValidatedDate(const Date& date, const std::string& sha1,
                                            Error* error) {
  return queue_->inDatabase([&](SqliteDatabase& db) {
    auto rs = db.executeQuery(kSelectDate, {sha1});
    if (!rs) {
      setError(error, dbError(db, "db select items: error=%@, db=%@", dbPath_));
      return false;
    }
    bool exists = rs->next();
    if (rs->failed()) {
      setError(error, dbError(db, "db select items: error=%@, db=%@", dbPath_));
      return false;
    }
    // Lets go of the select before the write, so that no result set is still open on the table
    // being changed.
    rs.reset();
    if (exists) {
      // Values are bound by position: the date comes first here, the SHA-1 first in the insert.
      if (!db.executeUpdate("UPDATE validated_sha1s SET date_validated = ? WHERE sha1 = ?",
                            {date, sha1})) {
        setError(error, dbError(db, "update validated_sha1s: error=%@, db=%@", dbPath_));
        return false;
      }
    } else if (!db.executeUpdate(
                   "INSERT INTO validated_sha1s (sha1, date_validated) VALUES (?, ?)",
                   {sha1, date})) {
      setError(error, dbError(db, "insert into validated_sha1s: error=%@, db=%@", dbPath_));
      return false;
    }
    return true;
  });
}

void ValidatedSHA1sDB::setLastValidatedDate(const Date& date, const std::string& sha1) {
  Error error;
  if (!setLastValidatedDate(date, sha1, &error)) {
    VTLogError("error setting last validated date: %@", error);
  }
}
