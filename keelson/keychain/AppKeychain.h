#pragma once
// The process-wide keeper of the labels of the system's own keychain items:
// the backup encryption password of each computer at a target, and the
// e-mail password. Passwords put into its in-memory table are served before
// the keychain is asked.
//
// Made on first use and alive until exit; every method may be called from
// any thread (the in-memory table is guarded by a lock). Keychain calls go
// through KeychainFactory::keychain() on the calling thread.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelson/shared/Error.h"

class AppKeychain {
 public:
  static AppKeychain& sharedAppKeychain();

  AppKeychain(const AppKeychain&) = delete;
  AppKeychain& operator=(const AppKeychain&) = delete;

  // "AppKeychainErrorDomain".
  static const char* errorDomain();

  // "Kiv Encryption:<bucket name>:<computer UUID>".
  std::string encryptionPasswordLabelForS3BucketName(const std::string& bucketName,
                                                     const std::string& computerUUID) const;

  // The computer's backup encryption password: from the in-memory table,
  // else the keychain item (that label, account = computer UUID) read as
  // UTF-8. Fails with -2 "No S3 bucket name given" / "No computerUUID given"
  // for an empty argument; -2 "Encryption password not found in keychain
  // for computer UUID %@, path '%@'" when the item does not exist; -1 when
  // its bytes are not UTF-8; other keychain errors unchanged.
  std::optional<std::string> encryptionPasswordForS3BucketName(const std::string& bucketName,
                                                               const std::string& computerUUID,
                                                               Error* error);

  // Puts the password in the in-memory table only.
  void setEncryptionKeyInMemory(const std::string& password, const std::string& bucketName,
                                const std::string& computerUUID);
  // Removes any keychain item of that label and account, then creates it
  // anew with the trusted application paths.
  bool setEncryptionKeyInKeychain(const std::string& password, const std::string& bucketName,
                                  const std::string& computerUUID,
                                  const std::optional<std::vector<std::string>>& trustedAppPaths,
                                  Error* error);
  bool deleteEncryptionKeyInKeychain(const std::string& bucketName, const std::string& computerUUID,
                                     Error* error);

  // The item "Kiv Email", account "Kiv"; -2 "Email password not found".
  std::optional<std::string> emailPassword(Error* error);
  // An empty password removes the item; otherwise it is created or updated.
  bool setEmailPassword(const std::string& password,
                        const std::optional<std::vector<std::string>>& trustedAppPaths,
                        Error* error);

 private:
  AppKeychain() = default;

  std::mutex lock_;  // guards encryptionKeysByLabel_
  std::map<std::string, std::string> encryptionKeysByLabel_;
};
