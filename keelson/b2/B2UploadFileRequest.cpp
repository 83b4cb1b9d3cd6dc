/*
 * Uploads one in-memory file to a bucket and describes the result as an Item.
 * createFileWithDataTransferDelegate runs the upload loop, which supplies an upload URL for each
 * attempt; createFileOnceWithB2UploadConfig makes that attempt, checks the answer and builds the
 * Item. The digest computed at construction serves both as a request header and as the value the
 * answer is compared with.
 */
#include "keelson/b2/B2UploadFileRequest.h"

#include "keelson/b2/B2.h"
#include "keelson/b2/B2Exchange.h"
#include "keelson/b2/B2JSON.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/crypto/SHA1Hash.h"
#include "keelson/shared/Log.h"

// Hashing here, once, spares the retries the work. The bytes themselves are only referred to, so
// they must not change afterwards, or body and digest would disagree.
B2UploadFileRequest::B2UploadFileRequest(B2Account account, std::string bucketId, std::string relativePathWithinBucket,
                                         const Data& data)
    : account_(std::move(account)),
      bucketId_(std::move(bucketId)),
      relativePath_(std::move(relativePathWithinBucket)),
      data_(data),
      sha1_(SHA1Hash::hashData(data)) {}

std::optional<Item> B2UploadFileRequest::createFileOnceWithB2UploadConfig(const B2UploadConfig& config,
                                                                          DataTransferDelegate* dtd,
                                                                          Error* error) const {
  VTLogDebug("uploading %@/%@", bucketId_, relativePath_);
  // A SHA-1 in hexadecimal has 40 characters, two for each of its 20 bytes; with any other length
  // nothing is sent.
  if (sha1_.size() != 40) {
    setError(error, Error(B2::errorDomain(), -1, "failed to compute the SHA-1 of the upload"));
    return std::nullopt;
  }
  std::optional<Data> body = B2Exchange::perform(config.uploadUrlString(), "POST", config.authorizationToken(),
                                                 {{"Content-Type", "application/octet-stream"},
                                                  {"X-Bz-File-Name", B2::escapedPath(relativePath_)},
                                                  {"X-Bz-Content-Sha1", sha1_}},
                                                 &data_, dtd, false, error);
  if (!body) return std::nullopt;
  std::optional<nlohmann::json> json = B2JSON::parseObject(*body, "b2_upload_file answer", error);
  if (!json) return std::nullopt;
  std::optional<std::string> sha1 = B2JSON::string(*json, "contentSha1");
  // An answer without a "contentSha1" string passes unchecked, and its item gets no checksum.
  if (sha1 && *sha1 != sha1_) {
    setError(error, Error(B2::errorDomain(), -1, "sha1 of uploaded file does not match"));
    return std::nullopt;
  }
  Item item;
  const size_t slash = relativePath_.rfind('/');
  // "photos/2024/a.jpg" gives "a.jpg"; a path without a slash is the name as it stands.
  item.setName(slash == std::string::npos ? relativePath_ : relativePath_.substr(slash + 1));
  item.setIsDirectory(false);
  item.setItemId(B2JSON::string(*json, "fileId"));
  item.setFileSize(data_.size());
  item.setFileLastModified(Date::now());
  if (sha1) item.setChecksum("sha1:" + *sha1);
  return item;
}

std::optional<Item> B2UploadFileRequest::createFileWithDataTransferDelegate(DataTransferDelegate* dtd,
                                                                            TargetConnectionDelegate* delegate,
                                                                            Error* error) const {
  VTLogDebug("b2 upload-file");
  std::optional<Item> result;
  B2RequestLoop::runUpload(
      account_, bucketId_, delegate, "b2 upload-file API call failed: %@",
      [&](const B2UploadConfig& config, Error* e) {
        // Each attempt overwrites the result and a failed one leaves it empty, so no item from an
        // earlier attempt can be returned after the loop gives up.
        result = createFileOnceWithB2UploadConfig(config, dtd, e);
        return result.has_value();
      },
      error);
  return result;
}
