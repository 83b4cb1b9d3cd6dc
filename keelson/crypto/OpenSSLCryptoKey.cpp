/*
 * Derives an AES-256-CBC key and IV from a password and runs whole buffers through the cipher. The
 * two create functions fill cipher_, evpKey_ and iv_ before handing the object out, and nothing
 * writes them again until the destructor wipes them. The four public encrypt and decrypt methods
 * all end in crypt(), which keeps its working state in a local context. Errors mostly use
 * CryptoKey's domain; a failed TLS set-up passes on the one from OpenSSL::initializeSSL().
 */
#include "keelson/crypto/OpenSSLCryptoKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "keelson/crypto/CryptoKey.h"
#include "keelson/crypto/OpenSSL.h"
#include "keelson/shared/Log.h"

namespace {

// Lets unique_ptr free the context on each return path of crypt().
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// EVP update calls take an int length; longer inputs go through in pieces.
constexpr size_t kMaxUpdateLength = size_t{1} << 30;

bool checkPassword(const std::string& password, Error* error) {
  if (password.empty()) {
    setError(error, Error(CryptoKey::errorDomain(), -2, "missing encryption password"));
    return false;
  }
  return true;
}

}  // namespace

OpenSSLCryptoKey::OpenSSLCryptoKey() = default;

OpenSSLCryptoKey::~OpenSSLCryptoKey() {
  // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
  OPENSSL_cleanse(evpKey_, sizeof(evpKey_));
  OPENSSL_cleanse(iv_, sizeof(iv_));
}

std::unique_ptr<OpenSSLCryptoKey> OpenSSLCryptoKey::createWithPassword(
    const std::string& password, const std::optional<Data>& salt, Error* error) {
  // Checked before anything else, so an empty password reports -2 even when the salt is wrong too.
  if (!checkPassword(password, error)) return nullptr;
  if (!OpenSSL::initializeSSL(error)) return nullptr;
  // EVP_BytesToKey takes no salt length and reads exactly 8 bytes, so another size would be
  // over-read or cut short.
  if (salt && salt->size() != kSaltLength) {
    setError(error, Error(CryptoKey::errorDomain(), -1, "salt must be 8 bytes or nil"));
    return nullptr;
  }
  std::unique_ptr<OpenSSLCryptoKey> key(new OpenSSLCryptoKey());
  key->cipher_ = EVP_aes_256_cbc();
  if (key->cipher_ == nullptr) {
    setError(error, Error(CryptoKey::errorDomain(), -1, "cipher not found!"));
    return nullptr;
  }
  if (!salt) VTLogWarn("NULL salt value for CryptoKey");
  // An absent salt counts as no salt: PBKDF2 over an empty salt, and
  // EVP_BytesToKey without one.
  static const uint8_t noSalt[1] = {0};
  const uint8_t* saltBytes = salt ? salt->data() : noSalt;
  size_t saltLength = salt ? salt->size() : 0;

  // The password as a C string: its bytes up to the first NUL.
  size_t passwordLength = strnlen(password.c_str(), password.size());
  // Holds the PBKDF2 output, which then serves as the password of the second derivation; it is
  // wiped on both the failure and the success path.
  uint8_t derived[kStretchedLength];
  if (passwordLength > static_cast<size_t>(INT_MAX) ||
      PKCS5_PBKDF2_HMAC_SHA1(password.c_str(), static_cast<int>(passwordLength), saltBytes,
                             static_cast<int>(saltLength), kStretchRounds,
                             static_cast<int>(sizeof(derived)), derived) != 1) {
    OPENSSL_cleanse(derived, sizeof(derived));
    setError(error, Error(CryptoKey::errorDomain(), -1, "PKCS5_PBKDF2_HMAC_SHA1 failed"));
    return nullptr;
  }
  // Fills key and IV in one go: 32 + 16 = 48 bytes, taken from three chained 20-byte SHA-1
  // digests. Without a salt the pointer must be null, since any other pointer makes the library
  // read 8 bytes and noSalt has one.
  int keyLength = EVP_BytesToKey(key->cipher_, EVP_sha1(), salt ? saltBytes : nullptr, derived,
                                 static_cast<int>(sizeof(derived)), kStretchRounds, key->evpKey_,
                                 key->iv_);
  OPENSSL_cleanse(derived, sizeof(derived));
  // Zero is the library's failure value, tested apart from the length check so that the error
  // carries OpenSSL's own text.
  if (keyLength == 0) {
    setError(error,
             Error::make(CryptoKey::errorDomain(), -1, "EVP_BytesToKey: %@", OpenSSL::errorMessage()));
    return nullptr;
  }
  if (keyLength != static_cast<int>(kKeyLength)) {
    setError(error, Error(CryptoKey::errorDomain(), -1, "invalid key length -- should be 32 bytes"));
    return nullptr;
  }
  return key;
}

