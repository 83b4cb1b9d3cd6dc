/*
 * Signs an S3 request by building a text from the method, certain headers, the path and a
 * sub-resource query, having the signer sign it, and storing the result in the Authorization
 * header. setAuthorizationOnHTTPConnection() drives these steps and fails when the signer gives no
 * signature. Headers that enter the text must be set before that call, because a later change to
 * them no longer matches the signature.
 */
#include "keelson/s3/S3SignatureV1AuthorizationProvider.h"

#include <algorithm>
#include <vector>

#include "keelson/s3/LocalS3Signer.h"

namespace {

std::string lowercased(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The query strings that name a sub-resource, and so are signed.
bool isSignedSubResource(const std::string& query) {
  static const char* const kNames[] = {"acl",       "logging", "torrent", "location",
                                       "lifecycle", "restore", "delete"};
  // The whole query is compared, so "acl" matches but "acl=" and "acl&x=1" do not.
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const char* name) { return query == name; });
}

}  // namespace

std::string S3SignatureV1AuthorizationProvider::canonicalResourcePath(const HTTPConnection& connection) {
  // The path exactly as the request line carries it: the request layer
  // escapes each key segment itself, and the service signs what it got.
  const std::string& raw = connection.URL().rawPath();
  return raw.empty() ? "/" : raw;
}

S3SignatureV1AuthorizationProvider::S3SignatureV1AuthorizationProvider(std::string accessKey,
                                                                       std::string secretKey)
    : accessKey_(std::move(accessKey)),
      signer_(std::make_shared<LocalS3Signer>(std::move(secretKey))) {}

// A missing header still adds its line feed, so the lines keep their positions: a GET with only
// the Date header D, path /b/k and query acl gives "GET\n\n\nD\n/b/k?acl".
std::string S3SignatureV1AuthorizationProvider::stringToSignForConnection(
    const HTTPConnection& connection) {
  std::string s = connection.requestMethod() + "\n";
  s += connection.requestHeaderForKey("Content-MD5").value_or("") + "\n";
  s += connection.requestHeaderForKey("Content-Type").value_or("") + "\n";
  s += connection.requestHeaderForKey("Date").value_or("") + "\n";
  std::vector<std::string> amzLines;
  for (const std::string& name : connection.requestHeaderKeys()) {
    std::string lower = lowercased(name);
    // A name shorter than six characters cannot match: compare() then takes just the characters
    // there are and finds them unequal to the prefix.
    if (lower.compare(0, 6, "x-amz-") != 0) continue;
    amzLines.push_back(lower + ":" + connection.requestHeaderForKey(name).value_or("") + "\n");
  }
  // Sorting makes the signed text independent of the order in which the connection lists its
  // headers.
  std::sort(amzLines.begin(), amzLines.end());
  for (const std::string& line : amzLines) s += line;
  s += canonicalResourcePath(connection);
  std::optional<std::string> query = connection.requestQueryString();
  if (query && isSignedSubResource(*query)) s += "?" + *query;
  return s;
}

std::optional<std::string> S3SignatureV1AuthorizationProvider::authorizationForString(
    const std::string& stringToSign, Error* error) const {
  std::optional<std::string> signature = signer_->sign(stringToSign, error);
  if (!signature) return std::nullopt;
  std::string value = "AWS " + accessKey_ + ":" + *signature;
  // One line feed at the end of the signature is dropped here, as it would otherwise become part
  // of the header value.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

bool S3SignatureV1AuthorizationProvider::setAuthorizationOnHTTPConnection(
    HTTPConnection& connection, const std::string&, const Date&,
    std::optional<std::string>* stringToSign, std::optional<std::string>*, Error* error) const {
  std::string text = stringToSignForConnection(connection);
  std::optional<std::string> authorization = authorizationForString(text, error);
  if (!authorization) return false;
  connection.setRequestHeader(*authorization, "Authorization");
  // Moved out only after signing, which still needs the text. When signing fails, neither the
  // header nor this output has been touched.
  if (stringToSign) *stringToSign = std::move(text);
  return true;
}
