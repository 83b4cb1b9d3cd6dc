/*
 * Hashes a buffer with a single EVP_Digest call in md5(); the two public methods differ only in
 * how they write the 16 bytes as text.
 */
#include "keelson/crypto/MD5Hash.h"

#include <openssl/evp.h>

#include "keelson/shared/DataExtra.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

namespace {

constexpr size_t kMD5Length = 16;

// After false the contents of out must not be used; both callers then return an empty string.
bool md5(const Data& data, uint8_t out[kMD5Length]) {
  unsigned int mdLength = 0;
  if (EVP_Digest(data.data(), data.size(), out, &mdLength, EVP_md5(), nullptr) != 1 ||
      mdLength != kMD5Length) {
    VTLogError("CC_MD5 failed!");
    return false;
  }
  return true;
}

}  // namespace

std::string MD5Hash::hashData(const Data& data) {
  uint8_t md[kMD5Length];
  if (!md5(data, md)) return std::string();
  return hexStringWithBytes(md, kMD5Length);
}

std::string MD5Hash::hashDataBase64Encode(const Data& data) {
  uint8_t md[kMD5Length];
  if (!md5(data, md)) return std::string();
  return encodeBase64(Data(md, md + kMD5Length));
}
