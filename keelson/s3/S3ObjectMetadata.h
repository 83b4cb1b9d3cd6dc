#pragma once
// One object as a listing describes it: its path ("/" bucket "/" key),
// modification time, size, storage class ("STANDARD" when the listing names
// none) and an optional identifier given by the record's creator. It has
// an XML form (one "Contents" element of a list-objects answer) and a
// binary stream form (big-endian field encoding):
//   path          string: 1-byte present flag, then UInt64 length and UTF-8
//   lastModified  date: 1-byte present flag, then Int64 ms since 1970
//   size          Int64
//   storageClass  string
//   itemId        string (flag 0 when absent)
// An immutable value.
#include <cstdint>
#include <optional>
#include <string>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/s3/S3XMLDocument.h"
#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"

class S3ObjectMetadata {
 public:
  S3ObjectMetadata(std::string path, Date lastModified, int64_t size, std::string storageClass,
                   std::optional<std::string> itemId = std::nullopt)
      : path_(std::move(path)),
        lastModified_(lastModified),
        size_(size),
        storageClass_(std::move(storageClass)),
        itemId_(std::move(itemId)) {}

  // From one "Contents" element: "Key", "LastModified" (the extended ISO
  // 8601 form, RFC822::dateFromString), "Size" (0 when not a number) and
  // the first "StorageClass". An entry without Key, LastModified or Size
  // fails with "S3ServiceErrorDomain" -1 "listing entry without %@"; a date
  // that does not parse fails with its error.
  static std::optional<S3ObjectMetadata> createWithS3BucketName(const std::string& bucketName,
                                                                const S3XMLDocument::Node& node, Error* error);
  // Reads the stream form; any failed read gives the stream's error. A
  // field written as absent is read back as absent.
  static std::optional<S3ObjectMetadata> createFromBufferedInputStream(BufferedInputStream& in, Error* error);
  // Writes the stream form; stops at the first failed write.
  bool writeToBufferedOutputStream(BufferedOutputStream& out, Error* error) const;

  // Absent only in a stream record that was written without them.
  const std::optional<std::string>& path() const { return path_; }
  const std::optional<Date>& lastModified() const { return lastModified_; }
  int64_t size() const { return size_; }
  const std::optional<std::string>& storageClass() const { return storageClass_; }
  const std::optional<std::string>& itemId() const { return itemId_; }

  // "<S3ObjectMetadata: %18s; mod %@; %12ld bytes; %@": storage class,
  // local "%Y-%m-%d %H:%M:%S" time, size, path.
  std::string description() const;

 private:
  S3ObjectMetadata() = default;

  std::optional<std::string> path_;
  std::optional<Date> lastModified_;
  int64_t size_ = 0;
  std::optional<std::string> storageClass_;
  std::optional<std::string> itemId_;
};
