/*
 * Checks that the shared formatter turns seconds since 1970 into fixed HTTP date text in GMT,
 * cutting fractions off rather than rounding them, and that one instance serves every caller.
 */
#include "keelson/http/RFC2616DateFormatter.h"

#include <gtest/gtest.h>

#include <clocale>

TEST(RFC2616DateFormatter, FormatsInGMTWithEnglishNames) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {784111777.999, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  // The process's locale must not matter.
  setlocale(LC_ALL, "C.UTF-8");
  for (const Case& k : cases) {
    EXPECT_EQ(RFC2616DateFormatter::sharedRFC2616DateFormatter().rfc2616StringFromDate(
                  Date(k.seconds)),
              k.text)
        << k.seconds;
  }
  // Compares addresses, so a formatter built anew for each call would fail here.
  EXPECT_EQ(&RFC2616DateFormatter::sharedRFC2616DateFormatter(),
            &RFC2616DateFormatter::sharedRFC2616DateFormatter());
}
