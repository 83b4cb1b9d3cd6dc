#pragma once
// Told by a Repo when the head of its backup set has moved (and the move is
// visible at the target) or has been deleted. The backup side implements
// it; restores give none.
//
// Calls arrive on the thread that moved or deleted the head, with no lock
// of the repository held. The delegate is not owned by the Repo.
#include <optional>
#include <string>

#include "repo/BlobKey.h"

class RepoDelegate {
 public:
  virtual ~RepoDelegate() = default;

  virtual void headBlobKeyDidChangeForTargetUUID(const std::string& targetUUID,
                                                 const std::string& computerUUID,
                                                 const std::string& bucketUUID,
                                                 const std::optional<BlobKey>& from,
                                                 const BlobKey& to, bool rewrite) = 0;
  virtual void headBlobKeyWasDeletedForTargetUUID(const std::string& targetUUID,
                                                  const std::string& computerUUID,
                                                  const std::string& bucketUUID) = 0;
};
