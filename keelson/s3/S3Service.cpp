/*
 * Maps file-style operations on buckets and objects to S3 requests and turns the answers into
 * items, bytes, flags or parsed XML. Apart from folder listings, which S3Lister handles, and the
 * bucket-location query, which builds its own, operations get their S3Request from request() and
 * run it through dataWithTargetConnectionDelegate(), so retries happen there and not here. The
 * root listing, the owner lookup and the bucket existence check all start from the same bucket
 * list document. removeDirectory() combines listing and deletion. An empty optional, a null
 * pointer or false means failure, and calls that accept certain refusals as success inspect a
 * local Error before passing it on.
 */
#include "keelson/s3/S3Service.h"

#include <chrono>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/s3/LifecycleConfiguration.h"
#include "keelson/shared/S3ErrorDomain.h"
#include "keelson/s3/S3ErrorResult.h"
#include "keelson/s3/S3Lister.h"
#include "keelson/s3/S3Owner.h"
#include "keelson/s3/S3Request.h"
#include "keelson/s3/S3XMLDocument.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }

// Escapes the three characters that matter inside element text. It makes one pass over the input,
// so an ampersand it has just written is not escaped again. Quotes are left alone, which makes the
// result fit for element content but not for an attribute value.
std::string xmlEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The HTTP status is an entry of the error and not its code, so domain, code and entry must all
// match. An error without the status entry compares unequal to every status.
bool isServiceError(const Error& e, int64_t status) {
  return e.domain() == kS3ServiceErrorDomain && e.code() == kErrorS3ServiceError &&
         e.integerEntry(kErrorKeyHTTPStatusCode) == std::optional<int64_t>(status);
}

}  // namespace

std::string S3Service::errorDomain() { return kS3ServiceErrorDomain; }

// Binds this client's host, port, TLS flag and signing provider to one request. Nothing is sent
// yet; null means the request could not be built, with the reason in the error, so callers test
// the result before they set headers or a body.
std::unique_ptr<S3Request> S3Service::request(const std::string& method, const std::string& path,
                                              const std::optional<std::string>& query,
                                              DataTransferDelegate* dtd, Error* error) const {
  return S3Request::create(method, host_, port_, useSSL_, path, query, sap_, dtd, error);
}

std::optional<ItemsByName> S3Service::itemsByNameInDirectory(const std::string& path,
                                                             TargetConnectionDelegate* delegate,
                                                             bool* duplicatesWereMerged,
                                                             Error* error) const {
  // Set before any work, so the flag has a defined value on the failure paths too.
  if (duplicatesWereMerged) *duplicatesWereMerged = false;
  // The root has no bucket to list in, so its entries come from the account's bucket list. These
  // items carry only a name and the directory flag, with no size or date.
  if (path == "/") {
    std::optional<std::vector<std::string>> names = s3BucketNamesWithTargetConnectionDelegate(delegate, error);
    if (!names) return std::nullopt;
    ItemsByName items;
    for (const std::string& name : *names) {
      Item item;
      item.setName(name);
      item.setIsDirectory(true);
      items[name] = item;
    }
    return items;
  }
  // The lister gets a folder that ends in its delimiter: "/photos/2020" becomes "/photos/2020/",
  // while "/photos/2020/" stays as it is.
  std::string folder = path.empty() || path.back() != '/' ? path + "/" : path;
  S3Lister lister(sap_, host_, port_, useSSL_, folder, std::string("/"), delegate);
  return lister.itemsByName(error);
}

