/*
 * Stores an optional date as a present flag followed, only for a present one, by whole
 * milliseconds; reading takes the same path back.
 */
#include "keelson/io/DateIO.h"

#include <cmath>
#include <limits>

#include "keelson/io/BooleanIO.h"
#include "keelson/io/IntegerIO.h"

namespace {

// Seconds to whole milliseconds, truncated toward zero; values outside the
// Int64 range (and NaN, as 0) saturate instead of overflowing.
int64_t millisecondsOf(const Date& d) {
  // 1.2345 seconds give 1234, and -1.2345 seconds give -1234.
  double ms = std::trunc(d.timeIntervalSince1970() * 1000.0);
  // NaN fails both comparisons below and would reach the cast, where its conversion is undefined.
  if (std::isnan(ms)) return 0;
  // As a double this constant is 2^63, one above the Int64 maximum, so >= catches the first value
  // the cast cannot hold.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

}  // namespace

void DateIO::write(const std::optional<Date>& value, Data& to) {
  BooleanIO::write(value.has_value(), to);
  if (value) IntegerIO::writeInt64(millisecondsOf(*value), to);
}

bool DateIO::write(const std::optional<Date>& value, BufferedOutputStream& to, Error* error) {
  if (!BooleanIO::write(value.has_value(), to, error)) return false;
  if (value && !IntegerIO::writeInt64(millisecondsOf(*value), to, error)) return false;
  return true;
}

bool DateIO::read(std::optional<Date>* value, BufferedInputStream& from, Error* error) {
  if (value) value->reset();
  bool present;
  if (!BooleanIO::read(&present, from, error)) return false;
  if (!present) return true;
  int64_t ms;
  if (!IntegerIO::readInt64(&ms, from, error)) return false;
  if (value) *value = Date(static_cast<double>(ms) / 1000.0);
  return true;
}
