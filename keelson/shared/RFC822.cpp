#include "keelson/shared/RFC822.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "keelson/shared/S3ErrorDomain.h"
#include "keelson/shared/UTF8.h"

namespace {

const icu::RegexPattern* timeStampPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(
            "^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})\\.(\\d+)Z$"),
        parseError, status));
    if (U_FAILURE(status)) abort();  // the fixed pattern above: a programming error
    return p;
  }();
  return pattern.get();
}

// The decimal value of a group of digits (any script's decimal digits, as
// \d matches them).
int groupValue(icu::RegexMatcher& m, int group, UErrorCode& status) {
  icu::UnicodeString digits = m.group(group, status);
  int value = 0;
  for (int32_t i = 0; i < digits.length(); i = digits.moveIndex32(i, 1)) {
    value = value * 10 + u_charDigitValue(digits.char32At(i));
  }
  return value;
}

}  // namespace

std::optional<Date> RFC822::dateFromString(std::string_view text, Error* error) {
  const std::string s(text);
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to `input`, which must outlive it.
  icu::UnicodeString input;
  std::unique_ptr<icu::RegexMatcher> m;
  if (isValidUTF8(s)) {
    input = icu::UnicodeString::fromUTF8(s);
    m.reset(timeStampPattern()->matcher(input, status));
  }
  // matches() takes the whole text, so a trailing line break is refused too.
  if (!m || U_FAILURE(status) || !m->matches(status) || U_FAILURE(status)) {
    setError(error, Error::make(kS3ServiceErrorDomain, kErrorS3InvalidInput,
                                "invalid RFC822 date '%@'", s));
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = groupValue(*m, 1, status) - 1900;
  tm.tm_mon = groupValue(*m, 2, status) - 1;
  tm.tm_mday = groupValue(*m, 3, status);
  tm.tm_hour = groupValue(*m, 4, status);
  tm.tm_min = groupValue(*m, 5, status);
  tm.tm_sec = groupValue(*m, 6, status);
  return Date(static_cast<double>(timegm(&tm)));
}
