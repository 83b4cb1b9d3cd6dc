#pragma once
// The 8-byte salt of a version-1 computer's stretched key: "salt" in the
// computer's folder at the target, cached at
// "<user library>/Cache.noindex/<target UUID>/<computer UUID>/salt.dat".
// A cached salt is always preferred to the target's, and never expires.
//
// Keeps only its target and computer UUID; any thread. Target access goes
// through a TargetFileConnection made for each operation.
#include <memory>
#include <optional>
#include <string>

#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class Target;
class TargetFileConnection;

class KivSalt {
 public:
  // "KivSaltErrorDomain"
  static const char* errorDomain();

  // Fails with -2 "no computer UUID given for salt file" for an empty
  // computer UUID, and with -1 when either UUID is not a UUID (they name
  // cache folders).
  static std::unique_ptr<KivSalt> create(std::shared_ptr<Target> target, std::string computerUUID,
                                         Error* error);

  // The cached salt; when it cannot be read, the target's (whose error is
  // the one reported), which is then cached (a failure of that is logged at
  // error level and the salt still returned). The length is not checked,
  // except that a cached file of more than 8 bytes counts as unreadable.
  std::optional<Data> saltData(TargetConnectionDelegate* delegate, Error* error) const;
  std::optional<Data> saltFromTarget(TargetConnectionDelegate* delegate, Error* error) const;
  // YES when the target has the salt; otherwise the cached salt is uploaded.
  // No salt in either place: -1 "salt data not found at target or in cache".
  bool ensureSaltExistsAtTarget(TargetConnectionDelegate* delegate, Error* error) const;
  bool ensureSaltExistsAtTarget(TargetFileConnection& connection, TargetConnectionDelegate* delegate,
                                Error* error) const;
  // 8 new random bytes.
  static std::optional<Data> createRandomSalt(Error* error);
  // The cached salt file's path.
  std::string localPath() const;

 private:
  KivSalt(std::shared_ptr<Target> target, std::string computerUUID);
  // The cached salt: -2 "%@ not found" when nothing is at the path; a
  // "UnixErrorDomain" error for anything but a regular file of at most 8
  // bytes.
  std::optional<Data> readLocalSalt(Error* error) const;

  const std::shared_ptr<Target> target_;
  const std::string computerUUID_;
};
