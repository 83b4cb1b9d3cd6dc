#pragma once
// AWS signature version 4 for the service "s3".
//
// Canonical request, lines joined by line feeds:
// 1. the method;
// 2. the canonical URI: the URL's path with its escapes resolved (and "/"
//    kept at the end when the URL has one there), then every UTF-8 byte
//    except letters, digits, "-", "_", ".", "~" and "/" written as "%XX", as
//    the service computes it (so "/test$file.text" is "/test%24file.text");
// 3. the canonical query: the query split at "&"; a part without "=" is a
//    key with an empty value; otherwise the key is the text before the first
//    "=" and the value the text up to a second "=" (anything after that is
//    dropped), percent-decoded; keys and values escaped to the unreserved
//    set; a later equal key wins; sorted by escaped key; "k=v" joined by
//    "&" (so the query "restore" reads "restore=");
// 4. every request header set at signing time as "name:value\n" (name
//    lowercased, value trimmed of surrounding white space and line feeds),
//    sorted by name, then an empty line;
// 5. the signed-headers list (the names joined by ";");
// 6. the payload hash as given.
//
// The signing key of each UTC day ("yyyyMMdd") is derived once
// (HMAC-SHA256 chain "AWS4"+secret, date, region, "s3", "aws4_request") and
// cached for the provider's life under "signing keys lock", which is held
// only while the date text is made and the cache is looked up or filled.
// Any number of threads may sign at once. The secret and the keys are never
// logged.
#include <map>
#include <mutex>
#include <string>

#include "keelson/s3/S3AuthorizationProvider.h"
#include "keelson/shared/Data.h"

class S3SignatureV4AuthorizationProvider : public S3AuthorizationProvider {
 public:
  S3SignatureV4AuthorizationProvider(std::string accessKey, std::string secretKey,
                                     std::string regionName)
      : accessKey_(std::move(accessKey)),
        secretKey_(std::move(secretKey)),
        regionName_(std::move(regionName)) {}
  S3SignatureV4AuthorizationProvider(const S3SignatureV4AuthorizationProvider&) = delete;
  S3SignatureV4AuthorizationProvider& operator=(const S3SignatureV4AuthorizationProvider&) = delete;

  int32_t signatureVersion() const override { return 4; }
  // Never fails.
  bool setAuthorizationOnHTTPConnection(HTTPConnection& connection,
                                        const std::string& contentSHA256, const Date& now,
                                        std::optional<std::string>* stringToSign,
                                        std::optional<std::string>* canonicalRequest,
                                        Error* error) const override;

  const std::string& regionName() const { return regionName_; }

  static std::string canonicalRequestForConnection(const HTTPConnection& connection,
                                                   const std::string& contentSHA256,
                                                   std::string* signedHeaders);
  static std::string canonicalURIForConnection(const HTTPConnection& connection);
  static std::string canonicalQueryString(const std::optional<std::string>& query);
  // How many daily signing keys the cache holds.
  size_t cachedSigningKeyCount() const;

 private:
  Data makeSigningKeyForDateString(const std::string& dateString) const;
  // The day's key, derived and cached on the first request of the day.
  Data signingKeyForDate(const Date& now, std::string* dateString) const;

  const std::string accessKey_;
  const std::string secretKey_;
  const std::string regionName_;
  mutable std::mutex signingKeysLock_;  // "signing keys lock": guards the cache
  mutable std::map<std::string, Data> signingKeysByDateString_;
};
