/*
 * Maps paths of project number, bucket and object name onto Cloud Storage JSON requests, and their
 * answers onto items, bytes or parsed JSON. splitPath cuts the path, run sends a request with this
 * client's credentials, and utf8JSON parses the answers read as JSON; the upload builds its own
 * request because its body is multipart. Listings are answered locally for the root, from
 * buckets() for the project and by a GCSLister below it. The client changes nothing in itself
 * after construction, so its calls need no order.
 */
#include "keelson/googlecloudstorage/GoogleCloudStorage.h"

#include <unordered_set>

#include "keelson/crypto/MD5Hash.h"
#include "keelson/googlecloudstorage/GCSLister.h"
#include "keelson/googlecloudstorage/GCSObjectItem.h"
#include "keelson/googlecloudstorage/GCSRequest.h"
#include "keelson/shared/UTF8.h"
#include "keelson/servicerequest/MultipartBody.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/shared/ListingProgressListener.h"
#include "keelson/shared/PercentEscaping.h"
#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

namespace {

// The 404 checks below compare with this domain, so errors of another domain, such as those of the
// assertion grant, pass on unchanged.
const std::string kDomain = GoogleCloudStorage::errorDomain();

// Applied to names and query values one by one, before they are joined. The service takes an
// object name as one URL segment, so the slash in "x/y" must go out as "%2F".
std::string escaped(const std::string& text) { return PercentEscaping::escapeUnreserved(text); }

// The encoding is checked before the parse, so bytes that are not UTF-8 give -1 in this domain.
// Bucket listings, upload answers, metadata and access-control lists all share this message.
std::optional<nlohmann::json> utf8JSON(const Data& body, Error* error) {
  if (!isValidUTF8(body.data(), body.size())) {
    setError(error, Error(kDomain, -1, "response JSON for list-objects request is not a UTF-8 string!"));
    return std::nullopt;
  }
  return ServiceJSON::parse(body, error);
}

}  // namespace

std::string GoogleCloudStorage::oauthScope() {
  return "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/devstorage.full_control";
}

// The outputs are written only after both checks have passed, so a failed call leaves them alone.
// On success the object path begins with "/", so the callers' substr(1) is never out of range.
bool GoogleCloudStorage::splitPath(const std::string& path, std::string* projectNumber, std::string* bucketName,
                                   std::string* objectPath, Error* error) {
  if (path.empty() || path[0] != '/') {
    setError(error, Error(kDomain, -1, "path must start with /"));
    return false;
  }
  // The search starts at 1 to pass the leading slash. In "/123/b/x/y" second is 4 and third is 6:
  // the project is the 3 characters from 1, the bucket the 6 - 4 - 1 = 1 character from 5, the
  // object path the rest from 6.
  const size_t second = path.find('/', 1);
  if (second == std::string::npos) {
    setError(error, Error(kDomain, -1, "path must contain project number plus bucket name plus object path"));
    return false;
  }
  *projectNumber = path.substr(1, second - 1);
  const size_t third = path.find('/', second + 1);
  if (third == std::string::npos) {
    *bucketName = path.substr(second + 1);
    *objectPath = "/";
  } else {
    *bucketName = path.substr(second + 1, third - second - 1);
    *objectPath = path.substr(third);
  }
  VTLogDebug("thePath=%@ theProjectNumber=%@ theBucketName=%@ theObjectPath=%@", path, *projectNumber, *bucketName,
             *objectPath);
  return true;
}

// The distinct types PrivateKey and RefreshToken keep apart two constructors that otherwise take
// the same strings. The credential not given stays null, and GCSRequest picks its grant by that.
GoogleCloudStorage::GoogleCloudStorage(std::string emailAddress, std::string projectNumber, PrivateKey privateKeyPEM)
    : emailAddress_(std::move(emailAddress)),
      projectNumber_(std::move(projectNumber)),
      privateKeyPEM_(std::move(privateKeyPEM.pem)) {
  VTLogDetail("GoogleCloudStorage ctor: emailAddress=%@", emailAddress_);
}

GoogleCloudStorage::GoogleCloudStorage(std::string emailAddress, std::string projectNumber, RefreshToken refreshToken)
    : emailAddress_(std::move(emailAddress)),
      projectNumber_(std::move(projectNumber)),
      refreshToken_(std::move(refreshToken.token)) {
  VTLogDetail("GoogleCloudStorage ctor: emailAddress=%@", emailAddress_);
}

