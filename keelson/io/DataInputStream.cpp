/*
 * Serves bytes held in memory, piecewise through read or all at once through slurp, with pos_
 * marking what has been consumed.
 */
#include "keelson/io/DataInputStream.h"

#include <string.h>

#include <algorithm>

DataInputStream::DataInputStream(Data data, std::string description)
    : data_(std::move(data)), description_(std::move(description)), length_(data_.size()) {}

DataInputStream::DataInputStream(const Data& data, std::string description, uint64_t offset,
                                 uint64_t length)
    : description_(std::move(description)) {
  // Cutting the offset first keeps the subtraction from wrapping: with 10 bytes, offset 8 and
  // length 5 give 2 bytes, and offset 12 gives none.
  uint64_t start = std::min<uint64_t>(offset, data.size());
  uint64_t count = std::min<uint64_t>(length, data.size() - start);
  data_.assign(data.begin() + static_cast<ptrdiff_t>(start),
               data.begin() + static_cast<ptrdiff_t>(start + count));
  length_ = data_.size();
}

int64_t DataInputStream::read(uint8_t* buffer, uint64_t bufferLength, Error*) {
  if (pos_ >= length_) return 0;
  uint64_t n = std::min(bufferLength, length_ - pos_);
  // Keep the count representable as a positive int64_t.
  n = std::min<uint64_t>(n, INT64_MAX);
  memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return static_cast<int64_t>(n);
}

std::optional<Data> DataInputStream::slurp(Error*) {
  Data out;
  // Moving is right only while data_ is whole and unread. Afterwards data_ is empty but length_
  // keeps its value, so setting pos_ to length_ is what makes later reads return 0 without
  // touching data_.
  if (pos_ == 0 && length_ == data_.size()) {
    out = std::move(data_);
    data_.clear();
  } else if (pos_ < length_) {
    out.assign(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.begin() + static_cast<ptrdiff_t>(length_));
  }
  pos_ = length_;
  return out;
}

bool DataInputStream::slurpIntoBuffer(Data& buffer, Error* error) {
  buffer = *slurp(error);
  return true;
}

std::string DataInputStream::description() const {
  return stringWithFormat("<DataInputStream: %ld bytes: %@>", static_cast<long>(length_), description_);
}
