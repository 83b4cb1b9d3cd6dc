/*
 * Wraps renameat2 so that installing a bundle and undoing it are the same move with the paths
 * swapped; the `replaced` value set by putInPlace has to be handed on to takeBack.
 */
#include "commandline/lib/BundleExchange.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "keelson/shared/ErrorCodes.h"

namespace {

bool move(const std::string& from, const std::string& to, unsigned flags, Error* error) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return true;
  int e = errno;
  setError(error, Error::make(kUnixErrorDomain, e, "failed to move %@ to %@: %s", from, to, strerror(e)));
  return false;
}

}  // namespace

bool BundleExchange::putInPlace(const std::string& staged, const std::string& installed, bool* replaced,
                                Error* error) {
  // lstat does not follow links, so even a dangling symbolic link at the installed path counts as
  // something to exchange.
  struct stat st {};
  *replaced = lstat(installed.c_str(), &st) == 0;
  return move(staged, installed, *replaced ? RENAME_EXCHANGE : RENAME_NOREPLACE, error);
}

bool BundleExchange::takeBack(const std::string& staged, const std::string& installed, bool replaced, Error* error) {
  return move(installed, staged, replaced ? RENAME_EXCHANGE : RENAME_NOREPLACE, error);
}
