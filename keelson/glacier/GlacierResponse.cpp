/*
 * Finds a header whatever the case of the key by folding A to Z: "X-Amz-Job-Id" finds
 * "x-amz-job-id".
 */
#include "keelson/glacier/GlacierResponse.h"

std::optional<std::string> GlacierResponse::headerForKey(const std::string& key) const {
  std::string lower = key;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = headers_.find(lower);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}
