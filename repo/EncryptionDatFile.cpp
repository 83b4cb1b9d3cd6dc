/*
 * Creates, reads and stores the password-protected file that carries a computer's master keys, at
 * the target and as a copy in the local cache. Password and salt give an AES key and an HMAC key,
 * and the HMAC is checked before anything is decrypted. Loading fills an object's raw bytes first
 * and its master keys from them, so callers get either an object with usable keys or null. The
 * error code kErrorNotFound steers the control flow: it alone lets a search go on to another
 * version or place, while other errors end it.
 */
#include "repo/EncryptionDatFile.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "keelson/crypto/AES256CBC.h"
#include "keelson/crypto/CryptoRandom.h"
#include "keelson/io/CachedFile.h"
#include "keelson/io/FileManagerExtra.h"
#include "keelson/io/Streams.h"
#include "keelson/keychain/AppKeychain.h"
#include "keelson/shared/CacheOwnership.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/crypto/PBKDF2.h"
#include "keelson/targetconnection/TargetFileConnection.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/UUIDSyntax.h"
#include "repo/KeyFileFormat.h"

namespace {

using namespace KeyFileFormat;

// The 64 derived bytes: AES key, then HMAC key.
bool deriveKeys(const std::string& password, const uint8_t* salt, uint8_t* derived) {
  // The iteration count and the derived length belong to the file format: with either changed,
  // existing files would fail their HMAC check. The password's bytes are used as they are, so the
  // same text in another encoding gives other keys.
  return PBKDF2::hmacSHA1(reinterpret_cast<const uint8_t*>(password.data()), password.size(), salt, kSaltLength,
                          kPBKDF2Iterations, derived, kDerivedLength);
}

// The key must have kDerivedKeyLength bytes and the output room for a whole SHA-256 digest (32
// bytes), because HMAC is not told the buffer's size. A digest of unexpected length counts as
// failure.
bool hmacSHA256(const uint8_t* key, const uint8_t* data, size_t length, uint8_t* out) {
  unsigned int outLength = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(kDerivedKeyLength), data, length, out,
              &outLength) != nullptr &&
         outLength == kHMACLength;
}

}  // namespace

const char* EncryptionDatFile::errorDomain() { return "EncryptionDatFileErrorDomain"; }

// Nothing is read or checked here. The two loading factories pass empty data and keys and fill
// them afterwards; createWithMasterKeys passes both complete.
EncryptionDatFile::EncryptionDatFile(std::string encryptionPassword, std::shared_ptr<Target> target,
                                     std::string computerUUID, int32_t encryptionVersion, Data data,
                                     Data masterKeys)
    : encryptionPassword_(std::move(encryptionPassword)),
      target_(std::move(target)),
      computerUUID_(std::move(computerUUID)),
      encryptionVersion_(encryptionVersion),
      data_(std::move(data)),
      masterKeys_(std::move(masterKeys)) {}

// Freed memory keeps its contents, so the secrets are overwritten first; OPENSSL_cleanse is used
// because a compiler may drop a plain memset before a release. The file bytes in data_ hold the
// keys only in encrypted form and are left alone.
EncryptionDatFile::~EncryptionDatFile() {
  OPENSSL_cleanse(encryptionPassword_.data(), encryptionPassword_.size());
  OPENSSL_cleanse(masterKeys_.data(), masterKeys_.size());
}

