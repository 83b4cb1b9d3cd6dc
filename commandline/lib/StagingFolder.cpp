#include "commandline/lib/StagingFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "commandline/lib/FileTree.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"

bool StagingFolder::create(Error* error) {
  std::vector<char> path(template_.begin(), template_.end());
  path.push_back('\0');
  if (!mkdtemp(path.data())) {
    int e = errno;
    setError(error, Error::make(kUnixErrorDomain, e, "failed to create a folder from %@: %s", template_, strerror(e)));
    return false;
  }
  path_ = path.data();
  return true;
}

StagingFolder::~StagingFolder() {
  if (path_.empty()) return;
  Error error;
  if (!FileTree::removeTree(path_, &error)) VTLogError("failed to remove %@: %@", path_, error);
}
