/*
 * Builds object records from listing XML or from a binary stream, and writes them back to that
 * stream. Both ways of reading are all or nothing: a missing field, a bad date or a failed read
 * returns no record. The stream carries no field names, so the reader and the writer must keep the
 * same field order.
 */
#include "keelson/s3/S3ObjectMetadata.h"

#include <time.h>

#include "keelson/io/DateIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/io/StringIO.h"
#include "keelson/shared/S3ErrorDomain.h"
#include "keelson/shared/RFC822.h"
#include "keelson/shared/StringFormat.h"

std::optional<S3ObjectMetadata> S3ObjectMetadata::createWithS3BucketName(const std::string& bucketName,
                                                                         const S3XMLDocument::Node& node,
                                                                         Error* error) {
  std::optional<std::string> key = node.firstChildText("Key");
  std::optional<std::string> modified = node.firstChildText("LastModified");
  std::optional<std::string> size = node.firstChildText("Size");
  // Checked in this order, so an entry lacking both Key and Size is reported as lacking Key.
  for (const auto& [name, value] : {std::pair{"Key", &key}, {"LastModified", &modified}, {"Size", &size}}) {
    if (!*value) {
      setError(error, Error::make(kS3ServiceErrorDomain, -1, "listing entry without %@", name));
      return std::nullopt;
    }
  }
  std::optional<Date> date = RFC822::dateFromString(*modified, error);
  if (!date) return std::nullopt;
  int64_t bytes = 0;
  for (char c : *size) {
    // The bound is tested before multiplying, so bytes * 10 + 9 still fits in an int64_t. "102"
    // runs 1, 10, 102; "10x" falls back to 0, as does a number too large, and an empty text stays
    // 0.
    if (c < '0' || c > '9' || bytes > (INT64_MAX - 9) / 10) {
      bytes = 0;
      break;
    }
    bytes = bytes * 10 + (c - '0');
  }
  return S3ObjectMetadata(stringWithFormat("/%@/%@", bucketName, *key), *date, bytes,
                          node.firstChildText("StorageClass").value_or("STANDARD"));
}

std::optional<S3ObjectMetadata> S3ObjectMetadata::createFromBufferedInputStream(BufferedInputStream& in,
                                                                                Error* error) {
  S3ObjectMetadata m;
  // Reads in the order writeToBufferedOutputStream writes; a field added to one must be added at
  // the same place in the other.
  if (!StringIO::read(&m.path_, in, error) || !DateIO::read(&m.lastModified_, in, error) ||
      !IntegerIO::readInt64(&m.size_, in, error) || !StringIO::read(&m.storageClass_, in, error) ||
      !StringIO::read(&m.itemId_, in, error)) {
    return std::nullopt;
  }
  return m;
}

bool S3ObjectMetadata::writeToBufferedOutputStream(BufferedOutputStream& out, Error* error) const {
  return StringIO::write(path_, out, error) && DateIO::write(lastModified_, out, error) &&
         IntegerIO::writeInt64(size_, out, error) && StringIO::write(storageClass_, out, error) &&
         StringIO::write(itemId_, out, error);
}

std::string S3ObjectMetadata::description() const {
  // Stays "(null)" when there is no date or when the conversion to local time fails.
  std::string when = "(null)";
  if (lastModified_) {
    time_t t = static_cast<time_t>(lastModified_->timeIntervalSince1970());
    struct tm local;
    char text[64];
    if (localtime_r(&t, &local) && strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local)) when = text;
  }
  return stringWithFormat("<S3ObjectMetadata: %18s; mod %@; %12ld bytes; %@", storageClass_, when, size_, path_);
}
