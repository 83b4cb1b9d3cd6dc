/*
 * Turns a byte count into short text, using the first unit whose limit holds it.
 */
#include "keelson/shared/ByteSize.h"

#include "keelson/shared/StringFormat.h"

std::string ByteSize::descriptionForSize(uint64_t size) {
  if (size == 0) return "0";
  if (size <= 1000) return stringWithFormat("%qu byte%@", size, "s");
  const double d = static_cast<double>(size);
  // The limit is inclusive: 1000000 gives "1000.0 KB", 1000001 gives "1.0 MB".
  if (size <= 1000000) return stringWithFormat("%1.1f KB", d / 1000.0);
  if (size <= 1000000000) return stringWithFormat("%1.1f MB", d / 1000000.0);
  return stringWithFormat("%0.3f GB", d / 1000000000.0);
}
