#pragma once
// The Item of an object resource of the Cloud Storage interface (a listed
// or an uploaded object): the last path component of "name", "size" (a
// decimal text or a number), "updated" (RFC 3339) and "md5Hash" (Base64)
// as "md5:" and lowercase hex. Stateless; any thread.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keelson/itemfs/Item.h"
#include "keelson/servicerequest/FixedPatternDateFormatter.h"

class GCSObjectItem {
 public:
  GCSObjectItem() = delete;
  static std::string lastPathComponent(const std::string& name);
  // "md5:" + hex of the Base64 text, or nothing when absent.
  static std::optional<std::string> checksumOf(const nlohmann::json& object);
  static Item itemFromObject(const nlohmann::json& object, const FixedPatternDateFormatter& formatter);
};
