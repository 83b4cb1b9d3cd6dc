#pragma once
// An input stream over in-memory bytes, which it holds (moved in or copied).
#include <string>

#include "keelson/io/InputStream.h"

class DataInputStream : public InputStream {
 public:
  // Reads the given bytes as they are; `description` names the stream in
  // error texts.
  DataInputStream(Data data, std::string description);
  // Reads a copy of data[offset, offset + length), which must lie within the
  // bytes (a range outside them is cut to the bytes that exist).
  DataInputStream(const Data& data, std::string description, uint64_t offset, uint64_t length);

  int64_t read(uint8_t* buffer, uint64_t bufferLength, Error* error) override;
  // The remaining bytes directly: all of them (without a copy) when nothing
  // has been read yet, a copy of the rest otherwise, empty at the end. The
  // stream is at its end afterwards. Never fails.
  std::optional<Data> slurp(Error* error) override;
  bool slurpIntoBuffer(Data& buffer, Error* error) override;
  std::optional<uint64_t> remainingLength() const override { return length_ - pos_; }
  // "<DataInputStream: %ld bytes: %@>" (length of all the bytes, the
  // description given at creation).
  std::string description() const override;

 private:
  Data data_;
  const std::string description_;
  uint64_t length_;  // length of all the bytes, kept once data_ has been handed out
  uint64_t pos_ = 0;
};
