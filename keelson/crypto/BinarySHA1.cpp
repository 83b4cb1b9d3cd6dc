/*
 * Orders digests by their first differing byte: 0x7f sorts before 0x80.
 */
#include "keelson/crypto/BinarySHA1.h"

int BinarySHA1::compare(const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < kLength; i++) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  return 0;
}