// Searches all versions in the cache, newest first, before the first request to the target. A
// cached older version is therefore returned without asking whether the target has a newer one.
std::shared_ptr<EncryptionDatFile> EncryptionDatFile::encryptionDatFileForTarget(
    const std::shared_ptr<Target>& target, const std::string& computerUUID,
    const std::string& encryptionPassword, TargetConnectionDelegate* delegate, Error* error) {
  for (int32_t version = kNewestVersion; version >= kOldestVersion; version--) {
    Error myError;
    auto file = createFromLocalCache(encryptionPassword, target, computerUUID, version, &myError);
    if (file) return file;
    // Only an absent file moves the search on. A cached file that is there but fails, for example
    // because the password does not match its HMAC, ends the search with that error, and the
    // target is not asked.
    if (myError.code() != kErrorNotFound) {
      setError(error, myError);
      return nullptr;
    }
  }
  for (int32_t version = kNewestVersion; version >= kOldestVersion; version--) {
    Error myError;
    auto file = createFromTarget(encryptionPassword, target, computerUUID, version, delegate,
                                 &myError);
    if (file) {
      Error saveError;
      // The keys are already loaded and checked at this point, so a failed cache write is only
      // logged; a later search will simply have to ask the target again.
      if (!file->saveToLocalCache(&saveError)) {
        VTLogError("failed to save encryption dat file to local cache: %@", saveError);
      }
      return file;
    }
    if (myError.code() != kErrorNotFound) {
      setError(error, myError);
      return nullptr;
    }
  }
  // Reached only when each version was reported absent in both the cache and the target.
  setError(error, Error::make(errorDomain(), kErrorNotFound,
                              "no encryption dat file found for target %@ computerUUID %@", target,
                              computerUUID));
  return nullptr;
}

// The keychain is asked by the last component of the endpoint and the computer UUID, so two
// targets that agree in both ask for the same password.
std::optional<std::string> EncryptionDatFile::encryptionPassword(const Target& target,
                                                                const std::string& computerUUID,
                                                                Error* error) {
  return AppKeychain::sharedAppKeychain().encryptionPasswordForS3BucketName(
      target.endpoint().lastPathComponent(), computerUUID, error);
}

// Asks the target first and, if the file is absent there, uploads the cached copy of the same
// version. That copy goes through the full load with the password before it is sent, so one that
// fails its HMAC is reported instead of uploaded.
bool EncryptionDatFile::ensureDatFileExistsAtTarget(const std::shared_ptr<Target>& target,
                                                    const std::string& computerUUID,
                                                    int32_t encryptionVersion,
                                                    bool missingEverywhereIsSuccess,
                                                    TargetConnectionDelegate* delegate, Error* error) {
  auto password = encryptionPassword(*target, computerUUID, error);
  if (!password) return false;
  Error targetError;
  // From here on each outcome is recorded in ok rather than returned at once, so that every path
  // reaches the wiping of the password at the end.
  bool ok = false;
  if (createFromTarget(*password, target, computerUUID, encryptionVersion, delegate, &targetError)) {
    ok = true;
  } else if (targetError.code() != kErrorNotFound) {
    setError(error, targetError);
  } else {
    Error cacheError;
    auto cached = createFromLocalCache(*password, target, computerUUID, encryptionVersion, &cacheError);
    if (cached) {
      ok = cached->saveToTarget(delegate, error);
    } else if (cacheError.code() == kErrorNotFound) {
      // Absent in both places: the caller decides whether that is a failure, and if so it gets the
      // target's error, not the cache's.
      ok = missingEverywhereIsSuccess;
      if (!ok) setError(error, targetError);
    } else {
      setError(error, cacheError);
    }
  }
  OPENSSL_cleanse(password->data(), password->size());
  return ok;
}

// Returns an object only when its bytes were read, authenticated and decrypted; a half-loaded one
// never leaves this function.
std::shared_ptr<EncryptionDatFile> EncryptionDatFile::createFromLocalCache(
    const std::string& encryptionPassword, const std::shared_ptr<Target>& target,
    const std::string& computerUUID, int32_t encryptionVersion, Error* error) {
  auto file = std::make_shared<EncryptionDatFile>(encryptionPassword, target, computerUUID,
                                                  encryptionVersion, Data(), Data());
  if (!file->loadFromLocalCache(error)) return nullptr;
  return file;
}

std::shared_ptr<EncryptionDatFile> EncryptionDatFile::createFromTarget(
    const std::string& encryptionPassword, const std::shared_ptr<Target>& target,
    const std::string& computerUUID, int32_t encryptionVersion, TargetConnectionDelegate* delegate,
    Error* error) {
  auto file = std::make_shared<EncryptionDatFile>(encryptionPassword, target, computerUUID,
                                                  encryptionVersion, Data(), Data());
  if (!file->loadFromTarget(delegate, error)) return nullptr;
  return file;
}

