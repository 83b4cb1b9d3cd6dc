/*
 * Checks the parsing of one strict UTC time stamp form, with a required fraction and a final
 * capital Z. Accepted texts must give whole seconds since 1970, and near misses must fail with an
 * error that quotes the text.
 */
#include "keelson/shared/RFC822.h"

#include <gtest/gtest.h>

TEST(RFC822, ParsesListingTimeStamps) {
  struct Case {
    const char* text;
    double seconds;
  };
  // The last row falls on a leap day, one second before March 2000 begins, so a wrong leap rule or
  // a rounded fraction would show.
  const Case cases[] = {
      {"2017-03-04T05:06:07.123Z", 1488603967},
      {"2009-10-12T17:50:30.000Z", 1255369830},
      {"1970-01-01T00:00:00.9Z", 0},  // the fraction is dropped, not rounded
      {"2000-02-29T23:59:59.123456789Z", 951868799},
  };
  for (const Case& c : cases) {
    Error error;
    std::optional<Date> d = RFC822::dateFromString(c.text, &error);
    ASSERT_TRUE(d) << c.text << ": " << error.description();
    EXPECT_EQ(d->timeIntervalSince1970(), c.seconds) << c.text;
  }
  EXPECT_EQ(RFC822::dateFromString("2017-03-04T05:06:07.123Z", nullptr)->description(),
            "2017-03-04 05:06:07 +0000");
}

TEST(RFC822, RejectsOtherForms) {
  const char* bad[] = {
      "2017-03-04T05:06:07Z",            // no fraction
      "2017-03-04T05:06:07.123+01:00",   // offset in place of Z
      "2017-03-04T05:06:07.Z",
      "2017-3-04T05:06:07.123Z",
      "2017-03-04 05:06:07.123Z",
      "2017-03-04T05:06:07.123Z\n",      // the whole text must match
      " 2017-03-04T05:06:07.123Z",
      "",
      "Sat, 04 Mar 2017 05:06:07 GMT",
      "2017-03-04T05:06:07.123z",
  };
  for (const char* text : bad) {
    Error error;
    EXPECT_FALSE(RFC822::dateFromString(text, &error)) << text;
    EXPECT_EQ(error.domain(), "S3ServiceErrorDomain") << text;
    EXPECT_EQ(error.code(), -51003) << text;
    EXPECT_EQ(error.description(), std::string("invalid RFC822 date '") + text + "'");
  }
  // The byte 0xff never occurs in UTF-8. Here it stands among the fraction's digits and must lead
  // to a refusal, also when the caller passes no error object.
  EXPECT_FALSE(RFC822::dateFromString(std::string("2017-03-04T05:06:07.1\xff" "Z"), nullptr));
}
