#pragma once
// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates,
// nothing above U+10FFFF. Text read from records and lines is decoded only
// when it passes; otherwise it reads as absent.
#include <cstddef>
#include <cstdint>
#include <string_view>

bool isValidUTF8(const uint8_t* bytes, size_t length);
inline bool isValidUTF8(std::string_view s) {
  return isValidUTF8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
