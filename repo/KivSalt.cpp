/*
 * Finds a computer's salt in two places, the local cache and the target, and copies it from one to
 * the other when needed. saltData reads the cache first and fills it from the target, while
 * ensureSaltExistsAtTarget asks the target first and fills it from the cache. Both tell an absent
 * salt from a failed read by the kErrorNotFound code. No state changes after construction; each
 * call reads the file or the target anew.
 */
#include "repo/KivSalt.h"

#include <utility>

#include "keelson/crypto/CryptoRandom.h"
#include "keelson/io/CachedFile.h"
#include "keelson/io/FileManagerExtra.h"
#include "keelson/io/Streams.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/targetconnection/TargetFileConnection.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/UUIDSyntax.h"
#include "repo/KeyFileFormat.h"

const char* KivSalt::errorDomain() { return "KivSaltErrorDomain"; }

KivSalt::KivSalt(std::shared_ptr<Target> target, std::string computerUUID)
    : target_(std::move(target)), computerUUID_(std::move(computerUUID)) {}

// The constructor is private, so every instance has passed these checks and localPath can put both
// UUIDs into a path unchecked. The target is dereferenced here and must not be null.
std::unique_ptr<KivSalt> KivSalt::create(std::shared_ptr<Target> target, std::string computerUUID,
                                         Error* error) {
  if (computerUUID.empty()) {
    setError(error, Error(errorDomain(), kErrorNotFound, "no computer UUID given for salt file"));
    return nullptr;
  }
  if (!UUIDSyntax::isValidUUID(computerUUID)) {
    setError(error, Error::make(errorDomain(), -1, "invalid computer UUID '%@'", computerUUID));
    return nullptr;
  }
  if (!UUIDSyntax::isValidUUID(target->targetUUID())) {
    setError(error, Error::make(errorDomain(), -1, "invalid target UUID '%@'", target->targetUUID()));
    return nullptr;
  }
  return std::unique_ptr<KivSalt>(new KivSalt(std::move(target), std::move(computerUUID)));
}

std::string KivSalt::localPath() const {
  return stringWithFormat("%@/Cache.noindex/%@/%@/%@", UserLibrary::kivUserLibraryPath(),
                          target_->targetUUID(), computerUUID_, KeyFileFormat::kLocalSaltFileName);
}

std::optional<Data> KivSalt::readLocalSalt(Error* error) const {
  const std::string path = localPath();
  // Read as an untrusted file of the user's home: a salt file holds 8
  // bytes, and anything else at the path counts as unreadable.
  Error readError;
  std::optional<Data> salt = CachedFile::contents(path, KeyFileFormat::kV1SaltLength, &readError);
  if (!salt) {
    // Absence is restated as this class's own kErrorNotFound, the code ensureSaltExistsAtTarget
    // tests; other errors pass through unchanged.
    if (CachedFile::isMissingFileError(readError)) {
      setError(error, Error::make(errorDomain(), kErrorNotFound, "%@ not found", path));
    } else {
      setError(error, std::move(readError));
    }
  }
  return salt;
}

std::optional<Data> KivSalt::saltData(TargetConnectionDelegate* delegate, Error* error) const {
  // The cache error is discarded on purpose: a damaged file leads to the target just as a missing
  // one does, and is then written over.
  if (auto cached = readLocalSalt(nullptr)) return cached;
  auto salt = saltFromTarget(delegate, error);
  if (!salt) return std::nullopt;
  const std::string path = localPath();
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  Error cacheError;
  // The write is tried only once the folder exists. Either failure lands in cacheError and not in
  // the caller's error, because the salt itself was obtained.
  if (!FileManagerExtra::ensureParentPathExistsForPath(path, owner.uid(), owner.gid(), &cacheError) ||
      !Streams::writeData(*salt, path, owner.uid(), owner.gid(), nullptr, &cacheError)) {
    VTLogError("error caching salt data to %@: %@", path, cacheError);
  }
  return salt;
}

// Neither consults nor fills the cache; saltData does both around this call.
std::optional<Data> KivSalt::saltFromTarget(TargetConnectionDelegate* delegate, Error* error) const {
  auto connection = TargetFileConnection::newConnection(target_, error);
  if (!connection) return std::nullopt;
  return connection->saltDataForComputerUUID(computerUUID_, delegate, error);
}

bool KivSalt::ensureSaltExistsAtTarget(TargetConnectionDelegate* delegate, Error* error) const {
  auto connection = TargetFileConnection::newConnection(target_, error);
  if (!connection) return false;
  return ensureSaltExistsAtTarget(*connection, delegate, error);
}

// Works on the caller's connection, so one already open can be reused; the other overload opens
// its own and comes here.
bool KivSalt::ensureSaltExistsAtTarget(TargetFileConnection& connection,
                                       TargetConnectionDelegate* delegate, Error* error) const {
  Error targetError;
  if (connection.saltDataForComputerUUID(computerUUID_, delegate, &targetError)) return true;
  // Only a not-found answer shows that the salt is absent. Any other failure, such as a lost
  // connection, stops here, so the cached salt is never uploaded over one that may exist.
  if (targetError.code() != kErrorNotFound) {
    VTLogError("error getting salt from target: %@", targetError);
    setError(error, targetError);
    return false;
  }
  Error readError;
  auto cached = readLocalSalt(&readError);
  if (!cached) {
    // An unreadable cache gives the caller the same -1 as an absent one, so the log is where the
    // difference shows.
    if (readError.code() != kErrorNotFound) {
      VTLogError("error reading cached salt file: %@", readError);
    }
    setError(error, Error(errorDomain(), -1, "salt data not found at target or in cache"));
    return false;
  }
  return connection.setSaltData(*cached, computerUUID_, delegate, error);
}

// Stores nothing; the caller has to put the bytes where they are needed.
std::optional<Data> KivSalt::createRandomSalt(Error* error) {
  return CryptoRandom::bytes(KeyFileFormat::kV1SaltLength, error);
}
