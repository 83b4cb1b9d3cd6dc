#pragma once
// Helpers shared by the byte-stream and field-encoding tests.
#include <memory>
#include <string>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/shared/Data.h"

namespace iotest {

// "01 00 ff" -> {0x01, 0x00, 0xff}; blanks are ignored.
Data hex(const std::string& text);
// Lowercase hex of the bytes, one blank between bytes.
std::string toHex(const Data& d);
// A buffered reader over a copy of the bytes, described as "test".
std::shared_ptr<BufferedInputStream> reader(const Data& d);

// An input stream that hands out its bytes at most `piece` at a time and
// counts the read calls it gets.
class TrickleInputStream : public InputStream {
 public:
  TrickleInputStream(Data data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  int64_t read(uint8_t* buffer, uint64_t bufferLength, Error* error) override;
  size_t reads = 0;
  uint64_t lastRequest = 0;

 private:
  Data data_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace iotest
