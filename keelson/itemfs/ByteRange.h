#pragma once
// A range of bytes of a stored file: a location and a length, both unsigned
// 64-bit. The location kWholeFile (2^63 - 1, the platform's not-found index)
// with length 0 asks for the whole file.
#include <cstdint>
#include <limits>

struct ByteRange {
  static constexpr uint64_t kWholeFile = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

  uint64_t location = 0;
  uint64_t length = 0;

  static constexpr ByteRange wholeFile() { return ByteRange{kWholeFile, 0}; }
  constexpr bool isWholeFile() const { return location == kWholeFile; }
  // Whether the range lies inside a file of `size` bytes. Written so that no
  // sum can overflow: a location near 2^64 never wraps around into range.
  constexpr bool fitsWithin(uint64_t size) const {
    return location <= size && length <= size - location;
  }
};
