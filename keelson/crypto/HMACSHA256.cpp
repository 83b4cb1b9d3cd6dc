/*
 * Computes HMAC-SHA256 with OpenSSL's one-shot HMAC() and turns a failure into empty data, which
 * callers can tell from a digest by its size.
 */
#include "keelson/crypto/HMACSHA256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "keelson/shared/Log.h"

Data HMACSHA256::digestForKey(const Data& key, const Data& data) {
  Data md(kDigestLength);
  unsigned int mdLength = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const uint8_t emptyKey[1] = {0};
  const uint8_t* keyBytes = key.empty() ? emptyKey : key.data();
  // The size test comes first because HMAC() takes the key length as an int.
  if (key.size() > static_cast<size_t>(INT_MAX) ||
      HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), data.data(), data.size(),
           md.data(), &mdLength) == nullptr ||
      mdLength != kDigestLength) {
    VTLogError("HMAC failed!");
    return Data();
  }
  return md;
}
