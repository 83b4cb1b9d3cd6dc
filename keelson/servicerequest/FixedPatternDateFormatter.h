#pragma once
// A date formatter with a fixed pattern (Unicode date-field symbols, as
// "yyyy-MM-dd'T'HH:mm:ssZ"), locale and time zone, over ICU, for the dates
// that the services write in their answers. Parsing is strict (ICU's
// non-lenient mode, and the whole text must be used), except that ICU
// takes a text that ends where only a literal of the pattern is left.
//
// Made per user (a lister, an adapter); its own lock makes it safe for use
// by several threads at once.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keelson/shared/Date.h"

class FixedPatternDateFormatter {
 public:
  // How a locale that the platform has no data for is reported.
  enum class MissingLocale {
    kError,    // "failed to load %@ locale" at error level
    kWarning,  // "no %@ locale installed" at warning level
  };

  // `locale` an ICU locale id ("en_US_POSIX"); `timeZone` an Olson id or
  // "UTC", used where the text names no zone. When the platform cannot
  // supply the locale (ICU has no data for it, not even for its language)
  // the formatter reports that as `missingLocale` says and carries on with
  // ICU's root locale; a calendar it cannot make is logged at error level
  // ("failed to load Gregorian calendar").
  FixedPatternDateFormatter(const std::string& pattern, const std::string& locale, const std::string& timeZone,
                            MissingLocale missingLocale = MissingLocale::kError);
  ~FixedPatternDateFormatter();
  FixedPatternDateFormatter(const FixedPatternDateFormatter&) = delete;
  FixedPatternDateFormatter& operator=(const FixedPatternDateFormatter&) = delete;

  const std::string& pattern() const { return pattern_; }
  // The date the whole text stands for, or nothing.
  std::optional<Date> dateFromString(const std::string& text) const;
  std::string stringFromDate(const Date& date) const;

 private:
  const std::string pattern_;
  struct Impl;               // the ICU formatter
  mutable std::mutex lock_;  // guards impl_
  std::unique_ptr<Impl> impl_;
};
