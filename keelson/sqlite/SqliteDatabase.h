#pragma once
// One SQLite connection: statements with bound arguments, result sets,
// exclusive transactions, table and column tests, statement caching, the
// last error of the handle and the logging of failed statements.
//
// A SqliteDatabase is not thread-safe: it is used by one thread at a time,
// normally inside a SqliteDatabaseQueue block. Result sets it hands out must
// be closed (or destroyed) before the database is closed or destroyed;
// close() closes any that are still open.
//
// Failures: every call that can fail returns false (or a null result set)
// and leaves SQLite's primary result code and message in lastErrorCode() and
// lastErrorMessage() until the next call; a successful call sets them to 0
// ("not an error"). When logsErrors() is on (the default) every failed
// statement is logged at error level with its SQL text (never its bound
// arguments).
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "keelson/shared/Error.h"
#include "keelson/sqlite/SqliteResultSet.h"
#include "keelson/sqlite/SqliteValue.h"

struct sqlite3;
struct sqlite3_stmt;

class SqliteDatabase {
 public:
  explicit SqliteDatabase(std::string path);
  ~SqliteDatabase();

  // Deletes a database file with its journals (a journal left beside a
  // deleted database would be rolled into the new one). A missing file is no
  // error; else "UnixErrorDomain" errno "failed to remove %@: %s".
  static bool removeDatabaseFiles(const std::string& path, Error* error);
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Opens the file read-write, creating it when missing. A symbolic link at
  // the path is refused (SQLITE_OPEN_NOFOLLOW), so the database never writes
  // through a link. Sets the busy handler that retries a locked database for
  // up to 2 seconds. Opening an open database succeeds at once.
  bool open();
  bool isOpen() const { return db_ != nullptr; }
  // Finalizes every statement, closes open result sets and the connection.
  void close();
  const std::string& databasePath() const { return path_; }

  // Runs one statement that returns no rows (a statement that returns rows
  // runs to its first row). `args` are bound to the "?" placeholders in
  // order; their number must match.
  bool executeUpdate(const std::string& sql, const std::vector<SqliteValue>& args = {});
  bool executeUpdate(const std::string& sql, std::initializer_list<SqliteValue> args) {
    return executeUpdate(sql, std::vector<SqliteValue>(args));
  }
  // Runs a query; the result set steps through its rows. Null on failure.
  std::unique_ptr<SqliteResultSet> executeQuery(const std::string& sql,
                                                const std::vector<SqliteValue>& args = {});
  std::unique_ptr<SqliteResultSet> executeQuery(const std::string& sql,
                                                std::initializer_list<SqliteValue> args) {
    return executeQuery(sql, std::vector<SqliteValue>(args));
  }

  // "begin exclusive transaction", "commit transaction", "rollback transaction".
  bool beginExclusiveTransaction();
  bool commit();
  bool rollback();
  // Whether a transaction is open on this connection.
  bool inTransaction() const;

  // Whether the table exists (any letter case); false also when the test fails.
  bool tableExists(const std::string& table);
  // Whether the table has the column (any letter case).
  bool columnExists(const std::string& column, const std::string& table);

  // Statement caching keeps prepared statements by SQL text for reuse; off by
  // default. Turning it off finalizes the cached statements.
  void setShouldCacheStatements(bool on);
  bool shouldCacheStatements() const { return cacheStatements_; }
  void setLogsErrors(bool on) { logsErrors_ = on; }
  bool logsErrors() const { return logsErrors_; }

  int lastErrorCode() const { return errorCode_; }
  const std::string& lastErrorMessage() const { return errorMessage_; }
  bool hadError() const { return errorCode_ != 0; }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  int64_t lastInsertRowId() const;

  // Gives the database file mode `mode` and owner uid:gid through a
  // descriptor opened without following links (so a link planted at the path
  // is never changed). A failed mode change is only logged ("chmod(%@) error
  // %d: %s"); a failed owner change, or a path that is not a regular file
  // with a single link (EINVAL, EMLINK: a hard link planted at the path must
  // not hand another file to the owner), fails with "UnixErrorDomain",
  // errno, "chown(%@, %d, %d): %s" and changes nothing.
  bool setModeAndOwnerOfFile(mode_t mode, uid_t uid, gid_t gid, Error* error);

 private:
  friend class SqliteResultSet;
  sqlite3_stmt* statementFor(const std::string& sql, const std::vector<SqliteValue>& args);
  void finishStatement(const std::string& sql, sqlite3_stmt* stmt);
  void resultSetClosed(SqliteResultSet* rs) { openResultSets_.erase(rs); }
  void noteSuccess();
  void noteFailure(int code, const std::string& message, const std::string& sql);
  void noteFailureFromHandle(const std::string& sql);

  const std::string path_;
  sqlite3* db_ = nullptr;
  bool cacheStatements_ = false;
  bool logsErrors_ = true;
  int errorCode_ = 0;
  std::string errorMessage_ = "not an error";
  // Cached statements not in use, by SQL text.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> cachedStatements_;
  std::set<SqliteResultSet*> openResultSets_;
};
