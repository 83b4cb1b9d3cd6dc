/*
 * The default description identifies a stream by its object address.
 */
#include "keelson/io/OutputStream.h"

std::string OutputStream::description() const {
  return stringWithFormat("<OutputStream: %p>", static_cast<const void*>(this));
}
