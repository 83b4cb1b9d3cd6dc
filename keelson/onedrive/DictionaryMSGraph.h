#pragma once
// Tests on the JSON objects of Microsoft Graph answers.
#include <nlohmann/json.hpp>

// True when the object's member "type" is "folder" or "album".
bool isMSGraphFolder(const nlohmann::json& object);
