#pragma once
// A reader with a 4096-byte buffer over another input stream, which it keeps
// alive. Every record reader of the system (IntegerIO, StringIO, ...) takes
// one as its source.
//
// Not safe for use by two threads at once.
#include <memory>
#include <optional>
#include <string>

#include "keelson/io/InputStream.h"

class BufferedInputStream : public InputStream {
 public:
  static constexpr uint64_t kBufferSize = 4096;
  // The largest count any readExactly accepts; above it, "InputStreamErrorDomain"
  // -1 "absurd length %lu requested" before anything is read or reserved.
  static constexpr uint64_t kMaxReadLength = 0x80000000ULL;
  // "BufferedInputStreamErrorDomain"; code -4 is the end of the stream
  // inside a field.
  static const char* errorDomain();
  static constexpr int64_t kErrorEOF = -4;

  explicit BufferedInputStream(std::shared_ptr<InputStream> underlyingStream);

  // Serves unread buffered bytes first (possibly fewer than requested, without
  // reading from below); an empty buffer is refilled for requests up to 4096
  // bytes, larger ones read directly into `buffer`.
  int64_t read(uint8_t* buffer, uint64_t bufferLength, Error* error) override;

  // The next byte as 0..255, or -1 at the end ("%@ EOF", code -4) or on failure.
  int readByte(Error* error);
  // True once exactly `count` bytes have been placed at `into`. The end of
  // the stream first fails with code -4 "%@ EOF after %lu of %lu bytes
  // received".
  bool readExactly(uint64_t count, uint8_t* into, Error* error);
  // The same into `buffer`, whose length becomes `count`. The buffer grows as
  // bytes arrive, so a large count from untrusted bytes costs no memory
  // beyond what the stream actually delivers.
  bool readExactly(uint64_t count, Data& buffer, Error* error);
  // A new buffer of exactly `count` bytes (empty for 0), or nothing.
  std::optional<Data> readExactly(uint64_t count, Error* error);

  // The next line, still ending in CR LF, read byte by byte. A line (CR LF
  // included) holds at most `maxLength` bytes, else "InputStreamErrorDomain"
  // -1 "exceeded maxLength %lu before finding CRLF". Bytes that are not UTF-8
  // give nothing without an error.
  std::optional<std::string> readLineWithCRLFWithMaxLength(uint64_t maxLength, Error* error);
  // The bytes up to the next LF, without it (a CR before it stays), decoded as
  // UTF-8 (nothing without an error when they are not). The end of the stream
  // first fails with code -4 and the partial line is lost.
  std::optional<std::string> readLine(Error* error);

  // The unread buffered bytes plus what the stream below has left, when it
  // knows that.
  std::optional<uint64_t> remainingLength() const override;

  // Total bytes handed out by read() and readByte().
  uint64_t bytesReceived() const { return totalBytesReceived_; }
  // "<BufferedInputStream %@>" with the underlying stream's description.
  std::string description() const override;

 private:
  bool checkLength(uint64_t count, Error* error) const;
  bool fill(uint64_t count, uint8_t* into, uint64_t alreadyReceived, uint64_t total, Error* error);

  const std::shared_ptr<InputStream> underlyingStream_;
  uint8_t buf_[kBufferSize];
  uint64_t pos_ = 0;
  uint64_t len_ = 0;
  uint64_t totalBytesReceived_ = 0;
};
