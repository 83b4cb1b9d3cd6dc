#include "keelson/servicerequest/ServiceJSON.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

Error notJSONError(size_t offset) {
  return Error::make(ServiceJSON::kErrorDomain, ServiceJSON::kErrorCodeNotJSON,
                     "The data couldn't be read because it isn't in the correct format (JSON error at byte %zu).",
                     offset);
}

}  // namespace

std::optional<nlohmann::json> ServiceJSON::parse(const Data& data, Error* error) {
  return parse(std::string(data.begin(), data.end()), error);
}

std::optional<nlohmann::json> ServiceJSON::parse(const std::string& text, Error* error) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    setError(error, notJSONError(static_cast<size_t>(e.byte)));
  } catch (const std::exception&) {
    setError(error, notJSONError(0));
  }
  return std::nullopt;
}

const nlohmann::json* ServiceJSON::member(const nlohmann::json& value, std::initializer_list<const char*> path) {
  const nlohmann::json* current = &value;
  for (const char* key : path) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(key);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

std::optional<std::string> ServiceJSON::string(const nlohmann::json& value, std::initializer_list<const char*> path) {
  const nlohmann::json* m = member(value, path);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<int64_t> ServiceJSON::integer(const nlohmann::json& value, std::initializer_list<const char*> path) {
  const nlohmann::json* m = member(value, path);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_string()) {
    const std::string& text = m->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    size_t start = text[0] == '-' ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    for (size_t i = start; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

std::optional<bool> ServiceJSON::boolean(const nlohmann::json& value, std::initializer_list<const char*> path) {
  const nlohmann::json* m = member(value, path);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::string ServiceJSON::asciiText(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

Data ServiceJSON::bodyData(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Data(text.begin(), text.end());
}

std::string ServiceJSON::textWithoutLineFeeds(const Data& data) {
  std::string out;
  out.reserve(data.size());
  for (uint8_t c : data) {
    if (c != '\n' && c != '\r') out += static_cast<char>(c);
  }
  return out;
}

namespace {

void redact(nlohmann::json& value, const std::vector<std::string>& names) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool secret = false;
      for (const std::string& name : names) secret = secret || it.key() == name;
      if (secret) {
        it.value() = "(not shown)";
      } else {
        redact(it.value(), names);
      }
    }
  } else if (value.is_array()) {
    for (nlohmann::json& element : value) redact(element, names);
  }
}

}  // namespace

std::string ServiceJSON::loggableText(const Data& data, std::initializer_list<const char*> moreNames) {
  const std::string text = textWithoutLineFeeds(data);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return text;
  }
  if (!value.is_object()) return text;
  std::vector<std::string> names = {"access_token", "refresh_token", "id_token", "client_secret"};
  names.insert(names.end(), moreNames.begin(), moreNames.end());
  redact(value, names);
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
