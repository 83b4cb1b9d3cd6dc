#pragma once
// Boolean fields: one byte, written as exactly 1 (true) or 0 (false); on
// reading any non-zero byte is true. Same writer/reader contract as
// IntegerIO.
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"

class BooleanIO {
 public:
  static void write(bool value, Data& to);
  static bool write(bool value, BufferedOutputStream& to, Error* error);
  static bool read(bool* value, BufferedInputStream& from, Error* error);
};
