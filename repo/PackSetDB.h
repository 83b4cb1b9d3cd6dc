#pragma once
// The local cache of one pack set: an SQLite database that maps every object
// SHA-1 to the pack holding it and to the object's record in that pack, so
// that reading an object needs no index file. The pack set fills it from the
// packs' index files and answers every lookup from it.
//
// File: "<cache folder>/<target UUID>/<computer UUID>/packsets/<pack-set
// name>.db", with the lock file "<that path>.lock" beside it. Both UUIDs must
// have UUID syntax and the pack-set name must be one path component; anything
// else is refused before a path is built.
//
// Sharing: every process of the product that works on the same pack set
// opens the same file. Every operation, the set-up included, runs inside the
// lock file (FlockFile), then as one block on the database queue. The set-up
// opens the lock file for itself; the operations of one PackSetDB share one
// lock file kept open between them (checked to be still the file at the
// path at each use) and take turns on it under an in-process lock, so the
// lock orders this process's threads as well as other processes, and a
// look-up costs no walk to the lock file. Insertions and deletions run in one exclusive transaction,
// so a reader sees all or none of a pack's entries. Lock order: the pack
// set's lock, then this lock file, then the database queue.
//
// Safety: the file is opened without following a link at its path; its mode
// (0666) and owner (the CacheOwnership ids) are set through a descriptor on
// every open. The file is world-writable and shared, so its rows are hints:
// callers check what they read from a pack against the object id they asked
// for. A file that SQLite finds malformed or not a database at all is
// deleted and recreated once (the cache is derived data); any other failure
// of the open is returned and the file kept.
//
// Errors: "PackSetDBErrorDomain" -2 (entry not found; no pack within the
// size limit) and -1 (missing or empty SHA-1, invalid names, pack row
// missing); "SqliteErrorDomain" with SQLite's result code and a description
// naming the step and SQLite's message; "UnixErrorDomain" for a failed
// change of owner; the lock file's and the file system's errors passed
// through. A failed insertion or deletion is rolled back.
//
// Thread-safety: any thread may call any operation; the lock file and the
// queue serialise them. Not copyable.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "keelson/io/FlockFile.h"
#include "keelson/shared/Error.h"
#include "keelson/sqlite/SqliteDatabaseQueue.h"
#include "repo/PackId.h"
#include "repo/PackIndexEntry.h"

class PackSetDB {
 public:
  // "PackSetDBErrorDomain"
  static const char* errorDomain();
  static constexpr int64_t kSchemaVersion = 1;

  // Opens (creating if need be) the database of the pack set under the
  // process's cache folder (UserLibrary::kivCachePath).
  static std::unique_ptr<PackSetDB> create(const std::string& targetUUID,
                                           const std::string& computerUUID,
                                           const std::string& packSetName, Error* error);
  // The same under another cache folder.
  static std::unique_ptr<PackSetDB> create(const std::string& cachePath,
                                           const std::string& targetUUID,
                                           const std::string& computerUUID,
                                           const std::string& packSetName, Error* error);
  PackSetDB(const PackSetDB&) = delete;
  PackSetDB& operator=(const PackSetDB&) = delete;

  const std::string& dbPath() const { return dbPath_; }
  const std::string& lockFilePath() const { return lockFilePath_; }

  // Every stored pack, with the pack-set name stored for it.
  std::optional<std::unordered_set<PackId, PackIdHash>> packIds(Error* error);
  // The entry of the object. Absent SHA-1: -1 "packIndexEntryForSHA1: sha1 is
  // nil"; empty: -1 "packIndexEntryForSHA1: invalid sha1 '%@'" (neither
  // touches the database). No row (or no row for its pack): -2 "pack index
  // entry not found for %@".
  std::optional<PackIndexEntry> packIndexEntryForSHA1(const std::optional<std::string>& sha1,
                                                      Error* error);
  // Every stored entry whose pack has its row, in no particular order, each
  // given to `visit` (object SHA-1, pack SHA-1, the pack-set name stored
  // for the pack, offset, length): one query inside the lock file, for a
  // pack set that holds its whole index in memory.
  using EntryVisitor = std::function<void(const std::string& objectSHA1, const std::string& packSHA1,
                                          const std::string& packSetName, uint64_t offset, uint64_t length)>;
  bool enumeratePackIndexEntries(const EntryVisitor& visit, Error* error);
  // Replaces whatever was stored for the pack and for each of its objects
  // (an object recorded under another pack moves to this one); the pack row
  // is written last, in the same transaction.
  bool insertPackId(const PackId& packId, const std::vector<PackIndexEntry>& entries,
                    Error* error);
  // Removes the pack and every entry that names it; an absent pack succeeds.
  bool deletePackId(const PackId& packId, Error* error);
  // Whether a pack with that SHA-1 is stored (the name is not compared).
  std::optional<bool> containsPackId(const PackId& packId, Error* error);
  // The smallest stored pack (size: the end of its last object) if that size
  // is at most `sizeLimit`; -2 "no packs found with size below %ld" else.
  std::optional<PackId> firstPackIdWithPackSizeBelow(uint64_t sizeLimit, Error* error);

  // "<PackSetDB %@>" with the path.
  std::string description() const;

 private:
  PackSetDB(std::string dbPath, std::unique_ptr<SqliteDatabaseQueue> queue);
  static std::unique_ptr<SqliteDatabaseQueue> initDB(const std::string& dbPath, Error* error);
  static std::unique_ptr<SqliteDatabaseQueue> lockedInitDB(const std::string& dbPath,
                                                           Error* error);
  // Runs `work` inside the lock file; a lock failure fails without running it.
  static bool locked(const std::string& lockFilePath, const std::function<bool(Error*)>& work,
                     Error* error);
  // The same inside the kept lock file.
  bool locked(const std::function<bool(Error*)>& work, Error* error);

  const std::string dbPath_;
  const std::string lockFilePath_;
  const std::unique_ptr<SqliteDatabaseQueue> queue_;
  std::mutex lockFileLock_;  // "PackSetDB lock file lock": turns on lockFile_
  FlockFile lockFile_;
};
