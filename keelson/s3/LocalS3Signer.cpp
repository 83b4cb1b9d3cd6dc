/*
 * Computes the signature in one OpenSSL call and leaves the error argument untouched.
 */
#include "keelson/s3/LocalS3Signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "keelson/shared/DataExtra.h"

std::optional<std::string> LocalS3Signer::sign(const std::string& text, Error*) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secretKey_.data(), static_cast<int>(secretKey_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  // HMAC() has set length, so the unused rest of the buffer is left out.
  return encodeBase64(Data(digest, digest + length));
}