// Both UUIDs are checked before they become folder names, so a value containing "/" or ".." cannot
// lead the path out of the cache folder. The version goes into the file name, and reading, writing
// and deleting all take their path from here.
std::optional<std::string> EncryptionDatFile::cachePath(Error* error) const {
  if (!UUIDSyntax::isValidUUID(target_->targetUUID())) {
    setError(error, Error::make(errorDomain(), -1, "invalid target UUID '%@'", target_->targetUUID()));
    return std::nullopt;
  }
  if (!UUIDSyntax::isValidUUID(computerUUID_)) {
    setError(error, Error::make(errorDomain(), -1, "invalid computer UUID '%@'", computerUUID_));
    return std::nullopt;
  }
  return stringWithFormat("%@/%@/%@/", UserLibrary::kivCachePath(), target_->targetUUID(),
                          computerUUID_) +
         stringWithFormat(kFileNameFormat, encryptionVersion_);
}

bool EncryptionDatFile::loadFromLocalCache(Error* error) {
  auto path = cachePath(error);
  if (!path) return false;
  // The cache lies in the user's home: whatever is at the path is read as
  // an untrusted file, and no more of it than a dat file can have.
  Error readError;
  auto bytes = CachedFile::contents(*path, kMaxFileLength, &readError);
  if (!bytes) {
    // A missing file is turned into this class's kErrorNotFound, the code the searches compare
    // with; other read failures are passed on unchanged and so stop them.
    if (CachedFile::isMissingFileError(readError)) {
      setError(error, Error(errorDomain(), kErrorNotFound, "encryption dat file cache not found"));
    } else {
      setError(error, std::move(readError));
    }
    return false;
  }
  data_ = std::move(*bytes);
  return loadPrivateKeyFromData(error);
}

// Errors of the connection are passed on as they come. The version search goes on only if an
// absent file arrives with the code kErrorNotFound.
bool EncryptionDatFile::loadFromTarget(TargetConnectionDelegate* delegate, Error* error) {
  auto connection = TargetFileConnection::newConnection(target_, error);
  if (!connection) return false;
  auto bytes = connection->encryptionDataForComputerUUID(computerUUID_, encryptionVersion_, delegate,
                                                         error);
  if (!bytes) return false;
  data_ = std::move(*bytes);
  return loadPrivateKeyFromData(error);
}

// Takes data_ apart in a fixed order: length, header, key derivation, HMAC, decryption, key
// length. masterKeys_ is replaced only after the last check, so a failure leaves the earlier keys
// in place.
bool EncryptionDatFile::loadPrivateKeyFromData(Error* error) {
  // Requires at least one byte of ciphertext, which also keeps the reads at fixed offsets below
  // within the data.
  if (data_.size() <= kCiphertextOffset) {
    setError(error, Error(errorDomain(), -1, "not enough bytes in dat file"));
    return false;
  }
  if (memcmp(data_.data(), kHeader, kHeaderLength) != 0) {
    setError(error, Error(errorDomain(), -1, "invalid header"));
    return false;
  }
  uint8_t derived[kDerivedLength];
  if (!deriveKeys(encryptionPassword_, data_.data() + kSaltOffset, derived)) {
    OPENSSL_cleanse(derived, sizeof(derived));
    setError(error, Error(errorDomain(), -1, "PKCS5_PBKDF2_HMAC_SHA1 failed"));
    return false;
  }
  uint8_t mac[kHMACLength];
  // The HMAC covers everything from the IV to the end of the file. The salt lies outside that
  // range, but a changed salt derives other keys and so fails the comparison too.
  const bool macComputed = hmacSHA256(derived + kDerivedKeyLength, data_.data() + kIVOffset,
                                      data_.size() - kIVOffset, mac);
  // A wrong password is noticed here, since it derives another HMAC key. CRYPTO_memcmp takes the
  // same time wherever the first difference lies.
  if (!macComputed || CRYPTO_memcmp(mac, data_.data() + kHMACOffset, kHMACLength) != 0) {
    OPENSSL_cleanse(derived, sizeof(derived));
    setError(error, Error(errorDomain(), -1, "HMACSHA256 of encryption dat file does not match"));
    return false;
  }
  Data masterKeys;
  const int32_t status =
      AES256CBC::decrypt(derived, data_.data() + kIVOffset, data_.data() + kCiphertextOffset,
                         data_.size() - kCiphertextOffset, masterKeys);
  // Wiped before the status is looked at, so none of the returns below has to do it.
  OPENSSL_cleanse(derived, sizeof(derived));
  // The decryption gets a buffer as large as the ciphertext; what it may
  // hold is the room readers have always given the master keys.
  const size_t room = encryptionVersion_ == 3 ? kMaxMasterKeysLengthV3 : kMaxMasterKeysLength;
  if (status != AES256CBC::kSuccess || masterKeys.size() > room) {
    OPENSSL_cleanse(masterKeys.data(), masterKeys.size());
    setError(error, Error(errorDomain(), -1, "decrypt failed"));
    return false;
  }
  // Versions 2 and 3 have an exact key length; for another version expected stays 0 and only the
  // upper limit above applies.
  size_t expected = 0;
  if (encryptionVersion_ == 3) expected = kMasterKeysLengthV3;
  if (encryptionVersion_ == 2) expected = kMasterKeysLengthV2;
  if (expected != 0 && masterKeys.size() != expected) {
    setError(error, Error::make(errorDomain(), -1, "unexpected master keys length %ld (expected %ld)",
                                masterKeys.size(), expected));
    OPENSSL_cleanse(masterKeys.data(), masterKeys.size());
    return false;
  }
  // The old keys are wiped before the move, which gives up their buffer without clearing it. On a
  // first load it is empty.
  OPENSSL_cleanse(masterKeys_.data(), masterKeys_.size());
  masterKeys_ = std::move(masterKeys);
  return true;
}

