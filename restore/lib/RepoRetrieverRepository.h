/*
 * Passes the restore's repository calls straight on to one owned Repo, so callers such as
 * RestoreItem and PackPrefetcher depend on the interface alone. Results and errors come back as
 * Repo gives them; nothing is cached, locked or checked here.
 */
#pragma once
// The restore's view of a backup set's Repo (owned).
#include <memory>

#include "repo/Repo.h"
#include "restore/lib/RetrieverRepository.h"

class RepoRetrieverRepository : public RetrieverRepository {
 public:
  // Opens the backup set's repository; null with its error.
  static std::shared_ptr<RetrieverRepository> create(std::shared_ptr<Bucket> bucket,
                                                     TargetConnectionDelegate* targetConnectionDelegate,
                                                     RepoActivityListener* activityListener, Error* error);

  std::shared_ptr<Commit> commitForBlobKey(const BlobKey& key, Error* error) override {
    return repo_->commitForBlobKey(key, error);
  }
  // RestoreItem::nextItemsWithRepo passes null for `dataSize`; the pointer goes on unexamined.
  std::shared_ptr<Tree> treeForBlobKey(const BlobKey& key, uint64_t* dataSize, Error* error) override {
    return repo_->treeForBlobKey(key, dataSize, error);
  }
  std::optional<Data> dataForBlobKey(const BlobKey& key, Error* error) override {
    return repo_->dataForBlobKey(key, error);
  }
  std::optional<Data> uncompressedDataForBlobKey(const BlobKey& key, uint64_t maxLength, Error* error) override {
    return repo_->uncompressedDataForBlobKey(key, maxLength, error);
  }
  bool uncompressedDataForBlobKey(const BlobKey& key, uint64_t maxLength, Data& data, Data& storedBuffer,
                                  Error* error) override {
    return repo_->uncompressedDataForBlobKey(key, maxLength, data, storedBuffer, error);
  }
  // PackPrefetcher asks this first and turns to isStandaloneDataBlob() when there is no pack id.
  std::optional<PackId> packIdForDataBlobKey(const BlobKey& key) override { return repo_->packIdForDataBlobKey(key); }
  bool fetchDataPack(const PackId& packId, Error* error) override { return repo_->fetchDataPack(packId, error); }
  bool isStandaloneDataBlob(const BlobKey& key) override { return repo_->isStandaloneDataBlob(key); }
  // PackPrefetcher calls this before its threads start, and with a budget above 0;
  // stopFetchingObjectsAhead() is its counterpart and has to come before the fetchers are joined,
  // since one may be waiting for room.
  void startFetchingObjectsAhead(uint64_t byteBudget) override { repo_->startFetchingObjectsAhead(byteBudget); }
  bool fetchDataObjectAhead(const BlobKey& key, uint64_t expectedBytes, Error* error) override {
    return repo_->fetchDataObjectAhead(key, expectedBytes, error);
  }
  void doneWithDataBlob(const BlobKey& key) override { repo_->doneWithDataBlob(key); }
  void stopFetchingObjectsAhead() override { repo_->stopFetchingObjectsAhead(); }

 private:
  // Private, so that create() is the way in and repo_ is non-null for the object's whole life.
  explicit RepoRetrieverRepository(std::unique_ptr<Repo> repo) : repo_(std::move(repo)) {}
  const std::unique_ptr<Repo> repo_;
};
