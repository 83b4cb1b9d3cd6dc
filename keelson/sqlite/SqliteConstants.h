#pragma once
// The constants every local SQLite database of the system shares.

class SqliteConstants {
 public:
  // "SqliteErrorDomain": the domain of every error of the local databases
  // (listing cache, pack-set caches, validated-object database); the code is
  // SQLite's primary result code.
  static constexpr const char* errorDomain() { return "SqliteErrorDomain"; }
  // SQLite's result codes for a damaged file: a malformed database and a file
  // that is not a database at all. The caches are derived data and recreate
  // their file on either.
  static constexpr int kResultCorrupt = 11;  // SQLITE_CORRUPT
  static constexpr int kResultNotADatabase = 26;  // SQLITE_NOTADB
  // How long a statement waits for a database locked by another connection.
  static constexpr int kBusyTimeoutMilliseconds = 2000;
};
