#pragma once
// Big-endian integer fields of the binary field encoding: Int32 and UInt32
// in 4 bytes, Int64 and UInt64 in 8 (signed ones in two's complement; the
// signed forms only reinterpret the same bytes).
//
// Appending writers add to a byte buffer and cannot fail; stream writers
// write the same bytes with one writeFully and return false with the
// stream's error; readers read exactly 4 or 8 bytes, set the value to 0
// first (a null `value` discards it), and at the end of the stream fail with
// "BufferedInputStreamErrorDomain" -4. Stateless; any thread.
#include <cstdint>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"

class IntegerIO {
 public:
  static void writeInt32(int32_t value, Data& to);
  static void writeUInt32(uint32_t value, Data& to);
  static void writeInt64(int64_t value, Data& to);
  static void writeUInt64(uint64_t value, Data& to);

  static bool writeInt32(int32_t value, BufferedOutputStream& to, Error* error);
  static bool writeUInt32(uint32_t value, BufferedOutputStream& to, Error* error);
  static bool writeInt64(int64_t value, BufferedOutputStream& to, Error* error);
  static bool writeUInt64(uint64_t value, BufferedOutputStream& to, Error* error);

  static bool readInt32(int32_t* value, BufferedInputStream& from, Error* error);
  static bool readUInt32(uint32_t* value, BufferedInputStream& from, Error* error);
  static bool readInt64(int64_t* value, BufferedInputStream& from, Error* error);
  static bool readUInt64(uint64_t* value, BufferedInputStream& from, Error* error);
};
