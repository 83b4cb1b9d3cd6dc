// Strict parsing of the services' date texts with fixed patterns.
#include "keelson/servicerequest/FixedPatternDateFormatter.h"

#include <gtest/gtest.h>

#include "keelson/crypto/support/LogCapture.h"

TEST(FixedPatternDateFormatter, ParsesTheWholeTextOrNothing) {
  FixedPatternDateFormatter plain("yyyy-MM-dd'T'HH:mm:ssZ", "en_US_POSIX", "UTC");
  FixedPatternDateFormatter millis("yyyy-MM-dd'T'HH:mm:ss.SSSZ", "en_US_POSIX", "UTC");
  FixedPatternDateFormatter literalZ("yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'", "en_US_POSIX", "UTC");
  const double t = 1431445838;  // 2015-05-12 15:50:38 UTC
  struct Case {
    const FixedPatternDateFormatter* formatter;
    std::string text;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {&plain, "2015-05-12T15:50:38Z", t},
      {&plain, "2015-05-12T17:50:38+0200", t},
      {&plain, "2015-05-12T15:50:38.123Z", std::nullopt},
      {&plain, "2015-05-12T15:50:38Z trailing", std::nullopt},
      {&plain, "2015-13-12T15:50:38Z", std::nullopt},
      {&plain, "", std::nullopt},
      {&millis, "2015-05-12T15:50:38.123Z", t + 0.123},
      {&millis, "2015-05-12T15:50:38Z", std::nullopt},
      {&literalZ, "2015-05-12T15:50:38Z", t},
      {&literalZ, "2015-05-12 15:50:38Z", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Date> d = c.formatter->dateFromString(c.text);
    ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.formatter->pattern() << " " << c.text;
    if (d) {
      EXPECT_NEAR(d->timeIntervalSince1970(), *c.seconds, 1e-6) << c.text;
    }
  }
  EXPECT_EQ(literalZ.stringFromDate(Date(t)), "2015-05-12T15:50:38Z");
}

TEST(FixedPatternDateFormatter, AMissingLocaleIsReportedAsAskedAndParsingGoesOn) {
  using MissingLocale = FixedPatternDateFormatter::MissingLocale;
  struct Case {
    std::string locale;
    MissingLocale report;
    std::string line;  // the one line logged, or "" for none
  };
  const Case cases[] = {
      {"en_US", MissingLocale::kWarning, ""},
      {"en_US_POSIX", MissingLocale::kError, ""},
      {"xx_YY", MissingLocale::kWarning, "WARN "},
      {"xx_YY", MissingLocale::kError, "ERROR "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    LogCapture log;
    FixedPatternDateFormatter formatter("yyyy-MM-dd'T'HH:mm:ss.SSSZ", c.locale, "GMT", c.report);
    const std::vector<std::string> lines = log.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << log.all();
    } else {
      ASSERT_EQ(lines.size(), 1u) << log.all();
      EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
      const std::string text =
          c.report == MissingLocale::kWarning ? "no xx_YY locale installed" : "failed to load xx_YY locale";
      EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
    }
    std::optional<Date> d = formatter.dateFromString("2015-05-12T15:50:38.123Z");
    ASSERT_TRUE(d);
    EXPECT_NEAR(d->timeIntervalSince1970(), 1431445838.123, 1e-6);
  }
}
