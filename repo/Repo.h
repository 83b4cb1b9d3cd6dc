#pragma once
// The one object through which the rest of the system reads the backup data
// of one backup set at its storage target: commits, trees and the data
// blobs of files, each named by a BlobKey. It owns the object encryptor, the
// Depot and two pack sets: "<backup-set UUID>-trees" (storage type 1,
// written packs also cached locally, reads retry up to 10 times) and
// "<backup-set UUID>-blobs" (the backup set's storage type, 2 taken as 3,
// no local copies, reads do not retry). Commits and trees are decrypted,
// trees also uncompressed and parsed; data blobs are handed out decrypted
// but still compressed as their key's compressionType says.
//
// Every object is checked against the id it was asked for before it is
// handed out: with encryption version 1 the SHA-1 of the stored bytes, with
// versions 2 and 3 the keyed SHA-1 of the uncompressed plaintext. The
// pack-set caches are shared, world-writable files, so a wrong entry must
// never hand out another object: bytes from a pack that are not the object
// make the pack set rebuild that pack's index and read again; bytes that
// stay wrong, and a standalone object that is not the object, fail with
// code -40 (kErrorInvalidObject). A data blob that cannot be decrypted is
// an error, never its stored bytes.
//
// Errors: "RepoErrorDomain" -2 ("Backup record %@ not found", "tree %@ not
// found", "object not found for %@"), -24 (a standalone object in archival
// storage, not yet restored), -40, -1 (a data key of storage type 2, an
// invalid backup-set UUID); the encryptor's, the Depot's, the pack sets'
// and the record readers' errors otherwise.
//
// Ownership: owns the backup set, the encryptor, the Depot and the pack
// sets. The TargetConnectionDelegate, the repository delegate and the
// activity listener are not owned and must outlive the Repo.
//
// Threads: any number of threads may read at once. The read path takes no
// lock of its own: each pack set serialises its calls under its own lock,
// the Depot reaches the target through per-thread remote file systems, and
// decryption needs no shared mutable state. Listener calls made while a
// pack set loads its index cache come with that pack set's lock held, so a
// listener must not read from this Repo while it handles them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "repo/BlobKey.h"
#include "repo/ObjectLimits.h"
#include "repo/PackId.h"
#include "repo/PackSetActivityListener.h"
#include "repo/RepoActivityListener.h"

class Bucket;
class DataTransferDelegate;
class FetchedObjectSet;
class Commit;
class Depot;
class ObjectEncryptor;
class PackIndexEntry;
class RepoClock;
class RepoDelegate;
class SynchronousPackSet;
class Tree;
class ValidatedSHA1sDB;

class Repo : public PackSetActivityListener {
 public:
  // "RepoErrorDomain"
  static const char* errorDomain();

  // Opens the repository: the encryptor (which reads the encryption
  // password from the keychain and the key file or salt from the target),
  // the Depot and the two pack sets with their cache databases. Nothing
  // else is read from the target. Null with the error of the step that
  // failed.
  static std::unique_ptr<Repo> create(std::shared_ptr<Bucket> bucket,
                                      TargetConnectionDelegate* targetConnectionDelegate,
                                      RepoDelegate* repoDelegate,
                                      RepoActivityListener* activityListener, Error* error);
  ~Repo() override;
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  const std::shared_ptr<Bucket>& bucket() const { return bucket_; }
  TargetConnectionDelegate* targetConnectionDelegate() const { return targetConnectionDelegate_; }
  // The encryptor's version: 1, 2 or 3.
  int32_t objectEncryptorVersion() const;

