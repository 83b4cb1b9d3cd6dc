/*
 * Orders header names by unsigned byte value after folding only A to Z, so the result depends on
 * neither locale nor char signedness.
 */
#include "keelson/http/HTTPConnection.h"

#include <algorithm>

namespace {

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool HTTPHeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(asciiLower(x)) < static_cast<unsigned char>(asciiLower(y));
  });
}
