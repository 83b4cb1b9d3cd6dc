/*
 * Turns a bool into one byte and back, for a Data or a buffered stream; a failed read leaves false
 * in the target.
 */
#include "keelson/io/BooleanIO.h"

void BooleanIO::write(bool value, Data& to) { to.push_back(value ? 1 : 0); }

bool BooleanIO::write(bool value, BufferedOutputStream& to, Error* error) {
  uint8_t b = value ? 1 : 0;
  return to.writeFully(&b, 1, error);
}

bool BooleanIO::read(bool* value, BufferedInputStream& from, Error* error) {
  if (value) *value = false;
  uint8_t b;
  if (!from.readExactly(1, &b, error)) return false;
  if (value) *value = b != 0;
  return true;
}
