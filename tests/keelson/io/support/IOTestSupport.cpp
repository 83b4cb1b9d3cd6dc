/*
 * Turns bytes into readable hex and back for the tests, and supplies input streams over fixed
 * data, among them one that gives small pieces and records how it was asked.
 */
#include "keelson/io/support/IOTestSupport.h"

#include <string.h>

#include <algorithm>

#include "keelson/io/DataInputStream.h"

namespace iotest {

Data hex(const std::string& text) {
  Data d;
  // Holds the first digit of a pair, or -1 when none is waiting. "0a" gives 0 * 16 + 10 = 10; a
  // lone last digit is dropped without an error.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      d.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return d;
}

std::string toHex(const Data& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) s += ' ';
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::shared_ptr<BufferedInputStream> reader(const Data& d) {
  return std::make_shared<BufferedInputStream>(std::make_shared<DataInputStream>(d, "test"));
}

int64_t TrickleInputStream::read(uint8_t* buffer, uint64_t bufferLength, Error*) {
  ++reads;
  lastRequest = bufferLength;
  // At the end of the data the third value is 0, so the read returns 0.
  size_t n = std::min<size_t>({piece_, static_cast<size_t>(bufferLength), data_.size() - pos_});
  memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return static_cast<int64_t>(n);
}

}  // namespace iotest
