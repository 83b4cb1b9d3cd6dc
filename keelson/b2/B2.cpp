/*
 * Maps slash-separated remote paths to B2 requests. An operation on a path first splits it into
 * bucket and name, so a malformed path fails before any request is made. Where the service wants a
 * bucket id, the name goes through bucketIdForBucketName, which tries the process-wide cache, then
 * the key's own authorization, then a listing. Failures come back as an empty optional or false,
 * with the error filled in by the step that failed.
 */
#include "keelson/b2/B2.h"

#include "keelson/b2/B2BucketIdCache.h"
#include "keelson/b2/B2ConfigFactory.h"
#include "keelson/b2/B2CreateBucketRequest.h"
#include "keelson/b2/B2DeleteFileVersionRequest.h"
#include "keelson/b2/B2DownloadFileRequest.h"
#include "keelson/b2/B2FileIdRequest.h"
#include "keelson/b2/B2FolderLister.h"
#include "keelson/b2/B2ListBucketsRequest.h"
#include "keelson/b2/B2UploadFileRequest.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ExePath.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/PercentEscaping.h"

namespace {

Error b2Error(int64_t code, std::string text) { return Error(B2::errorDomain(), code, std::move(text)); }

// The bucket name and the folder within the bucket (beginning with "/") of
// a folder path other than "/".
bool splitFolderPath(const std::string& path, std::string* bucketName, std::string* folder, Error* error) {
  // The search starts at 1 to pass the leading slash. "/photos/2020" finds the slash at 7 and
  // gives bucket "photos" and folder "/2020"; "/photos" finds none and gives folder "/". Both "/"
  // and "//x" end the name at 1, which means an empty bucket name, and are refused.
  const size_t slash = path.size() > 1 ? path.find('/', 1) : std::string::npos;
  const size_t nameEnd = slash == std::string::npos ? path.size() : slash;
  if (path.empty() || path[0] != '/' || nameEnd <= 1) {
    setError(error, b2Error(-1, "invalid path -- must be of the format /bucket or /bucket/path"));
    return false;
  }
  *bucketName = path.substr(1, nameEnd - 1);
  *folder = slash == std::string::npos ? std::string("/") : path.substr(slash);
  return true;
}

// The bucket name and the file name within the bucket of a file path.
bool splitFilePath(const std::string& path, std::string* bucketName, std::string* fileName, Error* error) {
  // Unlike the folder split, this one needs something after the second slash and drops that slash:
  // "/photos/a/b.jpg" gives "photos" and "a/b.jpg", while "/photos" and "/photos/" are refused.
  // The outputs are written only on success.
  const size_t slash = path.size() > 1 ? path.find('/', 1) : std::string::npos;
  if (path.empty() || path[0] != '/' || slash == std::string::npos || slash == 1 || slash + 1 >= path.size()) {
    setError(error, b2Error(-1, "invalid file path: must begin with bucket name"));
    return false;
  }
  *bucketName = path.substr(1, slash - 1);
  *fileName = path.substr(slash + 1);
  return true;
}

std::string bundleVersion() {
  std::optional<std::string> exe = ExePath::pathOfExe();
  if (!exe) return "unknown";
  static const std::string kMarker = ".app/Contents/";
  // Searching from the right picks the innermost bundle when one app is nested in another. The
  // marker's length is added back below, so the plist path keeps "Contents/".
  const size_t at = exe->rfind(kMarker);
  if (at == std::string::npos) return "unknown";
  const std::string plist = exe->substr(0, at + kMarker.size()) + "Info.plist";
  // This error stays local: an unreadable plist or a missing version just yields "unknown" and
  // never fails a request.
  Error error;
  std::shared_ptr<DictNode> info = DictNode::dictNodeWithContentsOfXMLFile(plist, &error);
  std::shared_ptr<StringNode> version = info ? info->stringNodeForKey("CFBundleVersion") : nullptr;
  return version && version->stringValue() ? *version->stringValue() : std::string("unknown");
}

}  // namespace

