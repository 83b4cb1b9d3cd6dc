#pragma once
// Date fields: a Boolean present flag (0 and nothing else for an absent
// date), then an Int64 count of milliseconds since 1970-01-01 00:00:00 UTC:
// the seconds times 1000, truncated toward zero. Reading divides by 1000.0,
// so sub-millisecond parts are lost. Stateless; any thread.
#include <optional>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Date.h"

class DateIO {
 public:
  static void write(const std::optional<Date>& value, Data& to);
  // Stops at the first failing field.
  static bool write(const std::optional<Date>& value, BufferedOutputStream& to, Error* error);
  // Sets *value to absent first; a null `value` discards the date.
  static bool read(std::optional<Date>* value, BufferedInputStream& from, Error* error);
};
