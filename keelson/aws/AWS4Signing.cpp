/*
 * Derives an AWS version 4 signing key by using each HMAC-SHA256 digest as the key of the next,
 * then signs a string with it.
 */
#include "keelson/aws/AWS4Signing.h"

#include "keelson/crypto/HMACSHA256.h"
#include "keelson/shared/StringExtra.h"

namespace {
Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }
}  // namespace

Data aws4SigningKey(const std::string& secretKey, const std::string& dateStamp,
                    const std::string& regionName, const std::string& serviceName) {
  // The key comes first and the message second; swapping them would change every signature.
  Data k1 = HMACSHA256::digestForKey(bytesOf("AWS4" + secretKey), bytesOf(dateStamp));
  Data k2 = HMACSHA256::digestForKey(k1, bytesOf(regionName));
  Data k3 = HMACSHA256::digestForKey(k2, bytesOf(serviceName));
  return HMACSHA256::digestForKey(k3, bytesOf("aws4_request"));
}

std::string aws4Signature(const Data& signingKey, const std::string& stringToSign) {
  return hexStringWithData(HMACSHA256::digestForKey(signingKey, bytesOf(stringToSign)));
}
