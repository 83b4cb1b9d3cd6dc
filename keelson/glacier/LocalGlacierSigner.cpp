/*
 * Signs in two steps: the secret, date, region and service yield a signing key, and that key signs
 * the text, so a signature holds only for that day, region and service.
 */
#include "keelson/glacier/LocalGlacierSigner.h"

#include "keelson/aws/AWS4Signing.h"
#include "keelson/crypto/HMACSHA256.h"

std::string LocalGlacierSigner::signString(const std::string& stringToSign, const std::string& dateStamp,
                                           const std::string& regionName,
                                           const std::string& serviceName) const {
  return aws4Signature(aws4SigningKey(secretKey_, dateStamp, regionName, serviceName), stringToSign);
}

Data LocalGlacierSigner::signStringWithKey(const std::string& text, const Data& key) {
  return HMACSHA256::digestForKey(key, Data(text.begin(), text.end()));
}
