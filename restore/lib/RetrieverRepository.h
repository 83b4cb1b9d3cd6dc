#pragma once
// What a restore reads from a backup set: commits, trees and stored data.
// The restore driver reaches the repository only through this interface, so
// that the work queue can be tested against an in-memory repository; in
// retriever it is RepoRetrieverRepository, over the backup set's Repo.
// Implementations are called from several threads at once.
#include <memory>
#include <optional>
#include <utility>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "repo/BlobKey.h"
#include "repo/Commit.h"
#include "repo/PackId.h"
#include "repo/Tree.h"

class RetrieverRepository {
 public:
  virtual ~RetrieverRepository() = default;
  virtual std::shared_ptr<Commit> commitForBlobKey(const BlobKey& key, Error* error) = 0;
  // `dataSize` may be null. A tree whose record is above the bound the
  // repository holds (Repo::kMaxTreeRecordLength) fails with
  // "RepoErrorDomain" code kErrorAbsurdLength (-28).
  virtual std::shared_ptr<Tree> treeForBlobKey(const BlobKey& key, uint64_t* dataSize, Error* error) = 0;
  // The stored object, decrypted but still compressed by the key's
  // compression type.
  virtual std::optional<Data> dataForBlobKey(const BlobKey& key, Error* error) = 0;
  // The stored object uncompressed and checked against the key's id, in one
  // read that never holds more than `maxLength` bytes of plaintext: more
  // fails with code kErrorAbsurdLength (-28), whatever the domain.
  virtual std::optional<Data> uncompressedDataForBlobKey(const BlobKey& key, uint64_t maxLength,
                                                         Error* error) = 0;
  // The same read into `data` (its earlier contents replaced), with
  // `storedBuffer` for the stored bytes on the way: a reader that keeps both
  // from chunk to chunk reuses their memory. After a failure neither holds
  // anything of worth. This default reads into new memory.
  virtual bool uncompressedDataForBlobKey(const BlobKey& key, uint64_t maxLength, Data& data, Data& storedBuffer,
                                          Error* error) {
    (void)storedBuffer;
    std::optional<Data> read = uncompressedDataForBlobKey(key, maxLength, error);
    if (!read) return false;
    data = std::move(*read);
    return true;
  }
  // The pack that a read of the data blob will take it from, where the
  // repository knows it without a request; none otherwise (the default).
  virtual std::optional<PackId> packIdForDataBlobKey(const BlobKey& key) {
    (void)key;
    return std::nullopt;
  }
  // Brings that pack from the target into the local pack cache ahead of the
  // reads of its blobs; success also when it is there or on its way
  // already. By default there is nothing to fetch.
  virtual bool fetchDataPack(const PackId& packId, Error* error) {
    (void)packId;
    (void)error;
    return true;
  }
  // Whether a read of the data blob takes it from a standalone object, as
  // far as the repository knows without a request; by default it cannot
  // tell (false).
  virtual bool isStandaloneDataBlob(const BlobKey& key) {
    (void)key;
    return false;
  }
  // Standalone objects fetched ahead of their reads (Repo): held, up to
  // about `byteBudget` bytes, until a read of their blob takes them. By
  // default nothing is fetched ahead.
  virtual void startFetchingObjectsAhead(uint64_t byteBudget) { (void)byteBudget; }
  // Fetches the blob's object, expected to be about `expectedBytes` long,
  // ahead of its read, once the budget has room (waiting until then);
  // success also when nothing was to be fetched.
  virtual bool fetchDataObjectAhead(const BlobKey& key, uint64_t expectedBytes, Error* error) {
    (void)key;
    (void)expectedBytes;
    (void)error;
    return true;
  }
  // The reader is done with the blob: what is held for it goes.
  virtual void doneWithDataBlob(const BlobKey& key) { (void)key; }
  // Drops whatever is held and ends every wait of a fetch ahead.
  virtual void stopFetchingObjectsAhead() {}
};
