#pragma once
// AWS signature version 2 for S3 requests. The string to sign is, each line
// ended by a line feed: the method; the "Content-MD5" value or nothing; the
// "Content-Type" value or nothing; the "Date" value; one line per
// "x-amz-" header (lowercased name, ":", the value as set), these lines
// sorted as whole lines. Then, without a line feed, the request path as the
// request line carries it (escapes kept: the service signs the path it
// received, and the request layer escapes every key segment) and, only when the whole query string is one of "acl",
// "logging", "torrent", "location", "lifecycle", "restore" or "delete", "?"
// and that name; every other query stays outside the signature.
// "Authorization" is "AWS <access key>:<signature>".
//
// Immutable: copies share the signer; any thread.
#include <memory>
#include <string>

#include "keelson/s3/S3AuthorizationProvider.h"
#include "keelson/s3/S3Signer.h"

class S3SignatureV1AuthorizationProvider : public S3AuthorizationProvider {
 public:
  // With a LocalS3Signer holding the secret.
  S3SignatureV1AuthorizationProvider(std::string accessKey, std::string secretKey);
  S3SignatureV1AuthorizationProvider(std::string accessKey, std::shared_ptr<const S3Signer> signer)
      : accessKey_(std::move(accessKey)), signer_(std::move(signer)) {}

  int32_t signatureVersion() const override { return 1; }
  bool setAuthorizationOnHTTPConnection(HTTPConnection& connection,
                                        const std::string& contentSHA256, const Date& now,
                                        std::optional<std::string>* stringToSign,
                                        std::optional<std::string>* canonicalRequest,
                                        Error* error) const override;

  static std::string stringToSignForConnection(const HTTPConnection& connection);
  // The URL's path as written ("/" for none).
  static std::string canonicalResourcePath(const HTTPConnection& connection);
  // "AWS <access key>:<signature>", a final line feed removed.
  std::optional<std::string> authorizationForString(const std::string& stringToSign,
                                                    Error* error) const;

 private:
  const std::string accessKey_;
  const std::shared_ptr<const S3Signer> signer_;
};