// A whole-file read sends no Range header, sets no size bound and skips the length check. A ranged
// read gets all three, so its caller receives exactly the requested number of bytes or an error.
std::optional<Data> S3Service::contentsOfRange(const ByteRange& range, const std::string& path,
                                               DataTransferDelegate* dtd, TargetConnectionDelegate* delegate,
                                               Error* error) const {
  const bool ranged = !range.isWholeFile();
  // This must come before the header is built: the last byte is location + length - 1, which for
  // length 0 would lie before the start, or wrap around at location 0.
  if (ranged && range.length == 0) return Data();
  // Compares by subtraction so that the end of the range need not be computed first. A location of
  // INT64_MAX - 10 with length 20 is refused here, before any request is made.
  if (ranged && range.location > static_cast<uint64_t>(INT64_MAX) - range.length) {
    setError(error, Error::make(kS3ServiceErrorDomain, -1, "invalid range at %llu length %llu",
                                static_cast<unsigned long long>(range.location),
                                static_cast<unsigned long long>(range.length)));
    return std::nullopt;
  }
  std::unique_ptr<S3Request> r = request("GET", path, std::nullopt, dtd, error);
  if (!r) return std::nullopt;
  if (ranged) {
    // The range's length is all the answer may carry.
    r->setMaxResponseBodySize(range.length);
    // Both ends of an HTTP byte range are inclusive, hence the minus one: location 100 with length
    // 50 gives "bytes=100-149", which is 50 bytes.
    r->setRequestHeader(stringWithFormat("bytes=%llu-%llu", static_cast<unsigned long long>(range.location),
                                         static_cast<unsigned long long>(range.location + range.length - 1)),
                        "Range");
  }
  std::optional<Data> data = r->dataWithTargetConnectionDelegate(delegate, error);
  if (!data) return std::nullopt;
  // The size bound above limits only answers that are too long. This check also catches short
  // ones, such as a range that runs past the end of the object: asking for 50 bytes at 100 of a
  // 120-byte object can yield only 20.
  if (ranged && data->size() != range.length) {
    setError(error, Error::make(kS3ServiceErrorDomain, -1, "requested bytes at %ld length %ld but got %ld bytes",
                                static_cast<long>(range.location), static_cast<long>(range.length),
                                static_cast<long>(data->size())));
    return std::nullopt;
  }
  return data;
}

// Uploads the data in a single PUT and builds the Item locally, without asking the service about
// the new object. The size and checksum therefore describe the bytes passed in, and the
// modification time is this machine's clock after the upload, which can differ from the time S3
// records.
std::optional<Item> S3Service::createFileWithData(const Data& data, const std::string& itemPath, bool useS3IA,
                                                  DataTransferDelegate* dtd, TargetConnectionDelegate* delegate,
                                                  Error* error) const {
  if (itemPath.empty() || itemPath[0] != '/') {
    setError(error, Error(kS3ServiceErrorDomain, kErrorS3InvalidInput, "path must begin with '/'"));
    return std::nullopt;
  }
  std::unique_ptr<S3Request> r = request("PUT", itemPath, std::nullopt, dtd, error);
  if (!r) return std::nullopt;
  if (useS3IA) r->setRequestHeader("STANDARD_IA", "x-amz-storage-class");
  // S3 compares this digest with the body it received and refuses the upload on a mismatch. The
  // header needs the base64 form; the Item's checksum further down comes from hashData().
  r->setRequestHeader(MD5Hash::hashDataBase64Encode(data), "Content-MD5");
  r->setRequestBody(data);
  // The measured time covers the whole call, including retries and the pauses between them, so the
  // logged rate can be far below the speed of the line. A steady clock keeps changes of the system
  // time out of it.
  auto start = std::chrono::steady_clock::now();
  if (!r->dataWithTargetConnectionDelegate(delegate, error)) return std::nullopt;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Guards the division in the log line against an interval too short for the clock to show.
  if (elapsed != 0) {
    VTLogDebugObj(this, "uploaded %ld bytes to %@ in %0.1f seconds (%01.f bytes/sec)",
                  static_cast<long>(data.size()), itemPath, elapsed, static_cast<double>(data.size()) / elapsed);
  }
  Item item;
  item.setName(s3LastPathComponent(itemPath));
  item.setIsDirectory(false);
  item.setFileSize(data.size());
  item.setFileLastModified(Date::now());
  item.setChecksum("md5:" + MD5Hash::hashData(data));
  return item;
}

