#pragma once
// GET <download URL>/file<escaped full remote path>, with "Range" =
// "bytes=<first>-<last>" unless the whole file is asked for; success is 200
// or 206 and the result the body. Through the request loop. The length
// check of a ranged read is the caller's (B2::contentsOfRange).
#include <optional>
#include <string>

#include "keelson/b2/B2Account.h"
#include "keelson/b2/B2Config.h"
#include "keelson/itemfs/ByteRange.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class DataTransferDelegate;

class B2DownloadFileRequest {
 public:
  // `range` is the whole-file marker or a non-empty range whose last byte
  // fits in 64 bits. `dtd` may be null; not owned.
  B2DownloadFileRequest(B2Account account, const ByteRange& range, std::string path, DataTransferDelegate* dtd)
      : account_(std::move(account)), range_(range), path_(std::move(path)), dtd_(dtd) {}

  std::optional<Data> dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate, Error* error) const;
  std::optional<Data> dataOnceWithB2Config(const B2Config& config, Error* error) const;

 private:
  const B2Account account_;
  const ByteRange range_;
  const std::string path_;
  DataTransferDelegate* const dtd_;
};
