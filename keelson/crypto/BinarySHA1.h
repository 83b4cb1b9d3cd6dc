#pragma once
// Ordering of 20-byte binary SHA-1 values.
#include <cstdint>

class BinarySHA1 {
 public:
  BinarySHA1() = delete;

  static constexpr int kLength = 20;

  // Compares the 20 bytes in order as unsigned values: -1 when `a` is
  // smaller at the first difference, 1 when larger, 0 when equal. Both must
  // point at 20 readable bytes.
  static int compare(const uint8_t* a, const uint8_t* b);
};