bool S3Service::removeFileAtPath(const std::string& path, TargetConnectionDelegate* delegate,
                                 Error* error) const {
  // Requires a second slash, so that a bare bucket path never becomes a DELETE of the bucket:
  // "/photos" is refused, "/photos/a.jpg" goes through.
  if (path.size() < 2 || path.find('/', 1) == std::string::npos) {
    setError(error, Error(kS3ServiceErrorDomain, kErrorS3InvalidInput,
                          "path must be of the format /<bucket name>/path"));
    return false;
  }
  VTLogDebugObj(this, "deleting %@", path);
  std::unique_ptr<S3Request> r = request("DELETE", path, std::nullopt, nullptr, error);
  return r && r->dataWithTargetConnectionDelegate(delegate, error);
}

// Uses HEAD because the answer is in the headers and no object data needs to be transferred. No
// value means the state could not be determined, which callers must keep apart from false.
std::optional<bool> S3Service::isObjectRestoredAtPath(const std::string& path, TargetConnectionDelegate* delegate,
                                                      Error* error) const {
  std::unique_ptr<S3Request> r = request("HEAD", path, std::nullopt, nullptr, error);
  if (!r || !r->dataWithTargetConnectionDelegate(delegate, error)) return std::nullopt;
  std::optional<std::string> restore = r->responseHeaderForKey("x-amz-restore");
  if (!restore) return true;
  VTLogDebugObj(this, "S3 path %@: x-amz-restore=%@", path, *restore);
  return restoreHeaderSaysRestored(*restore);
}

bool S3Service::restoreHeaderSaysRestored(const std::string& value) {
  return value.find("ongoing-request=\"false\"") != std::string::npos;
}

bool S3Service::restoreObjectAtPath(const std::string& path, uint64_t days, int32_t tier,
                                    bool* alreadyRestoredOrRestoring, TargetConnectionDelegate* delegate,
                                    Error* error) const {
  if (alreadyRestoredOrRestoring) *alreadyRestoredOrRestoring = false;
  // Any tier other than 0 and 2 falls through to "Standard", so tier 1 and unknown numbers are
  // accepted and not rejected.
  const char* tierText = tier == 2 ? "Expedited" : tier == 0 ? "Bulk" : "Standard";
  Data body = bytesOf(stringWithFormat(
      "<RestoreRequest><Days>%ld</Days><GlacierJobParameters><Tier>%@</Tier></GlacierJobParameters></RestoreRequest>",
      static_cast<long>(days), tierText));
  std::unique_ptr<S3Request> r = request("POST", path, std::string("restore"), nullptr, error);
  if (!r) return false;
  r->setRequestHeader(MD5Hash::hashDataBase64Encode(body), "Content-MD5");
  r->setRequestHeader("application/xml", "Content-Type");
  r->setRequestBody(body);
  VTLogDebugObj(this, "requesting restore of %@ (tier=%@)", path, tierText);
  // Collected locally because some refusals below count as success; the caller's error is written
  // only when the call really fails.
  Error e;
  if (r->dataWithTargetConnectionDelegate(delegate, &e)) {
    // S3 answers 202 when it starts a new restore and 200 when a restored copy already exists, so
    // only 200 sets the flag. After a 202 the call succeeds with the flag still false.
    if (r->httpResponseCode() == 200 && alreadyRestoredOrRestoring) *alreadyRestoredOrRestoring = true;
    return true;
  }
  // Any 409 is accepted whatever its service code, but a 403 only with InvalidObjectState. Other
  // 403 answers, such as AccessDenied, must stay failures, or a caller without permission would
  // wait for a restore that never began.
  if (isServiceError(e, 409) ||
      (isServiceError(e, 403) && e.stringEntry(kErrorKeyAmazonCode) == std::optional<std::string>("InvalidObjectState"))) {
    if (alreadyRestoredOrRestoring) *alreadyRestoredOrRestoring = true;
    return true;
  }
  setError(error, std::move(e));
  return false;
}

