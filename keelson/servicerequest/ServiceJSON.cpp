/*
 * Turns answer bytes into JSON values, looks up members in them and writes values back as text.
 * Both parse() overloads end in the one for text, which measures the nesting before the library
 * builds anything. The typed look-ups go through member() and give nothing for a missing path or a
 * wrong type. loggableText() chains the other parts: strip line breaks, parse, redact, write out,
 * cut.
 */
#include "keelson/servicerequest/ServiceJSON.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/TextExcerpt.h"

namespace {

Error notJSONError(size_t offset) {
  return Error::make(ServiceJSON::kErrorDomain, ServiceJSON::kErrorCodeNotJSON,
                     "The data couldn't be read because it isn't in the correct format (JSON error at byte %zu).",
                     offset);
}

// The offset of the first "[" or "{" (outside strings) that opens a level
// deeper than `limit`, or npos. Exact for JSON text; for other text the
// parse fails either way.
size_t tooDeepOffset(const std::string& text, size_t limit) {
  // Brackets inside a string are text, not levels, so the scan has to follow quotes. With limit 2,
  // [[[ gives offset 2, while ["[[["] never gets past depth 1.
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // The character after a backslash is passed over whatever it is, so an escaped quote does
      // not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above depth 0, so a stray closing bracket cannot wrap the unsigned count.
      --depth;
    }
  }
  return std::string::npos;
}

}  // namespace

std::optional<nlohmann::json> ServiceJSON::parse(const Data& data, Error* error) {
  return parse(std::string(data.begin(), data.end()), error);
}

std::optional<nlohmann::json> ServiceJSON::parse(const std::string& text, Error* error) {
  // Must come before the parse, so that a value too deep for the recursive walks is never built.
  if (size_t at = tooDeepOffset(text, kMaxNestingDepth); at != std::string::npos) {
    setError(error, notJSONError(at));
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    setError(error, notJSONError(static_cast<size_t>(e.byte)));
  } catch (const std::bad_alloc&) {
    // Running out of memory gets its own error, so it is not taken for malformed text.
    setError(error, ExceptionError::outOfMemory("reading a JSON answer"));
  } catch (const std::exception&) {
    setError(error, notJSONError(0));
  }
  return std::nullopt;
}

// The result points into `value` and lasts only as long as that value lives unchanged. An empty
// path gives `value` itself.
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
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // too, so this test comes first. 9223372036854775808 is one above INT64_MAX and gives nothing
  // instead of turning negative. A number with a fraction or exponent, such as 3.0, matches no
  // branch.
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_string()) {
    const std::string& text = m->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    // One leading minus is allowed: "-12" is checked from index 1 and gives -12. A lone "-", a
    // "+5" or a space gives nothing.
    size_t start = text[0] == '-' ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    for (size_t i = start; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    // strtoll reports overflow only through errno and never clears it, so an old ERANGE would
    // reject a good number.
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

// Line breaks inside strings come out as escapes. The replace handler puts U+FFFD in place of
// invalid UTF-8, where the default one would throw.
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

// Changes `value` in place. Names must match exactly, case included.
void redact(nlohmann::json& value, const std::vector<std::string>& names) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool secret = false;
      for (const std::string& name : names) secret = secret || it.key() == name;
      if (secret) {
        // The whole value is replaced, even an object or array, so nothing below it needs a visit.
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
  // The excerpt is taken last, of the redacted text: cut first, a JSON
  // object would no longer parse and its secrets would show.
  const std::string text = textWithoutLineFeeds(data);
  std::optional<nlohmann::json> parsed = parse(text, nullptr);
  if (!parsed || !parsed->is_object()) return textExcerpt(text);
  nlohmann::json& value = *parsed;
  std::vector<std::string> names = {"access_token", "refresh_token", "id_token", "client_secret"};
  names.insert(names.end(), moreNames.begin(), moreNames.end());
  redact(value, names);
  return textExcerpt(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
