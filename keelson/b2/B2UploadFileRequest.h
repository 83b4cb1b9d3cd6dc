#pragma once
// POST <upload URL> with the upload URL's own token, "Content-Type" =
// "application/octet-stream", "X-Bz-File-Name" = the escaped file name and
// "X-Bz-Content-Sha1" = the data's SHA-1 in lowercase hexadecimal; the data
// is the body. Through the upload loop (B2RequestLoop::runUpload).
//
// The answer's "contentSha1", when it is a string, must equal the SHA-1
// sent, else -1 "sha1 of uploaded file does not match" (not retried). The
// new Item: the file name's last component, "fileId", the data's length,
// the current time, "sha1:" + "contentSha1" when given.
#include <optional>
#include <string>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2UploadConfig.h"
#include "keelson/itemfs/Item.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DataTransferDelegate;

class B2UploadFileRequest {
 public:
  // `data` must outlive the request.
  B2UploadFileRequest(B2Account account, std::string bucketId, std::string relativePathWithinBucket,
                      const Data& data);

  std::optional<Item> createFileWithDataTransferDelegate(DataTransferDelegate* dtd,
                                                         TargetConnectionDelegate* delegate, Error* error) const;
  std::optional<Item> createFileOnceWithB2UploadConfig(const B2UploadConfig& config, DataTransferDelegate* dtd,
                                                       Error* error) const;

 private:
  const B2Account account_;
  const std::string bucketId_;
  const std::string relativePath_;
  const Data& data_;
  const std::string sha1_;
};
