/*
 * Computes the "Authorization" value of AWS signature version 4 for a connection. description
 * starts the chain: canonicalRequest puts method, path, query, headers and body hash into one
 * text, stringToSign hashes that text and adds time and scope, and the signer turns the result
 * into the signature. All of it is read from the connection at the time of the call, so method,
 * URL, date and headers must be final before then.
 */
#include "keelson/glacier/GlacierAuthorization.h"

#include <algorithm>
#include <vector>

#include "keelson/aws/ISO8601Date.h"
#include "keelson/crypto/SHA256Hash.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/PercentEscaping.h"

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowercased(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string sha256Hex(const std::string& text) {
  return hexStringWithData(SHA256Hash::hashBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

// The body is kept as a pointer, so it must stay alive and unchanged until the signature has been
// made.
GlacierAuthorization::GlacierAuthorization(const AWSRegion& awsRegion, const HTTPConnection& conn,
                                           const Data* requestBody, std::string accessKey,
                                           const GlacierSigner& signer, std::string serviceName)
    : awsRegion_(awsRegion),
      conn_(conn),
      requestBody_(requestBody),
      accessKey_(std::move(accessKey)),
      signer_(signer),
      serviceName_(std::move(serviceName)) {}

namespace {

// Every byte but letters, digits, "-", ".", "_", "~" and `extra` as "%XX".
std::string escapedExcept(const std::string& text, char extra) {
  return PercentEscaping::escape(text, std::string("-._~") + extra);
}

}  // namespace

std::string GlacierAuthorization::canonicalQueryString(const std::string& query) { return escapedExcept(query, '='); }

std::string GlacierAuthorization::canonicalPath(const HTTPConnection& conn) {
  const std::string& path = conn.URL().rawPath();
  // An empty path is signed as "/". A "%" already in the raw path is escaped again, so /a%20b
  // becomes /a%2520b.
  return path.empty() ? "/" : escapedExcept(path, '/');
}

std::string GlacierAuthorization::canonicalRequest() const {
  std::vector<std::string> lines;
  std::vector<std::string> names;
  for (const std::string& name : conn_.requestHeaderKeys()) {
    // Lowercased before sorting, since uppercase letters sort ahead of lowercase ones by byte
    // value.
    std::string lower = lowercased(name);
    lines.push_back(lower + ":" + conn_.requestHeaderForKey(name).value_or("") + "\n");
    names.push_back(lower);
  }
  std::sort(lines.begin(), lines.end());
  std::sort(names.begin(), names.end());
  std::string headers, signedHeaders;
  for (const std::string& line : lines) headers += line;
  for (const std::string& name : names) {
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }
  std::optional<std::string> query = conn_.requestQueryString();
  const Data empty;
  // A null body is hashed as zero bytes, so the last line of the canonical request is present even
  // for a call without a body.
  const Data& body = requestBody_ ? *requestBody_ : empty;
  // Each header line already ends in a newline; the one added after `headers` makes the blank line
  // the format requires. A missing query likewise keeps its own empty line.
  return conn_.requestMethod() + "\n" + canonicalPath(conn_) + "\n" +
         (query ? canonicalQueryString(*query) : std::string()) + "\n" + headers + "\n" + signedHeaders + "\n" +
         hexStringWithData(SHA256Hash::hashData(body));
}

// Signing reads the date several times, so the connection should have one set; that keeps stamp,
// scope and timestamp on the same day.
std::string GlacierAuthorization::dateStamp() const {
  return ISO8601Date::sharedISO8601Date().basicDateStringFromDate(conn_.date().value_or(Date::now()));
}

// For region us-east-1 and service "sqs" this gives <date>/us-east-1/sqs/aws4_request.
std::string GlacierAuthorization::scope() const {
  return dateStamp() + "/" + awsRegion_.regionName() + "/" + serviceName_ + "/aws4_request";
}

std::string GlacierAuthorization::stringToSign() const {
  const std::string timestamp =
      ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(conn_.date().value_or(Date::now()));
  return "AWS4-HMAC-SHA256\n" + timestamp + "\n" + scope() + "\n" + sha256Hex(canonicalRequest());
}

std::string GlacierAuthorization::description() const {
  std::vector<std::string> names;
  // Built the same way as in canonicalRequest, because the list sent must equal the list signed;
  // change both together.
  for (const std::string& name : conn_.requestHeaderKeys()) names.push_back(lowercased(name));
  std::sort(names.begin(), names.end());
  std::string signedHeaders;
  for (const std::string& name : names) {
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }
  const std::string signature =
      signer_.signString(stringToSign(), dateStamp(), awsRegion_.regionName(), serviceName_);
  return "AWS4-HMAC-SHA256 Credential=" + accessKey_ + "/" + scope() + ", SignedHeaders=" + signedHeaders +
         ", Signature=" + signature;
}