// Returns the raw answer body, or null with the error set. Callers that need only success test for
// a value and not for its size, so an empty body must stay distinct from null.
std::optional<Data> GoogleCloudStorage::run(const std::string& method, const std::string& path,
                                            const std::optional<std::string>& query,
                                            const std::optional<nlohmann::json>& body, DataTransferDelegate* dtd,
                                            TargetConnectionDelegate* tcd, Error* error,
                                            const std::optional<std::string>& range) {
  auto request =
      GCSRequest::create(emailAddress_, method, path, query, privateKeyPEM_, refreshToken_, dtd, tcd, error);
  if (!request) return std::nullopt;
  if (body) {
    request->setRequestHeader("application/json", "Content-Type");
    request->setRequestBody(ServiceJSON::bodyData(*body));
  }
  if (range) request->setRequestHeader(*range, "Range");
  return request->data(error);
}

// Follows nextPageToken until a page comes without one. A failure on a later page drops the
// buckets already collected: the caller gets the whole list or null.
std::optional<std::vector<GCSBucket>> GoogleCloudStorage::buckets(TargetConnectionDelegate* tcd, Error* error) {
  VTLogDetail("getting buckets: projectnumber=%@", projectNumber_);
  std::vector<GCSBucket> buckets;
  std::optional<std::string> pageToken;
  // Made once for all pages. The cast gives null when tcd is null or is no
  // ListingProgressListener.
  ListingContinuationCheck continuationCheck(kDomain,
                                             "Google Cloud Storage bucket listing of project " + projectNumber_,
                                             dynamic_cast<ListingProgressListener*>(tcd));
  std::unordered_set<std::string> names;
  do {
    std::string query = "project=" + escaped(projectNumber_);
    if (pageToken) query += "&pageToken=" + escaped(*pageToken);
    std::optional<Data> body = run("GET", "/storage/v1/b", query, std::nullopt, nullptr, tcd, error);
    if (!body) return std::nullopt;
    std::optional<nlohmann::json> json = utf8JSON(*body, error);
    if (!json) return std::nullopt;
    size_t entryCount = 0;
    size_t newNames = 0;
    // A page without an "items" array is no error: it counts as 0 entries, and its token is still
    // followed.
    if (const nlohmann::json* items = ServiceJSON::member(*json, {"items"}); items && items->is_array()) {
      entryCount = items->size();
      for (const nlohmann::json& item : *items) {
        // A bucket listed again is kept once; one without a name brings
        // nothing new.
        GCSBucket bucket(item);
        std::optional<std::string> name = bucket.name();
        if (name && !names.insert(*name).second) continue;
        // If one of three entries repeats a name and another has none, entryCount is 3, newNames
        // grows by 1 and two buckets are kept.
        newNames += name.has_value();
        buckets.push_back(std::move(bucket));
      }
    }
    pageToken = ServiceJSON::string(*json, {"nextPageToken"});
    // An empty token means the end. Left in place it would keep the loop going, since the loop
    // condition tests only for presence.
    if (pageToken && pageToken->empty()) pageToken.reset();
    // Asked only when another page is to follow. A refusal fails the whole listing; the loop has
    // no page limit of its own.
    if (pageToken && !continuationCheck.acceptPage(*pageToken, entryCount, newNames, error)) return std::nullopt;
  } while (pageToken);
  return buckets;
}

std::optional<ItemsByName> GoogleCloudStorage::itemsByNameInDirectoryPath(const std::string& path,
                                                                          TargetConnectionDelegate* tcd,
                                                                          Error* error) {
  // No request is made here, so a listing of the root does not show whether the credentials work.
  if (path == "/") {
    Item project;
    project.setName(projectNumber_);
    project.setIsDirectory(true);
    return ItemsByName{{projectNumber_, project}};
  }
  if (path == "/" + projectNumber_) {
    std::optional<std::vector<GCSBucket>> all = buckets(tcd, error);
    if (!all) return std::nullopt;
    ItemsByName byName;
    for (const GCSBucket& bucket : *all) {
      std::optional<std::string> name = bucket.name();
      // buckets() keeps entries without a name; they are left out here because no path could
      // address them.
      if (!name || name->empty()) continue;
      Item item;
      item.setName(*name);
      item.setIsDirectory(true);
      byName[*name] = item;
    }
    return byName;
  }
  // The trailing slash sets the directory "x" apart from names that merely begin with it, such as
  // "xy".
  GCSLister lister(emailAddress_, privateKeyPEM_, refreshToken_, stringByAppendingTrailingSlash(path), tcd);
  return lister.itemsByName(error);
}

