#pragma once
// An input stream over a file descriptor (a pipe, a socket, an open file).
// The descriptor stays owned by the caller: the stream never closes it, and
// it must stay open while the stream is used.
//
// A read waits (select) until the descriptor is readable, for at most the
// time-out when one is given; with a range, only bytes offset to
// offset + length of the descriptor are read (the first read seeks there).
#include <string>

#include "keelson/io/InputStream.h"

class FDInputStream : public InputStream {
 public:
  // No time-out, no range. An empty label is no label.
  FDInputStream(int fd, std::string label);
  // Reads fail with "InputStreamErrorDomain" -11 "read timeout" when nothing
  // arrives for `timeoutSeconds` (0: wait without limit).
  FDInputStream(int fd, uint64_t timeoutSeconds, std::string label);
  // Reads only bytes offset to offset + length of the descriptor.
  FDInputStream(int fd, uint64_t offset, uint64_t length, std::string label);

  int64_t read(uint8_t* buffer, uint64_t bufferLength, Error* error) override;
  // Known for a regular file (its size past the current position, within
  // the range); nothing for pipes, sockets and the like.
  std::optional<uint64_t> remainingLength() const override;
  // "<FDInputStream fd=%d[ offset=%qu length=%qu][ label]>"
  std::string description() const override;

  uint64_t bytesReceived() const { return bytesReceived_; }

 private:
  // Logs a failed read(2) and sets its "UnixErrorDomain" error; returns -1.
  int64_t readFailed(int e, uint64_t want, Error* error) const;

  const int fd_;
  const uint64_t offset_ = 0;
  const uint64_t length_ = 0;
  const std::string label_;
  bool needsSeek_ = false;
  const bool hasLength_ = false;
  const uint64_t timeoutSeconds_ = 0;
  uint64_t bytesReceived_ = 0;
};
