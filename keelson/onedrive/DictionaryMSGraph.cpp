/*
 * Sorts Graph objects into folders and others by comparing optionals, so an absent type yields
 * false.
 */
#include "keelson/onedrive/DictionaryMSGraph.h"

#include "keelson/servicerequest/ServiceJSON.h"

bool isMSGraphFolder(const nlohmann::json& object) {
  std::optional<std::string> type = ServiceJSON::string(object, {"type"});
  return type == std::optional<std::string>("folder") || type == std::optional<std::string>("album");
}