std::optional<Data> GoogleCloudStorage::contentsOfRange(const ByteRange& range, const std::string& path,
                                                        DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                                        Error* error) {
  // The project is split off but not sent: bucket names are unique across the service, so object
  // URLs need only the bucket.
  std::string project, bucket, object;
  if (!splitPath(path, &project, &bucket, &object, error)) return std::nullopt;
  std::optional<std::string> rangeHeader;
  if (!range.isWholeFile()) {
    // HTTP ranges include both ends: location 10 and length 5 give "bytes=10-14". Length 0 cannot
    // be written that way, so it is answered with empty data and no request, though a malformed
    // path has already failed by then.
    if (range.length == 0) return Data();
    rangeHeader = "bytes=" + std::to_string(range.location) + "-" + std::to_string(range.location + range.length - 1);
  }
  Error e;
  // With alt=media the service sends the object's bytes; without it the same URL gives the JSON
  // metadata, as metadataOfObjectAtPath uses it.
  std::optional<Data> data = run("GET", "/storage/v1/b/" + escaped(bucket) + "/o/" + escaped(object.substr(1)),
                                 std::string("alt=media"), std::nullopt, dtd, tcd, &e, rangeHeader);
  if (!data) {
    // The request's own error names the URL path. It is replaced so that the caller reads
    // "/123/b/x" and not "/storage/v1/b/b/o/x".
    if (e.domain() == kDomain && e.code() == kErrorNotFound) {
      e = Error::make(kDomain, kErrorNotFound, "%@ not found", path);
    }
    setError(error, std::move(e));
    return std::nullopt;
  }
  // Catches a range that runs past the object's end, which brings fewer bytes, and an answer that
  // ignored the range. A whole-file read has no expected length to compare.
  if (!range.isWholeFile() && data->size() != range.length) {
    setError(error, Error::make(kDomain, -1, "requested bytes at %ld length %ld but got %ld bytes",
                                static_cast<long>(range.location), static_cast<long>(range.length),
                                static_cast<long>(data->size())));
    return std::nullopt;
  }
  return data;
}

std::optional<Item> GoogleCloudStorage::createFileWithData(const Data& data, const std::string& path,
                                                           DataTransferDelegate* dtd, TargetConnectionDelegate* tcd,
                                                           Error* error) {
  std::string project, bucket, object;
  if (!splitPath(path, &project, &bucket, &object, error)) return std::nullopt;
  auto request = GCSRequest::create(emailAddress_, "POST", "/upload/storage/v1/b/" + escaped(bucket) + "/o",
                                    std::string("uploadType=multipart"), privateKeyPEM_, refreshToken_, dtd, tcd,
                                    error);
  if (!request) return std::nullopt;
  MultipartBody body(MultipartBody::newBoundary(), MultipartBody::LineEnd::kLF);
  // The multipart upload wants the metadata part first and the content second. The name is JSON
  // text here, so it is not percent-escaped as in the URLs.
  body.addPart({"Content-Type: application/json; charset=UTF-8"},
               ServiceJSON::bodyData(nlohmann::json{{"name", object.substr(1)}}));
  body.addPart({"Content-Type: binary/octet-stream"}, data);
  request->setRequestHeader("multipart/related; boundary=\"" + body.boundary() + "\"", "Content-Type");
  request->setRequestBody(body.finish());
  std::optional<Data> answer = request->data(error);
  if (!answer) return std::nullopt;
  std::optional<nlohmann::json> json = utf8JSON(*answer, error);
  if (!json) return std::nullopt;
  Item item;
  item.setName(GCSObjectItem::lastPathComponent(ServiceJSON::string(*json, {"name"}).value_or(object.substr(1))));
  item.setIsDirectory(false);
  item.setFileSize(data.size());
  // This is the local clock, not a time from the answer, so a later listing may show a slightly
  // different one.
  item.setFileLastModified(Date::now());
  // The MD5 is compared only when the answer has a checksum; without one the item is returned with
  // no checksum set.
  if (std::optional<std::string> checksum = GCSObjectItem::checksumOf(*json)) {
    if (*checksum != "md5:" + MD5Hash::hashData(data)) {
      setError(error, Error(kDomain, -1, "md5 of uploaded file does not match"));
      return std::nullopt;
    }
    item.setChecksum(checksum);
  }
  return item;
}

bool GoogleCloudStorage::removeFileAtPath(const std::string& path, TargetConnectionDelegate* tcd, Error* error) {
  std::string project, bucket, object;
  if (!splitPath(path, &project, &bucket, &object, error)) return false;
  Error e;
  if (run("DELETE", "/storage/v1/b/" + escaped(bucket) + "/o/" + escaped(object.substr(1)), std::nullopt,
          std::nullopt, nullptr, tcd, &e)) {
    return true;
  }
  // The local error is dropped, so the caller's stays untouched when true is returned. A retried
  // delete whose first attempt got through also ends here.
  if (e.domain() == kDomain && e.code() == kErrorNotFound) return true;
  setError(error, std::move(e));
  return false;
}

// The project goes in the query, the bucket's properties in the body. Bucket names are shared by
// all projects, so a name in use elsewhere fails.
bool GoogleCloudStorage::createBucketWithName(const std::string& name, const std::string& storageClass,
                                              const std::string& location, TargetConnectionDelegate* tcd,
                                              Error* error) {
  VTLogDetail("creating bucket: projectnumber=%@ name=%@ storageClass=%@", projectNumber_, name, storageClass);
  return run("POST", "/storage/v1/b", "project=" + escaped(projectNumber_),
             nlohmann::json{{"name", name}, {"storageClass", storageClass}, {"location", location}}, nullptr, tcd,
             error)
      .has_value();
}

