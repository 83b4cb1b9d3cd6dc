/*
 * Drains a stream by repeated reads through a fixed stack buffer; the optional-returning form
 * wraps the buffer-filling one and discards partial bytes on failure.
 */
#include "keelson/io/InputStreams.h"

namespace {
constexpr size_t kSlurpPieceSize = 4096;
}

std::optional<Data> InputStreams::slurp(InputStream& is, Error* error) {
  Data d;
  if (!slurp(is, d, error)) return std::nullopt;
  return d;
}

bool InputStreams::slurp(InputStream& is, Data& buffer, Error* error) {
  buffer.clear();
  uint8_t piece[kSlurpPieceSize];
  for (;;) {
    int64_t n = is.read(piece, sizeof(piece), error);
    // The pieces appended before the failure stay in `buffer`.
    if (n < 0) return false;
    if (n == 0) return true;
    buffer.insert(buffer.end(), piece, piece + n);
  }
}
