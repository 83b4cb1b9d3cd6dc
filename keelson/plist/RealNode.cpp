#include "keelson/plist/RealNode.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>

#include "keelson/shared/StringFormat.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// The length of the decimal number at text[start...], 0 when there is none.
// Only decimal forms count: no hexadecimal, infinity or NaN spellings.
size_t decimalNumberLength(const std::string& text, size_t start) {
  size_t i = start;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      i = j;
    }
  }
  return i - start;
}

}  // namespace

std::shared_ptr<RealNode> RealNode::createWithString(const std::string& text, Error* error) {
  size_t start = 0;
  while (start < text.size() && isBlank(text[start])) ++start;
  size_t length = decimalNumberLength(text, start);
  if (length == 0) {
    setError(error, Error::make(kErrorDomain, -1, "string does not contain a double: %@", text));
    return nullptr;
  }
  const std::string number = text.substr(start, length);
  return std::make_shared<RealNode>(strtod_l(number.c_str(), nullptr, cLocale()));
}

std::shared_ptr<PListNode> RealNode::copy() const { return std::make_shared<RealNode>(*this); }

bool RealNode::isEqual(const PListNode& other) const {
  auto* o = dynamic_cast<const RealNode*>(&other);
  return o && isEqualToRealNode(*o);
}

size_t RealNode::hash() const {
  int64_t whole = 0;
  if (std::isnan(value_)) {
    whole = 0;
  } else if (value_ >= 9.2233720368547758e18) {
    whole = INT64_MAX;
  } else if (value_ <= -9.2233720368547758e18) {
    whole = INT64_MIN;
  } else {
    whole = static_cast<int64_t>(value_);
  }
  return static_cast<size_t>(whole) + 31;
}

std::string RealNode::description() const { return stringWithFormat("<RealNode %f>", value_); }
