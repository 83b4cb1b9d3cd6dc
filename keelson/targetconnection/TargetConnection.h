#pragma once
// The repository layer's door to one storage target. Each calling thread
// gets its own remote file system (RemoteFS) over its own storage adapter,
// made on the thread's first call from the target's secret and type (see
// ItemFSRegistry); on top of it the connection offers a path API (lookups,
// listings, reads, atomic writes, removals, checksums, archive restores,
// cache control, reference marks) and knows the fixed places of the
// per-computer files at a target (<P> is pathPrefix(), <C> a computer
// UUID, <B> a backup-set UUID):
//
//   <P>/<C>                                   the computer's folder
//   <P>/<C>/buckets/<B>, .../deletedbuckets/<B> backup-set plists
//   <P>/<C>/bucketdata/<B>/plist_history/<seconds since 2001>/<B>
//   <P>/<C>/computerinfo, <P>/<C>/salt, <P>/<C>/encryptionv<N>.dat,
//   <P>/<C>/chunker_version.dat, <P>/[glacier/]<C>/objects[2]
//
// pathPrefix() is the endpoint's path without a trailing "/", or "" for a
// root endpoint, so every path is absolute (/<C>/salt at a root endpoint).
// Computer and backup-set UUIDs must have UUID syntax before they become
// part of a path: anything else fails with TargetConnectionErrorDomain -1.
//
// Nothing is retried here; `delegate` (not owned, may be null) is handed
// down to the remote file system and the adapter, which ask it before their
// own retries. Code -2 always means "no such entry": fileExistsAtPath() and
// the aggregate sizes turn it into false and 0, removals into success.
//
// Errors: TargetConnectionErrorDomain -1 ("unknown target type %d",
// "missing project number in '%@'", a path part that is not a UUID, a size
// total beyond 64 bits);
// TargetErrorDomain -25 when the target's secret is not in the keychain;
// the adapter's, the remote file system's, the listing cache's and the
// keychain's errors passed on unchanged. The secret is never logged.
//
// Threads: any thread may call any operation. "TargetConnection lock" guards
// the map of remote file systems and is held while a missing one is made
// (keychain read and adapter construction included), never during a
// storage request. A failed creation leaves no entry, so the next call of
// that thread tries again. Entries stay until the connection is released.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keelson/itemfs/ByteRange.h"
#include "keelson/itemfs/Item.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/remotefs/DeleteDelegate.h"
#include "keelson/remotefs/RemoteFS.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/targetconnection/TargetFileConnection.h"
#include "keelson/targets/Target.h"

class DataTransferDelegate;

class TargetConnection : public TargetFileConnection {
 public:
  static constexpr const char* kErrorDomain = "TargetConnectionErrorDomain";

  // Keeps the target and computes the path prefix; makes no request.
  explicit TargetConnection(std::shared_ptr<Target> target);
  TargetConnection(const TargetConnection&) = delete;
  TargetConnection& operator=(const TargetConnection&) = delete;

  // A factory of TargetConnection objects for TargetFileConnection::setFactory().
  static TargetFileConnection::Factory factory();

  const std::shared_ptr<Target>& target() const { return target_; }
  std::string pathPrefix() const override { return pathPrefix_; }
  // The calling thread's remote file system, made on its first call; null
  // with the error when it cannot be made. Owned by the connection.
  RemoteFS* remoteFS(Error* error);

  // The project number of a Google Cloud Storage endpoint path: its first
  // component, which must be followed by "/" ("/123/bucket" gives "123");
  // otherwise -1 "missing project number in '%@'".
  static std::optional<std::string> projectNumberFromEndpointPath(const std::string& path,
                                                                  Error* error);