// Fetches and parses the bucket list for the methods that read names or the owner from it. Null
// means failure, with the error set either from the request or from the parser.
std::unique_ptr<S3XMLDocument> S3Service::listBucketsWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                                  Error* error) const {
  std::unique_ptr<S3Request> r = request("GET", "/", std::nullopt, nullptr, error);
  if (!r) return nullptr;
  Error e;
  std::optional<Data> body = r->dataWithTargetConnectionDelegate(delegate, &e);
  if (!body) {
    if (e.domain() == kS3ServiceErrorDomain && e.code() == kErrorS3ServiceError) {
      // Puts the HTTP status in place of the general service code and keeps the entries, so a 403
      // answer reaches callers with code 403. Code that tests for kErrorS3ServiceError, as
      // isServiceError() does, will not match errors from here or from the methods built on this
      // one. Connection failures and other local errors keep their codes.
      e = Error(e.domain(), e.integerEntry(kErrorKeyHTTPStatusCode).value_or(e.code()), e.entries());
    }
    setError(error, std::move(e));
    return nullptr;
  }
  Error parseError;
  std::unique_ptr<S3XMLDocument> doc = S3XMLDocument::create(*body, &parseError);
  if (!doc) {
    VTLogDebugObj(this, "error parsing List Buckets result XML %@", textExcerpt(*body));
    // Keeps the parser's domain and code and only adds context to the text, so callers can still
    // tell what kind of error it was.
    setError(error, Error::make(parseError.domain(), parseError.code(), "error parsing S3 List Buckets result XML: %@",
                                parseError.description()));
  }
  return doc;
}

std::optional<std::vector<std::string>> S3Service::s3BucketNamesWithTargetConnectionDelegate(
    TargetConnectionDelegate* delegate, Error* error) const {
  std::unique_ptr<S3XMLDocument> doc = listBucketsWithTargetConnectionDelegate(delegate, error);
  if (!doc) return std::nullopt;
  return doc->textsForXPath("//ListAllMyBucketsResult/Buckets/Bucket/Name", error);
}

// Both ID and display name are required: a list that carries an ID but no DisplayName fails as a
// whole. The first match of each is used.
std::optional<S3Owner> S3Service::s3OwnerWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                      Error* error) const {
  std::unique_ptr<S3XMLDocument> doc = listBucketsWithTargetConnectionDelegate(delegate, error);
  if (!doc) return std::nullopt;
  std::optional<std::vector<std::string>> ids = doc->textsForXPath("//ListAllMyBucketsResult/Owner/ID", error);
  if (!ids) return std::nullopt;
  // A query that ran but matched nothing gives an empty list and sets no error, so the error has
  // to be made here before the first element is read.
  if (ids->empty()) {
    Error e(kS3ServiceErrorDomain, -1, "ListAllMyBucketsResult/Owner/ID node not found");
    VTLogError("%@", e);
    setError(error, std::move(e));
    return std::nullopt;
  }
  VTLogDebugObj(this, "s3 owner ID: %@", (*ids)[0]);
  std::optional<std::vector<std::string>> names =
      doc->textsForXPath("//ListAllMyBucketsResult/Owner/DisplayName", error);
  if (!names) return std::nullopt;
  if (names->empty()) {
    Error e(kS3ServiceErrorDomain, -1, "ListAllMyBucketsResult/Owner/DisplayName not found");
    VTLogError("%@", e);
    setError(error, std::move(e));
    return std::nullopt;
  }
  // The display name comes first and the ID second, the reverse of the order in which they were
  // read.
  return S3Owner((*names)[0], (*ids)[0]);
}