  // The commit; `dataSize` (may be null) gets the length of the decrypted
  // record.
  std::shared_ptr<Commit> commitForBlobKey(const BlobKey& blobKey, Error* error);
  std::shared_ptr<Commit> commitForBlobKey(const BlobKey& blobKey, uint64_t* dataSize,
                                           Error* error);
  // The tree; `dataSize` (may be null) gets the length of the uncompressed
  // record. A record above kMaxTreeRecordLength fails with
  // kErrorAbsurdLength (-28) "the record of tree %@ is above the %llu bytes
  // (%llu MiB) that a tree record may have", once the bound is passed.
  std::shared_ptr<Tree> treeForBlobKey(const BlobKey& blobKey, Error* error);
  std::shared_ptr<Tree> treeForBlobKey(const BlobKey& blobKey, uint64_t* dataSize, Error* error);
  // The blob's plaintext, still compressed as the key's compressionType
  // says: from the blobs pack set, else a standalone object at the target.
  // The first call loads the blobs pack set's index cache.
  std::optional<Data> dataForBlobKey(const BlobKey& blobKey, Error* error);
  // The blob's plaintext uncompressed, from the same places, checked against
  // the key's id like every object: the one read of a blob whose bytes are
  // then used as they are (each blob is uncompressed once, and the bytes
  // handed out are the very bytes that were checked). No more than
  // `maxLength` bytes are ever held: a blob that would give more fails with
  // kErrorAbsurdLength (-28) "data of %@ exceed %llu bytes" once the
  // limit is passed. A standalone object's download takes no more stored
  // bytes than `maxLength` of plaintext can have
  // (ObjectLimits::standaloneObjectBound); dataForBlobKey() takes up to the
  // most any standalone object may have.
  std::optional<Data> uncompressedDataForBlobKey(const BlobKey& blobKey, uint64_t maxLength, Error* error);
  // The same read into `data`, whose earlier contents are replaced, with
  // `storedBuffer` for the stored bytes (decrypted where they lie). A reader
  // that keeps both buffers from chunk to chunk allocates (and zeroes) no
  // memory for them once they are large enough. After a failure neither
  // holds anything of worth.
  bool uncompressedDataForBlobKey(const BlobKey& blobKey, uint64_t maxLength, Data& data, Data& storedBuffer,
                                  Error* error);

  // The pack of the blobs pack set that a read of the data blob takes it
  // from, when the loaded index cache knows it (none before the cache is
  // loaded, for a blob outside the packs, and for archived pack sets).
  std::optional<PackId> packIdForDataBlobKey(const BlobKey& blobKey);
  // Fetches that pack into the local pack cache ahead of the reads of its
  // blobs (Depot::fetchPackIntoCache).
  bool fetchDataPack(const PackId& packId, Error* error);

  // Standalone objects fetched ahead of their reads (a restore's). Whether
  // a read of the data blob takes it from a standalone object of storage
  // type 1, as far as the loaded index cache of the blobs pack set tells
  // without a request (false when it cannot tell).
  bool isStandaloneDataBlob(const BlobKey& blobKey);
  // From now on up to about `byteBudget` bytes of objects are fetched ahead
  // and held (FetchedObjectSet) until a read of their blob takes them; the
  // read checks them against the key's id as it checks every object. Called
  // before the reads and fetches begin.
  void startFetchingObjectsAhead(uint64_t byteBudget);
  // Fetches the blob's standalone object, expected to be about
  // `expectedBytes` long, ahead of its read, once the budget has room
  // (waiting until then). `expectedBytes` is at least the plaintext the
  // object may hold (what its file's record allows one chunk): the fetch
  // takes no more stored bytes than that plaintext can have. True also
  // when nothing was to be
  // fetched: it is held, on its way, read already, or fetching has stopped
  // (or never started). A failure is the Depot's; the read then makes its
  // own request.
  bool fetchDataObjectAhead(const BlobKey& blobKey, uint64_t expectedBytes, Error* error);
  // No more reads of the blob are coming from this reader: bytes held for it
  // go.
  void doneWithDataBlob(const BlobKey& blobKey);
  // Drops whatever is held and ends every wait; fetches ahead do nothing
  // from now on. Called once the reads are over.
  void stopFetchingObjectsAhead();

  // The most bytes a tree record may uncompress to.
  static constexpr uint64_t kMaxTreeRecordLength = ObjectLimits::kMaxTreeRecordLength;

  std::optional<Data> decryptData(const Data& data, const BlobKey& blobKey, Error* error) const;
  std::optional<Data> decryptData(const Data& data, Error* error) const;

  // The validated-object database of the target, opened on first use: only
  // the writer side needs it, so a damaged file never stops a read.
  ValidatedSHA1sDB* validatedSHA1sDB(Error* error);

  // "<Repo:bucket=%@>"
  std::string description() const;

  // PackSetActivityListener: forwarded to the RepoActivityListener.
  void packSetActivity(const std::string& activity) override;
  void packSetActivityWarning(const std::string& warning) override;
  void packSetActivityDidFinish() override;
  bool packSetActivityListenerRequestsAbort() override;
  // Tells the listener of the pack as "pack <pack set>/<pack SHA-1>".
  bool packSetIsWaitingForArchivedPack(const PackId& packId, const Date& requested, Error* error) override;

  // The pack sets, for the writer side and for tests.
  SynchronousPackSet& treesPackSet() const { return *treesPackSet_; }
  SynchronousPackSet& blobsPackSet() const { return *blobsPackSet_; }
  Depot& depot() const { return *depot_; }

