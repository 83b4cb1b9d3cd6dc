/*
 * Runs SQL on one SQLite connection and keeps the latest outcome as a code and a message.
 * statementFor takes an idle statement from the cache or prepares one, checks the argument count
 * and binds. An update steps it once and gives it to finishStatement; a query hands it to a
 * SqliteResultSet, which is registered so that close can end it before the connection goes.
 * Statements run only after open has succeeded.
 */
#include "keelson/sqlite/SqliteDatabase.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "keelson/shared/Log.h"
#include "keelson/sqlite/SqliteConstants.h"
#include "keelson/sqlite/SqliteResultSet.h"

namespace {

// SQLite numbers parameters from 1, so args[0] is bound at index 1.
bool bindArguments(sqlite3_stmt* stmt, const std::vector<SqliteValue>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const auto& v = args[i].storage();
    if (std::holds_alternative<SqliteValue::Null>(v)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, index, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes now; a query is stepped later, when the
      // arguments may be gone.
      rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Data>(&v)) {
      // An empty blob is still a blob, not NULL.
      static const uint8_t empty = 0;
      // SQLite binds NULL when given a null pointer, so an empty blob needs a real address with
      // length 0.
      rc = sqlite3_bind_blob64(stmt, index, b->empty() ? &empty : b->data(), b->size(),
                               SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

}  // namespace

SqliteDatabase::SqliteDatabase(std::string path) : path_(std::move(path)) {}

SqliteDatabase::~SqliteDatabase() { close(); }

bool SqliteDatabase::open() {
  if (db_) return true;
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW |
              SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the message, which must be copied
    // before the handle is closed.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    // The low byte of an extended result code is the primary code: 1550 & 0xff is 14,
    // SQLITE_CANTOPEN.
    noteFailure(rc & 0xff, message, "open");
    return false;
  }
  sqlite3_busy_timeout(db, SqliteConstants::kBusyTimeoutMilliseconds);
  db_ = db;
  noteSuccess();
  return true;
}

void SqliteDatabase::close() {
  if (!db_) return;
  // Result sets still open lose their statements now.
  auto open = openResultSets_;
  // The loop runs over a copy, so it stays valid if closing a result set changes openResultSets_.
  for (SqliteResultSet* rs : open) rs->close();
  // While db_ is set, finishStatement can still put statements into the cache, so the cache is
  // emptied only after the result sets are closed.
  for (auto& [sql, list] : cachedStatements_) {
    for (sqlite3_stmt* s : list) sqlite3_finalize(s);
  }
  cachedStatements_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void SqliteDatabase::noteSuccess() {
  errorCode_ = 0;
  errorMessage_ = "not an error";
}

void SqliteDatabase::noteFailure(int code, const std::string& message, const std::string& sql) {
  // Code 0 stands for success, so a failure that arrives with it is stored as SQLITE_ERROR.
  errorCode_ = code == 0 ? SQLITE_ERROR : code;
  errorMessage_ = message;
  if (logsErrors_) {
    VTLogError("sqlite error %d \"%@\" executing \"%@\" on %@", errorCode_, errorMessage_, sql, path_);
  }
}

// Reads the connection's most recent error, so call it before another SQLite call on the handle
// can replace that.
void SqliteDatabase::noteFailureFromHandle(const std::string& sql) {
  noteFailure(sqlite3_errcode(db_) & 0xff, sqlite3_errmsg(db_), sql);
}

sqlite3_stmt* SqliteDatabase::statementFor(const std::string& sql,
                                           const std::vector<SqliteValue>& args) {
  if (!db_) {
    noteFailure(SQLITE_MISUSE, "database is not open", sql);
    return nullptr;
  }
  sqlite3_stmt* stmt = nullptr;
  if (cacheStatements_) {
    auto it = cachedStatements_.find(sql);
    if (it != cachedStatements_.end() && !it->second.empty()) {
      // The statement leaves the cache while in use, so the same SQL run again in the meantime
      // gets a statement of its own.
      stmt = it->second.back();
      it->second.pop_back();
    }
  }
  if (!stmt) {
    unsigned prepFlags = cacheStatements_ ? SQLITE_PREPARE_PERSISTENT : 0;
    // The null tail pointer means that text after the first statement is ignored.
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), prepFlags, &stmt,
                                nullptr);
    if (rc != SQLITE_OK || !stmt) {
      if (stmt) sqlite3_finalize(stmt);
      // Blank text or a lone comment prepares without an error but gives no statement.
      if (rc == SQLITE_OK) {
        noteFailure(SQLITE_MISUSE, "empty statement", sql);
      } else {
        noteFailureFromHandle(sql);
      }
      return nullptr;
    }
  }
  int wanted = sqlite3_bind_parameter_count(stmt);
  // SQLite reads an unbound parameter as NULL, so too few arguments would otherwise run with wrong
  // values instead of failing.
  if (wanted != static_cast<int>(args.size())) {
    sqlite3_finalize(stmt);
    noteFailure(SQLITE_MISUSE,
                stringWithFormat("statement takes %d arguments, %lu given", wanted, args.size()),
                sql);
    return nullptr;
  }
  if (!bindArguments(stmt, args)) {
    noteFailureFromHandle(sql);
    finishStatement(sql, stmt);
    return nullptr;
  }
  return stmt;
}

void SqliteDatabase::finishStatement(const std::string& sql, sqlite3_stmt* stmt) {
  if (!stmt) return;
  if (cacheStatements_ && db_) {
    // The reset ends the statement's hold on the database, and clearing the bindings drops the old
    // values before it is reused.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    cachedStatements_[sql].push_back(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

bool SqliteDatabase::executeUpdate(const std::string& sql, const std::vector<SqliteValue>& args) {
  sqlite3_stmt* stmt = statementFor(sql, args);
  if (!stmt) return false;
  int rc = sqlite3_step(stmt);
  // A statement that yields a row counts as a success too; the row is dropped.
  bool ok = rc == SQLITE_DONE || rc == SQLITE_ROW;
  if (ok) {
    noteSuccess();
  } else {
    noteFailureFromHandle(sql);
  }
  finishStatement(sql, stmt);
  return ok;
}

std::unique_ptr<SqliteResultSet> SqliteDatabase::executeQuery(const std::string& sql,
                                                              const std::vector<SqliteValue>& args) {
  sqlite3_stmt* stmt = statementFor(sql, args);
  if (!stmt) return nullptr;
  // Nothing has been stepped yet: success here means that the SQL compiled and its arguments were
  // bound.
  noteSuccess();
  std::unique_ptr<SqliteResultSet> rs(new SqliteResultSet(this, stmt, sql));
  openResultSets_.insert(rs.get());
  return rs;
}

bool SqliteDatabase::beginExclusiveTransaction() {
  // Locks at the start, not at the first write, so contention shows here, once the busy timeout
  // has run out.
  return executeUpdate("begin exclusive transaction");
}

bool SqliteDatabase::commit() { return executeUpdate("commit transaction"); }

bool SqliteDatabase::rollback() { return executeUpdate("rollback transaction"); }

// SQLite itself is asked, because some errors end a transaction without a call to rollback.
bool SqliteDatabase::inTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool SqliteDatabase::tableExists(const std::string& table) {
  auto rs = executeQuery("SELECT 1 FROM sqlite_master WHERE type = 'table' AND lower(name) = lower(?)",
                         {table});
  // False also when the query could not be started.
  return rs && rs->next();
}

bool SqliteDatabase::columnExists(const std::string& column, const std::string& table) {
  auto rs = executeQuery("SELECT 1 FROM pragma_table_info(?) WHERE lower(name) = lower(?)",
                         {table, column});
  return rs && rs->next();
}

void SqliteDatabase::setShouldCacheStatements(bool on) {
  cacheStatements_ = on;
  if (!on) {
    // Frees the idle statements only; one in use is finalized when it reaches finishStatement.
    for (auto& [sql, list] : cachedStatements_) {
      for (sqlite3_stmt* s : list) sqlite3_finalize(s);
    }
    cachedStatements_.clear();
  }
}

int64_t SqliteDatabase::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

int64_t SqliteDatabase::lastInsertRowId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

bool SqliteDatabase::setModeAndOwnerOfFile(mode_t mode, uid_t uid, gid_t gid, Error* error) {
  auto chownError = [&](int err) {
    setError(error, Error::make("UnixErrorDomain", err, "chown(%@, %d, %d): %s", path_, uid, gid,
                                strerror(err)));
    return false;
  };
  // O_NONBLOCK keeps the open from hanging when a FIFO lies at the path.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return chownError(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return chownError(err);
  }
  // Only a plain file of our own may get a new mode and owner: a hard link
  // planted at the path would otherwise hand another file to the cache owner.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    VTLogError("database file %@ is not a regular file with a single link", path_);
    return chownError(S_ISREG(st.st_mode) ? EMLINK : EINVAL);
  }
  // The mode comes before the owner: an unprivileged process may not change the mode of a file it
  // no longer owns. A failure here is only logged, while a failed fchown fails the call.
  if (fchmod(fd, mode) != 0) {
    int err = errno;
    VTLogError("chmod(%@) error %d: %s", path_, err, strerror(err));
  }
  if (fchown(fd, uid, gid) != 0) {
    int err = errno;
    ::close(fd);
    return chownError(err);
  }
  ::close(fd);
  return true;
}

bool SqliteDatabase::removeDatabaseFiles(const std::string& dbPath, Error* error) {
  // A file that is already absent counts as removed.
  if (unlink(dbPath.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    setError(error, Error::make("UnixErrorDomain", err, "failed to remove %@: %s", dbPath, strerror(err)));
    return false;
  }
  // SQLite could apply a leftover journal or write-ahead log to a new database made at the same
  // path.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) unlink((dbPath + suffix).c_str());
  return true;
}
