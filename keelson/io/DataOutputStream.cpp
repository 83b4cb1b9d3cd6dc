/*
 * Appends each write to the caller's buffer, so it reports the full length and leaves the error
 * argument alone. The pointer must not be null.
 */
#include "keelson/io/DataOutputStream.h"

#include <cassert>

DataOutputStream::DataOutputStream(Data* mutableData) : mutableData_(mutableData) {
  assert(mutableData_ != nullptr);
}

int64_t DataOutputStream::write(const uint8_t* bytes, uint64_t length, Error*) {
  mutableData_->insert(mutableData_->end(), bytes, bytes + length);
  bytesWritten_ += length;
  return static_cast<int64_t>(length);
}

std::string DataOutputStream::description() const { return "<DataOutputStream>"; }
