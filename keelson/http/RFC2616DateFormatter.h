#pragma once
// Formats dates for the HTTP "Date" header: "EEE, dd MMM yyyy HH:mm:ss" in
// GMT with English day and month names, followed by " GMT" (for example
// "Sun, 06 Nov 1994 08:49:37 GMT"). The names are fixed English text, so
// the result never depends on the process's locale. Safe for use by any
// number of threads at once.
#include <string>

#include "keelson/shared/Date.h"

class RFC2616DateFormatter {
 public:
  // The process-wide formatter, made on first use.
  static RFC2616DateFormatter& sharedRFC2616DateFormatter();

  // Fractions of a second are dropped (rounded toward the past).
  std::string rfc2616StringFromDate(const Date& date) const;

  RFC2616DateFormatter(const RFC2616DateFormatter&) = delete;
  RFC2616DateFormatter& operator=(const RFC2616DateFormatter&) = delete;

 private:
  RFC2616DateFormatter() = default;
};
