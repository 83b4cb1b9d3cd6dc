#pragma once
// Signs S3 requests: adds the "Authorization" header to an HTTP connection
// that already carries every other request header, and hands back the text
// it signed so that a "SignatureDoesNotMatch" answer can show it. Two
// providers exist: S3SignatureV1AuthorizationProvider (AWS signature
// version 2) and S3SignatureV4AuthorizationProvider (version 4 for the
// service "s3"); S3AuthorizationProviderFactory makes them.
//
// Providers are shared (std::shared_ptr) by an adapter, its S3 client and
// the requests it makes, and may sign connections of several threads at
// once.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/http/HTTPConnection.h"
#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"

class S3AuthorizationProvider {
 public:
  virtual ~S3AuthorizationProvider() = default;

  // 1 for the version-2 provider (the number is only compared with 4), 4 for
  // the version-4 provider.
  virtual int32_t signatureVersion() const = 0;

  // Sets "Authorization" on `connection`. `contentSHA256` is the lowercase
  // hex SHA-256 of the request body (of no bytes when there is none); `now`
  // the request's time stamp (the one its "x-amz-date" was written from).
  // The string to sign goes to `stringToSign` and, for version 4, the
  // canonical request to `canonicalRequest` (both may be null; the
  // version-2 provider leaves `canonicalRequest` untouched). False, with no
  // header set, only when the version-2 signer fails.
  virtual bool setAuthorizationOnHTTPConnection(HTTPConnection& connection,
                                                const std::string& contentSHA256, const Date& now,
                                                std::optional<std::string>* stringToSign,
                                                std::optional<std::string>* canonicalRequest,
                                                Error* error) const = 0;
};
