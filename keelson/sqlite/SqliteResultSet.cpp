/*
 * Steps a prepared statement and converts the columns of its current row. A null stmt_ marks a
 * closed set and hasRow_ a current row; the value getters test both through validIndex(), so a bad
 * index, an unknown name or a read before next() gives the same result as NULL. close() hands the
 * statement back to the database.
 */
#include "keelson/sqlite/SqliteResultSet.h"

#include <sqlite3.h>
#include <strings.h>

#include "keelson/sqlite/SqliteDatabase.h"

SqliteResultSet::SqliteResultSet(SqliteDatabase* db, sqlite3_stmt* stmt, std::string sql)
    : db_(db), stmt_(stmt), sql_(std::move(sql)) {}

SqliteResultSet::~SqliteResultSet() { close(); }

void SqliteResultSet::close() {
  if (!stmt_) return;
  sqlite3_stmt* stmt = stmt_;
  // Cleared before the database is called, so a second close(), such as the destructor's, returns
  // at once.
  stmt_ = nullptr;
  hasRow_ = false;
  db_->resultSetClosed(this);
  db_->finishStatement(sql_, stmt);
}

bool SqliteResultSet::next() {
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    hasRow_ = true;
    return true;
  }
  hasRow_ = false;
  if (rc != SQLITE_DONE) {
    failed_ = true;
    db_->noteFailureFromHandle(sql_);
  }
  return false;
}

int SqliteResultSet::columnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

int SqliteResultSet::columnIndexForName(const std::string& name) const {
  int n = columnCount();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    // When two columns share a name, the first one wins.
    if (c && strcasecmp(c, name.c_str()) == 0) return i;
  }
  return -1;
}

std::string SqliteResultSet::columnNameForIndex(int index) const {
  if (!stmt_ || index < 0 || index >= columnCount()) return "";
  const char* c = sqlite3_column_name(stmt_, index);
  return c ? c : "";
}

bool SqliteResultSet::validIndex(int index) const {
  return stmt_ && hasRow_ && index >= 0 && index < sqlite3_column_count(stmt_);
}

bool SqliteResultSet::columnIndexIsNull(int index) const {
  return !validIndex(index) || sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

int64_t SqliteResultSet::longLongIntForColumnIndex(int index) const {
  if (!validIndex(index)) return 0;
  return sqlite3_column_int64(stmt_, index);
}

double SqliteResultSet::doubleForColumnIndex(int index) const {
  if (!validIndex(index)) return 0;
  return sqlite3_column_double(stmt_, index);
}

std::optional<std::string> SqliteResultSet::stringForColumnIndex(int index) const {
  if (columnIndexIsNull(index)) return std::nullopt;
  const unsigned char* t = sqlite3_column_text(stmt_, index);
  // Asked after the text call, which may convert the value and so change its length. The explicit
  // count keeps zero bytes inside the text.
  int n = sqlite3_column_bytes(stmt_, index);
  if (!t) return std::string();
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n));
}

std::optional<Data> SqliteResultSet::dataForColumnIndex(int index) const {
  if (columnIndexIsNull(index)) return std::nullopt;
  const void* b = sqlite3_column_blob(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  // SQLite gives a null pointer for a blob of no bytes; that becomes empty Data, distinct from the
  // absent value for NULL.
  if (!b || n <= 0) return Data();
  const auto* p = static_cast<const uint8_t*>(b);
  return Data(p, p + n);
}

std::optional<Date> SqliteResultSet::dateForColumnIndex(int index) const {
  if (columnIndexIsNull(index)) return std::nullopt;
  return Date(sqlite3_column_double(stmt_, index));
}
