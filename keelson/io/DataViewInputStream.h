#pragma once
// An input stream over bytes it does not own, read in place: a record taken
// from a large buffer, or a buffer written out whole, costs no copy of the
// buffer. The bytes must outlive the stream and stay unchanged while it is
// read.
#include <cstddef>
#include <string>

#include "keelson/io/InputStream.h"

class DataViewInputStream : public InputStream {
 public:
  // The bytes from `offset` (cut to the length) to the end of `data`;
  // `description` names them in error texts.
  DataViewInputStream(const Data& data, std::string description, uint64_t offset = 0);

  int64_t read(uint8_t* buffer, uint64_t bufferLength, Error* error) override;
  std::optional<uint64_t> remainingLength() const override { return size_ - pos_; }
  // "<DataInputStream: %ld bytes: %@>" (the count of bytes from the offset,
  // the description), as a DataInputStream over the same bytes says.
  std::string description() const override;

 private:
  const uint8_t* const bytes_;
  const uint64_t size_;
  const uint64_t start_;
  uint64_t pos_;
  const std::string description_;
};
