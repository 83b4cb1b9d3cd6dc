#pragma once
// A serial queue around one SqliteDatabase: inDatabase() runs one block at a
// time with the database while the calling thread waits, so the connection is
// never used by two threads at once.
//
// The block runs on the calling thread under the queue's lock; that gives the
// same order and exclusion as a serial dispatch queue that the caller waits
// on, without a thread of its own (which also keeps the queue usable after
// fork() in a process that opens its own queues). A block must never submit
// another block to its own queue: that would wait forever, so the queue logs
// an error and stops the process instead.
//
// Thread-safety: inDatabase() may be called from any thread. The queue owns
// its database and closes it when destroyed; no block may be running then.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "keelson/shared/Error.h"
#include "keelson/sqlite/SqliteDatabase.h"

class SqliteDatabaseQueue {
 public:
  // Opens the database at `path` (read-write, created when missing, links
  // refused; see SqliteDatabase::open). Null on failure, with an error in
  // "SqliteErrorDomain" carrying SQLite's result code and message.
  static std::unique_ptr<SqliteDatabaseQueue> create(const std::string& path, Error* error);

  // Sets up a cache database with `initDB` (which opens `path` and prepares
  // its schema). The cache is derived data: when that fails because the file
  // is malformed (SQLite code 11) or not a database (26), the file and its
  // journals are deleted and `initDB` runs once more. Any other failure is
  // returned as it is. `what` names the database in the log lines ("items
  // cache", "packset cache").
  static std::unique_ptr<SqliteDatabaseQueue> openRecreatingDamaged(
      const std::string& path, const char* what,
      const std::function<std::unique_ptr<SqliteDatabaseQueue>(Error*)>& initDB, Error* error);

  SqliteDatabaseQueue(const SqliteDatabaseQueue&) = delete;
  SqliteDatabaseQueue& operator=(const SqliteDatabaseQueue&) = delete;

  const std::string& path() const { return db_->databasePath(); }

  // Runs `block(SqliteDatabase&)` and returns what it returns.
  template <typename Block>
  auto inDatabase(Block&& block) -> std::invoke_result_t<Block, SqliteDatabase&> {
    checkNotReentrant();
    std::lock_guard<std::mutex> lock(mutex_);
    OwnerMark mark(owner_);
    return block(*db_);
  }

 private:
  explicit SqliteDatabaseQueue(std::unique_ptr<SqliteDatabase> db) : db_(std::move(db)) {}
  void checkNotReentrant() const;

  struct OwnerMark {
    explicit OwnerMark(std::atomic<std::thread::id>& o) : owner(o) {
      owner.store(std::this_thread::get_id());
    }
    ~OwnerMark() { owner.store(std::thread::id()); }
    std::atomic<std::thread::id>& owner;
  };

  std::mutex mutex_;  // one block at a time
  std::atomic<std::thread::id> owner_{};
  const std::unique_ptr<SqliteDatabase> db_;
};
