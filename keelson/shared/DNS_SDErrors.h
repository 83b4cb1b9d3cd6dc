#pragma once
// Texts of the DNS service discovery error codes. Stateless; any thread.
#include <cstdint>
#include <string>

class DNS_SDErrors {
 public:
  DNS_SDErrors() = delete;
  // The code's text; "unknown DNS service error" for a code not in the table.
  static std::string descriptionForDNS_SDError(int32_t code);
};