const std::string& B2::kivUserAgent() {
  static const std::string agent = "Kiv/" + bundleVersion();
  return agent;
}

// The slash is among the kept characters, so folder separators survive: "a b/c+d" becomes
// "a%20b/c%2Bd".
std::string B2::escapedPath(const std::string& path) { return PercentEscaping::escape(path, "-._~!$'()*,;:/"); }

std::optional<std::vector<B2Bucket>> B2::bucketsWithTargetConnectionDelegate(TargetConnectionDelegate* delegate,
                                                                             Error* error) const {
  std::optional<std::vector<B2Bucket>> buckets =
      B2ListBucketsRequest(account_).b2BucketsWithTargetConnectionDelegate(delegate, error);
  if (buckets) {
    // Storing the ids here lets later path operations on these buckets skip the lookup requests.
    for (const B2Bucket& b : *buckets) B2BucketIdCache::sharedB2BucketIdCache().setBucketId(b.bucketId(), b.bucketName());
  }
  return buckets;
}

std::optional<std::string> B2::bucketIdForBucketName(const std::string& bucketName,
                                                     TargetConnectionDelegate* delegate, Error* error) const {
  B2BucketIdCache& cache = B2BucketIdCache::sharedB2BucketIdCache();
  // A hit returns without any request and is not checked against the service.
  if (std::optional<std::string> id = cache.bucketIdForBucketName(bucketName)) return id;
  // A key restricted to one bucket names it in its authorization, and may
  // list no other bucket.
  {
    B2ConfigFactory& factory = B2ConfigFactory::sharedB2ConfigFactory();
    std::optional<B2Config> config = factory.acquireB2ConfigForKeyId(account_, delegate, error);
    if (!config) return std::nullopt;
    // The bucket restriction is copied into locals so that the config can be released at once,
    // before the listing below starts its own request. Every path that acquired a config passes
    // the release.
    std::optional<std::string> allowedId = config->allowedBucketId();
    std::optional<std::string> allowedName = config->allowedBucketName();
    factory.releaseB2Config(*config, account_);
    // The pair is cached even when its name is not the one asked for, since it is a valid mapping
    // either way. Only an exact name match ends the lookup here.
    if (allowedId && allowedName) {
      cache.setBucketId(*allowedId, *allowedName);
      if (*allowedName == bucketName) return allowedId;
    }
    // Otherwise the listing below asks for the key's own bucket only.
  }
  std::optional<std::vector<B2Bucket>> buckets =
      B2ListBucketsRequest(account_, bucketName).b2BucketsWithTargetConnectionDelegate(delegate, error);
  if (!buckets) return std::nullopt;
  std::optional<std::string> found;
  // The loop has no early exit, so that each bucket in the answer reaches the cache, not just the
  // wanted one.
  for (const B2Bucket& b : *buckets) {
    cache.setBucketId(b.bucketId(), b.bucketName());
    if (b.bucketName() == bucketName) found = b.bucketId();
  }
  // A listing that succeeds without the exact name is reported as not found, which keeps it
  // distinct from a failed request, whose own error was passed on above.
  if (!found) setError(error, Error::make(errorDomain(), kErrorNotFound, "bucket '%@' not found", bucketName));
  return found;
}

std::optional<ItemsByName> B2::itemsByNameInDirectory(const std::string& path, TargetConnectionDelegate* delegate,
                                                      Error* error) const {
  // The root must be handled before the split, which refuses "/" because it names no bucket.
  if (path == "/") {
    std::optional<std::vector<B2Bucket>> buckets = bucketsWithTargetConnectionDelegate(delegate, error);
    if (!buckets) return std::nullopt;
    ItemsByName items;
    for (const B2Bucket& b : *buckets) {
      Item item;
      item.setName(b.bucketName());
      item.setIsDirectory(true);
      items.insert_or_assign(b.bucketName(), std::move(item));
    }
    return items;
  }
  std::string bucketName, folder;
  if (!splitFolderPath(path, &bucketName, &folder, error)) return std::nullopt;
  std::optional<std::string> bucketId = bucketIdForBucketName(bucketName, delegate, error);
  if (!bucketId) return std::nullopt;
  return B2FolderLister(account_, *bucketId, folder).itemsByNameWithTargetConnectionDelegate(delegate, error);
}