// The valueless query "lifecycle" selects the bucket's configuration instead of its object
// listing. S3 answers 404 for a bucket without rules, and that reaches the caller as an error, not
// as an empty configuration.
std::optional<LifecycleConfiguration> S3Service::lifecycleConfigurationForS3BucketName(
    const std::string& bucketName, TargetConnectionDelegate* delegate, Error* error) const {
  std::unique_ptr<S3Request> r = request("GET", "/" + bucketName + "/", std::string("lifecycle"), nullptr, error);
  if (!r) return std::nullopt;
  std::optional<Data> body = r->dataWithTargetConnectionDelegate(delegate, error);
  if (!body) return std::nullopt;
  return LifecycleConfiguration::createWithData(*body, error);
}

// S3 replaces the bucket's whole lifecycle configuration with the one sent. To add or change one
// rule, a caller must read the present configuration first and send it back complete, or the other
// rules are lost.
bool S3Service::putLifecycleConfiguration(const LifecycleConfiguration& configuration, const std::string& bucketName,
                                          TargetConnectionDelegate* delegate, Error* error) const {
  std::unique_ptr<S3Request> r = request("PUT", "/" + bucketName + "/", std::string("lifecycle"), nullptr, error);
  if (!r) return false;
  Data body = bytesOf(configuration.toXML());
  r->setRequestHeader(MD5Hash::hashDataBase64Encode(body), "Content-MD5");
  r->setRequestBody(body);
  return r->dataWithTargetConnectionDelegate(delegate, error).has_value();
}

// Searches the account's own bucket list for an exact match. False does not mean the name is free,
// since another account may hold it, and no value means the list could not be fetched.
std::optional<bool> S3Service::s3BucketExists(const std::string& bucketName, TargetConnectionDelegate* delegate,
                                              Error* error) const {
  std::optional<std::vector<std::string>> names = s3BucketNamesWithTargetConnectionDelegate(delegate, error);
  if (!names) {
    VTLogDebugObj(this, "error getting S3 bucket names");
    return std::nullopt;
  }
  return std::find(names->begin(), names->end(), bucketName) != names->end();
}

