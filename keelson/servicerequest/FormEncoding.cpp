/*
 * Writes pairs as form text, escaping keys and values alike so that a & or = inside them cannot
 * pass for a separator.
 */
#include "keelson/servicerequest/FormEncoding.h"

#include "keelson/shared/PercentEscaping.h"

std::string FormEncoding::Value::text() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v_)) return std::to_string(*n);
  return std::get<bool>(v_) ? "1" : "0";
}

std::string FormEncoding::escape(std::string_view text) { return PercentEscaping::escape(text, "-_.!~*'();/:@$,"); }

std::string FormEncoding::wwwFormURLEncodedString(const Fields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    // Each pair leaves at least "=" in out, so this holds even after an empty key and value.
    if (!out.empty()) out += '&';
    out += escape(key);
    out += '=';
    out += escape(value.text());
  }
  return out;
}
