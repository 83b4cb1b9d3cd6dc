/*
 * Turns dates into UTC text and parses UTC text back into dates. Both formatting methods hand a
 * fixed pattern to utcDateText, which works only on its own locals. The parser checks the whole
 * shape by regex before converting any digits, so the number conversions see digits only.
 */
#include "keelson/aws/ISO8601Date.h"

#include <cmath>
#include <ctime>
#include <regex>

std::string utcDateText(const Date& date, const char* strftimePattern) {
  // Floor matters before 1970: -0.5 becomes -1, the last second of 1969, where a bare cast would
  // give 0.
  time_t seconds = static_cast<time_t>(std::floor(date.timeIntervalSince1970()));
  struct tm tm {};
  if (!gmtime_r(&seconds, &tm)) return std::string();
  char buffer[64];
  size_t n = strftime(buffer, sizeof(buffer), strftimePattern, &tm);
  return std::string(buffer, n);
}

ISO8601Date& ISO8601Date::sharedISO8601Date() {
  // A function-local static is made once, under the compiler's own lock.
  static ISO8601Date* shared = new ISO8601Date();
  return *shared;
}

std::string ISO8601Date::basicDateTimeStringFromDate(const Date& date) {
  std::lock_guard<std::mutex> lock(lock_);
  return utcDateText(date, "%Y%m%dT%H%M%SZ");
}

std::string ISO8601Date::basicDateStringFromDate(const Date& date) {
  std::lock_guard<std::mutex> lock(lock_);
  return utcDateText(date, "%Y%m%d");
}

std::optional<Date> ISO8601Date::dateFromString(std::string_view text, Error* error) {
  std::lock_guard<std::mutex> lock(lock_);
  static const std::regex pattern(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d+)Z$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, pattern)) {
    setError(error, Error::make(kErrorDomain, -1, "invalid ISO8601 date '%@'", std::string(text)));
    return std::nullopt;
  }
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so 2013-05 is stored as 113 and 4.
  tm.tm_year = std::stoi(m[1].str()) - 1900;
  tm.tm_mon = std::stoi(m[2].str()) - 1;
  tm.tm_mday = std::stoi(m[3].str());
  tm.tm_hour = std::stoi(m[4].str());
  tm.tm_min = std::stoi(m[5].str());
  tm.tm_sec = std::stoi(m[6].str());
  return Date(static_cast<double>(timegm(&tm)));
}
