/*
 * Stores byte data as a length followed by the bytes, with the same field order for memory and
 * stream targets.
 */
#include "keelson/io/DataIO.h"

#include "keelson/io/IntegerIO.h"

void DataIO::write(const Data& value, Data& to) {
  IntegerIO::writeUInt64(value.size(), to);
  to.insert(to.end(), value.begin(), value.end());
}

bool DataIO::write(const Data& value, BufferedOutputStream& to, Error* error) {
  if (!IntegerIO::writeUInt64(value.size(), to, error)) return false;
  return to.writeFully(value.data(), value.size(), error);
}

bool DataIO::read(Data* value, BufferedInputStream& from, Error* error) {
  if (value) value->clear();
  uint64_t n;
  if (!IntegerIO::readUInt64(&n, from, error)) return false;
  // Filled as a local first, so a failure part way leaves *value empty rather than half filled.
  Data bytes;
  if (!from.readExactly(n, bytes, error)) return false;
  if (value) *value = std::move(bytes);
  return true;
}
