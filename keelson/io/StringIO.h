#pragma once
// String fields: a Boolean present flag (0 and nothing else for an absent
// string), then a UInt64 byte count n and n bytes of UTF-8 without a
// terminator. A string holding a NUL is written up to the NUL only. An empty
// string is 9 bytes: 01 and a zero count.
//
// Reading: a count above 0x80000000 fails with "InputStreamErrorDomain" -28
// "absurd string length %llu in [StringIO newString:] from %@" before any
// text byte is read; the text buffer grows as bytes arrive, never from the
// count alone. Bytes that are not valid UTF-8 read as an absent string and
// the read succeeds. Stateless; any thread.
#include <optional>
#include <string>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"

class StringIO {
 public:
  // "InputStreamErrorDomain" code of an over-long count (kErrorAbsurdLength).
  static constexpr int64_t kErrorAbsurdLength = -28;

  static void write(const std::optional<std::string>& value, Data& to);
  // The whole field in one writeFully.
  static bool write(const std::optional<std::string>& value, BufferedOutputStream& to, Error* error);
  // Sets *value to absent first; a null `value` discards the string.
  static bool read(std::optional<std::string>* value, BufferedInputStream& from, Error* error);
  // The string reader itself (read() is built on it).
  static bool newString(std::optional<std::string>* value, BufferedInputStream& from, Error* error);
};
