#pragma once
// An output stream that appends to a byte buffer owned by the caller. The
// buffer must outlive the stream.
#include "keelson/io/OutputStream.h"
#include "keelson/shared/Data.h"

class DataOutputStream : public OutputStream {
 public:
  explicit DataOutputStream(Data* mutableData);

  // Appends all bytes; cannot fail.
  int64_t write(const uint8_t* bytes, uint64_t length, Error* error) override;
  uint64_t bytesWritten() const override { return bytesWritten_; }
  // "<DataOutputStream>"
  std::string description() const override;

 private:
  Data* const mutableData_;
  uint64_t bytesWritten_ = 0;
};