// Builds the complete file in memory: header, salt, HMAC, IV, ciphertext, the layout
// loadPrivateKeyFromData reads. Key lengths that the loader would refuse for versions 2 and 3 are
// refused here before any work is done.
std::optional<Data> EncryptionDatFile::generateDataWithMasterKeys(const Data& masterKeys,
                                                                  const std::string& encryptionPassword,
                                                                  int32_t encryptionVersion,
                                                                  Error* error) {
  size_t expected = 0;
  if (encryptionVersion == 3) expected = kMasterKeysLengthV3;
  if (encryptionVersion == 2) expected = kMasterKeysLengthV2;
  if (expected != 0 && masterKeys.size() != expected) {
    setError(error, Error::make(errorDomain(), -1, "master key data must be %ld bytes", expected));
    return std::nullopt;
  }
  // Salt and IV are drawn anew on each call, so the same master keys and password give different
  // file bytes every time. Both are stored unencrypted because the reader needs them to derive the
  // keys and decrypt.
  uint8_t salt[kSaltLength];
  uint8_t iv[kIVLength];
  if (!CryptoRandom::fill(salt, sizeof(salt), error) || !CryptoRandom::fill(iv, sizeof(iv), error)) {
    return std::nullopt;
  }
  uint8_t derived[kDerivedLength];
  if (!deriveKeys(encryptionPassword, salt, derived)) {
    OPENSSL_cleanse(derived, sizeof(derived));
    setError(error, Error(errorDomain(), -1, "PKCS5_PBKDF2_HMAC_SHA1 failed"));
    return std::nullopt;
  }
  Data ciphertext;
  if (AES256CBC::encrypt(derived, iv, masterKeys.data(), masterKeys.size(), ciphertext) !=
      AES256CBC::kSuccess) {
    OPENSSL_cleanse(derived, sizeof(derived));
    setError(error, Error(errorDomain(), -1, "failed to encrypt master keys"));
    return std::nullopt;
  }
  Data out;
  out.reserve(kCiphertextOffset + ciphertext.size());
  out.insert(out.end(), kHeader, kHeader + kHeaderLength);
  out.insert(out.end(), salt, salt + kSaltLength);
  out.resize(kIVOffset);  // the HMAC's place, filled below
  out.insert(out.end(), iv, iv + kIVLength);
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  // Computed last, because it covers the IV and ciphertext just appended. The range must stay the
  // same as in loadPrivateKeyFromData, or new files could not be read back.
  const bool macComputed = hmacSHA256(derived + kDerivedKeyLength, out.data() + kIVOffset,
                                      out.size() - kIVOffset, out.data() + kHMACOffset);
  OPENSSL_cleanse(derived, sizeof(derived));
  if (!macComputed) {
    setError(error, Error(errorDomain(), -1, "failed to encrypt master keys"));
    return std::nullopt;
  }
  return out;
}

