/*
 * Encrypts and decrypts whole buffers through OpenSSL's EVP interface. The public functions check
 * lengths and size the output, then hand the work to crypt(), which feeds the cipher in pieces and
 * finishes with the padding. Failures come back as status codes, and output bytes already written
 * by a failed cipher run are wiped.
 */
#include "keelson/crypto/AES256CBC.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace {

// Frees the context on each return path of crypt(); OpenSSL clears the key material in it as it
// does so.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// EVP update calls take an int length; longer inputs go through in pieces
// that are whole blocks.
constexpr size_t kMaxUpdateLength = size_t{1} << 30;

// `output` holds at least length + 16 bytes (the padding block, or what
// the cipher holds back while decrypting).
int32_t crypt(bool encrypting, const uint8_t* key, const uint8_t* iv, const uint8_t* input,
              size_t length, uint8_t* output, size_t* outputLength) {
  *outputLength = 0;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return AES256CBC::kMemoryFailure;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypting ? 1 : 0) != 1) {
    return AES256CBC::kParamError;
  }
  size_t done = 0;
  size_t produced = 0;
  // Empty input skips the loop, and when encrypting the final call alone then writes the 16 bytes
  // of padding.
  while (done < length) {
    const size_t piece = std::min(length - done, kMaxUpdateLength);
    int outLength = 0;
    if (EVP_CipherUpdate(ctx.get(), output + produced, &outLength, input + done,
                         static_cast<int>(piece)) != 1) {
      OPENSSL_cleanse(output, produced);
      return AES256CBC::kParamError;
    }
    done += piece;
    // Decrypting holds the last block back, so this count can trail the input: 32 bytes that
    // encrypt 20 give 16 here and 4 from the final call.
    produced += static_cast<size_t>(outLength);
  }
  int finalLength = 0;
  if (EVP_CipherFinal_ex(ctx.get(), output + produced, &finalLength) != 1) {
    OPENSSL_cleanse(output, produced);
    // The final call is where the padding is checked, so its failure while decrypting is reported
    // as a decode error.
    return encrypting ? AES256CBC::kParamError : AES256CBC::kDecodeError;
  }
  *outputLength = produced + static_cast<size_t>(finalLength);
  return AES256CBC::kSuccess;
}

}  // namespace

int32_t AES256CBC::encrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* input,
                           size_t length, uint8_t* output, size_t capacity, size_t* outputLength) {
  *outputLength = 0;
  // encryptedLength adds up to 16 bytes; without this bound the sum could wrap to a small number
  // and pass the capacity test.
  if (length > SIZE_MAX - 2 * kBlockLength) return kParamError;
  if (capacity < encryptedLength(length)) return kBufferTooSmall;
  return crypt(true, key, iv, input, length, output, outputLength);
}

int32_t AES256CBC::encrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* input,
                           size_t length, Data& output) {
  output.clear();
  if (length > SIZE_MAX - 2 * kBlockLength) return kParamError;
  output.resize(encryptedLength(length));
  size_t produced = 0;
  const int32_t status = encrypt(key, iv, input, length, output.data(), output.size(), &produced);
  output.resize(status == kSuccess ? produced : 0);
  return status;
}

int32_t AES256CBC::decrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* input,
                           size_t length, Data& output) {
  output.clear();
  if (length == 0 || length % kBlockLength != 0) return kAlignmentError;
  // The extra block is the room crypt() asks for; the surplus is cut off once the plaintext length
  // is known.
  output.resize(length + kBlockLength);
  size_t produced = 0;
  const int32_t status = crypt(false, key, iv, input, length, output.data(), &produced);
  if (status != kSuccess) {
    // crypt() wipes only the bytes it counted, and the cipher may have written beyond them, so the
    // whole buffer is wiped.
    OPENSSL_cleanse(output.data(), output.size());
    output.clear();
    return status;
  }
  output.resize(produced);
  return kSuccess;
}

int32_t AES256CBC::decryptInPlace(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t length,
                                  size_t* plaintextLength) {
  *plaintextLength = 0;
  if (length == 0 || length % kBlockLength != 0) return kAlignmentError;
  // The cipher decrypts a buffer in place in one update call (the block it
  // holds back goes out with the final call, behind the rest); longer input
  // goes through a separate buffer.
  if (length > kMaxUpdateLength) {
    Data output;
    const int32_t status = decrypt(key, iv, data, length, output);
    if (status != kSuccess) {
      // The separate buffer left the ciphertext in place; wiping it gives the caller the same
      // result as a failure of the in-place path.
      OPENSSL_cleanse(data, length);
      return status;
    }
    // Padding takes 1 to 16 bytes, so the plaintext is shorter than the ciphertext and fits.
    memcpy(data, output.data(), output.size());
    *plaintextLength = output.size();
    OPENSSL_cleanse(output.data(), output.size());
    return kSuccess;
  }
  const int32_t status = crypt(false, key, iv, data, length, data, plaintextLength);
  if (status != kSuccess) OPENSSL_cleanse(data, length);
  return status;
}
