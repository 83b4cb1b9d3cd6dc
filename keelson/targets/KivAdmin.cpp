/*
 * Reads the fields of an administrator record out of its JSON each time they are asked for. Text
 * fields and dates go through stringForKey(), which turns a missing or non-text member into
 * nothing, and dates then through the strict parser dateFromString().
 */
#include "keelson/targets/KivAdmin.h"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

std::optional<std::string> KivAdmin::stringForKey(const char* key) const {
  if (!json_.is_object()) return std::nullopt;
  auto it = json_.find(key);
  if (it == json_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> KivAdmin::emailAddress() const { return stringForKey("email_address"); }

std::optional<std::string> KivAdmin::fullName() const { return stringForKey("full_name"); }

std::optional<Date> KivAdmin::dateFromString(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString(kDatePattern, -1, US_INV),
                               icu::Locale("en_US_POSIX"), status);
  if (U_FAILURE(status)) return std::nullopt;
  format.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  // Strict parsing refuses impossible dates such as February 30 instead of rolling them over into
  // March.
  format.setLenient(false);
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  icu::ParsePosition position(0);
  UDate millis = format.parse(input, position);
  // The parser stops quietly at the first character it does not need, so the end position is
  // compared with the length to refuse trailing text.
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  // ICU counts milliseconds and Date is given seconds: "1970-01-01T01:00:00.500+0100" parses to
  // 500 and gives 0.5.
  return Date(millis / 1000.0);
}

std::optional<Date> KivAdmin::dateCreated() const {
  auto text = stringForKey("created_at");
  return text ? dateFromString(*text) : std::nullopt;
}

std::optional<Date> KivAdmin::dateUpdated() const {
  auto text = stringForKey("updated_at");
  return text ? dateFromString(*text) : std::nullopt;
}

bool KivAdmin::isAccountOwner() const {
  if (!json_.is_object()) return false;
  auto it = json_.find("is_account_owner");
  if (it == json_.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    // Skips blanks, one sign and leading zeros, then lets the next character decide: " +007" is
    // true by its 7, while "000", "-0" and "no" are false.
    size_t i = s.find_first_not_of(" \t\n");
    if (i != std::string::npos && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  return false;
}

GSvcAcct KivAdmin::gSvcAcct() const {
  if (!json_.is_object()) return GSvcAcct(nlohmann::json());
  auto it = json_.find("svc_acct");
  // A member that is not a dictionary is handed on unchanged, since GSvcAcct itself gives nothing
  // for it.
  return GSvcAcct(it == json_.end() ? nlohmann::json() : *it);
}
