#pragma once
// The per-computer file operations of a target connection that the key
// file, the salt and the backup-set records use: reads, atomic writes and
// removals of the files whose places at the target the connection knows
// (<prefix>/<computer>/salt, <prefix>/<computer>/encryptionv<N>.dat,
// <prefix>/<computer>/buckets/<set>, ...), plus the two path operations a
// backup-set deletion needs.
//
// TargetConnection offers these operations under the same names; a
// connection to one target is made per operation with newConnection() and
// released after it. A missing file fails with code -2 in any domain. No
// operation retries; `delegate` (not owned, may be null) is handed to the
// storage adapter, which asks it before retrying a transient failure.
//
// Implementations are used by one thread at a time.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class Target;

class TargetFileConnection {
 public:
  virtual ~TargetFileConnection() = default;

  // The endpoint's path, or "" when it is "/".
  virtual std::string pathPrefix() const = 0;

  virtual std::optional<Data> encryptionDataForComputerUUID(const std::string& computerUUID,
                                                            int32_t encryptionVersion,
                                                            TargetConnectionDelegate* delegate,
                                                            Error* error) = 0;
  virtual bool setEncryptionData(const Data& data, const std::string& computerUUID,
                                 int32_t encryptionVersion, TargetConnectionDelegate* delegate,
                                 Error* error) = 0;
  virtual std::optional<Data> saltDataForComputerUUID(const std::string& computerUUID,
                                                      TargetConnectionDelegate* delegate,
                                                      Error* error) = 0;
  virtual bool setSaltData(const Data& data, const std::string& computerUUID,
                           TargetConnectionDelegate* delegate, Error* error) = 0;

  // The names in the computer's "buckets" (or "deletedbuckets") folder that
  // are UUIDs, from a fresh listing, in no fixed order.
  virtual std::optional<std::vector<std::string>> bucketUUIDsForComputerUUID(
      const std::string& computerUUID, bool deleted, TargetConnectionDelegate* delegate,
      Error* error) = 0;
  virtual std::optional<Data> bucketPlistDataForComputerUUID(const std::string& computerUUID,
                                                             const std::string& bucketUUID,
                                                             bool deleted,
                                                             TargetConnectionDelegate* delegate,
                                                             Error* error) = 0;
  // Keeps the previous plist under the set's "plist_history" first.
  virtual bool saveBucketPlistData(const Data& data, const std::string& computerUUID,
                                   const std::string& bucketUUID, bool deleted,
                                   TargetConnectionDelegate* delegate, Error* error) = 0;
  virtual bool deleteBucketPlistDataForComputerUUID(const std::string& computerUUID,
                                                    const std::string& bucketUUID, bool deleted,
                                                    TargetConnectionDelegate* delegate,
                                                    Error* error) = 0;
  // Forgets the cached listing of the folder and everything below it.
  virtual bool clearCachedItemsForDirectory(const std::string& path, Error* error) = 0;
  // An absent item counts as removed.
  virtual bool removeItemAtPath(const std::string& path, TargetConnectionDelegate* delegate,
                                Error* error) = 0;

  // Makes connections for every caller of newConnection().
  using Factory = std::function<std::unique_ptr<TargetFileConnection>(
      const std::shared_ptr<Target>& target, Error* error)>;
  // Installs the factory (null: the default, a TargetConnection). Tests
  // set it once, before any thread makes a connection.
  static void setFactory(Factory factory);
  // A new connection to the target from the installed factory, else a
  // TargetConnection. A null target: "TargetConnectionErrorDomain" -1
  // "no target connection available for %@".
  static std::unique_ptr<TargetFileConnection> newConnection(const std::shared_ptr<Target>& target,
                                                             Error* error);
};
