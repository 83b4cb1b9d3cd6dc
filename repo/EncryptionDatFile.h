#pragma once
// The encryption dat file of one computer at one target
// ("encryptionv<N>.dat", layout in KeyFileFormat.h): the computer's random
// master keys, encrypted under keys derived from the encryption password. It
// lives in the computer's folder at the target, and a copy in the local
// cache at "<cache>/<target UUID>/<computer UUID>/encryptionv<N>.dat".
//
// A file is made by a lookup or a creation and never changes afterwards, so
// any thread may read it. Target access goes through a TargetFileConnection
// made for each operation and released after it. The password and the
// master keys are wiped from memory when the object is destroyed; neither is
// ever logged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class Target;

class EncryptionDatFile {
 public:
  // "EncryptionDatFileErrorDomain"
  static const char* errorDomain();

  // The computer's dat file, trying in order the local cache for versions
  // 3, 2 and 1, then the target for versions 3, 2 and 1. Each file found is
  // checked with the password. The next place is tried only when the
  // current one failed with code -2 (any domain); any other failure, a wrong
  // password among them, ends the lookup with that error. A file found at the
  // target is written to the local cache first (a failure of that is only
  // logged). With no file anywhere: -2 "no encryption dat file found for
  // target %@ computerUUID %@".
  static std::shared_ptr<EncryptionDatFile> encryptionDatFileForTarget(
      const std::shared_ptr<Target>& target, const std::string& computerUUID,
      const std::string& encryptionPassword, TargetConnectionDelegate* delegate, Error* error);

  // The computer's encryption password from the keychain
  // (AppKeychain::encryptionPasswordForS3BucketName, the bucket name being
  // the last path component of the target endpoint's path); its error
  // (AppKeychainErrorDomain -2 when missing) otherwise.
  static std::optional<std::string> encryptionPassword(const Target& target,
                                                       const std::string& computerUUID, Error* error);

  // Makes sure the version's file is at the target: YES when it is there;
  // when only the local cache has it, it is uploaded. With no file in either
  // place: YES when `missingEverywhereIsSuccess`, else the target's -2
  // error. The password comes from the keychain; any other failure fails.
  static bool ensureDatFileExistsAtTarget(const std::shared_ptr<Target>& target,
                                          const std::string& computerUUID, int32_t encryptionVersion,
                                          bool missingEverywhereIsSuccess,
                                          TargetConnectionDelegate* delegate, Error* error);

  // One version from one place, read and checked. A missing cached file
  // gives -2 "encryption dat file cache not found"; a missing remote file
  // the connection's -2. Anything at the cache path but a regular file of
  // at most KeyFileFormat::kMaxFileLength bytes (a link, a FIFO, a device, a
  // longer file) is a damaged cache: a "UnixErrorDomain" error, found
  // without blocking and without reading more than that.
  static std::shared_ptr<EncryptionDatFile> createFromLocalCache(const std::string& encryptionPassword,
                                                                 const std::shared_ptr<Target>& target,
                                                                 const std::string& computerUUID,
                                                                 int32_t encryptionVersion,
                                                                 Error* error);
  static std::shared_ptr<EncryptionDatFile> createFromTarget(const std::string& encryptionPassword,
                                                             const std::shared_ptr<Target>& target,
                                                             const std::string& computerUUID,
                                                             int32_t encryptionVersion,
                                                             TargetConnectionDelegate* delegate,
                                                             Error* error);

  // A new version-3 file with 96 fresh random master keys, stored as below.
  static std::shared_ptr<EncryptionDatFile> createV3WithRandomMasterKeys(
      const std::string& encryptionPassword, const std::shared_ptr<Target>& target,
      const std::string& computerUUID, TargetConnectionDelegate* delegate, Error* error);
  // A new file of these master keys: any cached file of the version is
  // deleted (a failure fails), the file is written to the target (a failure
  // fails), then to the local cache (a failure is only logged).
  static std::shared_ptr<EncryptionDatFile> createWithMasterKeys(
      const Data& masterKeys, const std::string& encryptionPassword,
      const std::shared_ptr<Target>& target, const std::string& computerUUID,
      int32_t encryptionVersion, TargetConnectionDelegate* delegate, Error* error);
  // The file bytes for the master keys, with a fresh random salt and IV.
  // Versions 2 and 3 need 64 or 96 bytes: -1 "master key data must be %ld
  // bytes".
  static std::optional<Data> generateDataWithMasterKeys(const Data& masterKeys,
                                                        const std::string& encryptionPassword,
                                                        int32_t encryptionVersion, Error* error);

  // Only stores its arguments.
  EncryptionDatFile(std::string encryptionPassword, std::shared_ptr<Target> target,
                    std::string computerUUID, int32_t encryptionVersion, Data data,
                    Data masterKeys);
  ~EncryptionDatFile();
  EncryptionDatFile(const EncryptionDatFile&) = delete;
  EncryptionDatFile& operator=(const EncryptionDatFile&) = delete;

  int32_t encryptionVersion() const { return encryptionVersion_; }
  // The decrypted master keys: 96 bytes (version 3), 64 (version 2), or the
  // version-1 text's bytes.
  const Data& masterKeys() const { return masterKeys_; }
  // The file's bytes as stored.
  const Data& data() const { return data_; }

  // Atomic write of the file's bytes to the target.
  bool saveToTarget(TargetConnectionDelegate* delegate, Error* error) const;
  // Atomic write to the local cache, creating the folders, with the
  // process-wide cache owner.
  bool saveToLocalCache(Error* error) const;
  // Removes the cached copy; an absent one counts as removed.
  bool deleteLocalCache(Error* error) const;
  // "<cache>/<target UUID>/<computer UUID>/encryptionv<N>.dat", or nothing
  // (-1) when either UUID is not a UUID.
  std::optional<std::string> cachePath(Error* error) const;

 private:
  bool loadFromLocalCache(Error* error);
  bool loadFromTarget(TargetConnectionDelegate* delegate, Error* error);
  // Checks `data_` and decrypts the master keys into `masterKeys_`.
  bool loadPrivateKeyFromData(Error* error);

  std::string encryptionPassword_;
  const std::shared_ptr<Target> target_;
  const std::string computerUUID_;
  const int32_t encryptionVersion_;
  Data data_;
  Data masterKeys_;
};
