#pragma once
// English texts for platform status codes (file-system and authorization
// status values) in error descriptions and log lines. This platform has no
// security service that names status codes, so the built-in table alone
// decides. Stateless; any thread.
#include <cstdint>
#include <string>

class OSStatusDescription {
 public:
  OSStatusDescription() = delete;
  // The table's text for the code, else "error <code>"; never empty.
  static std::string descriptionForOSStatus(int32_t status);
};
