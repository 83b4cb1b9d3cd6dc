#pragma once
// JSON reading and writing for the B2 client, over nlohmann::json, with
// every member read type-checked: a member that is missing, null or of
// another type reads as nothing and never throws. Parsing and writing catch
// the library's exceptions and turn them into error values
// ("B2JSONErrorDomain" -1), which no retry loop counts as transient.
//
// Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class B2JSON {
 public:
  static constexpr const char* kErrorDomain = "B2JSONErrorDomain";

  B2JSON() = delete;

  // The UTF-8 JSON text of `data`, parsed; `what` names the answer in the
  // error text ("failed to parse <what> JSON: <parser message>").
  static std::optional<nlohmann::json> parse(const Data& data, const std::string& what, Error* error);
  // The same, but the value must be an object ("<what> is not a JSON
  // object" otherwise).
  static std::optional<nlohmann::json> parseObject(const Data& data, const std::string& what, Error* error);
  // The UTF-8 text of `value` in the writer's human-readable form; fails
  // (nothing written) when a string in it is not UTF-8.
  static std::optional<Data> write(const nlohmann::json& value, Error* error);

  // The member as a string / an unsigned 64-bit number / a signed 64-bit
  // number, when `object` is an object holding it with that type. A number
  // member that is negative, fractional or too large is no unsigned number.
  static std::optional<std::string> string(const nlohmann::json& object, const char* member);
  static std::optional<uint64_t> uint64(const nlohmann::json& object, const char* member);
  static std::optional<int64_t> int64(const nlohmann::json& object, const char* member);
  // The member when it is an object / an array; null otherwise.
  static const nlohmann::json* object(const nlohmann::json& object, const char* member);
  static const nlohmann::json* array(const nlohmann::json& object, const char* member);
};
