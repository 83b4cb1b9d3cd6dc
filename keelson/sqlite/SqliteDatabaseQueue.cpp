/*
 * Opens the connection that a queue serialises, stops a block that would wait on its own queue,
 * and rebuilds a damaged cache database. A queue is made only around a connection that opened. The
 * re-entrancy test runs before the mutex is taken, since a thread already inside its block could
 * never be granted the lock again.
 */
#include "keelson/sqlite/SqliteDatabaseQueue.h"

#include <cstdlib>

#include "keelson/shared/Log.h"
#include "keelson/sqlite/SqliteConstants.h"

std::unique_ptr<SqliteDatabaseQueue> SqliteDatabaseQueue::create(const std::string& path,
                                                                  Error* error) {
  auto db = std::make_unique<SqliteDatabase>(path);
  if (!db->open()) {
    setError(error, Error::make(SqliteConstants::errorDomain(), db->lastErrorCode(),
                                "failed to open database %@: %@", path, db->lastErrorMessage()));
    return nullptr;
  }
  return std::unique_ptr<SqliteDatabaseQueue>(new SqliteDatabaseQueue(std::move(db)));
}

void SqliteDatabaseQueue::checkNotReentrant() const {
  // owner_ equals the caller's own id only while the caller's block runs, so another thread's
  // block just makes it wait.
  if (owner_.load() == std::this_thread::get_id()) {
    VTLogError("a block submitted to the database queue of %@ from inside its own block; stopping",
               db_->databasePath());
    std::abort();
  }
}

std::unique_ptr<SqliteDatabaseQueue> SqliteDatabaseQueue::openRecreatingDamaged(
    const std::string& path, const char* what,
    const std::function<std::unique_ptr<SqliteDatabaseQueue>(Error*)>& initDB, Error* error) {
  Error first;
  auto queue = initDB(&first);
  if (queue) return queue;
  VTLogError("failed to open %s database %@: %@", what, path, first);
  if (first.code() != SqliteConstants::kResultCorrupt && first.code() != SqliteConstants::kResultNotADatabase) {
    setError(error, std::move(first));
    return nullptr;
  }
  VTLogInfo("deleting corrupt %s database %@", what, path);
  Error removeError;
  if (!SqliteDatabase::removeDatabaseFiles(path, &removeError)) {
    VTLogError("failed to delete corrupt sqlite database %@: %@", path, removeError);
  }
  // Runs even when the deletion failed; the caller then gets this second attempt's error, and
  // there is no third.
  return initDB(error);
}