std::optional<std::string> S3Service::locationOfS3Bucket(const std::string& bucketName, TargetConnectionDelegate*,
                                                         Error* error) const {
  // Built directly and not through request(), because this query uses TLS and the default port
  // whatever the client's own settings are. The delegate parameter is unnamed because dataOnce()
  // makes a single exchange and asks nobody.
  std::unique_ptr<S3Request> r =
      S3Request::create("GET", host_, std::nullopt, true, "/" + bucketName + "/", std::string("location"), sap_,
                        nullptr, error);
  // Checked before sending because an invalid URL fails with the same code as a missing object.
  // Without this, the rewrite below would report a malformed host as "bucket not found".
  if (!r || !r->url(error)) return std::nullopt;
  VTLogDebugObj(this, "GET %@", r->urlText());
  Error e;
  std::optional<Data> body = r->dataOnce(&e);
  if (!body) {
    if (e.domain() == kS3ServiceErrorDomain && e.code() == kErrorNotFound) {
      e = Error::make(kS3ServiceErrorDomain, kErrorNotFound, "bucket %@ not found", bucketName);
    }
    VTLogDebugObj(this, "GET %@ error: %@", r->urlText(), e);
    setError(error, std::move(e));
    return std::nullopt;
  }
  Error parseError;
  std::unique_ptr<S3XMLDocument> doc = S3XMLDocument::create(*body, &parseError);
  if (!doc) {
    setError(error, Error::make(parseError.domain(), parseError.code(), "error parsing List Objects XML response: %@",
                                parseError.description()));
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> texts = doc->textsForXPath("//LocationConstraint", error);
  if (!texts) return std::nullopt;
  // The document parsed but held no LocationConstraint element, so there is no first text to
  // return.
  if (texts->empty()) {
    setError(error, Error(kS3ServiceErrorDomain, -1, "missing LocationConstraint in response data"));
    return std::nullopt;
  }
  return texts->front();
}

// Creating a bucket the account already owns counts as success, so the call can be repeated. In
// that case the existing bucket's region is not compared with the requested one.
bool S3Service::createS3Bucket(const std::string& bucketName, const std::optional<std::string>& locationConstraint,
                               TargetConnectionDelegate* delegate, Error* error) const {
  Data body;
  // Without a constraint the body stays empty, which leaves the choice of region to the endpoint's
  // default.
  if (locationConstraint) {
    body = bytesOf("<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
                   xmlEscaped(*locationConstraint) + "</LocationConstraint></CreateBucketConfiguration>");
  }
  Error e;
  if (createOrDeleteS3Bucket(bucketName, "PUT", body, delegate, &e)) return true;
  if (e.domain() == kS3ServiceErrorDomain && e.code() == kErrorS3ServiceError &&
      e.stringEntry(kErrorKeyAmazonCode) == std::optional<std::string>("BucketAlreadyOwnedByYou")) {
    VTLogDebugObj(this, "bucket already owned by me");
    return true;
  }
  setError(error, std::move(e));
  return false;
}

// S3 refuses to delete a bucket that still holds objects, so its contents must be gone first, for
// example through removeDirectory().
bool S3Service::deleteS3Bucket(const std::string& bucketName, TargetConnectionDelegate* delegate, Error* error) const {
  return createOrDeleteS3Bucket(bucketName, "DELETE", Data(), delegate, error);
}

// The service copies the object itself; the PUT has no body, and the header names the source, so
// the data does not pass through this machine.
bool S3Service::copy(const std::string& sourcePath, const std::string& destinationPath,
                     TargetConnectionDelegate* delegate, Error* error) const {
  std::unique_ptr<S3Request> r = request("PUT", destinationPath, std::nullopt, nullptr, error);
  if (!r) return false;
  r->setRequestHeader(sourcePath, "x-amz-copy-source");
  return r->dataWithTargetConnectionDelegate(delegate, error).has_value();
}

// Shared by bucket creation and deletion, which differ only in method and body. It passes service
// errors on unchanged; createS3Bucket() relies on this to recognise its accepted refusal.
bool S3Service::createOrDeleteS3Bucket(const std::string& bucketName, const std::string& methodName,
                                       const std::optional<Data>& requestBody, TargetConnectionDelegate* delegate,
                                       Error* error) const {
  std::unique_ptr<S3Request> r = request(methodName, "/" + bucketName + "/", std::nullopt, nullptr, error);
  if (!r) return false;
  r->setRequestBody(requestBody.value_or(Data()));
  std::optional<Data> response = r->dataWithTargetConnectionDelegate(delegate, error);
  if (response) VTLogDebugObj(this, "create bucket response: %@", textExcerpt(*response));
  return response.has_value();
}

// Each level is listed in full before anything in it is deleted. For "/photos/2020" holding folder
// "jan" and file "a.jpg", it recurses into "/photos/2020/jan" and deletes "/photos/2020/a.jpg".
// Nothing is rolled back on failure: what was already removed stays removed. For a bucket path
// only the contents go, and the bucket itself remains.
bool S3Service::removeDirectory(const std::string& path, TargetConnectionDelegate* delegate, Error* error) const {
  std::optional<ItemsByName> items = itemsByNameInDirectory(path, delegate, nullptr, error);
  if (!items) return false;
  // Listed names are relative to the folder, so the slash is added here by the same rule as in the
  // listing; otherwise "/photos" and "a.jpg" would join to "/photosa.jpg".
  const std::string folder = path.empty() || path.back() != '/' ? path + "/" : path;
  for (const auto& [name, item] : *items) {
    const std::string child = folder + name;
    bool ok = item.isDirectory() ? removeDirectory(child, delegate, error) : removeFileAtPath(child, delegate, error);
    if (!ok) return false;
  }
  return true;
}
