/*
 * Strips the chunk framing so that callers see only body bytes. read moves through size line, data
 * and closing CRLF, with received_ and chunkLength_ as its state: equal values mean that a size
 * line comes next, which also holds at the start, when both are 0. One call returns bytes of one
 * chunk at most, so callers must loop until 0.
 */
#include "keelson/io/ChunkedInputStream.h"

#include <algorithm>

namespace {

const char* const kStreamErrorDomain = "StreamErrorDomain";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the hexadecimal number at the start of a chunk-size line: leading
// white space skipped, optional "0x", stops at the first non-digit. The value
// is an unsigned 32-bit number (larger values saturate).
std::optional<uint32_t> parseChunkSize(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n' ||
                             line[i] == '\f' || line[i] == '\v')) {
    ++i;
  }
  // The prefix is skipped only when a digit follows; in "0xg" the "0" is itself the number and
  // parsing stops at "x".
  if (i + 2 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X') &&
      hexValue(line[i + 2]) >= 0) {
    i += 2;
  }
  uint64_t v = 0;
  bool any = false;
  for (; i < line.size(); ++i) {
    int h = hexValue(line[i]);
    if (h < 0) break;
    any = true;
    // Clamping at each digit keeps the shift far from 64-bit overflow. "1A;x" gives 26;
    // "1FFFFFFFF" becomes 0xFFFFFFFF at its ninth digit.
    v = std::min<uint64_t>((v << 4) | static_cast<uint64_t>(h), 0xFFFFFFFFULL);
  }
  if (!any) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

ChunkedInputStream::ChunkedInputStream(std::shared_ptr<BufferedInputStream> underlyingStream)
    : underlyingStream_(std::move(underlyingStream)) {}

bool ChunkedInputStream::readChunkSize(Error* error) {
  Error lineError;
  auto line = underlyingStream_->readLineWithCRLFWithMaxLength(kMaxLineLength, &lineError);
  if (!line) {
    if (lineError.isEmpty()) {
      // The line was not valid UTF-8, so it cannot hold a number.
      lineError = Error::make(kStreamErrorDomain, -1, "invalid chunk length: %@", std::optional<std::string>());
    }
    setError(error, std::move(lineError));
    return false;
  }
  auto size = parseChunkSize(*line);
  if (!size) {
    setError(error, Error::make(kStreamErrorDomain, -1, "invalid chunk length: %@", *line));
    return false;
  }
  chunkLength_ = *size;
  return true;
}

int64_t ChunkedInputStream::read(uint8_t* buffer, uint64_t bufferLength, Error* error) {
  if (ended_) return 0;
  if (received_ == chunkLength_) {
    received_ = 0;
    if (!readChunkSize(error)) return -1;
    if (chunkLength_ == 0) {
      ended_ = true;
      return 0;
    }
  }
  // Must return before the read below, whose 0 would be taken for a body that ended inside the
  // chunk.
  if (bufferLength == 0) return 0;
  // For a chunk of 5 and a buffer of 3, the first call asks for 3 bytes and the next for the
  // remaining 2.
  int64_t n = underlyingStream_->read(buffer, std::min(bufferLength, chunkLength_ - received_), error);
  if (n < 0) return -1;
  if (n == 0) {
    setError(error, Error::make(kStreamErrorDomain, -1,
                                "stream ended inside a chunk after %qu of %qu bytes", received_, chunkLength_));
    return -1;
  }
  received_ += static_cast<uint64_t>(n);
  // The CRLF is consumed together with the chunk's last byte, so the next call starts at a size
  // line. Extra bytes before it, as in "o\r\n", make the line differ and fail the read.
  if (received_ == chunkLength_) {
    Error lineError;
    auto crlf = underlyingStream_->readLineWithCRLFWithMaxLength(kMaxLineLength, &lineError);
    if (!crlf && !lineError.isEmpty()) {
      setError(error, std::move(lineError));
      return -1;
    }
    if (!crlf || *crlf != "\r\n") {
      setError(error, Error::make(kStreamErrorDomain, -1, "missing CRLF at end of chunk!"));
      return -1;
    }
  }
  return n;
}

std::string ChunkedInputStream::description() const {
  return stringWithFormat("<ChunkedInputStream: %p>", static_cast<const void*>(this));
}