std::optional<nlohmann::json> GoogleCloudStorage::metadataOfObjectAtPath(const std::string& path,
                                                                         TargetConnectionDelegate* tcd, Error* error) {
  VTLogDetail("getting metadata at %@", path);
  std::string project, bucket, object;
  if (!splitPath(path, &project, &bucket, &object, error)) return std::nullopt;
  Error e;
  std::optional<Data> body = run("GET", "/storage/v1/b/" + escaped(bucket) + "/o/" + escaped(object.substr(1)),
                                 std::nullopt, std::nullopt, nullptr, tcd, &e);
  if (!body) {
    if (e.domain() == kDomain && e.code() == kErrorNotFound) {
      e = Error::make(kDomain, kErrorNotFound, "%@ not found", path);
    }
    setError(error, std::move(e));
    return std::nullopt;
  }
  return utf8JSON(*body, error);
}

std::optional<std::string> GoogleCloudStorage::ownerEntityForObjectAtPath(const std::string& path,
                                                                          TargetConnectionDelegate* tcd,
                                                                          Error* error) {
  std::optional<nlohmann::json> metadata = metadataOfObjectAtPath(path, tcd, error);
  if (!metadata) return std::nullopt;
  std::optional<std::string> entity = ServiceJSON::string(*metadata, {"owner", "entity"});
  // A missing "owner" and a missing "entity" both give -1, which keeps them apart from a missing
  // object, reported as kErrorNotFound.
  if (!entity) {
    setError(error, Error::make(kDomain, -1, "owner entity not found for %@", path));
    return std::nullopt;
  }
  return entity;
}

// The access-control calls take a bare bucket name, not a path, and pass no delegates.
bool GoogleCloudStorage::insertBucketAccessControlWithEntity(const std::string& entity, const std::string& role,
                                                             const std::string& bucket, Error* error) {
  VTLogDetail("inserting bucket acl: entity=%@, role=%@, bucket=%@", entity, role, bucket);
  return run("POST", "/storage/v1/b/" + escaped(bucket) + "/acl", std::nullopt,
             nlohmann::json{{"entity", entity}, {"role", role}}, nullptr, nullptr, error)
      .has_value();
}

// Unlike in removeFileAtPath, a 404 is a failure here: the error is passed on and false returned.
bool GoogleCloudStorage::deleteBucketAccessControlWithEntity(const std::string& entity, const std::string& bucket,
                                                             Error* error) {
  VTLogDetail("deleting bucket acl: entity=%@, bucket=%@", entity, bucket);
  return run("DELETE", "/storage/v1/b/" + escaped(bucket) + "/acl/" + escaped(entity), std::nullopt, std::nullopt,
             nullptr, nullptr, error)
      .has_value();
}

std::optional<nlohmann::json> GoogleCloudStorage::listBucketAccessControlsOnBucket(const std::string& bucket,
                                                                                   Error* error) {
  std::optional<Data> body =
      run("GET", "/storage/v1/b/" + escaped(bucket) + "/acl", std::nullopt, std::nullopt, nullptr, nullptr, error);
  if (!body) return std::nullopt;
  return utf8JSON(*body, error);
}

// Default entries apply to objects created later; those already in the bucket keep their own
// access lists.
bool GoogleCloudStorage::insertDefaultObjectAccessControlWithEntity(const std::string& entity,
                                                                    const std::string& role,
                                                                    const std::string& bucket, Error* error) {
  VTLogDetail("inserting default object acl: entity=%@, role=%@, bucket=%@", entity, role, bucket);
  return run("POST", "/storage/v1/b/" + escaped(bucket) + "/defaultObjectAcl", std::nullopt,
             nlohmann::json{{"entity", entity}, {"role", role}}, nullptr, nullptr, error)
      .has_value();
}

// The service names a user as "user-" plus the email address. The prefix is added here, so callers
// pass the bare address.
bool GoogleCloudStorage::insertDefaultObjectAccessControlWithUserEmail(const std::string& email,
                                                                       const std::string& role,
                                                                       const std::string& bucket, Error* error) {
  return insertDefaultObjectAccessControlWithEntity("user-" + email, role, bucket, error);
}

// This fixed entity name covers anyone signed in to a Google account, not just members of the
// project.
bool GoogleCloudStorage::insertAllAuthenticatedUsersDefaultObjectAccessControlWithRole(const std::string& role,
                                                                                       const std::string& bucket,
                                                                                       Error* error) {
  return insertDefaultObjectAccessControlWithEntity("allAuthenticatedUsers", role, bucket, error);
}