  // ---- Commit history and reflog (RepoHistory.cpp) ----
  // The head commit's key (storage type 1, compression 0); no head file:
  // -2 "head blob key not found for bucket %@".
  std::optional<BlobKey> headBlobKey(Error* error);
  // The keys of the whole chain, head first; empty when there is no head.
  std::optional<std::vector<BlobKey>> allCommitBlobKeys(Error* error);
  // Commits both pack sets, writes the head file and a reflog entry, then
  // reads the head back until the target shows it (waits of 2, 4, 8, 16,
  // then 30 seconds; the TargetConnectionDelegate is asked before each
  // retry, and a missing delegate means no retry). The key must be
  // stretched. Gives up with -19 after the 21st read.
  bool setHeadBlobKey(const BlobKey& headBlobKey, bool rewrite, Error* error);
  bool deleteHeadBlobKey(Error* error);
  bool writeReflogForOldHeadBlobKey(const std::optional<BlobKey>& oldHeadBlobKey,
                                    const BlobKey& newHeadBlobKey, bool isRewrite,
                                    const PackIndexEntry& packIndexEntry, Error* error);
  // The commits to keep of the chain from the head: those since the top of
  // the hour, the head, the newest of each of 24 hours, 30 days and of
  // every week back to the oldest commit, and the oldest. `isModified`
  // tells whether that is less than the whole chain.
  std::optional<std::vector<BlobKey>> condensedBlobKeyListForHead(const BlobKey& headBlobKey,
                                                                  bool* isModified, Error* error);
  // The clock of the head move, the thinning and the validation interval;
  // null puts the system clock back.
  void setClock(std::shared_ptr<const RepoClock> clock);
  const RepoClock& clock() const;

  // ---- Writer side (RepoWriter.cpp) ----
  // Compression of every tree the repository stores: LZ4.
  static int32_t defaultBlobKeyCompressionType();
  std::optional<Data> encryptV1Data(const Data& data, Error* error);
  // Keys of new data: version 1 names the stored (encrypted) bytes by their
  // SHA-1, versions 2 and 3 the plaintext before compression by the keyed
  // SHA-1. Without a storage type, the backup set's (2 taken as 3). The key
  // of empty data has compression type 0 whatever is asked.
  std::optional<BlobKey> blobKeyForV1Data(const Data& data, int32_t compressionType, Error* error);
  std::optional<BlobKey> blobKeyForV1Data(const Data& data, int32_t compressionType,
                                          uint32_t storageType, Error* error);
  std::optional<BlobKey> blobKeyForV2Data(const Data& data, int32_t compressionType, Error* error);
  std::optional<BlobKey> blobKeyForV2Data(const Data& data, int32_t compressionType,
                                          uint32_t storageType, Error* error);
  // Version-2 encryption of a data blob, under the "Repo Compress Encrypt
  // lock".
  std::optional<Data> encryptedObjectForBlobKey(const BlobKey& blobKey, const Data& v2CompressedData,
                                                const std::optional<Data>& masterIV,
                                                const std::optional<Data>& dataIVAndSymmetricKey,
                                                Error* error);
  // Commits and trees go into the trees pack set.
  std::optional<BlobKey> putCommit(const Commit& commit, Error* error);
  std::optional<BlobKey> putTree(const Tree* tree, Error* error);
  // Data blobs: an encrypted object shorter than 65,536 bytes goes into the
  // blobs pack set, a larger one is a standalone object. `uploaded` tells
  // whether this call stored it (the version-1 form never sets it).
  bool putBlobKeyV1CompressedEncryptedData(const BlobKey& blobKey, const Data& data, bool* uploaded,
                                           DataTransferDelegate* dataTransferDelegate, Error* error);
  bool putBlobKeyV2CompressedData(const BlobKey& blobKey, const Data& data, bool* uploaded,
                                  DataTransferDelegate* dataTransferDelegate, Error* error);
  std::optional<bool> containsBlobInCacheForBlobKey(const BlobKey& blobKey, bool* isPacked,
                                                    Error* error);
  std::optional<bool> containsBlobInCacheForBlobKey(const BlobKey& blobKey, Error* error);
  std::optional<bool> containsBlobsInCacheForBlobKeys(const std::vector<BlobKey>& blobKeys,
                                                      Error* error);
  std::optional<uint64_t> sizeOfBlobInCacheForBlobKey(const BlobKey& blobKey, Error* error);
  // Validated within the last 180 days.
  bool didValidateBlobKey(const BlobKey& blobKey);
  bool didValidateBlobKeys(const std::vector<BlobKey>& blobKeys);
  // Stores an absent object; checks a present one against the data the
  // writer has and replaces it when its checksum differs.
  bool validateBlobKeyV1CompressedEncryptedData(const BlobKey& blobKey, const Data& data,
                                                bool* uploaded,
                                                DataTransferDelegate* dataTransferDelegate,
                                                Error* error);
  bool validateBlobKeyV1CompressedEncryptedData(const BlobKey& blobKey, const Data& data,
                                                bool isPacked, bool* uploaded,
                                                DataTransferDelegate* dataTransferDelegate,
                                                Error* error);
  bool validateBlobKeyV2CompressedData(const BlobKey& blobKey, const Data& data, bool* uploaded,
                                       DataTransferDelegate* dataTransferDelegate, Error* error);
  bool validateBlobKeyV2CompressedData(const BlobKey& blobKey, const Data& data, bool isPacked,
                                       bool* uploaded, DataTransferDelegate* dataTransferDelegate,
                                       Error* error);
  bool restoreObjectForBlobKey(const BlobKey& blobKey, uint64_t days, int32_t tier,
                               bool* alreadyRestoredOrRestoring, Error* error);
  bool setReferenceCountForBlobKey(const BlobKey& blobKey, Error* error);
  bool deleteTreeWithBlobKey(const BlobKey& blobKey, Error* error);
  // Adds to `sha1s` every object SHA-1 reachable from the commit or tree
  // (the commit's or tree's own last).
  bool addSHA1sForCommitBlobKey(const BlobKey& commitBlobKey,
                                std::unordered_set<std::string>& sha1s, Error* error);
  bool addSHA1sForTreeBlobKey(const BlobKey& treeBlobKey, std::unordered_set<std::string>& sha1s,
                              Error* error);
  bool commitPacksIfNecessary(Error* error);
  bool consolidatePacks(Error* error);
  bool clearItemsDBCachesForPackSetsAndRefs(Error* error);

