#pragma once
// The rows of one query. next() steps to the following row; the getters read
// the current row by column index (from 0) or by column name (any letter
// case). NULL reads as 0, false or an absent optional.
//
// A result set belongs to its SqliteDatabase, which must outlive it; it is
// used on the database's thread only. Destroying or closing it hands its
// statement back to the database (for reuse when statement caching is on).
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/shared/Date.h"

struct sqlite3_stmt;
class SqliteDatabase;

class SqliteResultSet {
 public:
  ~SqliteResultSet();
  SqliteResultSet(const SqliteResultSet&) = delete;
  SqliteResultSet& operator=(const SqliteResultSet&) = delete;

  // True when a row is current. False at the end of the rows and on failure;
  // failed() then tells which (the database holds the error).
  bool next();
  bool failed() const { return failed_; }
  void close();

  int columnCount() const;
  // -1 when the query has no such column.
  int columnIndexForName(const std::string& name) const;
  std::string columnNameForIndex(int index) const;

  bool columnIndexIsNull(int index) const;
  bool columnIsNull(const std::string& name) const { return columnIndexIsNull(columnIndexForName(name)); }
  int intForColumnIndex(int index) const { return static_cast<int>(longLongIntForColumnIndex(index)); }
  int intForColumn(const std::string& name) const { return intForColumnIndex(columnIndexForName(name)); }
  int64_t longLongIntForColumnIndex(int index) const;
  int64_t longLongIntForColumn(const std::string& name) const {
    return longLongIntForColumnIndex(columnIndexForName(name));
  }
  // The 64 bits of an integer column as written from an unsigned value.
  uint64_t unsignedLongLongIntForColumnIndex(int index) const {
    return static_cast<uint64_t>(longLongIntForColumnIndex(index));
  }
  uint64_t unsignedLongLongIntForColumn(const std::string& name) const {
    return unsignedLongLongIntForColumnIndex(columnIndexForName(name));
  }
  bool boolForColumnIndex(int index) const { return longLongIntForColumnIndex(index) != 0; }
  bool boolForColumn(const std::string& name) const { return boolForColumnIndex(columnIndexForName(name)); }
  double doubleForColumnIndex(int index) const;
  double doubleForColumn(const std::string& name) const { return doubleForColumnIndex(columnIndexForName(name)); }
  std::optional<std::string> stringForColumnIndex(int index) const;
  std::optional<std::string> stringForColumn(const std::string& name) const {
    return stringForColumnIndex(columnIndexForName(name));
  }
  std::optional<Data> dataForColumnIndex(int index) const;
  std::optional<Data> dataForColumn(const std::string& name) const {
    return dataForColumnIndex(columnIndexForName(name));
  }
  // A floating column of seconds since 1970 as a date; NULL gives none.
  std::optional<Date> dateForColumnIndex(int index) const;
  std::optional<Date> dateForColumn(const std::string& name) const {
    return dateForColumnIndex(columnIndexForName(name));
  }

 private:
  friend class SqliteDatabase;
  SqliteResultSet(SqliteDatabase* db, sqlite3_stmt* stmt, std::string sql);
  bool validIndex(int index) const;

  SqliteDatabase* db_;
  sqlite3_stmt* stmt_;
  const std::string sql_;
  bool hasRow_ = false;
  bool failed_ = false;
};
