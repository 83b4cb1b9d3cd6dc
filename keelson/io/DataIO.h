#pragma once
// Byte-data fields: a UInt64 count n, then the n bytes; no present flag
// (empty data is count 0 and reads back as empty data). A count above
// 0x80000000 fails with "InputStreamErrorDomain" -1 "absurd length %lu
// requested" before anything is reserved; the buffer grows as bytes arrive.
// Stateless; any thread.
#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"

class DataIO {
 public:
  static void write(const Data& value, Data& to);
  static bool write(const Data& value, BufferedOutputStream& to, Error* error);
  // Sets *value to empty first; a null `value` discards the bytes.
  static bool read(Data* value, BufferedInputStream& from, Error* error);
};
