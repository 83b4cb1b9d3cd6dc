/*
 * Maps backup passwords and the e-mail password to keychain labels and accounts, and hands each
 * keychain request to the object KeychainFactory supplies. Storing, reading and deleting a backup
 * password build the label with the same method, so an item is found again under the name it was
 * stored with. A backup password read tries the in-memory table first and the keychain second,
 * while the e-mail password comes from the keychain alone. Writing to the table and writing to the
 * keychain are separate calls, and neither does the other's work.
 */
#include "keelson/keychain/AppKeychain.h"

#include "keelson/keychain/KeychainFactory.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/UTF8.h"

namespace {
// Part of the stored labels: changing it would leave existing keychain items out of reach under
// their old names.
constexpr const char* kAppName = "Kiv";
constexpr const char* kEmailLabel = "Kiv Email";
constexpr const char* kEmailAccount = "Kiv";
}  // namespace

// The object is allocated once and never deleted, so no destructor runs at exit and code that runs
// late in shutdown can still use it. The language makes the first initialization of a local static
// safe between threads.
AppKeychain& AppKeychain::sharedAppKeychain() {
  static AppKeychain* shared = new AppKeychain();
  return *shared;
}

const char* AppKeychain::errorDomain() { return "AppKeychainErrorDomain"; }

// The result is both the key of the in-memory table and the label of the keychain item. For bucket
// "b" and computer "u" it is "Kiv Encryption:b:u".
std::string AppKeychain::encryptionPasswordLabelForS3BucketName(
    const std::string& bucketName, const std::string& computerUUID) const {
  return stringWithFormat("%@ Encryption:%@:%@", kAppName, bucketName, computerUUID);
}

std::optional<std::string> AppKeychain::encryptionPasswordForS3BucketName(
    const std::string& bucketName, const std::string& computerUUID, Error* error) {
  if (bucketName.empty()) {
    setError(error, Error(errorDomain(), kErrorNotFound, "No S3 bucket name given"));
    return std::nullopt;
  }
  if (computerUUID.empty()) {
    setError(error, Error(errorDomain(), kErrorNotFound, "No computerUUID given"));
    return std::nullopt;
  }
  std::string label = encryptionPasswordLabelForS3BucketName(bucketName, computerUUID);
  {
    // The lock covers only the table lookup and the copy of the password. It is released before
    // the keychain is asked, so a slow keychain does not hold up other threads.
    std::lock_guard<std::mutex> guard(lock_);
    auto it = encryptionKeysByLabel_.find(label);
    if (it != encryptionKeysByLabel_.end()) return it->second;
  }
  Error keychainError;
  std::optional<KeychainItem> item =
      KeychainFactory::keychain()->existingItemWithLabel(label, computerUUID, &keychainError);
  if (!item) {
    // Only the not-found case is reworded, to name the computer and the path; the code stays
    // kErrorNotFound so callers can still tell a missing password from a keychain that could not
    // be read.
    if (keychainError.code() == kErrorNotFound) {
      setError(error, Error::make(errorDomain(), kErrorNotFound,
                                  "Encryption password not found in keychain for computer UUID %@, path '%@'",
                                  computerUUID, bucketName));
    } else {
      setError(error, keychainError);
    }
    return std::nullopt;
  }
  std::string password = stringFromData(item->passwordData());
  if (!isValidUTF8(password)) {
    setError(error, Error::make(errorDomain(), -1,
                                "Encryption password in keychain for computer UUID %@, path '%@' is not UTF-8 text",
                                computerUUID, bucketName));
    return std::nullopt;
  }
  return password;
}

// A second call for the same bucket and computer replaces the first password. Both names must be
// non-empty for the entry to be of use, since encryptionPasswordForS3BucketName refuses empty ones
// before it looks in the table.
void AppKeychain::setEncryptionKeyInMemory(const std::string& password, const std::string& bucketName,
                                           const std::string& computerUUID) {
  std::string label = encryptionPasswordLabelForS3BucketName(bucketName, computerUUID);
  std::lock_guard<std::mutex> guard(lock_);
  encryptionKeysByLabel_[label] = password;
}

bool AppKeychain::setEncryptionKeyInKeychain(
    const std::string& password, const std::string& bucketName, const std::string& computerUUID,
    const std::optional<std::vector<std::string>>& trustedAppPaths, Error* error) {
  std::string label = encryptionPasswordLabelForS3BucketName(bucketName, computerUUID);
  std::shared_ptr<Keychain> keychain = KeychainFactory::keychain();
  // Removing first makes the new item carry the given access list; an
  // update would keep the old one.
  keychain->destroyItemForLabel(label, computerUUID, nullptr);
  // The result of the removal above is ignored, so success and the reported error depend on this
  // call alone.
  return keychain
      ->createOrUpdateItemWithLabel(label, computerUUID, dataFromString(password), trustedAppPaths,
                                    error)
      .has_value();
}

bool AppKeychain::deleteEncryptionKeyInKeychain(const std::string& bucketName,
                                                const std::string& computerUUID, Error* error) {
  std::string label = encryptionPasswordLabelForS3BucketName(bucketName, computerUUID);
  return KeychainFactory::keychain()->destroyItemForLabel(label, computerUUID, error);
}

std::optional<std::string> AppKeychain::emailPassword(Error* error) {
  Error keychainError;
  std::optional<KeychainItem> item =
      KeychainFactory::keychain()->existingItemWithLabel(kEmailLabel, kEmailAccount, &keychainError);
  if (!item) {
    if (keychainError.code() == kErrorNotFound) {
      setError(error, Error(errorDomain(), kErrorNotFound, "Email password not found"));
    } else {
      setError(error, keychainError);
    }
    return std::nullopt;
  }
  std::string password = stringFromData(item->passwordData());
  if (!isValidUTF8(password)) {
    setError(error, Error(errorDomain(), -1, "Email password in keychain is not UTF-8 text"));
    return std::nullopt;
  }
  return password;
}

bool AppKeychain::setEmailPassword(const std::string& password,
                                   const std::optional<std::vector<std::string>>& trustedAppPaths,
                                   Error* error) {
  std::shared_ptr<Keychain> keychain = KeychainFactory::keychain();
  // An empty password is a request to delete, so it is never stored as an item and the access list
  // plays no part.
  if (password.empty()) return keychain->destroyItemForLabel(kEmailLabel, kEmailAccount, error);
  return keychain
      ->createOrUpdateItemWithLabel(kEmailLabel, kEmailAccount, dataFromString(password),
                                    trustedAppPaths, error)
      .has_value();
}