std::unique_ptr<OpenSSLCryptoKey> OpenSSLCryptoKey::createLegacyWithPassword(
    const std::string& password, Error* error) {
  if (!checkPassword(password, error)) return nullptr;
  if (!OpenSSL::initializeSSL(error)) return nullptr;
  // EVP_BytesToKey takes the length as an int. Unlike the stretched key, all the bytes count here,
  // those after a NUL included.
  if (password.size() > static_cast<size_t>(INT_MAX)) {
    setError(error, Error(CryptoKey::errorDomain(), -1, "invalid key length -- should be 32 bytes"));
    return nullptr;
  }
  std::unique_ptr<OpenSSLCryptoKey> key(new OpenSSLCryptoKey());
  key->cipher_ = EVP_aes_256_cbc();
  if (key->cipher_ == nullptr) {
    setError(error, Error(CryptoKey::errorDomain(), -1, "cipher not found!"));
    return nullptr;
  }
  // Three chained 16-byte MD5 digests give exactly the 48 bytes of key and IV. Changing the
  // digest, the round count or the missing salt would make data encrypted under existing legacy
  // keys unreadable.
  int keyLength = EVP_BytesToKey(key->cipher_, EVP_md5(), nullptr,
                                 reinterpret_cast<const uint8_t*>(password.data()),
                                 static_cast<int>(password.size()), 1, key->evpKey_, key->iv_);
  if (keyLength == 0) {
    setError(error,
             Error::make(CryptoKey::errorDomain(), -1, "EVP_BytesToKey: %@", OpenSSL::errorMessage()));
    return nullptr;
  }
  if (keyLength != static_cast<int>(kKeyLength)) {
    setError(error, Error(CryptoKey::errorDomain(), -1, "invalid key length -- should be 32 bytes"));
    return nullptr;
  }
  return key;
}

std::optional<Data> OpenSSLCryptoKey::encrypt(const Data& plaintext, Error* error) const {
  Data buffer;
  if (!crypt(true, plaintext, buffer, error)) return std::nullopt;
  return buffer;
}

bool OpenSSLCryptoKey::encrypt(const Data& plaintext, Data& buffer, Error* error) const {
  return crypt(true, plaintext, buffer, error);
}

std::optional<Data> OpenSSLCryptoKey::decrypt(const Data& ciphertext, Error* error) const {
  Data buffer;
  if (!crypt(false, ciphertext, buffer, error)) return std::nullopt;
  return buffer;
}

bool OpenSSLCryptoKey::decrypt(const Data& ciphertext, Data& buffer, Error* error) const {
  return crypt(false, ciphertext, buffer, error);
}

// The one path for both directions; the flag picks the cipher mode and the error texts. input and
// buffer must be different objects, because buffer is cleared before input is read.
bool OpenSSLCryptoKey::crypt(bool encrypting, const Data& input, Data& buffer, Error* error) const {
  const char* initName = encrypting ? "EVP_EncryptInit: %@" : "EVP_DecryptInit: %@";
  const char* updateName = encrypting ? "EVP_EncryptUpdate: %@" : "EVP_DecryptUpdate: %@";
  const char* finalName = encrypting ? "EVP_EncryptFinal: %@" : "EVP_DecryptFinal: %@";
  buffer.clear();
  // Returning before the final step is what keeps empty input from producing a padding block, or
  // from failing on a missing one when decrypting.
  if (input.empty()) return true;

  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher_, nullptr, evpKey_, iv_, encrypting ? 1 : 0) != 1) {
    setError(error, Error::make(CryptoKey::errorDomain(), -1, initName, OpenSSL::errorMessage()));
    return false;
  }
  // Room for the input plus one block of padding; cut to what was produced.
  buffer.resize(input.size() + kBlockLength);
  // Counts the output bytes, which can lag behind offset: the cipher holds back partial blocks,
  // and when decrypting also the last full one, until a later call.
  size_t produced = 0;
  for (size_t offset = 0; offset < input.size();) {
    size_t piece = input.size() - offset;
    if (piece > kMaxUpdateLength) piece = kMaxUpdateLength;
    int outLength = 0;
    if (EVP_CipherUpdate(ctx.get(), buffer.data() + produced, &outLength, input.data() + offset,
                         static_cast<int>(piece)) != 1) {
      buffer.clear();
      setError(error, Error::make(CryptoKey::errorDomain(), -1, updateName, OpenSSL::errorMessage()));
      return false;
    }
    produced += static_cast<size_t>(outLength);
    offset += piece;
  }
  int finalLength = 0;
  // Writes or checks the padding. Encrypting 16 bytes gives 16 from the update and 16 here,
  // filling the 32-byte buffer; 5 bytes give 0 and then 16, and the buffer of 21 is cut to 16.
  if (EVP_CipherFinal_ex(ctx.get(), buffer.data() + produced, &finalLength) != 1) {
    // The blocks before the last are already decrypted at this point, so they are wiped before the
    // buffer is emptied.
    if (!encrypting) OPENSSL_cleanse(buffer.data(), buffer.size());
    buffer.clear();
    setError(error, Error::make(CryptoKey::errorDomain(), -1, finalName, OpenSSL::errorMessage()));
    return false;
  }
  produced += static_cast<size_t>(finalLength);
  buffer.resize(produced);
  return true;
}