  // --- Path API (absolute paths) ---
  std::optional<Item> itemAtPath(const std::string& path, TargetConnectionDelegate* delegate,
                                 Error* error);
  // The cached listing allowed.
  std::optional<ItemsByName> itemsByNameAtPath(const std::string& path,
                                               TargetConnectionDelegate* delegate, Error* error);
  // False for a missing entry; true when found, and for a file its size
  // goes to `dataSize` (if given).
  std::optional<bool> fileExistsAtPath(const std::string& path, uint64_t* dataSize,
                                       TargetConnectionDelegate* delegate, Error* error);
  std::optional<Data> contentsOfFileAtPath(const std::string& path,
                                           TargetConnectionDelegate* delegate, Error* error);
  std::optional<Data> contentsOfRange(const ByteRange& range, const std::string& path,
                                      TargetConnectionDelegate* delegate, Error* error);
  // The same into `into`, whose memory the caller may keep from read to read.
  bool contentsOfRangeInto(const ByteRange& range, const std::string& path, Data& into,
                           TargetConnectionDelegate* delegate, Error* error);
  // Atomic; missing folders are created.
  bool writeData(const Data& data, const std::string& path, DataTransferDelegate* dtd,
                 TargetConnectionDelegate* delegate, Error* error);
  bool removeItemAtPath(const std::string& path, TargetConnectionDelegate* delegate,
                        Error* error) override;
  // The entry's checksum text when it has one, else "md5:" and the MD5 of
  // the downloaded contents.
  std::optional<std::string> checksumOfFileAtPath(const std::string& path,
                                                  TargetConnectionDelegate* delegate,
                                                  Error* error);
  // A file's size or a folder's total; 0 for a missing entry.
  std::optional<uint64_t> aggregateSizeOfItemAtPath(const std::string& path,
                                                    TargetConnectionDelegate* delegate,
                                                    Error* error);
  std::optional<uint64_t> aggregateSizeOfItem(const Item& item, const std::string& path,
                                              TargetConnectionDelegate* delegate, Error* error);
  // Sum over the folder's listing, subfolders included. Before each entry
  // the delegate (if any) is asked targetConnectionShouldRetryOnTransientError()
  // as a go-on check; a no stops with the error it left.
  std::optional<uint64_t> aggregateSizeOfDirectoryAtPath(const std::string& path,
                                                         TargetConnectionDelegate* delegate,
                                                         Error* error);
  std::optional<bool> isObjectRestoredAtPath(const std::string& path,
                                             TargetConnectionDelegate* delegate, Error* error);
  bool restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                           bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* delegate,
                           Error* error);
  std::optional<uint64_t> freeBytesAtPath(const std::string& path,
                                          TargetConnectionDelegate* delegate, Error* error);
  bool updateFingerprintWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                     Error* error);
  bool clearCachedItemsForDirectory(const std::string& path, Error* error) override;
  // Deletes the listing database, then the target's whole cache folder
  // <cache folder>/<target UUID>.
  bool clearAllCachedData(Error* error);
  bool clearReferenceCounts(Error* error);
  bool setReferenceCountOfFileAtPath(const std::string& path, TargetConnectionDelegate* delegate,
                                     Error* error);
  std::optional<uint64_t> totalSizeOfReferencedFilesInDirectory(const std::string& path,
                                                                Error* error);
  bool deleteUnreferencedFilesInDirectories(const std::vector<std::string>& directories,
                                            DeleteDelegate* deleteDelegate,
                                            TargetConnectionDelegate* delegate, Error* error);

  // --- Per-computer files ---
  // Names in the endpoint's folder that are UUIDs (fresh listing).
  std::optional<std::vector<std::string>> computerUUIDsWithDelegate(
      TargetConnectionDelegate* delegate, Error* error);
  std::optional<std::vector<std::string>> bucketUUIDsForComputerUUID(
      const std::string& computerUUID, bool deleted, TargetConnectionDelegate* delegate,
      Error* error) override;
  std::optional<Data> bucketPlistDataForComputerUUID(const std::string& computerUUID,
                                                     const std::string& bucketUUID, bool deleted,
                                                     TargetConnectionDelegate* delegate,
                                                     Error* error) override;
  // Copies the current plist (if any) into the set's plist history first;
  // a failure of that copy is only logged.
  bool saveBucketPlistData(const Data& data, const std::string& computerUUID,
                           const std::string& bucketUUID, bool deleted,
                           TargetConnectionDelegate* delegate, Error* error) override;
  bool deleteBucketPlistDataForComputerUUID(const std::string& computerUUID,
                                            const std::string& bucketUUID, bool deleted,
                                            TargetConnectionDelegate* delegate,
                                            Error* error) override;
  std::optional<Data> computerInfoForComputerUUID(const std::string& computerUUID,
                                                  TargetConnectionDelegate* delegate,
                                                  Error* error);
  bool saveComputerInfo(const Data& data, const std::string& computerUUID,
                        TargetConnectionDelegate* delegate, Error* error);
  // Removes the computer's whole folder.
  bool deleteObjectsForComputerUUID(const std::string& computerUUID,
                                    TargetConnectionDelegate* delegate, Error* error);
  std::optional<Data> saltDataForComputerUUID(const std::string& computerUUID,
                                              TargetConnectionDelegate* delegate,
                                              Error* error) override;
  bool setSaltData(const Data& data, const std::string& computerUUID,
                   TargetConnectionDelegate* delegate, Error* error) override;
  bool deleteSaltDataForComputerUUID(const std::string& computerUUID,
                                     TargetConnectionDelegate* delegate, Error* error);
  std::optional<Data> encryptionDataForComputerUUID(const std::string& computerUUID,
                                                    int32_t encryptionVersion,
                                                    TargetConnectionDelegate* delegate,
                                                    Error* error) override;
  bool setEncryptionData(const Data& data, const std::string& computerUUID,
                         int32_t encryptionVersion, TargetConnectionDelegate* delegate,
                         Error* error) override;
  // The first 4 bytes of "chunker_version.dat" as a big-endian Int32.
  std::optional<int32_t> chunkerVersionForComputerUUID(const std::string& computerUUID,
                                                       TargetConnectionDelegate* delegate,
                                                       Error* error);
  bool setChunkerVersion(int32_t version, const std::string& computerUUID,
                         TargetConnectionDelegate* delegate, Error* error);
  // SHA-1 (40 lowercase hex characters) -> path of every standalone object
  // of the computer, from the object folders and their fan-out folders
  // (two levels of two hex characters at most). Names that do not make a
  // SHA-1 are logged and skipped. A SHA-1 met twice keeps the last path.
  std::optional<std::map<std::string, std::string>> pathsBySHA1WithIsGlacier(
      bool isGlacier, const std::string& computerUUID, TargetConnectionDelegate* delegate,
      Error* error);
  // One object folder of that walk.
  bool addPathsBySHA1InDirectory(const std::string& directory, RemoteFS& remoteFS,
                                 std::map<std::string, std::string>& pathsBySHA1,
                                 TargetConnectionDelegate* delegate, Error* error);

  // --- Places of the per-computer files (nothing for a bad UUID) ---
  std::optional<std::string> computerPath(const std::string& computerUUID, Error* error) const;
  std::optional<std::string> bucketPlistPath(const std::string& computerUUID,
                                             const std::string& bucketUUID, bool deleted,
                                             Error* error) const;
  std::optional<std::string> plistHistoryPath(const std::string& computerUUID,
                                              const std::string& bucketUUID,
                                              Error* error) const;
  std::optional<std::string> computerFilePath(const std::string& computerUUID,
                                              const std::string& fileName, Error* error) const;
  std::optional<std::string> objectsPath(bool isGlacier, const std::string& computerUUID,
                                         Error* error) const;

 private:
  std::unique_ptr<RemoteFS> newRemoteFS(Error* error);
  // The folder that holds the computer folders: the endpoint's path.
  std::string computersFolder() const { return pathPrefix_.empty() ? "/" : pathPrefix_; }
  std::optional<std::vector<std::string>> uuidNamesInDirectory(const std::string& path,
                                                               bool logNames,
                                                               TargetConnectionDelegate* delegate,
                                                               Error* error);

  const std::shared_ptr<Target> target_;
  const std::string pathPrefix_;
  std::mutex lock_;  // "TargetConnection lock"
  std::map<std::thread::id, std::unique_ptr<RemoteFS>> remoteFSByThreadId_;
};
