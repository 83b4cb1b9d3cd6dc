#pragma once
// The process-wide formatter and parser of compact UTC time stamps: the S3
// request layer writes its "x-amz-date" header with it, the version-4 signer
// puts the same text into its string to sign, and the Glacier vault client
// formats and parses its time stamps with it.
//
// Made on first use and kept until exit. Every call takes the object's own
// lock ("ISO8601Date lock") for the duration of one formatting or parsing
// call and takes no other lock meanwhile; any thread may call at any time.
// All texts are UTC (Gregorian calendar, ASCII digits), whatever the
// process's time zone or locale.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "keelson/shared/Date.h"
#include "keelson/shared/Error.h"

class ISO8601Date {
 public:
  static constexpr const char* kErrorDomain = "ISO8601DateErrorDomain";
  static std::string errorDomain() { return kErrorDomain; }

  static ISO8601Date& sharedISO8601Date();

  // "yyyyMMdd'T'HHmmss'Z'", for example 20130524T000000Z (whole seconds,
  // the fraction cut off).
  std::string basicDateTimeStringFromDate(const Date& date);
  // "yyyyMMdd", for example 20130524.
  std::string basicDateStringFromDate(const Date& date);
  // The whole text must match
  // "^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d+)Z$"; the first six
  // groups give a UTC date in whole seconds (the fraction is dropped).
  // Other text fails with "ISO8601DateErrorDomain" -1
  // "invalid ISO8601 date '%@'".
  std::optional<Date> dateFromString(std::string_view text, Error* error);

  ISO8601Date(const ISO8601Date&) = delete;
  ISO8601Date& operator=(const ISO8601Date&) = delete;

 private:
  ISO8601Date() = default;
  std::mutex lock_;  // "ISO8601Date lock"
};

// Formats a UTC date with a strftime pattern of digits only; shared by the
// time-stamp texts of the S3 signers. Stateless; any thread.
std::string utcDateText(const Date& date, const char* strftimePattern);
