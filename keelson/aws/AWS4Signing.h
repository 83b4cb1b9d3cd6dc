#pragma once
// The key chain of AWS signature version 4, shared by every signer of the
// system (the S3 provider and the vault, notification and queue clients):
// k1 = HMAC-SHA256("AWS4" + secret, date), k2 = HMAC(k1, region),
// k3 = HMAC(k2, service), key = HMAC(k3, "aws4_request"), all over UTF-8
// bytes. Stateless; any thread. The secret and the keys are never logged.
#include <string>

#include "keelson/shared/Data.h"

// The 32-byte signing key of one day ("yyyyMMdd"), region and service.
Data aws4SigningKey(const std::string& secretKey, const std::string& dateStamp,
                    const std::string& regionName, const std::string& serviceName);

// The lowercase hex HMAC-SHA256 of the string to sign under a signing key.
std::string aws4Signature(const Data& signingKey, const std::string& stringToSign);
