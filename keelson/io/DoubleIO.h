#pragma once
// Double fields: a String holding the value printed with "%f" (six
// decimals, "." as decimal point whatever the locale). Reading converts the
// text as strtod does in the C locale (leading white space skipped, stops at
// the first character that is not part of the number, text without a number
// gives 0.0 without error); an absent String fails with "DoubleIOErrorDomain"
// -1 "nil string; expected a double". Stateless; any thread.
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"

class DoubleIO {
 public:
  static void write(double value, Data& to);
  static bool write(double value, BufferedOutputStream& to, Error* error);
  // Sets *value to 0.0 first; a null `value` discards the number.
  static bool read(double* value, BufferedInputStream& from, Error* error);
};
