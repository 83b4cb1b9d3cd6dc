/*
 * Turns bytes into JSON values and back, and reads single members. The readers share one lookup
 * that yields a pointer or null, then test the type before converting, since nlohmann's get<>()
 * can throw or convert silently on a mismatch. Strings and numbers come out as copies, objects and
 * arrays as pointers into the value passed in.
 */
#include "keelson/b2/B2JSON.h"

#include <new>
#include <string_view>

#include "keelson/shared/ExceptionError.h"

namespace {

// Null for a non-object too. The pointer is good only while the passed value lives and is not
// changed.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end()) return nullptr;
  return &*it;
}

}  // namespace

std::optional<nlohmann::json> B2JSON::parse(const Data& data, const std::string& what, Error* error) {
  try {
    return nlohmann::json::parse(data.begin(), data.end());
  } catch (const nlohmann::json::exception& e) {
    setError(error, Error::make(kErrorDomain, -1, "failed to parse %@ JSON: %s", what, e.what()));
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    setError(error, ExceptionError::outOfMemory(stringWithFormat("parsing %@ JSON", what)));
    return std::nullopt;
  }
}

std::optional<nlohmann::json> B2JSON::parseObject(const Data& data, const std::string& what, Error* error) {
  std::optional<nlohmann::json> value = parse(data, what, error);
  // An empty value skips this test, so the error set by parse() is not overwritten.
  if (value && !value->is_object()) {
    setError(error, Error::make(kErrorDomain, -1, "%@ is not a JSON object", what));
    return std::nullopt;
  }
  return value;
}

std::optional<Data> B2JSON::write(const nlohmann::json& value, Error* error) {
  try {
    std::string text = value.dump(2);
    return Data(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    setError(error, Error::make(kErrorDomain, -1, "failed to write JSON: %s", e.what()));
    return std::nullopt;
  }
}

std::optional<std::string> B2JSON::string(const nlohmann::json& object, const char* name) {
  const nlohmann::json* v = member(object, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<uint64_t> B2JSON::uint64(const nlohmann::json& object, const char* name) {
  const nlohmann::json* v = member(object, name);
  if (!v) return std::nullopt;
  // The parser stores 5 as unsigned, but a value built in code from an int is signed, hence the
  // second branch: there 5 passes and -1 does not. 5.0 is a float and gives nothing.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<int64_t> B2JSON::int64(const nlohmann::json& object, const char* name) {
  const nlohmann::json* v = member(object, name);
  if (!v) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so this test must come first:
  // 9223372036854775808, one above INT64_MAX, would otherwise wrap to a negative number.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

const nlohmann::json* B2JSON::object(const nlohmann::json& object, const char* name) {
  const nlohmann::json* v = member(object, name);
  return v && v->is_object() ? v : nullptr;
}

// An empty array still gives a pointer, so null means missing or of another type.
const nlohmann::json* B2JSON::array(const nlohmann::json& object, const char* name) {
  const nlohmann::json* v = member(object, name);
  return v && v->is_array() ? v : nullptr;
}
