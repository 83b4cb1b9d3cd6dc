/*
 * Runs OpenSSL's one-shot EVP digest over a contiguous buffer; the Data overload only forwards to
 * the pointer form, so both share one failure path.
 */
#include "keelson/crypto/SHA256Hash.h"

#include <openssl/evp.h>

#include "keelson/shared/Log.h"

Data SHA256Hash::hashData(const Data& data) { return hashBytes(data.data(), data.size()); }

Data SHA256Hash::hashBytes(const uint8_t* bytes, size_t length) {
  Data md(kDigestLength);
  unsigned int mdLength = 0;
  if (EVP_Digest(bytes, length, md.data(), &mdLength, EVP_sha256(), nullptr) != 1 ||
      mdLength != kDigestLength) {
    VTLogError("CC_SHA256 failed!");
    return Data();
  }
  return md;
}
