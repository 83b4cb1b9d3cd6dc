/*
 * Wraps a Repo in the interface the restore uses: create() opens it first, so a wrapper is built
 * only around one that opened.
 */
#include "restore/lib/RepoRetrieverRepository.h"

std::shared_ptr<RetrieverRepository> RepoRetrieverRepository::create(
    std::shared_ptr<Bucket> bucket, TargetConnectionDelegate* targetConnectionDelegate,
    RepoActivityListener* activityListener, Error* error) {
  std::unique_ptr<Repo> repo =
      Repo::create(std::move(bucket), targetConnectionDelegate, nullptr, activityListener, error);
  if (!repo) return nullptr;
  return std::shared_ptr<RetrieverRepository>(new RepoRetrieverRepository(std::move(repo)));
}
