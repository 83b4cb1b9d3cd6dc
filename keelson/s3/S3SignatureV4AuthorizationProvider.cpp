/*
 * Signs an S3 request by reducing it to a canonical text, hashing that text into a second one
 * bound to time, day and region, and signing this with a key derived for the day. The result goes
 * into the Authorization header with the list of signed headers. The canonical functions are
 * static and depend on their arguments alone; the state shared between calls is the map of signing
 * keys, reached under its mutex. Headers have to be complete before signing starts, since those
 * present at that moment are covered by the signature.
 */
#include "keelson/s3/S3SignatureV4AuthorizationProvider.h"

#include <algorithm>
#include <vector>

#include "keelson/aws/AWS4Signing.h"
#include "keelson/aws/ISO8601Date.h"
#include "keelson/crypto/SHA256Hash.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/URL.h"
#include "keelson/shared/PercentEscaping.h"

namespace {

Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }

std::string lowercased(std::string s) {
  for (char& c : s) {
    // Changes ASCII letters only, so the result does not depend on the locale and the bytes of
    // multi-byte characters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trimmedHeaderValue(const std::string& value) {
  const char* const kSpace = " \t\r\n";
  size_t b = value.find_first_not_of(kSpace);
  // A value of nothing but white space has no first character to keep, and without this return
  // substr() would be given npos and throw.
  if (b == std::string::npos) return std::string();
  size_t e = value.find_last_not_of(kSpace);
  // For "  ab\r\n", b is 2 and e is 3, so the length is 3 - 2 + 1 = 2 and "ab" remains.
  return value.substr(b, e - b + 1);
}

}  // namespace

// Decoding comes before escaping so that existing escapes are not escaped twice: "/a%20b" becomes
// "/a b" and then "/a%20b" again, whereas escaping it directly would turn "%" into "%25" and give
// "/a%2520b".
std::string S3SignatureV4AuthorizationProvider::canonicalURIForConnection(
    const HTTPConnection& connection) {
  // requestPathInfo() is the decoded path (with its trailing slash)
  // escaped only where a URL cannot hold the character; resolving it again
  // gives the path itself.
  const std::string path = URL::percentDecode(connection.requestPathInfo());
  std::string out = PercentEscaping::escape(path, "-_.~/");
  return out.empty() ? "/" : out;
}

// Collects the escaped pairs in a map, whose ordering supplies the sort by key. For example,
// "b=2&a=1&restore" is stored as a, b and restore and comes out as "a=1&b=2&restore=".
std::string S3SignatureV4AuthorizationProvider::canonicalQueryString(
    const std::optional<std::string>& query) {
  if (!query) return std::string();
  std::map<std::string, std::string> entries;
  size_t start = 0;
  const std::string& q = *query;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    // The last part has no "&" after it, so the end of the query stands in for one; start then
    // becomes size + 1 and the loop ends.
    if (amp == std::string::npos) amp = q.size();
    std::string part = q.substr(start, amp - start);
    std::string key, value;
    size_t eq = part.find('=');
    if (eq == std::string::npos) {
      key = part;
    } else {
      key = part.substr(0, eq);
      size_t second = part.find('=', eq + 1);
      value = part.substr(eq + 1, second == std::string::npos ? std::string::npos : second - eq - 1);
      value = URL::percentDecode(value);
    }
    entries[stringByEscapingURLCharacters(key)] = stringByEscapingURLCharacters(value);
    start = amp + 1;
  }
  std::string out;
  for (const auto& [key, value] : entries) {
    if (!out.empty()) out += '&';
    out += key + "=" + value;
  }
  return out;
}

std::string S3SignatureV4AuthorizationProvider::canonicalRequestForConnection(
    const HTTPConnection& connection, const std::string& contentSHA256,
    std::string* signedHeaders) {
  std::map<std::string, std::string> headers;
  for (const std::string& name : connection.requestHeaderKeys()) {
    headers[lowercased(name)] = trimmedHeaderValue(connection.requestHeaderForKey(name).value_or(""));
  }
  // Both texts are built in one pass over the sorted map, so the list of names matches the header
  // lines in content and order.
  std::string canonicalHeaders, names;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!names.empty()) names += ';';
    names += name;
  }
  if (signedHeaders) *signedHeaders = names;
  // Each header line already ends with a line feed, so the extra one after canonicalHeaders makes
  // the empty line that separates the headers from the list of names.
  return connection.requestMethod() + "\n" + canonicalURIForConnection(connection) + "\n" +
         canonicalQueryString(connection.requestQueryString()) + "\n" + canonicalHeaders + "\n" +
         names + "\n" + contentSHA256;
}

Data S3SignatureV4AuthorizationProvider::makeSigningKeyForDateString(
    const std::string& dateString) const {
  return aws4SigningKey(secretKey_, dateString, regionName_, "s3");
}

// Returns a copy of the key, taken while the lock is held, so the caller can sign without holding
// it. The day text is handed back as well because the caller must name the same day the key was
// derived for.
Data S3SignatureV4AuthorizationProvider::signingKeyForDate(const Date& now,
                                                           std::string* dateString) const {
  std::lock_guard<std::mutex> lock(signingKeysLock_);
  *dateString = utcDateText(now, "%Y%m%d");
  auto it = signingKeysByDateString_.find(*dateString);
  if (it == signingKeysByDateString_.end()) {
    // Derivation runs under the lock, so threads that arrive together on a new day derive the key
    // once and the others wait for it. Entries are not removed; the map grows by one for each UTC
    // day signed for.
    it = signingKeysByDateString_.emplace(*dateString, makeSigningKeyForDateString(*dateString))
             .first;
  }
  return it->second;
}

size_t S3SignatureV4AuthorizationProvider::cachedSigningKeyCount() const {
  std::lock_guard<std::mutex> lock(signingKeysLock_);
  return signingKeysByDateString_.size();
}

bool S3SignatureV4AuthorizationProvider::setAuthorizationOnHTTPConnection(
    HTTPConnection& connection, const std::string& contentSHA256, const Date& now,
    std::optional<std::string>* stringToSign, std::optional<std::string>* canonicalRequest,
    Error*) const {
  std::string signedHeaders;
  // Must run before the Authorization header is set below, since the canonical request takes in
  // all headers present on the connection.
  std::string canonical = canonicalRequestForConnection(connection, contentSHA256, &signedHeaders);
  std::string dateString;
  Data signingKey = signingKeyForDate(now, &dateString);
  // The timestamp and the day both come from the same `now`, so they cannot fall on different
  // sides of midnight. The day and region here must equal those in the Credential field below, or
  // the service computes another signature.
  std::string text = "AWS4-HMAC-SHA256\n" +
                     ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(now) + "\n" +
                     dateString + "/" + regionName_ + "/s3/aws4_request\n" +
                     hexStringWithData(SHA256Hash::hashData(bytesOf(canonical)));
  std::string signature = aws4Signature(signingKey, text);
  connection.setRequestHeader(
      stringWithFormat("AWS4-HMAC-SHA256 Credential=%@/%@/%@/s3/aws4_request,SignedHeaders=%@,"
                       "Signature=%@",
                       accessKey_, dateString, regionName_, signedHeaders, signature),
      "Authorization");
  // The outputs are moved last, because the hash needs the canonical request and the signature
  // needs the text.
  if (canonicalRequest) *canonicalRequest = std::move(canonical);
  if (stringToSign) *stringToSign = std::move(text);
  return true;
}
