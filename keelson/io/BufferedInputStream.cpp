/*
 * Passes every consumer call through read(), where bytes leave the buffer or the stream below and
 * are counted. The exact readers loop over it in fill(), and the line readers take single bytes
 * through readExactly, so neither touches buffer positions. The unread bytes are those from pos_
 * up to len_, and pos_ never exceeds len_. Bytes consumed before a failure are not put back, so a
 * failed field cannot be read again from its start.
 */
#include "keelson/io/BufferedInputStream.h"

#include <string.h>

#include <algorithm>

#include "keelson/shared/UTF8.h"

namespace {
// Growth step of readExactly into a buffer: the buffer never runs ahead of
// the bytes delivered by more than this.
constexpr uint64_t kGrowthStep = 1 << 20;
}  // namespace

const char* BufferedInputStream::errorDomain() { return "BufferedInputStreamErrorDomain"; }

BufferedInputStream::BufferedInputStream(std::shared_ptr<InputStream> underlyingStream)
    : underlyingStream_(std::move(underlyingStream)) {}

int64_t BufferedInputStream::read(uint8_t* buffer, uint64_t bufferLength, Error* error) {
  if (bufferLength == 0) return 0;
  int64_t n;
  if (pos_ < len_) {
    n = static_cast<int64_t>(std::min(bufferLength, len_ - pos_));
    memcpy(buffer, buf_ + pos_, static_cast<size_t>(n));
    pos_ += static_cast<uint64_t>(n);
  } else if (bufferLength <= kBufferSize) {
    // Zeroed before the refill, so that a read that fails or finds the end leaves an empty buffer.
    pos_ = 0;
    len_ = 0;
    int64_t got = underlyingStream_->read(buf_, kBufferSize, error);
    if (got <= 0) return got;
    len_ = static_cast<uint64_t>(got);
    n = static_cast<int64_t>(std::min(bufferLength, len_));
    memcpy(buffer, buf_, static_cast<size_t>(n));
    pos_ = static_cast<uint64_t>(n);
  } else {
    // The buffer is empty here, so going around it cannot put bytes out of order.
    n = underlyingStream_->read(buffer, bufferLength, error);
    if (n <= 0) return n;
  }
  totalBytesReceived_ += static_cast<uint64_t>(n);
  return n;
}

int BufferedInputStream::readByte(Error* error) {
  uint8_t b;
  int64_t n = read(&b, 1, error);
  if (n < 0) return -1;
  // read() gives the end as a plain 0 without an error, so the error is made here.
  if (n == 0) {
    setError(error, Error::make(errorDomain(), kErrorEOF, "%@ EOF", description()));
    return -1;
  }
  return b;
}

bool BufferedInputStream::checkLength(uint64_t count, Error* error) const {
  // The limit itself passes, and it still fits a 32-bit size_t in the casts below.
  if (count > kMaxReadLength) {
    setError(error, Error::make("InputStreamErrorDomain", -1, "absurd length %lu requested", count));
    return false;
  }
  return true;
}

// Loops because read() may come up short. The last two numbers serve only the error text: a 3 MiB
// read whose second step ends after 10 bytes reports 1048586 of 3145728.
bool BufferedInputStream::fill(uint64_t count, uint8_t* into, uint64_t alreadyReceived, uint64_t total,
                               Error* error) {
  uint64_t received = 0;
  while (received < count) {
    int64_t n = read(into + received, count - received, error);
    if (n < 0) return false;
    if (n == 0) {
      setError(error, Error::make(errorDomain(), kErrorEOF, "%@ EOF after %lu of %lu bytes received",
                                  description(), alreadyReceived + received, total));
      return false;
    }
    received += static_cast<uint64_t>(n);
  }
  return true;
}

bool BufferedInputStream::readExactly(uint64_t count, uint8_t* into, Error* error) {
  if (!checkLength(count, error)) return false;
  if (count == 0) return true;
  return fill(count, into, 0, count, error);
}

bool BufferedInputStream::readExactly(uint64_t count, Data& buffer, Error* error) {
  if (!checkLength(count, error)) return false;
  buffer.clear();
  // When the stream can tell that the bytes are there, size the buffer once;
  // otherwise grow it as bytes arrive, so that a count from untrusted bytes
  // costs no memory beyond what the stream delivers.
  std::optional<uint64_t> left = remainingLength();
  // The length only decides the sizing; fill still fails if the stream ends sooner.
  if (left && *left >= count) {
    buffer.resize(static_cast<size_t>(count));
    if (count && !fill(count, buffer.data(), 0, count, error)) {
      buffer.clear();
      return false;
    }
    return true;
  }
  uint64_t have = 0;
  while (have < count) {
    // From 1 MiB on, each step doubles the buffer until the rest is smaller: 5 MiB arrives in
    // steps of 1, 1, 2 and 1 MiB.
    uint64_t step = std::min(count - have, std::max<uint64_t>(have, kGrowthStep));
    buffer.resize(static_cast<size_t>(have + step));
    if (!fill(step, buffer.data() + have, have, count, error)) {
      buffer.clear();
      return false;
    }
    have += step;
  }
  return true;
}

std::optional<Data> BufferedInputStream::readExactly(uint64_t count, Error* error) {
  Data d;
  if (!readExactly(count, d, error)) return std::nullopt;
  return d;
}

std::optional<std::string> BufferedInputStream::readLineWithCRLFWithMaxLength(uint64_t maxLength,
                                                                              Error* error) {
  std::string line;
  for (;;) {
    // Tested before each byte: a limit of 2 admits just a bare CR LF, and 0 fails with nothing
    // read.
    if (line.size() >= maxLength) {
      setError(error, Error::make("InputStreamErrorDomain", -1, "exceeded maxLength %lu before finding CRLF",
                                  maxLength));
      return std::nullopt;
    }
    uint8_t b;
    if (!readExactly(1, &b, error)) return std::nullopt;
    line.push_back(static_cast<char>(b));
    size_t n = line.size();
    // A lone CR or LF does not end the line and stays in it.
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') break;
  }
  if (!isValidUTF8(line)) return std::nullopt;
  return line;
}

std::optional<std::string> BufferedInputStream::readLine(Error* error) {
  std::string line;
  for (;;) {
    uint8_t b;
    if (!readExactly(1, &b, error)) return std::nullopt;
    // Comparing single bytes is sound, since UTF-8 never uses the LF value inside a longer
    // character.
    if (b == '\n') break;
    line.push_back(static_cast<char>(b));
  }
  if (!isValidUTF8(line)) return std::nullopt;
  return line;
}

std::optional<uint64_t> BufferedInputStream::remainingLength() const {
  auto below = underlyingStream_->remainingLength();
  if (!below) return std::nullopt;
  // Buffered bytes have already left the stream below: of 5000, after a full refill and one byte
  // read, 904 + 4095 = 4999 remain.
  return *below + (len_ - pos_);
}

std::string BufferedInputStream::description() const {
  return stringWithFormat("<BufferedInputStream %@>", underlyingStream_->description());
}
