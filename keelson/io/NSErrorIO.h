#pragma once
// Error records: a Boolean present flag (0 and nothing else for no error);
// then the domain (String), the code (Int64) and the description (String);
// then one entry per extra entry of the error (String key, Int32 type, value:
// 1 String, 2 Int64 for a number with an integral value, 3 Double for any
// other number, 4 a URL's text as String, 5 a nested error record); then an
// absent String (one 0 byte) as the end mark. The description usually
// travels twice: as the fourth field and as the "NSLocalizedDescription"
// entry.
//
// Reading: a present description is stored under "NSLocalizedDescription"
// and a later entry of the same key replaces it; entries of an unknown type
// carry no value and are skipped; entries whose value reads as absent (a
// String, URL or nested error with present flag 0, or URL text that does not
// parse) are skipped. With a null `value` the record is consumed and the read
// succeeds. Otherwise a record without domain fails with
// "NSErrorIOErrorDomain" -1 "nil domain", and one without an
// "NSLocalizedDescription" entry with "nil description". Nested records
// deeper than kMaxNesting fail with "NSErrorIOErrorDomain" -1. Stateless; any
// thread.
#include <optional>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class NSErrorIO {
 public:
  static constexpr int kMaxNesting = 64;
  // Entry types of the record.
  static constexpr int32_t kEntryTypeString = 1;
  static constexpr int32_t kEntryTypeInteger = 2;
  static constexpr int32_t kEntryTypeDouble = 3;
  static constexpr int32_t kEntryTypeURL = 4;
  static constexpr int32_t kEntryTypeError = 5;

  // "NSErrorIOErrorDomain"
  static const char* errorDomain();

  // A null `value` writes the absent record (one 0 byte).
  static void write(const Error* value, Data& to);
  // The whole record in one writeFully.
  static bool write(const Error* value, BufferedOutputStream& to, Error* error);
  // Sets *value to absent first; a null `value` only consumes the record.
  static bool read(std::optional<Error>* value, BufferedInputStream& from, Error* error);
};
