/*
 * Reads text members of a job's JSON, testing types first because get<std::string>() throws on
 * other types.
 */
#include "keelson/glacier/GlacierJob.h"

std::optional<std::string> GlacierJob::member(const char* name) const {
  if (!json_.is_object()) return std::nullopt;
  auto it = json_.find(name);
  if (it == json_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
