/*
 * Reads the caller's buffer in place, keeping only a pointer, sizes and a position.
 */
#include "keelson/io/DataViewInputStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "keelson/shared/StringFormat.h"

DataViewInputStream::DataViewInputStream(const Data& data, std::string description, uint64_t offset)
    : bytes_(data.data()),
      size_(data.size()),
      start_(std::min<uint64_t>(offset, data.size())),
      pos_(start_),
      description_(std::move(description)) {}

int64_t DataViewInputStream::read(uint8_t* buffer, uint64_t bufferLength, Error*) {
  // pos_ starts no higher than size_ and grows by no more than what is left, so the subtraction
  // cannot wrap; at the end the count is 0.
  const uint64_t count = std::min<uint64_t>(bufferLength, size_ - pos_);
  if (count) memcpy(buffer, bytes_ + pos_, static_cast<size_t>(count));
  pos_ += count;
  return static_cast<int64_t>(count);
}

std::string DataViewInputStream::description() const {
  return stringWithFormat("<DataInputStream: %ld bytes: %@>", static_cast<long>(size_ - start_), description_);
}