std::shared_ptr<EncryptionDatFile> EncryptionDatFile::createV3WithRandomMasterKeys(
    const std::string& encryptionPassword, const std::shared_ptr<Target>& target,
    const std::string& computerUUID, TargetConnectionDelegate* delegate, Error* error) {
  auto masterKeys = CryptoRandom::bytes(kMasterKeysLengthV3, error);
  if (!masterKeys) return nullptr;
  auto file = createWithMasterKeys(*masterKeys, encryptionPassword, target, computerUUID, 3,
                                   delegate, error);
  // The object keeps its own copy of the keys, so this one is wiped whether or not the creation
  // succeeded.
  OPENSSL_cleanse(masterKeys->data(), masterKeys->size());
  return file;
}

// Encrypts first, so a bad key length or a failed encryption changes neither the cache nor the
// target.
std::shared_ptr<EncryptionDatFile> EncryptionDatFile::createWithMasterKeys(
    const Data& masterKeys, const std::string& encryptionPassword,
    const std::shared_ptr<Target>& target, const std::string& computerUUID,
    int32_t encryptionVersion, TargetConnectionDelegate* delegate, Error* error) {
  auto data = generateDataWithMasterKeys(masterKeys, encryptionPassword, encryptionVersion, error);
  if (!data) return nullptr;
  auto file = std::make_shared<EncryptionDatFile>(encryptionPassword, target, computerUUID,
                                                  encryptionVersion, std::move(*data), masterKeys);
  // The cached copy of this version goes before the upload. Searches ask the cache first, so an
  // old copy left behind after a successful upload and a failed cache write would keep supplying
  // the old master keys.
  if (!file->deleteLocalCache(error)) return nullptr;
  if (!file->saveToTarget(delegate, error)) return nullptr;
  Error saveError;
  // The target already has the file, so this failure is only logged; with the old copy deleted, a
  // later search for this version falls through to the target.
  if (!file->saveToLocalCache(&saveError)) {
    VTLogError("failed to save new EncryptionDatFile to local cache: %@", saveError);
  }
  return file;
}

// Sends data_ exactly as loaded or generated, still encrypted; nothing is encrypted anew, so the
// target and the cache get the same bytes.
bool EncryptionDatFile::saveToTarget(TargetConnectionDelegate* delegate, Error* error) const {
  auto connection = TargetFileConnection::newConnection(target_, error);
  if (!connection) return false;
  return connection->setEncryptionData(data_, computerUUID_, encryptionVersion_, delegate, error);
}

bool EncryptionDatFile::saveToLocalCache(Error* error) const {
  auto path = cachePath(error);
  if (!path) return false;
  CacheOwnership& owner = CacheOwnership::sharedCacheOwnership();
  // The folders must exist before the file can be written. Folders and file are given the cache
  // owner's user and group ids, not simply those of the running process.
  if (!FileManagerExtra::ensureParentPathExistsForPath(*path, owner.uid(), owner.gid(), error)) {
    return false;
  }
  if (!Streams::writeData(data_, *path, owner.uid(), owner.gid(), nullptr, error)) return false;
  VTLogDetail("wrote encryption dat file to %@", *path);
  return true;
}

bool EncryptionDatFile::deleteLocalCache(Error* error) const {
  auto path = cachePath(error);
  if (!path) return false;
  // A file that is already absent is the wanted result, so ENOENT counts as success.
  if (unlink(path->c_str()) != 0 && errno != ENOENT) {
    // errno is copied at once because the calls that build and log the message may change it.
    const int e = errno;
    Error err = Error::make(kUnixErrorDomain, e, "unlink(%@): %s", *path, strerror(e));
    VTLogError("%@", err);
    setError(error, err);
    return false;
  }
  return true;
}
