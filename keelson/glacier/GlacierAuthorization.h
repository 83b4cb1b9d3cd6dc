#pragma once
// Computes the "Authorization" value of one version-4 signed request of the
// vault service (and, with their own service names, of the notification and
// queue services) from an HTTP connection that carries every other request
// header and the request's time (HTTPConnection::setDate).
//
// Canonical request, the parts joined by line feeds: the method; the path
// as sent, with every byte but letters, digits, "-", ".", "_", "~" and "/"
// percent-escaped (so an escaped id's "%" is escaped once more, as these
// services compute it; for paths of those characters alone this is the
// path itself); the query text with every character but letters,
// digits, "-", ".", "_", "~" and "=" percent-escaped (not split or sorted;
// empty without a query); one "name:value\n" line per request header
// (name lowercased, value exactly as set), the lines sorted as whole
// lines, then an empty line; the sorted lowercased names joined by ";";
// the lowercase hex SHA-256 of the body. Scope "<yyyyMMdd>/<region>/
// <service>/aws4_request". The value is "AWS4-HMAC-SHA256 Credential=%@,
// SignedHeaders=%@, Signature=%@".
//
// Lives for one signing; borrows the connection, the body and the signer.
#include <string>

#include "keelson/aws/AWSRegion.h"
#include "keelson/glacier/GlacierSigner.h"
#include "keelson/http/HTTPConnection.h"
#include "keelson/shared/Data.h"

class GlacierAuthorization {
 public:
  static constexpr const char* kGlacierServiceName = "glacier";

  // `requestBody` may be null (no body); `conn` must have a date.
  GlacierAuthorization(const AWSRegion& awsRegion, const HTTPConnection& conn, const Data* requestBody,
                       std::string accessKey, const GlacierSigner& signer,
                       std::string serviceName = kGlacierServiceName);

  std::string canonicalRequest() const;
  std::string stringToSign() const;
  // The "Authorization" header value.
  std::string description() const;

  static std::string canonicalQueryString(const std::string& query);
  static std::string canonicalPath(const HTTPConnection& conn);

 private:
  std::string dateStamp() const;
  std::string scope() const;

  const AWSRegion& awsRegion_;
  const HTTPConnection& conn_;
  const Data* requestBody_;
  const std::string accessKey_;
  const GlacierSigner& signer_;
  const std::string serviceName_;
};
