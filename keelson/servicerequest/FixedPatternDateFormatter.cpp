/*
 * Parses and writes dates through one ICU SimpleDateFormat that the constructor sets up. When ICU
 * cannot make it, format stays null and both conversions answer empty: no date, or empty text.
 * They take the lock although they are const, because ICU's formatter changes its own calendar
 * while it works. ICU counts milliseconds since 1970 and Date seconds, hence the factor 1000 in
 * each direction.
 */
#include "keelson/servicerequest/FixedPatternDateFormatter.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/ures.h>

#include "keelson/shared/Log.h"

struct FixedPatternDateFormatter::Impl {
  std::unique_ptr<icu::SimpleDateFormat> format;
};

namespace {

// Whether ICU has data for the locale or its language: for a locale it
// does not know, opening its resource bundle falls back to the root one.
bool isInstalled(const icu::Locale& locale) {
  if (locale.isBogus()) return false;
  UErrorCode status = U_ZERO_ERROR;
  UResourceBundle* bundle = ures_open(nullptr, locale.getName(), &status);
  if (bundle) ures_close(bundle);
  // U_SUCCESS also accepts warnings, so the fall to default data needs its own test.
  // U_USING_FALLBACK_WARNING, given when the parent language served, passes as installed.
  return U_SUCCESS(status) && status != U_USING_DEFAULT_WARNING;
}

}  // namespace

FixedPatternDateFormatter::FixedPatternDateFormatter(const std::string& pattern, const std::string& locale,
                                                     const std::string& timeZone, MissingLocale missingLocale)
    : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  icu::Locale loc(locale.c_str());
  if (!isInstalled(loc)) {
    if (missingLocale == MissingLocale::kWarning) {
      VTLogWarn("no %@ locale installed", locale);
    } else {
      VTLogError("failed to load %@ locale", locale);
    }
    loc = icu::Locale::getRoot();
  }
  UErrorCode status = U_ZERO_ERROR;
  impl_->format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), loc, status);
  if (U_FAILURE(status)) {
    VTLogError("failed to make a date formatter for pattern %@: %s", pattern, u_errorName(status));
    impl_->format.reset();
    return;
  }
  status = U_ZERO_ERROR;
  auto calendar = std::make_unique<icu::GregorianCalendar>(loc, status);
  if (U_FAILURE(status)) {
    VTLogError("failed to load Gregorian calendar");
  } else {
    // The formatter takes ownership and deletes its previous calendar. If no calendar could be
    // made, it keeps the one it was built with.
    impl_->format->adoptCalendar(calendar.release());
  }
  // The zone and the leniency are stored in the formatter's calendar, so both must be set after
  // adoptCalendar; set earlier, they would be lost with the replaced calendar.
  impl_->format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
  impl_->format->setLenient(false);
}

FixedPatternDateFormatter::~FixedPatternDateFormatter() = default;

std::optional<Date> FixedPatternDateFormatter::dateFromString(const std::string& text) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!impl_->format) return std::nullopt;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  icu::ParsePosition position(0);
  UDate udate = impl_->format->parse(input, position);
  // The error index stays -1 on success. The length test refuses trailing text: with the pattern
  // "yyyy-MM-dd", "2024-01-02x" stops at 10 of 11 and gives no date.
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  return Date(udate / 1000.0);
}

std::string FixedPatternDateFormatter::stringFromDate(const Date& date) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!impl_->format) return std::string();
  icu::UnicodeString out;
  impl_->format->format(date.timeIntervalSince1970() * 1000.0, out);
  std::string text;
  out.toUTF8String(text);
  return text;
}
