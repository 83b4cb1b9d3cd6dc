/*
 * Converts one object resource into an Item field by field; a missing or unusable field gives an
 * empty or absent value instead of failing the listing.
 */
#include "keelson/googlecloudstorage/GCSObjectItem.h"

#include "keelson/servicerequest/ServiceJSON.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/StringExtra.h"

// Trailing slashes are dropped first, so a name prefix "a/b/" gives "b" like the object "a/b". A
// name of slashes alone gives an empty text.
std::string GCSObjectItem::lastPathComponent(const std::string& name) {
  std::string trimmed = name;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::optional<std::string> GCSObjectItem::checksumOf(const nlohmann::json& object) {
  std::optional<std::string> md5 = ServiceJSON::string(object, {"md5Hash"});
  if (!md5) return std::nullopt;
  return "md5:" + hexStringWithData(decodeBase64(*md5));
}

Item GCSObjectItem::itemFromObject(const nlohmann::json& object, const FixedPatternDateFormatter& formatter) {
  Item item;
  item.setName(lastPathComponent(ServiceJSON::string(object, {"name"}).value_or("")));
  item.setIsDirectory(false);
  std::optional<int64_t> size = ServiceJSON::integer(object, {"size"});
  // A missing, zero or negative size becomes 0; without the test, the cast would turn -1 into a
  // huge unsigned number.
  item.setFileSize(size && *size > 0 ? static_cast<uint64_t>(*size) : 0);
  if (std::optional<std::string> updated = ServiceJSON::string(object, {"updated"})) {
    std::optional<Date> date = formatter.dateFromString(*updated);
    // An unreadable date is logged, and the item is kept without one.
    if (!date) VTLogWarn("failed to parse updated date '%@' of Google Cloud Storage object", *updated);
    item.setFileLastModified(date);
  }
  item.setChecksum(checksumOf(object));
  return item;
}
