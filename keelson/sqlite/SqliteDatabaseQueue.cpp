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
  if (owner_.load() == std::this_thread::get_id()) {
    VTLogError("a block submitted to the database queue of %@ from inside its own block; stopping",
               db_->databasePath());
    std::abort();
  }
}