 private:
  enum class ObjectKind { Commit, Tree, DataBlob };

  Repo(std::shared_ptr<Bucket> bucket, TargetConnectionDelegate* targetConnectionDelegate,
       RepoDelegate* repoDelegate, RepoActivityListener* activityListener);

  std::shared_ptr<Commit> doCommitForBlobKey(const BlobKey& blobKey, uint64_t* dataSize,
                                             Error* error);
  std::shared_ptr<Tree> doTreeForBlobKey(const BlobKey& blobKey, uint64_t* dataSize,
                                         Error* error);
  // The blob into `out` (`stored` holds its stored bytes on the way);
  // `uncompressedLimit` set: the data uncompressed, at most that long.
  bool doDataForBlobKey(const BlobKey& blobKey, std::optional<uint64_t> uncompressedLimit, Data& out,
                        Data& stored, Error* error);
  // Decrypts the stored bytes (in their own buffer, which this uses up) and
  // checks them against the key's id. The result goes to `out`: the
  // plaintext, or for a tree, and for a data blob when `uncompressedLimit`
  // is set, the plaintext uncompressed within the limit. `wrongObject` is
  // set when the bytes are not the object the key names.
  bool openObject(Data& stored, const BlobKey& blobKey, ObjectKind kind, std::optional<uint64_t> uncompressedLimit,
                  Data& out, bool* wrongObject, Error* error) const;

  const std::shared_ptr<Bucket> bucket_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  RepoDelegate* const repoDelegate_;
  RepoActivityListener* const repoActivityListener_;
  std::shared_ptr<ObjectEncryptor> encryptor_;
  std::shared_ptr<Depot> depot_;
  std::unique_ptr<SynchronousPackSet> treesPackSet_;
  std::unique_ptr<SynchronousPackSet> blobsPackSet_;
  std::mutex compressEncryptLock_;  // "Repo Compress Encrypt lock" (writer side)
  std::mutex validatedSHA1sDBLock_;  // guards validatedSHA1sDB_
  std::unique_ptr<ValidatedSHA1sDB> validatedSHA1sDB_;
  // Objects fetched ahead; set before the reads begin, kept until the end.
  std::unique_ptr<FetchedObjectSet> fetchedObjects_;
  // Writer side and history (RepoWriter.cpp, RepoHistory.cpp).
  std::optional<BlobKey> doPutTree(const Tree* tree, Error* error);
  uint32_t storageTypeOfNewData() const;
  std::shared_ptr<const RepoClock> clock_;  // null: the system clock
};
