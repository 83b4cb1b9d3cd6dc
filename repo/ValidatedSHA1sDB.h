#pragma once
// When each stored object (named by its SHA-1 text) was last validated at a
// storage target by the backup side: the SQLite database
// "<cache folder>/<target UUID>/validated_sha1s.db", one for every backup set
// and computer of the target. The restore road never needs it, so the
// repository opens it only when its writer side asks (a damaged file then
// fails only that side).
//
// Sharing: no lock file; processes sharing the cache folder rely on SQLite's
// own file locking and the 2-second busy retry. A write's select and its
// update or insert are not one transaction: a concurrent insert of the same
// SHA-1 by another process fails the write with SQLite's constraint error.
//
// Safety: the target UUID must have UUID syntax. The file is opened without
// following a link; mode 0666 and the CacheOwnership owner are set through a
// descriptor on every open. A malformed file is not repaired.
//
// Errors: "ValidatedSHA1sDB" with the handle's SQLite result code and a
// description naming the step, SQLite's message and the path; "UnixErrorDomain"
// for a failed change of owner; the file system's errors passed through;
// "ValidatedSHA1sDB" -1 for an invalid target UUID.
//
// Thread-safety: every call is one block on the database queue, so calls
// from several threads are serialised. Not copyable.
#include <memory>
#include <optional>
#include <string>

#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"
#include "keelson/sqlite/SqliteDatabaseQueue.h"

class ValidatedSHA1sDB {
 public:
  // The date of an object that was never validated: earlier than any real
  // date (0001-01-01 00:00:00 UTC).
  static Date distantPast();

  // Opens (creating if need be) the database of the target under the
  // process's cache folder (UserLibrary::kivCachePath).
  static std::unique_ptr<ValidatedSHA1sDB> create(const std::string& targetUUID, Error* error);
  // The same under another cache folder.
  static std::unique_ptr<ValidatedSHA1sDB> create(const std::string& cachePath,
                                                  const std::string& targetUUID, Error* error);
  ValidatedSHA1sDB(const ValidatedSHA1sDB&) = delete;
  ValidatedSHA1sDB& operator=(const ValidatedSHA1sDB&) = delete;

  // "ValidatedSHA1sDB"
  const char* errorDomain() const;
  const std::string& dbPath() const { return dbPath_; }

  // The stored date, or distantPast() when the SHA-1 has no row.
  std::optional<Date> lastValidatedDateForSHA1(const std::string& sha1, Error* error);
  // The same; a failure is logged ("error selecting last validated date for
  // sha1: %@") and gives distantPast().
  Date lastValidatedDateForSHA1(const std::string& sha1);
  bool setLastValidatedDate(const Date& date, const std::string& sha1, Error* error);
  // The same; a failure is logged ("error setting last validated date: %@").
  void setLastValidatedDate(const Date& date, const std::string& sha1);

 private:
  ValidatedSHA1sDB(std::string dbPath, std::unique_ptr<SqliteDatabaseQueue> queue);
  static std::unique_ptr<SqliteDatabaseQueue> initDB(const std::string& dbPath, Error* error);

  const std::string dbPath_;
  const std::unique_ptr<SqliteDatabaseQueue> queue_;
};
