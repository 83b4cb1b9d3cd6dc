/*
 * Default bodies for a stream's whole-content reads and its name; both slurps hand the stream
 * itself to InputStreams, which calls back its read.
 */
#include "keelson/io/InputStream.h"

#include "keelson/io/InputStreams.h"

std::optional<Data> InputStream::slurp(Error* error) { return InputStreams::slurp(*this, error); }

bool InputStream::slurpIntoBuffer(Data& buffer, Error* error) {
  return InputStreams::slurp(*this, buffer, error);
}

std::string InputStream::description() const {
  return stringWithFormat("<InputStream: %p>", static_cast<const void*>(this));
}
