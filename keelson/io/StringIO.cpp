/*
 * Writes and reads optional strings as flag, count and bytes. Both writers share one encoding, and
 * read passes straight to newString, which takes the parts in the order they were written.
 */
#include "keelson/io/StringIO.h"

#include <string.h>

#include "keelson/io/BooleanIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/shared/UTF8.h"

void StringIO::write(const std::optional<std::string>& value, Data& to) {
  BooleanIO::write(value.has_value(), to);
  if (!value) return;
  // Only the bytes before the first NUL are written.
  size_t n = strnlen(value->data(), value->size());
  // The count must be n, not value->size(): "ab", NUL, "cd" gives count 2 and 11 bytes in all. A
  // larger count would make the reader swallow the next field.
  IntegerIO::writeUInt64(n, to);
  to.insert(to.end(), value->data(), value->data() + n);
}

bool StringIO::write(const std::optional<std::string>& value, BufferedOutputStream& to, Error* error) {
  Data field;
  write(value, field);
  return to.writeFully(field.data(), field.size(), error);
}

bool StringIO::read(std::optional<std::string>* value, BufferedInputStream& from, Error* error) {
  return newString(value, from, error);
}

bool StringIO::newString(std::optional<std::string>* value, BufferedInputStream& from, Error* error) {
  if (value) value->reset();
  bool present;
  if (!BooleanIO::read(&present, from, error)) return false;
  if (!present) return true;
  uint64_t n;
  if (!IntegerIO::readUInt64(&n, from, error)) return false;
  if (n > BufferedInputStream::kMaxReadLength) {
    setError(error, Error::make("InputStreamErrorDomain", kErrorAbsurdLength,
                                "absurd string length %llu in [StringIO newString:] from %@", n,
                                from.description()));
    return false;
  }
  Data bytes;
  if (!from.readExactly(n, bytes, error)) return false;
  // The bytes are already consumed here, so the stream stands at the next field even when the text
  // is dropped.
  if (!isValidUTF8(bytes.data(), bytes.size())) return true;
  if (value) value->emplace(bytes.begin(), bytes.end());
  return true;
}