std::optional<Data> B2::contentsOfRange(const ByteRange& range, const std::string& path, DataTransferDelegate* dtd,
                                        TargetConnectionDelegate* delegate, Error* error) const {
  std::string bucketName, fileName;
  // The split serves only as a check here; the download request below takes the full path, bucket
  // name included.
  if (!splitFilePath(path, &bucketName, &fileName, error)) return std::nullopt;
  if (!range.isWholeFile()) {
    // This must come before the limit check, where length - 1 would wrap around for a zero length.
    if (range.length == 0) return Data();
    // Tests whether the last byte, location + length - 1, stays within the limit. It is written as
    // a subtraction because the sum could itself overflow; the first condition keeps that
    // subtraction from going below zero.
    if (range.location > ByteRange::kWholeFile || range.length - 1 > ByteRange::kWholeFile - range.location) {
      setError(error, Error::make(errorDomain(), -1, "invalid range at %llu length %llu",
                                  static_cast<unsigned long long>(range.location),
                                  static_cast<unsigned long long>(range.length)));
      return std::nullopt;
    }
  }
  std::optional<Data> data =
      B2DownloadFileRequest(account_, range, path, dtd).dataWithTargetConnectionDelegate(delegate, error);
  if (!data) return std::nullopt;
  // A short answer is an error, not a partial result: 100 bytes for an asked length of 200 fails.
  // A whole-file read has no asked length to compare with.
  if (!range.isWholeFile() && data->size() != range.length) {
    setError(error, Error::make(errorDomain(), -1, "requested bytes at %ld length %ld but got %ld bytes",
                                static_cast<long>(range.location), static_cast<long>(range.length),
                                static_cast<long>(data->size())));
    return std::nullopt;
  }
  return data;
}

std::optional<Item> B2::createFileWithData(const Data& data, const std::string& itemPath, DataTransferDelegate* dtd,
                                           TargetConnectionDelegate* delegate, Error* error) const {
  std::string bucketName, fileName;
  if (!splitFilePath(itemPath, &bucketName, &fileName, error)) return std::nullopt;
  // The upload request addresses the bucket by id, so an unknown bucket fails here before any data
  // is sent.
  std::optional<std::string> bucketId = bucketIdForBucketName(bucketName, delegate, error);
  if (!bucketId) return std::nullopt;
  return B2UploadFileRequest(account_, *bucketId, fileName, data).createFileWithDataTransferDelegate(dtd, delegate, error);
}

bool B2::removeFileAtPath(const std::string& path, const std::optional<std::string>& fileId,
                          TargetConnectionDelegate* delegate, Error* error) const {
  std::string bucketName, fileName;
  if (!splitFilePath(path, &bucketName, &fileName, error)) return false;
  std::optional<std::string> id = fileId;
  // With an id given, no lookup is made and the path supplies only the file name. Without one, up
  // to two lookups come first, and a failure in either leaves the file untouched.
  if (!id || id->empty()) {
    // A delete names one version by its id; a caller that knows only the
    // path gets the current version's.
    std::optional<std::string> bucketId = bucketIdForBucketName(bucketName, delegate, error);
    if (!bucketId) return false;
    id = B2FileIdRequest(account_, *bucketId, fileName).fileIdWithTargetConnectionDelegate(delegate, error);
    if (!id) return false;
  }
  return B2DeleteFileVersionRequest(account_, fileName, *id).deleteFileVersionWithTargetConnectionDelegate(delegate, error);
}

bool B2::createBucket(const std::string& bucketName, bool keepOnlyLastVersion, TargetConnectionDelegate* delegate,
                      Error* error) const {
  // This method does not put the new bucket's id into the cache; the first path operation on the
  // bucket goes through the usual lookup.
  return B2CreateBucketRequest(account_, bucketName, keepOnlyLastVersion).createBucketWithTargetConnectionDelegate(delegate, error);
}
