#pragma once
// The JSON reader and writer of the vault client, with the error values of
// the platform's JSON layer: "NSCocoaErrorDomain" 3840 for text that is
// not JSON (or not UTF-8), 3851 for a value that cannot be written.
// Stateless; any thread.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class GlacierJSON {
 public:
  static constexpr const char* kErrorDomain = "NSCocoaErrorDomain";
  static constexpr int64_t kErrorNotJSON = 3840;
  static constexpr int64_t kErrorNotWritable = 3851;

  static std::optional<nlohmann::json> parse(const std::string& text, Error* error);
  static std::optional<nlohmann::json> parse(const Data& data, Error* error) {
    return parse(std::string(data.begin(), data.end()), error);
  }
  // The UTF-8 bytes of the value.
  static std::optional<Data> write(const nlohmann::json& value, Error* error);
};
