/*
 * Builds the text from fixed name tables and gmtime_r, which fills a local struct, so calls share
 * no changing state.
 */
#include "keelson/http/RFC2616DateFormatter.h"

#include <cmath>
#include <cstdio>
#include <ctime>

RFC2616DateFormatter& RFC2616DateFormatter::sharedRFC2616DateFormatter() {
  static RFC2616DateFormatter* formatter = new RFC2616DateFormatter();
  return *formatter;
}

std::string RFC2616DateFormatter::rfc2616StringFromDate(const Date& date) const {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A plain cast would round toward zero: -0.5 must become -1, which is 23:59:59 on 31 December
  // 1969.
  time_t t = static_cast<time_t>(std::floor(date.timeIntervalSince1970()));
  struct tm tm {};
  // gmtime_r fails when the year does not fit its field; the result is then an empty string.
  if (!gmtime_r(&t, &tm)) return std::string();
  char buf[64];
  snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}
